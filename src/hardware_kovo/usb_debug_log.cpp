#include "hardware_kovo/usb_debug_log.h"

#include "vmu/vmu.h"

namespace OrvanecAPI {

namespace {

// Built at first use and destroyed by the static destruction at unload, which flushes and
// closes them.
struct DebugLogs {
    std::ofstream raw;
    std::ofstream pkt;
    vmu::Mutex pktMutex;
};

DebugLogs& logs() {
    static DebugLogs instance;
    return instance;
}

// Opening an open file stream fails and sets its fail state: a second opening stops the file
// instead of truncating it under a running device.
void openTruncating(std::ofstream& stream, const char* name) {
    stream.open(name, std::ios::out | std::ios::trunc);
    if (stream.is_open() && stream.good()) {
        stream.clear();
    }
}

} // namespace

std::ofstream& usb_raw_log() { return logs().raw; }
std::ofstream& usb_pkt_log() { return logs().pkt; }
vmu::Mutex& usb_pkt_log_mutex() { return logs().pktMutex; }

void open_usb_debug_logs() {
    if (vmu::trace_stream() == nullptr) {
        return;
    }
    DebugLogs& l = logs();
    openTruncating(l.raw, "usb_raw_log.txt");
    const vmu::LockGuard lock(l.pktMutex);
    openTruncating(l.pkt, "usb_pkt_log.txt");
}

} // namespace OrvanecAPI
