#include "hardware_opal_kelly/acquire_thread_opal_kelly.h"

#include "hardware_opal_kelly/fpga_endpoints.h"
#include "hardware_opal_kelly/fpga_models.h"
#include "hardware_opal_kelly/hardware_opal_kelly.h"
#include "vmu/platform.h"
#include "vmu/vmu.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <ostream>
#include <system_error>

namespace OrvanecAPI {

namespace {

using FpgaCommandType = HardwareOpalKelly::FpgaCommandType;
using FpgaControl = HardwareOpalKelly::FpgaControl;

using namespace fpga_ep;

// How often the trigger wait looks at the module, and how many looks pass between two checks
// that the module still answers.
constexpr std::chrono::milliseconds kTriggerPoll{10};
constexpr int kPresenceEvery = 10;

// The longest stretch of samples one stream read waits for: a command sent while the module
// streams waits at most for the read in progress.
constexpr double kStreamPieceSeconds = 0.002;

// Longest sleep between two looks at the parser's progress.
constexpr std::chrono::milliseconds kParserSlice{10};

// Read once when the library is loaded; a marker file made later changes nothing.
const bool g_forceOverflow = [] {
    std::error_code ignored;
    return std::filesystem::exists("debugVelmoraForceOverflow", ignored);
}();

// Runs f; what it throws becomes the code that recordTo receives.
template <class F, class R>
void guarded(F&& f, R&& recordTo) {
    try {
        f();
    } catch (VELMORA_ERRNUM code) {
        recordTo(code != VELMORA_ERR_OK ? code : VELMORA_ERR_INTERNAL);
    } catch (const std::exception&) {
        recordTo(VELMORA_ERR_STD_EXCEPTION);
    } catch (...) {
        recordTo(VELMORA_ERRO_UNKNOWN_EXCEPTION);
    }
}

// Stops every stimulus of the device (the stop packet, or the Orvane models' trigger) and ends
// its channels' runs, each whatever the stops before it threw: none stays armed or playing for
// a later run.
template <class R>
void stopEveryStimulus(HardwareOpalKelly& hw, R&& recordTo) {
    for (int s = 0; s < hw.hwProps.nstimuli; ++s) {
        guarded([&] { hw.stopStimulus(s, false); }, recordTo);
    }
}

} // namespace

// ---- Geometry ---------------------------------------------------------------------------------

FpgaStreamGeometry AcquireThread_OpalKelly::geometryFor(int model, int hwVersion,
                                                        int propsUserConfig, int channels,
                                                        std::uint64_t samples) {
    FpgaStreamGeometry g;
    const auto c = static_cast<std::size_t>(std::max(channels, 0));
    const FpgaModel row = fpgaModel(model);
    g.rowBytes = row.streamRowBytes > 0 ? static_cast<std::size_t>(row.streamRowBytes) : 2 * c;
    g.ringBytes = std::max(g.rowBytes, 2 * c) * kRingRows;
    g.readBlockBytes = g.rowBytes * kReadBlockRows;
    const bool longFrames = hasLongFrames(row, hwVersion) && propsUserConfig == 1;
    g.samplesPerFrame = longFrames ? 3072 : 128;
    // The frame layout says whether frames have a header; a model without a layout (none this
    // back end drives) streams bare rows.
    const FrameLayout* layout = row.driven ? frameLayoutFor(model) : nullptr;
    g.hasHeader = layout != nullptr && layout->hasHeader;
    g.headerBytes = g.hasHeader ? layout->headerBytes : 2;
    g.words = samples * c;
    if (g.hasHeader && c > 0) {
        const auto perFrame = static_cast<std::uint64_t>(g.samplesPerFrame);
        g.words += (samples + perFrame - 1) / perFrame * 3;
    }
    return g;
}

FpgaReadChunk AcquireThread_OpalKelly::nextChunk(bool continuous, std::uint64_t wordsLeft,
                                                 std::size_t readBlockBytes) {
    FpgaReadChunk chunk;
    if (continuous) {
        chunk.bytes = readBlockBytes;
        return chunk;
    }
    if (wordsLeft > 512) {
        const std::uint64_t whole = 2 * wordsLeft / 1024 * 1024;
        chunk.bytes = static_cast<std::size_t>(std::min<std::uint64_t>(whole, readBlockBytes));
        return chunk;
    }
    chunk.bytes = static_cast<std::size_t>(2 * wordsLeft);
    chunk.blockSize = 2;
    chunk.last = wordsLeft > 0;
    return chunk;
}

std::size_t AcquireThread_OpalKelly::pieceBytes(std::size_t rowBytes, double samplePeriod) {
    constexpr std::size_t kBlock = 1024;
    double rows = 1.0;
    if (samplePeriod > 0.0 && std::isfinite(samplePeriod)) {
        rows = std::max(1.0, std::floor(kStreamPieceSeconds / samplePeriod));
    }
    const double bytes = rows * static_cast<double>(rowBytes);
    const double readBlock = static_cast<double>(rowBytes * kReadBlockRows);
    if (!(bytes < readBlock)) {
        return std::max(kBlock, rowBytes * kReadBlockRows / kBlock * kBlock);
    }
    return std::max(kBlock, static_cast<std::size_t>(bytes) / kBlock * kBlock);
}

bool AcquireThread_OpalKelly::forceOverflow() { return g_forceOverflow; }

// ---- Object -------------------------------------------------------------------------------------

AcquireThread_OpalKelly::AcquireThread_OpalKelly(HardwareOpalKelly* hw)
    : hardware(hw), parser(hw, &mutex, &condition, &ring) {}

AcquireThread_OpalKelly::~AcquireThread_OpalKelly() = default;

bool AcquireThread_OpalKelly::hardwareOverflow() const {
    return hardwareOverflowFlag.load(std::memory_order_acquire) ||
           parser.streamEnded.load(std::memory_order_acquire);
}

bool AcquireThread_OpalKelly::skidOverflow() const {
    return skidOverflowFlag.load(std::memory_order_acquire);
}

void AcquireThread_OpalKelly::recordRunError(VELMORA_ERRNUM code) {
    VELMORA_ERRNUM none = VELMORA_ERR_OK;
    runError_.compare_exchange_strong(none, code, std::memory_order_acq_rel);
}

// ---- The run ------------------------------------------------------------------------------------

void AcquireThread_OpalKelly::operator()() {
    vmu::set_thread_priority(vmu::ThreadPriority::highest);
    errorsSettled_.store(false);
    hardwareOverflowFlag.store(false);
    skidOverflowFlag.store(false);
    runError_.store(VELMORA_ERR_OK);

    okCUsbFrontPanelDebug* fp = hardware->frontPanel.get();
    if (fp == nullptr) {
        finishRun(VELMORA_ERR_INTERNAL);
        return;
    }
    // Another task (the supply monitor, the voltage report) owns the module: nothing of the run
    // is sent. The stimuli that its start armed are stopped all the same (a command needs no
    // busy lock), or a later run would play them; the contention is the failure reported.
    if (!fp->busyMutex().try_lock()) {
        stopEveryStimulus(*hardware, [](VELMORA_ERRNUM) {});
        stimulusStart.store(false);
        finishRun(VELMORA_ERR_DEVICE_CONTENTION);
        return;
    }
    RunState state;
    {
        const vmu::LockGuard busy(fp->busyMutex(), vmu::adopt_lock);
        guarded([&] { run(state); }, [this](VELMORA_ERRNUM code) { recordRunError(code); });
        stopPath(state);
    }
    // A run that never started reports why to startAcquire (nothing, when a stop ended its
    // trigger wait); a started one reports through getAcquireError.
    finishRun(state.handshake ? VELMORA_ERR_OK : runError());
}

void AcquireThread_OpalKelly::run(RunState& state) {
    HardwareOpalKelly& hw = *hardware;
    const int channels = hw.getChannelCount();
    const bool isContinuous = continuous.load();
    const std::uint64_t samples = hw.getMaxSampleCount(samplePeriod.load());
    const FpgaStreamGeometry geometry = geometryFor(hw.identity.model, hw.identity.hwVersion,
                                                    hw.identity.propsUserConfig, channels, samples);

    // The ring is allocated again only when its size changes.
    if (ring.capacity() != geometry.ringBytes) {
        ring.resize(geometry.ringBytes);
    } else {
        ring.reset();
    }
    // The channels are made ready before the start command; nothing reads them until the
    // parser runs. (Not under the command lock: a channel's lock is never taken inside it.)
    // What an earlier run stored and nobody read stays readable ahead of this run; the
    // library's own run leaves it, and its overflow, to the caller's reads.
    const bool internal = internalRun.load();
    for (int c = 0; c < channels; ++c) {
        hw.getQueue(c)->resetForAcquisition(true, internal);
    }

    bytesPublished.store(0);
    state.programmed = true;
    programStart(channels, geometry.words);
    if (startOnTrigger.load() && !waitForTrigger()) {
        return;
    }

    parser.prepareAcquisition(channels, geometry.hasHeader, geometry.headerBytes,
                              geometry.samplesPerFrame, stimulusStart.load(), isContinuous);
    {
        const vmu::LockGuard lock(mutex);
        acquiring.store(true);
        started = true;
        state.handshake = true;
        for (int c = 0; c < channels; ++c) {
            hw.getQueue(c)->setAcquiring(true);
        }
    }
    condition.notify_all();

    parserThread_ = boost::thread([this] {
        vmu::set_thread_priority(vmu::ThreadPriority::highest);
        parser();
    });
    state.parserStarted = true;

    readLoop(isContinuous ? 0 : geometry.words, geometry.readBlockBytes,
             pieceBytes(geometry.rowBytes, samplePeriod.load()));
}

void AcquireThread_OpalKelly::programStart(int channels, std::uint64_t words) {
    HardwareOpalKelly& hw = *hardware;
    okCUsbFrontPanelDebug& fp = *hw.frontPanel;
    const FpgaModel row = fpgaModel(hw.identity.model);
    const auto wordsLow = static_cast<unsigned>(words & 0xFFFF);
    const auto wordsHigh = static_cast<unsigned>((words >> 16) & 0x7FFF);
    const auto channelWord = static_cast<unsigned>(channels) & 0xFFFF;

    const vmu::LockGuard command(fp.commandMutex());
    fp.ActivateTriggerIn(kTriggerAcquisition, 15);
    fp.SetWireInValue(kWireControl, startOnTrigger.load() ? 2 : 0, 0x0002);
    switch (row.startWires) {
    case FpgaStartWires::None: break;
    case FpgaStartWires::PacketStart:
        fp.SetWireInValue(kWirePacketStartB, 0, 0xFFFF);
        fp.SetWireInValue(kWireAcquisitionMode, 0, 0xF3FF);
        fp.SetWireInValue(kWireReadControl, 0x0200, 0xFFFF);
        fp.SetWireInValue(kWirePacketStartA, 2, 0xFFFF);
        fp.UpdateWireIns();
        break;
    case FpgaStartWires::PacketStartAndCount:
        fp.SetWireInValue(kWireAcquisitionMode, 0, 0xFFFF);
        fp.SetWireInValue(kWireSetupHigh, 3, 0xFFFF);
        fp.SetWireInValue(kWireSetupLow, 0, 0xFFFF);
        fp.SetWireInValue(kWireReadControl, 0x0200, 0xFFFF);
        fp.SetWireInValue(kWirePacketStartA, 1, 0xFFFF);
        fp.SetWireInValue(kWirePacketStartB, 1, 0xFFFF);
        fp.SetWireInValue(kWireWordsLow, wordsLow, 0xFFFF);
        fp.SetWireInValue(kWireWordsHigh, wordsHigh, 0xFFFF);
        break;
    case FpgaStartWires::ModeWordOrvane:
    case FpgaStartWires::ModeWord: {
        unsigned mode = 0x8000;
        if (!continuous.load()) {
            mode |= 0x4000;
        }
        if (!stimulusStart.load()) {
            mode |= 0x2000;
        }
        fp.SetWireInValue(kWireAcquisitionMode, mode, 0xFFFF);
        const auto period = static_cast<unsigned>(samplePeriod.load() * 1000000.0);
        fp.SetWireInValue(kWireSamplePeriod, period | 0x8000, 0xFFFF);
        fp.SetWireInValue(kWireWordsLow, wordsLow, 0xFFFF);
        fp.SetWireInValue(kWireWordsHigh, wordsHigh, 0xFFFF);
        fp.SetWireInValue(kWireReadControl, 0x0200, 0xFFFF);
        if (row.startWires == FpgaStartWires::ModeWordOrvane) {
            fp.SetWireInValue(kWireOrvaneStartA, 0, 0xFFFF);
            fp.SetWireInValue(kWireOrvaneStartD, 0, 0xFFFF);
            fp.SetWireInValue(kWireChannels, channelWord, 0xFFFF);
            fp.SetWireInValue(kWireOrvaneStartF, 0, 0xFFFF);
        } else {
            fp.SetWireInValue(kWireChannels, channelWord, 0xFFFF);
        }
        break;
    }
    }
    if (row.startWritesConverterRegisters) {
        // The command lock is held already: the locked form of the register write.
        hw.sendRegLocked(0, 4, 0x22); // "Compare Register"
        hw.sendRegLocked(0, 5, 0x81); // "Mode Register"
    }
    if (hasLongFrames(row, hw.identity.hwVersion)) {
        fp.SetWireInValue(kWireAcquisitionMode, hw.identity.propsUserConfig == 1 ? 0x0400 : 0,
                          0x0400);
    }
    fp.UpdateWireIns();

    if (row.triggerStartStop) {
        fp.ActivateTriggerIn(kTriggerAcquisition, 1);
    } else {
        hw.writeCommand(FpgaCommandType::Control, 0, 0,
                        static_cast<std::uint8_t>(FpgaControl::StartAcquisition));
    }
}

bool AcquireThread_OpalKelly::waitForTrigger() {
    okCUsbFrontPanelDebug& fp = *hardware->frontPanel;
    for (int poll = 1;; ++poll) {
        if (stopRequested.load()) {
            return false;
        }
        fp.UpdateWireOuts();
        if ((fp.GetWireOutValue(kWireOutDataFlows) & 0x7FFF) != 0) {
            return true;
        }
        // A module that no longer answers never sends its data: the start fails. (The query
        // takes the wrapper's transfer lock: commands may be under way meanwhile.)
        if (poll % kPresenceEvery == 0 && fp.GetSerialNumber().empty()) {
            recordRunError(VELMORA_ERR_HW_BUFFER_OVERFLOW);
            return false;
        }
        const vmu::LockGuard lock(mutex);
        condition.wait_for(mutex, kTriggerPoll, [this] { return stopRequested.load(); });
    }
}

void AcquireThread_OpalKelly::readLoop(std::uint64_t words, std::size_t readBlockBytes,
                                       std::size_t pieceBytes) {
    HardwareOpalKelly& hw = *hardware;
    okCUsbFrontPanelDebug& fp = *hw.frontPanel;
    const bool overflowCounters = fpgaModel(hw.identity.model).overflowCounters;
    const bool isContinuous = continuous.load();
    // Bytes still to read; a read may return fewer than asked, and then the rest follows.
    std::uint64_t bytesLeft = 2 * words;
    for (;;) {
        if ((!isContinuous && bytesLeft == 0) || stopRequested.load() ||
            hardwareOverflowFlag.load() || parser.isStreamEnded() || skidOverflowFlag.load() ||
            parser.failure() != VELMORA_ERR_OK) {
            return;
        }
        const FpgaReadChunk chunk = nextChunk(isContinuous, (bytesLeft + 1) / 2, readBlockBytes);
        if (chunk.last) {
            fp.SetWireInValue(kWireReadControl, 1, 0xFFFF);
            fp.UpdateWireIns();
        }
        bool readFailed = false;
        bool overflowChecked = false;
        unsigned char* region = ring.reserve(chunk.bytes);
        if (region == nullptr) {
            skidOverflowFlag.store(true);
        } else {
            // The chunk comes in pieces, each a transfer of its own that lets the commands
            // waiting for the device go first. A short piece ends the pass (the rest follows in
            // the next); a failed one ends the run after the pieces before it.
            std::size_t n = 0;
            int got = 0;
            while (n < chunk.bytes) {
                const std::size_t piece = std::min(pieceBytes, chunk.bytes - n);
                got = fp.ReadFromBlockPipeOutBehind(kPipeAcquisition, chunk.blockSize,
                                                    static_cast<int>(piece), region + n);
                if (got <= 0) {
                    break;
                }
                n += std::min(static_cast<std::size_t>(got), piece);
                if (static_cast<std::size_t>(got) < piece) {
                    break;
                }
            }
            // The overflow counters are read before the pass is published: rows that left the
            // FIFO before the counters still read 0 came before any row it lost, while a pass
            // during which the count went up may already hold rows from after the gap. Such a
            // pass is dropped with the rest of the run, so the caller gets the rows before it,
            // then the overflow's code, and never a row after the gap under the number of one
            // that was lost.
            if (overflowCounters) {
                checkHardwareOverflow();
                overflowChecked = true;
            }
            if (n > 0 && !hardwareOverflowFlag.load()) {
                ring.commit(region + n);
                bytesPublished.fetch_add(n);
                bytesLeft -= std::min<std::uint64_t>(bytesLeft, n);
            }
            if (got <= 0) {
                // Nothing of the failed piece is published: it holds no data of this stream.
                readFailed = true;
                recordRunError(VELMORA_ERR_HW_BUFFER_OVERFLOW);
            }
        }
        if (overflowCounters && !overflowChecked) {
            checkHardwareOverflow();
        }
        if (forceOverflow()) {
            vmu::sleep_ms(1000);
        }
        condition.notify_all();
        if (readFailed) {
            return;
        }
    }
}

void AcquireThread_OpalKelly::checkHardwareOverflow() {
    okCUsbFrontPanelDebug& fp = *hardware->frontPanel;
    const bool before = hardwareOverflowFlag.load();
    fp.UpdateWireOuts();
    for (int ep = kWireOutOverflowFirst; ep < kWireOutOverflowFirst + kWireOutOverflowCount; ++ep) {
        if (fp.GetWireOutValue(ep) > 0) {
            hardwareOverflowFlag.store(true);
        }
    }
    if (!before && hardwareOverflowFlag.load()) {
        const vmu::LockGuard lock(vmu::trace_mutex());
        if (std::ostream* trace = vmu::trace_stream(); trace != nullptr) {
            *trace << "New HW_OVERFLOW Detected.\n";
        }
    }
}

void AcquireThread_OpalKelly::sendStopCommands() {
    HardwareOpalKelly& hw = *hardware;
    okCUsbFrontPanelDebug& fp = *hw.frontPanel;
    const FpgaModel row = fpgaModel(hw.identity.model);
    const vmu::LockGuard command(fp.commandMutex());
    if (row.triggerStartStop) {
        fp.ActivateTriggerIn(kTriggerAcquisition, 2);
        fp.ActivateTriggerIn(kTriggerControl, 2);
    } else {
        hw.writeCommand(FpgaCommandType::Control, 0, 0,
                        static_cast<std::uint8_t>(FpgaControl::StopAcquisition));
    }
    if (!row.stopKeepsAcquisitionMode) {
        fp.SetWireInValue(kWireAcquisitionMode, 0, 0xF3FF);
        fp.UpdateWireIns();
    }
    fp.ActivateTriggerIn(kTriggerAcquisition, 15);
    fp.ActivateTriggerIn(kTriggerEnd, 15);
}

// Every step runs whatever the ones before it threw; the first failure is the run's error.
void AcquireThread_OpalKelly::stopPath(RunState& state) {
    const auto record = [this](VELMORA_ERRNUM code) { recordRunError(code); };
    HardwareOpalKelly& hw = *hardware;
    // At process exit nothing is sent and nothing more decoded.
    const bool atExit = exiting.load();
    if (state.parserStarted && !atExit &&
        (hardwareOverflow() || skidOverflow() || runError() != VELMORA_ERR_OK)) {
        guarded([&] { awaitParser(); }, record);
    }
    errorsSettled_.store(true);
    if (state.parserStarted) {
        // The parser decodes what the ring still holds, then ends.
        guarded([&] { parser.stop(atExit, true); }, record);
    }
    if (state.programmed && !atExit) {
        guarded([&] { sendStopCommands(); }, record);
    }
    if (state.parserStarted) {
        guarded([&] { parserThread_.join(); }, record);
    }
    {
        const vmu::LockGuard lock(mutex);
        acquiring.store(false);
        internalRun.store(false);
    }
    condition.notify_all();
    if (!atExit) {
        stopEveryStimulus(hw, record);
        // Every stimulus is stopped: none is armed for the next run.
        stimulusStart.store(false);
    }
    const int channels = std::min(hw.getChannelCount(), static_cast<int>(hw.channels.size()));
    for (int c = 0; c < channels; ++c) {
        guarded([&] { hw.getQueue(c)->setAcquiring(false); }, record);
    }
}

void AcquireThread_OpalKelly::awaitParser() {
    // The parser takes a stretch out of the ring only after its samples are in the channels.
    const vmu::LockGuard lock(parser.mutex);
    while (ring.size() != 0 && parser.running) {
        parser.condition.wait_for(parser.mutex, kParserSlice);
    }
}

void AcquireThread_OpalKelly::finishRun(VELMORA_ERRNUM startError) {
    {
        const vmu::LockGuard lock(mutex);
        acquiring.store(false);
        internalRun.store(false);
        error = startError;
        ended = true;
        active = false;
    }
    condition.notify_all();
}

} // namespace OrvanecAPI
