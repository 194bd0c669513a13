// AcquireThread_OpalKelly: the producer side of an acquisition on the FPGA models. One object
// lives inside every FPGA device object (HardwareOpalKelly::acquireThread); the device's
// startAcquire runs its call operator on a thread of its own (HardwareOpalKelly::
// acquireThreadHandle) for one acquisition, and stopAcquire asks it to end and joins it.
//
// One run, on the acquisition thread:
// - takes the module's busy lock without waiting (another holder: every stimulus its start
//   armed is stopped, nothing of the run is sent, and the start fails with
//   VELMORA_ERR_DEVICE_CONTENTION), and keeps it to the end of the run;
// - resets the channels, then programs the acquisition wire-ins and triggers under the command
//   lock, sends the start command and releases the command lock;
// - with start on trigger, polls every 10 ms until data flows, until a stop is requested or
//   until the module stops answering; only the busy lock is held while it waits;
// - prepares the frame parser, completes the start handshake (startAcquire returns), starts
//   the parser's thread and streams block pipe-out 0xA0 into the byte ring that the parser
//   decodes, in blocks of 1,024 rows, exactly the words a finite acquisition expects; each
//   block is read in pieces of at most 2 ms of rows, each a transfer that goes behind every
//   other transfer waiting for the module, so that commands reach it while it streams;
// - ends on the first of: all words read (finite), a stop request, a hardware overflow or the
//   stream's end mark, no room in the ring, a failed pipe read, a parser failure, or anything
//   thrown on the thread; every end takes the same stop path: after a fault the thread waits
//   until the parser has decoded what the ring holds and only then lets the readers see the
//   fault (so that they get every sample before it); the parser drains the ring, the stop
//   commands go out, the parser's thread is joined, the run is marked ended, every stimulus is
//   stopped and the busy lock released. At process exit (the exit handler asks the stop with
//   `exiting`) the stop path sends nothing: the parser drops what the ring holds, its thread is
//   joined and the run is marked ended.
//
// Only the bytes a pipe read returned are committed to the ring. A failed read (a negative
// result, or nothing at all) ends the run and is recorded as VELMORA_ERR_HW_BUFFER_OVERFLOW;
// whatever is thrown on the thread is recorded as the run's error (a VELMORA_ERRNUM as thrown,
// VELMORA_ERR_STD_EXCEPTION or VELMORA_ERRO_UNKNOWN_EXCEPTION otherwise) and never leaves it.
//
// Threads and locks
// - `mutex` and `condition` are the start handshake's, and the parser's producer lock and
//   condition: the parser holds `mutex` while it waits for data, never while it decodes. The
//   ring itself needs no lock (see CircularBuffer): the thread commits a region, then wakes the
//   parser with no lock held.
// - The handshake members are written under `mutex`, followed by a wake-up of every waiter;
//   the flags that other threads read without the lock are atomic.
// - Lock order: the module's busy lock, then its command lock; `mutex` is never taken while the
//   command lock is held.
#pragma once

#include "acquisition/acquire_parse_thread.h"
#include "device/hardware.h"
#include "velmoraamp.h"
#include "vmu/circular_buffer.h"
#include "vmu/lock.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace OrvanecAPI {

class HardwareOpalKelly;

// How an acquisition of a device streams, from its model and channel count.
struct FpgaStreamGeometry {
    // Bytes of one row (one 16-bit word per channel; 8 on the Lorimel, whatever its channels).
    std::size_t rowBytes = 0;
    // The byte ring: 262,144 rows as the stream carries them (two bytes per channel, also on
    // the Lorimel, whose 67 channels' rows would otherwise leave it about 15,600 rows).
    std::size_t ringBytes = 0;
    // One pipe read of a continuous run: 1,024 rows.
    std::size_t readBlockBytes = 0;
    // Rows per frame: 128, or 3072 on a Skiv of version 3 or 130 in user configuration 1.
    int samplesPerFrame = 128;
    // Frame header: 3 words on the Skiv, Delvar, Castra, Kelvo and Lorimel, none elsewhere.
    bool hasHeader = false;
    int headerBytes = 2;
    // 16-bit words of a finite acquisition of `samples` rows, frame headers included.
    std::uint64_t words = 0;
};

// One pipe read of the read loop.
struct FpgaReadChunk {
    std::size_t bytes = 0;
    int blockSize = 1024;
    // The last chunk of a finite run (the module is told with wire-in 0x0C := 1 first).
    bool last = false;
};

class AcquireThread_OpalKelly {
public:
    static constexpr std::size_t kRingRows = std::size_t{1} << 18;
    static constexpr std::size_t kReadBlockRows = 1024;

    // The stream of a device of this model with `channels` channels, for a finite run of
    // `samples` rows (0 for a continuous one).
    static FpgaStreamGeometry geometryFor(int model, int hwVersion, int propsUserConfig,
                                          int channels, std::uint64_t samples);
    // The next read: a whole read block in a continuous run; in a finite one with more than
    // 512 words left the largest multiple of 1024 bytes up to a read block, then the rest in
    // blocks of 2 bytes. Nothing (0 bytes) when a finite run has no word left.
    static FpgaReadChunk nextChunk(bool continuous, std::uint64_t wordsLeft,
                                   std::size_t readBlockBytes);

    // The longest piece of a chunk that one pipe read takes: the bytes of 2 ms of rows at
    // `samplePeriod` seconds, in whole blocks of 1,024 bytes, at least one block and at most a
    // read block. A command waits at most for the piece in progress.
    static std::size_t pieceBytes(std::size_t rowBytes, double samplePeriod);

    // Whether the marker file "debugVelmoraForceOverflow" was in the working directory when
    // the library was loaded: every pass of the read loop then ends with a one-second pause.
    static bool forceOverflow();

    // Binds the object to its device (not owned); sizes nothing yet.
    explicit AcquireThread_OpalKelly(HardwareOpalKelly* hardware);
    // Neither stops nor joins: the device has joined the thread before.
    ~AcquireThread_OpalKelly();

    AcquireThread_OpalKelly(const AcquireThread_OpalKelly&) = delete;
    AcquireThread_OpalKelly& operator=(const AcquireThread_OpalKelly&) = delete;

    // The run (see the header comment). Catches everything.
    void operator()();

    // The FPGA reported an overflow, or the stream carried its end mark, in the current or last
    // run (VELMORA_ERR_HW_BUFFER_OVERFLOW).
    bool hardwareOverflow() const;
    // The ring had no room for a read in the current or last run
    // (VELMORA_ERR_SW_BUFFER_OVERFLOW).
    bool skidOverflow() const;
    // What else ended the current or last run: a failed pipe read, the module gone, or what was
    // thrown on the thread; VELMORA_ERR_OK when none of these.
    VELMORA_ERRNUM runError() const { return runError_.load(std::memory_order_acquire); }
    // Whether the readers may see the run's errors: from the moment every sample the ring held
    // when the run ended is in the channels (the parser decoded it, or stopped decoding) to the
    // next start. Until then a reader that emptied its queue waits for the samples still to come
    // instead of meeting the error before them.
    bool errorsSettled() const { return errorsSettled_.load(std::memory_order_acquire); }

    // The owning device.
    HardwareOpalKelly* const hardware;

    // Options of the next run, written by startAcquire before it starts the thread (read by
    // the thread, and by the device's other operations, without a lock).
    std::atomic<double> samplePeriod{0.0}; // seconds, the device's sample_period_min
    std::atomic<bool> startOnTrigger{false};
    // The stimuli start together with the next run: set by a start that asks for them, and by
    // a stimulus started while the device is idle (which arms the next run); every stimulus
    // start stores its start argument here. Cleared wherever every stimulus is stopped (at the
    // end of a run and by stopAcquire), so a run plays and reports only the stimuli asked for
    // since the last one.
    std::atomic<bool> stimulusStart{false};
    std::atomic<bool> continuous{false};

    std::atomic<bool> hardwareOverflowFlag{false};
    std::atomic<bool> skidOverflowFlag{false};

    // The stream's bytes published to the ring in this run (0 before its first pass): where
    // a stimulus started now can start at the earliest.
    std::atomic<std::uint64_t> bytesPublished{0};

    // The frame parser over this object's mutex, condition and ring.
    AcquireParseThread parser;
    CircularBuffer<unsigned char> ring;

    // The running (or starting) acquisition is one of the library's own; while set, a new
    // start is refused. Set by startAcquire, cleared at the end of every run and by every
    // failed start.
    std::atomic<bool> internalRun{false};
    // Between the start handshake and the end of the run.
    std::atomic<bool> acquiring{false};

    // The handshake, under `mutex`:
    // - started: the run has started (its data flows); cleared by startAcquire;
    // - ended: the thread's run is over (also after a start that failed, or that a stop ended
    //   while it waited for its trigger); cleared by startAcquire;
    // - active: a run was launched and has not ended; set by startAcquire, cleared with ended;
    // - error: why the start failed, for startAcquire to throw; cleared by startAcquire.
    bool started GUARDED_BY(mutex) = false;
    bool ended GUARDED_BY(mutex) = true;
    bool active GUARDED_BY(mutex) = false;
    VELMORA_ERRNUM error GUARDED_BY(mutex) = VELMORA_ERR_OK;
    // startAcquire calls waiting for their handshake; stopAcquire returns only once they have
    // left, so that a device closed meanwhile is not destroyed under them.
    int startsWaiting GUARDED_BY(mutex) = 0;
    // A stop was asked for the run being started or running; cleared by startAcquire before it
    // starts the thread, written under `mutex`, read by the thread on every poll and pass.
    std::atomic<bool> stopRequested{false};
    // The process is ending (set with a stop request by the exit handler, vmu/exit_stops.h):
    // the run ends without its stop commands and stimulus stops, and the parser drops what the
    // ring still holds. Never cleared: nothing starts after it.
    std::atomic<bool> exiting{false};

    // Taken after the busy lock (the run holds that throughout) and before the device's
    // filterLoadMutex (startAcquire's build of the run's windows).
    vmu::Mutex mutex ACQUIRED_BEFORE(Hardware::filterLoadMutex);
    vmu::ConditionVariable condition;

    // Serialises the device's startAcquire and stopAcquire around the thread that runs this
    // object: one of them at a time stops, joins or starts it. Taken before `mutex`; never
    // held while startAcquire waits for the start handshake, so that a stop can end a start
    // that waits for its trigger.
    vmu::Mutex controlMutex ACQUIRED_BEFORE(mutex);

private:
    // How far a run got, for its stop path.
    struct RunState {
        bool programmed = false;    // the start programming began (stop commands are due)
        bool parserStarted = false; // the parser's thread runs
        bool handshake = false;     // startAcquire has returned
    };

    void run(RunState& state);
    // Programs the module and sends the start command, under the command lock.
    void programStart(int channels, std::uint64_t words);
    // Waits for data to flow. False when a stop request or a silent module ended the wait.
    bool waitForTrigger();
    void readLoop(std::uint64_t words, std::size_t readBlockBytes, std::size_t pieceBytes);
    // After each pass of the read loop: the FPGA's overflow counters (Orvane Plus, Skiv, Delvar,
    // Nimbra).
    void checkHardwareOverflow();
    void sendStopCommands();
    void stopPath(RunState& state);
    // Waits until the parser has taken everything out of the ring, or has ended.
    void awaitParser();
    // Ends the run: the handshake members, then every waiter is woken.
    void finishRun(VELMORA_ERRNUM startError);
    void recordRunError(VELMORA_ERRNUM code);

    std::atomic<VELMORA_ERRNUM> runError_{VELMORA_ERR_OK};
    std::atomic<bool> errorsSettled_{true};
    // The parser's thread of the current run.
    boost::thread parserThread_;
};

} // namespace OrvanecAPI
