// The FrontPanel device wrapper through which every transfer to an FPGA module passes.
//
// It adds three things to the library's device class:
// - a write queue with its own worker thread: queued pipe and block-pipe writes return at once;
//   the worker merges consecutive writes to one endpoint into one transfer and performs them in
//   order. Every other transfer first waits until the writes queued before it have been
//   performed, so it comes after every write queued before it, by any thread;
// - an optional call log ("hw_log.txt" for the device object) with one timestamped record per
//   transfer, and "hw_log_block_pipe_out_a0.txt" with the raw data read from pipe-out 0xA0;
// - two mutexes the wrapper never takes itself: `commandMutex` serialises the back end's command
//   sequences, `busyMutex` marks the device as owned by an acquisition or monitor run. The back
//   end takes them before calling the wrapper, busy lock first.
//
// The module is opened beforehand with the base operation `OpenBySerial`. The wrapper reports
// nothing of its own: direct operations pass the library's results on; queued and unqueued
// writes report the requested length whatever the transfer later does. It counts the transfers
// that fail (writes, wire-in values, trigger-ins; not reads), so that a caller can confirm,
// once its writes have been performed, that they reached a module that still answers
// (`transferMark`, `confirmTransfers`).
//
// The worker never outlives the object: the destructor stops it, lets it perform the writes
// still queued, and joins it before the device object goes. At process exit, while the object
// still lives, the worker is stopped and joined before the exit destroys the FrontPanel
// library's state (vmu/exit_stops.h): the writes still queued then are dropped, never sent.
#pragma once

#include "frontpanel/frontpanel_library.h"
#include "vmu/lock.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The wrapper's transfer lock: an exclusive lock held around every transfer, with a second way
// in for the acquisition stream's reads, which go behind every other transfer. A stream keeps
// a read waiting for the module's data nearly all of the time; with a plain lock a command
// could wait for read after read, since the reading thread takes the lock again at once.
class CAPABILITY("mutex") FrontPanelTransferLock {
public:
    using Clock = std::chrono::steady_clock;

    FrontPanelTransferLock() = default;
    FrontPanelTransferLock(const FrontPanelTransferLock&) = delete;
    FrontPanelTransferLock& operator=(const FrontPanelTransferLock&) = delete;

    // Blocks until this thread holds the lock.
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS;
    // Takes the lock for a stream read: first waits until every transfer of another kind that
    // was waiting for the lock when this call came has had it, with no time limit; then waits,
    // at most `longest` from the call, until no transfer of another kind holds the lock or waits
    // for it and none of another thread has ended within `quiet` (so that a command sequence's
    // transfers follow each other); then blocks until this thread holds the lock.
    void lockBehind(Clock::duration quiet, Clock::duration longest)
        ACQUIRE() NO_THREAD_SAFETY_ANALYSIS;
    // Releases the lock, taken either way; the calling thread must hold it.
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS;
    // Whether a transfer other than a stream read holds the lock or waits for it now (one that
    // ends is counted out just before it lets the lock go).
    bool othersPending() EXCLUDES(stateMutex_);

private:
    vmu::Mutex native_;
    bool stream_ = false; // the holder came in behind the others (written by the holder)
    vmu::Mutex stateMutex_;
    // A transfer other than a stream read ended, or took the lock while a stream read waited.
    vmu::ConditionVariable ended_;
    // Transfers other than stream reads that hold the lock or wait for it.
    int others_ GUARDED_BY(stateMutex_) = 0;
    // The tickets of those that wait for it, numbered in the order they came, and the next
    // ticket; stream reads now waiting for the ones that came before them.
    std::set<std::uint64_t> waiting_ GUARDED_BY(stateMutex_);
    std::uint64_t nextTicket_ GUARDED_BY(stateMutex_) = 0;
    int streamsWaiting_ GUARDED_BY(stateMutex_) = 0;
    // When the last of them ended, and on which thread.
    Clock::time_point lastEnd_ GUARDED_BY(stateMutex_);
    std::thread::id lastEndBy_ GUARDED_BY(stateMutex_);
};

// Where the wrapper's transfers stood at one moment: the writes queued and the transfers failed
// since construction, and the calling thread's transfer count (vmu::thread_transfer_count).
struct FrontPanelTransferMark {
    std::uint64_t queued = 0;
    std::uint64_t failed = 0;
    std::uint64_t own = 0;
};

// One queued write: the caller's bytes are copied, so its buffer may be reused at once.
struct QueuedPipeWrite {
    std::int32_t kind = 0; // 0 = pipe write, 1 = block-pipe write
    std::int32_t epAddr = 0;
    std::int32_t blockSize = 0; // of a block-pipe write; the first of a merged run
    std::vector<unsigned char> data;
};

class okCUsbFrontPanelDebug : public okCUsbFrontPanel {
public:
    // Constructs the library's device object (no module open yet). With logging, opens
    // logFileName and "hw_log_block_pipe_out_a0.txt" in the working directory, emptying them; a
    // file that cannot be opened just receives nothing. Starts the worker last. Throws the
    // thread library's resource error when the worker cannot be started.
    okCUsbFrontPanelDebug(const std::string& logFileName, bool logging);
    // Stops the worker after it has performed the writes still queued, joins it, closes the
    // logs, then destroys the library's device object (which closes the module).
    ~okCUsbFrontPanelDebug();
    okCUsbFrontPanelDebug(const okCUsbFrontPanelDebug&) = delete;
    okCUsbFrontPanelDebug& operator=(const okCUsbFrontPanelDebug&) = delete;

    // Writes. Queued: the bytes are copied into the queue (appended to the last record when it
    // has the same kind and endpoint; a merged block-pipe record keeps its first block size) and
    // the call returns. Unqueued: performed at once on the calling thread, without waiting for
    // the queue or taking the transfer lock; the caller makes sure nothing else is transferring.
    // Both return length; a negative length, or a null data pointer with a positive length, is
    // refused with kFrontPanelNeutralError and nothing is written.
    int WriteToBlockPipeIn(int epAddr, int blockSize, int length, const unsigned char* data,
                           bool queued);
    int WriteToPipeIn(int epAddr, int length, const unsigned char* data, bool queued);

    // Direct operations: each waits until the queue is empty, then calls the library under the
    // transfer lock and returns what it returned.
    int ReadFromBlockPipeOut(int epAddr, int blockSize, int length, unsigned char* data);
    // The acquisition stream's read: as ReadFromBlockPipeOut, but the transfer lock is taken
    // behind every other transfer (FrontPanelTransferLock::lockBehind, with kStreamQuiet and
    // kStreamLongest), so that a command sent while the module streams waits only for the
    // stream read in progress: each of its transfers that waits when that read ends goes
    // before the next.
    int ReadFromBlockPipeOutBehind(int epAddr, int blockSize, int length, unsigned char* data);
    int ReadFromPipeOut(int epAddr, int length, unsigned char* data);
    void UpdateWireIns();
    int SetWireInValue(int ep, unsigned int val, unsigned int mask);
    void UpdateWireOuts();
    unsigned int GetWireOutValue(int epAddr);
    int ActivateTriggerIn(int epAddr, int bit);
    void UpdateTriggerOuts();

    // The open module's serial number, or an empty text once the module is gone: asked of the
    // library under the transfer lock, so that the question never meets another thread's
    // transfer on the device. Logs nothing and does not wait for the queue.
    std::string GetSerialNumber();

    // The writes queued and the transfers failed so far, and the calling thread's count.
    FrontPanelTransferMark transferMark() EXCLUDES(queueMutex);
    // True at once when the calling thread has made no transfer since the mark: a call that sent
    // nothing is not answerable for the module. Otherwise waits until every write queued so far
    // has been performed (the worker starts that batch without waiting for the queue to go
    // quiet), then false when a transfer failed since the mark and the module no longer answers
    // (its serial number comes back empty); true otherwise. A failure while the module still
    // answers is a transfer the module refused (an endpoint or size), not a module gone.
    bool confirmTransfers(const FrontPanelTransferMark& mark) EXCLUDES(queueMutex);
    // The same for the transfers of every thread since the mark (an acquisition start, whose
    // run sends its start from the acquisition thread).
    bool confirmEveryTransfer(const FrontPanelTransferMark& mark) EXCLUDES(queueMutex);

    // Writes text, as it stands, to both logs (nothing when logging is off).
    void logMarker(const std::string& text);

    vmu::Mutex& commandMutex() RETURN_CAPABILITY(commandMutex_) { return commandMutex_; }
    // Whether a transfer other than a stream read (a command, a batch of queued writes) is
    // under way or waits for the transfer lock now.
    bool transfersPending() { return transferMutex.othersPending(); }
    vmu::Mutex& busyMutex() RETURN_CAPABILITY(busyMutex_) { return busyMutex_; }

    // The worker's body: performs queued writes in batches until a stop is requested, then
    // performs what is still queued and returns.
    void operator()() EXCLUDES(queueMutex, transferMutex);

    // How long the queue must stay quiet before the worker starts a batch, and the longest a
    // write waits in the queue while callers keep adding to it without pause. A batch that a
    // caller waits for (confirmTransfers) starts without either, unless another transfer holds
    // the transfer lock or waits for it: then no sooner than a quiet interval after the last.
    static constexpr std::chrono::milliseconds kQuietInterval{1};
    static constexpr std::chrono::milliseconds kMaxBatchDelay{10};
    // How long a stream read lets the device stay free of other transfers before it starts,
    // and the longest it waits for that: a stream read takes a short piece of the data every
    // time, and waiting longer than half such a piece would let the stream fall behind while
    // commands keep coming.
    static constexpr std::chrono::microseconds kStreamQuiet{250};
    static constexpr std::chrono::microseconds kStreamLongest{1000};

private:
    void waitQueueEmpty() EXCLUDES(queueMutex);
    // Both block reads: the transfer lock taken plainly or behind the other transfers.
    int readBlockPipeOut(int epAddr, int blockSize, int length, unsigned char* data, bool behind)
        EXCLUDES(transferMutex, queueMutex);
    // Counts a failed transfer when the library's result is negative; returns the result.
    int counted(int result);
    // Counts a transfer of the calling thread (vmu::thread_transfer_count).
    static void countOwn();
    void flushQueue() EXCLUDES(transferMutex, queueMutex);
    // Drops what is queued and releases the waiters; returns whether a stop was requested.
    bool dropQueue() EXCLUDES(queueMutex);
    int queueWrite(std::int32_t kind, int epAddr, int blockSize, int length,
                   const unsigned char* data) EXCLUDES(queueMutex);

    // Log records; each takes logMutex so that no record is split by another thread's output.
    void logTimestamp() REQUIRES(logMutex);
    void logWrite(std::int32_t kind, int epAddr, int blockSize, int length,
                  const unsigned char* data) EXCLUDES(logMutex);
    void logLine(const std::string& text) EXCLUDES(logMutex);
    void logReadStart(const char* operation, int epAddr, const int* blockSize, int length)
        EXCLUDES(logMutex);
    void logReadEnd(int epAddr, int length, const unsigned char* data, int result)
        EXCLUDES(logMutex);

    const std::chrono::steady_clock::time_point startClock;
    std::ofstream callLog GUARDED_BY(logMutex);
    std::ofstream blockPipeOutLog GUARDED_BY(logMutex);
    const bool logging;
    vmu::Mutex logMutex;
    // Held around every transfer but an unqueued write: by a direct operation around its library
    // call, by the worker for a whole batch (whose records it logs). Taken before queueMutex and
    // logMutex.
    FrontPanelTransferLock transferMutex ACQUIRED_BEFORE(queueMutex, logMutex);
    std::atomic<bool> stopRequested{false}; // set under queueMutex
    // The process is ending (set under queueMutex with the stop): the worker drops the queue.
    std::atomic<bool> exiting{false};
    std::deque<QueuedPipeWrite> writeQueue GUARDED_BY(queueMutex);
    // Writes queued since construction, and how many of them a batch has taken (under the
    // transfer lock): a direct operation waits until the writes queued before it are taken.
    // writesQueued changes under queueMutex and is read without it by transferMark.
    std::atomic<std::uint64_t> writesQueued{0};
    std::uint64_t writesTaken GUARDED_BY(queueMutex) = 0;
    // How many of them have been performed, and whether a caller waits for that: the worker then
    // starts its next batch without letting the queue go quiet first (see kQuietInterval).
    std::uint64_t writesPerformed GUARDED_BY(queueMutex) = 0;
    bool promptFlush GUARDED_BY(queueMutex) = false;
    // Transfers whose library call failed, since construction.
    std::atomic<std::uint64_t> failedTransfers{0};
    // When the oldest record now in the queue was queued.
    std::chrono::steady_clock::time_point oldestQueued GUARDED_BY(queueMutex);
    vmu::Mutex queueMutex;
    vmu::ConditionVariable queueCondition; // every change of the queue or the stop request
    // The back end's locks (see the header comment): busy before command, both before every
    // lock of the wrapper's own.
    vmu::Mutex commandMutex_ ACQUIRED_BEFORE(transferMutex);
    vmu::Mutex busyMutex_ ACQUIRED_BEFORE(commandMutex_);
    boost::thread worker; // last: started when everything it uses exists
};
