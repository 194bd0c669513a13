// The USB link debug logs of the Kovo amplifiers: "usb_pkt_log.txt", one text per packet the
// devices send, and "usb_raw_log.txt", created beside it and left empty. Both are library-wide
// (one pair of files for every device) and are opened only while the library's trace stream is
// set (vmu::set_trace_stream).
//
// Threads and locks
// - usb_pkt_log_mutex() guards usb_pkt_log(): whoever opens it or writes to it holds the lock,
//   so the texts of several devices never interleave. A packet parser holds it for one packet's
//   text, never while a packet handler runs. The transport thread also holds it around its move
//   of one stimulus packet, and takes its stimulus lock inside it: the lock order is
//   usb_pkt_log_mutex() first. Nothing takes it while holding another lock.
#pragma once

#include "vmu/lock.h"

#include <fstream>

namespace OrvanecAPI {

// Library-wide streams, closed from load until open_usb_debug_logs opens them; closed by the
// static destruction at unload. Writes to a stream that is not open (or failed) are dropped.
std::ofstream& usb_raw_log();
std::ofstream& usb_pkt_log();
vmu::Mutex& usb_pkt_log_mutex();

// With the trace stream set: creates or truncates both files in the working directory and
// opens them; a stream that is already open is not reopened (it enters the fail state, and
// nothing more goes to that file). Without the trace stream: nothing. Throws nothing.
// Called by the opening export at the start of every device opening.
void open_usb_debug_logs();

} // namespace OrvanecAPI
