#include "frontpanel/frontpanel_debug.h"

#include "vmu/exit_stops.h"
#include "vmu/vmu.h"

#include <algorithm>
#include <iomanip>
#include <ios>
#include <sstream>

namespace {

constexpr std::int32_t kPipeWrite = 0;
constexpr std::int32_t kBlockPipeWrite = 1;
constexpr int kBlockPipeOutEndpoint = 0xA0;

void hex_byte(std::ostream& os, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    os << kDigits[byte >> 4] << kDigits[byte & 0x0F];
}

// The bytes as little-endian 32-bit words, most significant byte first, "_" between the two
// halves, eight words a line. A last word that the length cuts short shows ".." for each byte
// it lacks: no byte past the buffer is read.
void dump_words(std::ostream& os, int length, const unsigned char* data, bool numbered) {
    if (data == nullptr || length <= 0) {
        return;
    }
    const int padded = (length + 3) / 4 * 4;
    for (int i = 0; i < padded; ++i) {
        if (i % 32 == 0) {
            if (numbered) {
                os << '\n' << std::left << std::setw(8) << std::setfill(' ') << (i / 32);
            } else {
                os << "\n\t";
            }
        } else if (i % 4 == 0) {
            os << ' ';
        } else if (i % 2 == 0) {
            os << '_';
        }
        const int at = i ^ 3;
        if (at < length) {
            hex_byte(os, data[at]);
        } else {
            os << "..";
        }
    }
}

// One little-endian 16-bit word a line, most significant byte first; ".." for the byte a last
// odd length lacks.
void dump_block(std::ostream& os, int length, const unsigned char* data) {
    if (data == nullptr || length <= 0) {
        return;
    }
    const int padded = (length + 1) / 2 * 2;
    for (int i = 0; i < padded; ++i) {
        if (i % 2 == 0) {
            os << '\n';
        }
        const int at = i ^ 1;
        if (at < length) {
            hex_byte(os, data[at]);
        } else {
            os << "..";
        }
    }
}

} // namespace

// ---- The transfer lock ---------------------------------------------------------------------

void FrontPanelTransferLock::lock() {
    std::uint64_t ticket = 0;
    {
        const vmu::LockGuard state(stateMutex_);
        ++others_;
        ticket = nextTicket_++;
        waiting_.insert(ticket);
    }
    native_.lock();
    bool streamWaits = false;
    {
        const vmu::LockGuard state(stateMutex_);
        waiting_.erase(ticket);
        streamWaits = streamsWaiting_ > 0;
    }
    if (streamWaits) {
        ended_.notify_all();
    }
    stream_ = false;
}

void FrontPanelTransferLock::lockBehind(Clock::duration quiet, Clock::duration longest) {
    {
        const vmu::LockGuard state(stateMutex_);
        const auto self = std::this_thread::get_id();
        const auto deadline = Clock::now() + longest;
        // The transfers that wait already go first, however long this read then waits: the
        // time limit below is for those that come later.
        const std::uint64_t arrived = nextTicket_;
        ++streamsWaiting_;
        while (!waiting_.empty() && *waiting_.begin() < arrived) {
            ended_.wait(stateMutex_);
        }
        --streamsWaiting_;
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) {
                break;
            }
            // The stream's own thread ending a transfer (its overflow check) is no command.
            const auto quietFrom = lastEndBy_ == self ? now : lastEnd_ + quiet;
            if (others_ == 0 && now >= quietFrom) {
                break;
            }
            const auto until = others_ == 0 ? std::min(quietFrom, deadline) : deadline;
            ended_.wait_for(stateMutex_, until - now);
        }
    }
    native_.lock();
    stream_ = true;
}

bool FrontPanelTransferLock::othersPending() {
    const vmu::LockGuard state(stateMutex_);
    return others_ > 0;
}

void FrontPanelTransferLock::unlock() {
    if (stream_) {
        native_.unlock();
        return;
    }
    // Counted out before the lock goes, so that a transfer still counted never holds it once
    // another has it.
    {
        const vmu::LockGuard state(stateMutex_);
        --others_;
        lastEnd_ = Clock::now();
        lastEndBy_ = std::this_thread::get_id();
    }
    native_.unlock();
    ended_.notify_all();
}

// ---- Construction ------------------------------------------------------------------------------

okCUsbFrontPanelDebug::okCUsbFrontPanelDebug(const std::string& logFileName, bool logging_)
    : startClock(std::chrono::steady_clock::now()), logging(logging_) {
    if (logging) {
        vmu::LockGuard<vmu::Mutex> lock(logMutex);
        callLog.open(logFileName, std::ios::out | std::ios::trunc);
        callLog << std::hex;
        blockPipeOutLog.open("hw_log_block_pipe_out_a0.txt", std::ios::out | std::ios::trunc);
        blockPipeOutLog << std::hex;
    }
    worker = boost::thread([this] { (*this)(); });
    // Ended at process exit while the object lives: what is queued then is dropped.
    vmu::addExitStop(this, [this] {
        {
            vmu::LockGuard<vmu::Mutex> lock(queueMutex);
            exiting.store(true);
            stopRequested.store(true);
        }
        queueCondition.notify_all();
        if (worker.joinable() && worker.get_id() != boost::this_thread::get_id()) {
            worker.join();
        }
    });
}

okCUsbFrontPanelDebug::~okCUsbFrontPanelDebug() {
    vmu::removeExitStop(this);
    {
        vmu::LockGuard<vmu::Mutex> lock(queueMutex);
        stopRequested.store(true);
    }
    queueCondition.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

// ---- The queue -------------------------------------------------------------------------------

int okCUsbFrontPanelDebug::queueWrite(std::int32_t kind, int epAddr, int blockSize, int length,
                                      const unsigned char* data) {
    {
        vmu::LockGuard<vmu::Mutex> lock(queueMutex);
        const bool merge = !writeQueue.empty() && writeQueue.back().kind == kind &&
                           writeQueue.back().epAddr == epAddr;
        if (!merge) {
            if (writeQueue.empty()) {
                oldestQueued = std::chrono::steady_clock::now();
            }
            QueuedPipeWrite record;
            record.kind = kind;
            record.epAddr = epAddr;
            record.blockSize = kind == kBlockPipeWrite ? blockSize : 0;
            writeQueue.push_back(std::move(record));
        }
        auto& bytes = writeQueue.back().data;
        bytes.insert(bytes.end(), data, data + length);
        writesQueued.store(writesQueued.load(std::memory_order_relaxed) + 1,
                           std::memory_order_release);
    }
    queueCondition.notify_all();
    return length;
}

void okCUsbFrontPanelDebug::waitQueueEmpty() {
    // Waits for the writes queued so far, not for a moment when the queue is empty: a thread
    // that keeps queueing would otherwise hold this caller back for good.
    vmu::LockGuard<vmu::Mutex> lock(queueMutex);
    const std::uint64_t before = writesQueued.load(std::memory_order_relaxed);
    queueCondition.wait(queueMutex, [this, before]() NO_THREAD_SAFETY_ANALYSIS {
        return writesTaken >= before || stopRequested.load();
    });
}

void okCUsbFrontPanelDebug::flushQueue() {
    const vmu::LockGuard transfer(transferMutex);
    std::deque<QueuedPipeWrite> batch;
    std::uint64_t taken = 0;
    {
        vmu::LockGuard<vmu::Mutex> lock(queueMutex);
        batch.swap(writeQueue);
        writesTaken = writesQueued.load(std::memory_order_relaxed);
        taken = writesTaken;
        promptFlush = false;
    }
    queueCondition.notify_all();
    for (const auto& record : batch) {
        const int length = static_cast<int>(record.data.size());
        logWrite(record.kind, record.epAddr, record.blockSize, length, record.data.data());
        // The caller was told the length when it queued; a failure is only counted.
        if (record.kind == kPipeWrite) {
            counted(okCUsbFrontPanel::WriteToPipeIn(record.epAddr, length, record.data.data()));
        } else {
            counted(okCUsbFrontPanel::WriteToBlockPipeIn(record.epAddr, record.blockSize, length,
                                                         record.data.data()));
        }
    }
    {
        vmu::LockGuard<vmu::Mutex> lock(queueMutex);
        writesPerformed = std::max(writesPerformed, taken);
    }
    queueCondition.notify_all();
}

int okCUsbFrontPanelDebug::counted(int result) {
    if (result < 0) {
        failedTransfers.fetch_add(1);
    }
    return result;
}

void okCUsbFrontPanelDebug::countOwn() { ++vmu::thread_transfer_count(); }

FrontPanelTransferMark okCUsbFrontPanelDebug::transferMark() {
    // No lock: the count only grows, and any value it had during the call marks the writes
    // queued before the caller's own.
    return {writesQueued.load(std::memory_order_acquire), failedTransfers.load(),
            vmu::thread_transfer_count()};
}

bool okCUsbFrontPanelDebug::confirmTransfers(const FrontPanelTransferMark& mark) {
    return vmu::thread_transfer_count() == mark.own || confirmEveryTransfer(mark);
}

bool okCUsbFrontPanelDebug::confirmEveryTransfer(const FrontPanelTransferMark& mark) {
    {
        vmu::LockGuard<vmu::Mutex> lock(queueMutex);
        const std::uint64_t target = writesQueued.load(std::memory_order_relaxed);
        if (target > mark.queued && writesPerformed < target) {
            promptFlush = true;
            queueCondition.notify_all();
            queueCondition.wait(queueMutex, [this, target]() NO_THREAD_SAFETY_ANALYSIS {
                return writesPerformed >= target || stopRequested.load();
            });
        }
    }
    if (failedTransfers.load() == mark.failed) {
        return true;
    }
    return !GetSerialNumber().empty();
}

void okCUsbFrontPanelDebug::operator()() {
    bool stopping = false;
    // When the last batch ended: while another transfer holds the transfer lock or waits for it,
    // the next batch starts no sooner than a quiet interval later, so that a direct operation
    // waiting for the lock gets it between two batches.
    auto batchEnd = std::chrono::steady_clock::time_point{};
    while (!stopping) {
        try {
            {
                vmu::LockGuard<vmu::Mutex> lock(queueMutex);
                queueCondition.wait(queueMutex, [this]() NO_THREAD_SAFETY_ANALYSIS {
                    return !writeQueue.empty() || stopRequested.load();
                });
                // Let a burst of writes gather: start when the queue has been quiet for the quiet
                // interval, or when its oldest write has waited the longest batch delay (a caller
                // that never pauses would otherwise hold every transfer back for good).
                while (!stopRequested.load()) {
                    // A caller waits for the writes queued so far and adds nothing while it
                    // waits: the batch starts at once when no other transfer is to go first.
                    // Otherwise a caller that sends one write after another would wait a quiet
                    // interval for each.
                    if (promptFlush && !transferMutex.othersPending()) {
                        break;
                    }
                    const auto now = std::chrono::steady_clock::now();
                    const auto cap = promptFlush ? batchEnd + kQuietInterval
                                                 : std::max(oldestQueued + kMaxBatchDelay,
                                                            batchEnd + kQuietInterval);
                    if (now >= cap) {
                        break;
                    }
                    const auto wait =
                        std::min<std::chrono::steady_clock::duration>(kQuietInterval, cap - now);
                    if (!queueCondition.wait_for(queueMutex, wait)) {
                        break;
                    }
                }
                stopping = stopRequested.load();
            }
            if (exiting.load()) {
                // The process is ending: nothing more is sent.
                dropQueue();
                return;
            }
            flushQueue();
            batchEnd = std::chrono::steady_clock::now();
        } catch (...) {
            // Nothing may leave the thread, and no direct operation may wait for writes that
            // will never be performed.
            stopping = dropQueue();
        }
    }
}

bool okCUsbFrontPanelDebug::dropQueue() {
    bool stopping = false;
    {
        vmu::LockGuard<vmu::Mutex> lock(queueMutex);
        writeQueue.clear();
        writesTaken = writesQueued.load(std::memory_order_relaxed);
        writesPerformed = writesTaken;
        promptFlush = false;
        stopping = stopRequested.load();
    }
    queueCondition.notify_all();
    return stopping;
}

// ---- Writes ----------------------------------------------------------------------------------

int okCUsbFrontPanelDebug::WriteToBlockPipeIn(int epAddr, int blockSize, int length,
                                              const unsigned char* data, bool queued) {
    if (length < 0 || (data == nullptr && length > 0)) {
        return kFrontPanelNeutralError;
    }
    countOwn();
    if (queued) {
        return queueWrite(kBlockPipeWrite, epAddr, blockSize, length, data);
    }
    logWrite(kBlockPipeWrite, epAddr, blockSize, length, data);
    counted(okCUsbFrontPanel::WriteToBlockPipeIn(epAddr, blockSize, length, data));
    return length;
}

int okCUsbFrontPanelDebug::WriteToPipeIn(int epAddr, int length, const unsigned char* data,
                                         bool queued) {
    if (length < 0 || (data == nullptr && length > 0)) {
        return kFrontPanelNeutralError;
    }
    countOwn();
    if (queued) {
        return queueWrite(kPipeWrite, epAddr, 0, length, data);
    }
    logWrite(kPipeWrite, epAddr, 0, length, data);
    counted(okCUsbFrontPanel::WriteToPipeIn(epAddr, length, data));
    return length;
}

// ---- Direct operations -----------------------------------------------------------------------

int okCUsbFrontPanelDebug::ReadFromBlockPipeOut(int epAddr, int blockSize, int length,
                                                unsigned char* data) {
    return readBlockPipeOut(epAddr, blockSize, length, data, false);
}

int okCUsbFrontPanelDebug::ReadFromBlockPipeOutBehind(int epAddr, int blockSize, int length,
                                                      unsigned char* data) {
    return readBlockPipeOut(epAddr, blockSize, length, data, true);
}

int okCUsbFrontPanelDebug::readBlockPipeOut(int epAddr, int blockSize, int length,
                                            unsigned char* data, bool behind) {
    waitQueueEmpty();
    logReadStart("ReadFromBlockPipeOut", epAddr, &blockSize, length);
    int result = 0;
    if (behind) {
        transferMutex.lockBehind(kStreamQuiet, kStreamLongest);
    } else {
        transferMutex.lock();
    }
    {
        const vmu::LockGuard transfer(transferMutex, vmu::adopt_lock);
        result = okCUsbFrontPanel::ReadFromBlockPipeOut(epAddr, blockSize, length, data);
    }
    logReadEnd(epAddr, length, data, result);
    return result;
}

int okCUsbFrontPanelDebug::ReadFromPipeOut(int epAddr, int length, unsigned char* data) {
    waitQueueEmpty();
    logReadStart("ReadFromPipeOut", epAddr, nullptr, length);
    int result = 0;
    {
        const vmu::LockGuard transfer(transferMutex);
        result = okCUsbFrontPanel::ReadFromPipeOut(epAddr, length, data);
    }
    logReadEnd(epAddr, length, data, result);
    return result;
}

void okCUsbFrontPanelDebug::UpdateWireIns() {
    countOwn();
    waitQueueEmpty();
    logLine("UpdatingWireIns\n");
    const vmu::LockGuard transfer(transferMutex);
    okCUsbFrontPanel::UpdateWireIns();
}

int okCUsbFrontPanelDebug::SetWireInValue(int ep, unsigned int val, unsigned int mask) {
    countOwn();
    waitQueueEmpty();
    if (logging) {
        std::ostringstream text;
        text << std::hex << "SetWireInValue ep=" << ep << ", val=" << val << ", mask=" << mask
             << "\n";
        logLine(text.str());
    }
    const vmu::LockGuard transfer(transferMutex);
    return counted(okCUsbFrontPanel::SetWireInValue(ep, val, mask));
}

void okCUsbFrontPanelDebug::UpdateWireOuts() {
    waitQueueEmpty();
    logLine("UpdateWireOuts\n");
    const vmu::LockGuard transfer(transferMutex);
    okCUsbFrontPanel::UpdateWireOuts();
}

std::string okCUsbFrontPanelDebug::GetSerialNumber() {
    const vmu::LockGuard transfer(transferMutex);
    return okCUsbFrontPanel::GetSerialNumber();
}

unsigned int okCUsbFrontPanelDebug::GetWireOutValue(int epAddr) {
    waitQueueEmpty();
    if (logging) {
        std::ostringstream text;
        text << std::hex << "GetWireOutValue epAddr=" << epAddr << ", val=";
        logLine(text.str());
    }
    unsigned int value = 0;
    {
        const vmu::LockGuard transfer(transferMutex);
        value = okCUsbFrontPanel::GetWireOutValue(epAddr);
    }
    if (logging) {
        vmu::LockGuard<vmu::Mutex> lock(logMutex);
        callLog << value << "\n";
    }
    return value;
}

int okCUsbFrontPanelDebug::ActivateTriggerIn(int epAddr, int bit) {
    countOwn();
    waitQueueEmpty();
    if (logging) {
        std::ostringstream text;
        text << std::hex << "ActivateTriggerIn epAddr=" << epAddr << ", bit=" << bit << "\n";
        logLine(text.str());
    }
    const vmu::LockGuard transfer(transferMutex);
    return counted(okCUsbFrontPanel::ActivateTriggerIn(epAddr, bit));
}

void okCUsbFrontPanelDebug::UpdateTriggerOuts() {
    waitQueueEmpty();
    logLine("UpdateTriggerOuts\n");
    const vmu::LockGuard transfer(transferMutex);
    okCUsbFrontPanel::UpdateTriggerOuts();
}

// ---- Logs ------------------------------------------------------------------------------------

void okCUsbFrontPanelDebug::logMarker(const std::string& text) {
    // The streams are open only with logging on; closed streams take nothing.
    vmu::LockGuard<vmu::Mutex> lock(logMutex);
    if (callLog.is_open()) {
        callLog << text << std::flush;
    }
    if (blockPipeOutLog.is_open()) {
        blockPipeOutLog << text << std::flush;
    }
}

void okCUsbFrontPanelDebug::logTimestamp() {
    // Whole milliseconds since construction, as a floating value in the stream's default
    // notation (six significant digits).
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - startClock);
    callLog << "################################################## timestamp = "
            << static_cast<double>(elapsed.count()) << "ms\n";
}

void okCUsbFrontPanelDebug::logWrite(std::int32_t kind, int epAddr, int blockSize, int length,
                                     const unsigned char* data) {
    if (!logging) {
        return;
    }
    vmu::LockGuard<vmu::Mutex> lock(logMutex);
    logTimestamp();
    if (kind == kBlockPipeWrite) {
        callLog << "WriteToBlockPipeIn epAddr=" << epAddr << ", blockSize=" << blockSize;
    } else {
        callLog << "WriteToPipeIn epAddr=" << epAddr;
    }
    callLog << ", length=" << length << ", data=";
    dump_words(callLog, length, data, false);
    callLog << "\n" << std::flush;
}

void okCUsbFrontPanelDebug::logLine(const std::string& text) {
    if (!logging) {
        return;
    }
    vmu::LockGuard<vmu::Mutex> lock(logMutex);
    logTimestamp();
    callLog << text << std::flush;
}

void okCUsbFrontPanelDebug::logReadStart(const char* operation, int epAddr, const int* blockSize,
                                         int length) {
    if (!logging) {
        return;
    }
    vmu::LockGuard<vmu::Mutex> lock(logMutex);
    logTimestamp();
    callLog << operation << " epAddr=" << epAddr;
    if (blockSize != nullptr) {
        callLog << ", blockSize=" << *blockSize;
    }
    callLog << ", length=" << length << ", data=\n" << std::flush;
}

void okCUsbFrontPanelDebug::logReadEnd(int epAddr, int length, const unsigned char* data,
                                       int result) {
    if (!logging) {
        return;
    }
    vmu::LockGuard<vmu::Mutex> lock(logMutex);
    logTimestamp();
    dump_words(callLog, length, data, true);
    callLog << "\n\t actual_length=" << result << "\n" << std::flush;
    if (epAddr == kBlockPipeOutEndpoint) {
        dump_block(blockPipeOutLog, length, data);
        blockPipeOutLog << std::flush;
    }
}
