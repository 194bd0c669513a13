// One simulated FPGA module: its identity, the design configured into it and the design's state
// (wire-ins and wire-outs, triggers, pipes, command packets, register file, stimulus slots,
// monitor and acquisition stream). Every operation takes the module's own mutex; pipe reads that
// wait for data release it while they wait.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "calibration_faults.h"
#include "cell.h"
#include "fpsim.h"
#include "head_bandwidth.h"
#include "models.h"
#include "recent_log.h"
#include "stimulus.h"

namespace fpsim {

struct PllState {
    int p = 0;
    int q = 0;
    int outputSource = -1;
    int outputEnable = 0;
};

// A physical input: channel-board slot (-1 on models without slots) and channel on it.
struct InputKey {
    int slot = -1;
    int channel = 0;
    bool operator<(const InputKey& o) const {
        return std::tie(slot, channel) < std::tie(o.slot, o.channel);
    }
};

// The simulated clock, in nanoseconds.
int64_t simNowNs();

class Module {
public:
    explicit Module(const fpsim_module_config& config);

    std::mutex mutex; // guards everything below

    // Identity (fixed at attach).
    std::string serial;
    int deviceType = 0;
    int hwVersion = 0;
    std::vector<uint8_t> deviceId;
    uint32_t fpgaVersion = 0;
    std::vector<int> boards; // installed channel boards
    const ModelInfo* model = nullptr;
    VersionInfo version;

    // Attachment and open state.
    bool plugged = true;
    bool attached = true;
    const void* openedBy = nullptr;
    bool configured = false;
    PllState pll;

    // Logs, each keeping its most recent entries (the bounds are in fpsim.h).
    velmora_sim::RecentLog<fpsim_call> calls{FPSIM_CALL_LOG_MAX};
    velmora_sim::RecentLog<fpsim_command> commands{FPSIM_COMMAND_LOG_MAX};       // in arrival order
    velmora_sim::RecentLog<fpsim_violation> violations{FPSIM_VIOLATION_LOG_MAX}; // refused requests
    void logCall(const fpsim_call& call);
    int refuse(int code, int callKind, int ep, const std::string& message);

    // Design operations; each assumes the mutex is held and the module is configured.
    void resetDesign();
    void setWireIn(int ep, uint32_t value, uint32_t mask);
    void updateWireIns();
    void updateWireOuts();
    uint32_t wireOut(int ep) const { return wireOutLatched_[static_cast<std::size_t>(ep - 0x20)]; }
    int triggerIn(int ep, int bit);
    int writePipe(int ep, int blockSize, const uint8_t* data, int length, int callKind);

    // Acquisition pipe reads. tryRead fills `data` when `length` bytes can be produced now and
    // returns the byte count; otherwise it returns nothing and sets needSimNs to the simulated time
    // at which they will exist (0 when they never will without a state change).
    std::optional<int> tryRead(int ep, uint8_t* data, int length, int64_t nowNs, bool unpaced,
                               int64_t& needSimNs);

    // Control-interface operations.
    void fireTrigger(int64_t nowNs);
    void unplug();
    void replug();
    int dataMode = FPSIM_DATA_PATTERN;
    // Slow capacitance compensation with the cell's own time constant (fpsim_set_cell_slow_tracking).
    bool slowTracksCell = false;
    void setSlowTracksCell(bool on);
    void setCell(int logicalChannel,
                 const velmora_sim::CellParams& params); // 0x8000: every channel
    int timeoutFaults = 0;
    int shortReadFaults = 0;
    int failedReadFaults = 0;
    bool endMarkPending = false;
    int lostStartFaults = 0; // frames whose stimulus-start bits go out as 0
    void overflowNow();
    int64_t fifoCapacity = 4 << 20;
    std::map<std::pair<int, int>, double> railOverrides;

    // Read-back.
    std::map<std::tuple<int, int, int, int>, int> registerFile; // (space, slot, channel, address)
    uint64_t registerGeneration = 0; // moves with every change of registerFile
    // Calibration faults injected into the cell-mode samples (calibration_faults.h).
    CalibrationFaults calibrationFaults;
    // The head stage's bandwidth per gain in cell mode (head_bandwidth.h).
    HeadBandwidth headBandwidth;
    std::array<int, 16> holdCode{};
    std::array<int, 64> dacWord{};
    std::array<int, 8> utilityDac{};
    uint32_t wireInLatched(int ep) const { return wireLatched_[static_cast<std::size_t>(ep)]; }
    std::array<StoredStimulus, 16> stimuli;
    std::array<StimulusHeader, 16> headers;
    bool slotPlaying(int slot) const { return playing_[static_cast<std::size_t>(slot)].active; }
    void acquisitionInfo(fpsim_acquisition_info& info) const;

    int channelCount() const; // channels of the device as the host numbers them

private:
    struct Position {
        int logical = 0; // the host's channel number
        InputKey input;
        bool present = true; // a board is installed there
    };
    // What the samples of one stream position are made of, derived from the register file, the
    // cells and the injected faults, so that a row costs no look-ups.
    struct Lane {
        int slot = 0; // the stimulus slot the position follows
        // Cell mode only.
        velmora_sim::FrontEnd frontEnd; // with the channel's gain error applied
        double feedbackOhms = 0.0;      // the front end's own gain: the key of the faults per gain
        velmora_sim::CellChannel* cell = nullptr; // in cells_ or modelCells_
        HeadBandwidth::Pole* pole = nullptr;      // nullptr: no head-stage corner is set at all
        double cornerHz = 0.0;
        double poleCoefficient = 0.0;
        int counts = 0; // the ADC offset and the command-current offset
    };
    // The generations of everything the lanes are derived from: lanes built at another stamp are
    // stale.
    struct Stamp {
        uint64_t registers = ~uint64_t{0};
        uint64_t cells = 0;
        uint64_t faults = 0;
        uint64_t bandwidth = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Playing {
        bool active = false;
        int64_t startSample = 0;
        int64_t startFrame = -1; // pending start at this frame, -1 = none
        StoredStimulus copy;
        StimulusPlayer player;
    };
    struct Acquisition {
        bool running = false;
        bool waitingTrigger = false;
        int64_t startNs = 0;
        int channels = 0;
        int samplesPerFrame = 128;
        int headerBytes = 0;
        double period = 5e-5;
        int64_t byteLimit = -1; // finite acquisitions of the Orvane models
        std::vector<Position> positions;
        std::vector<uint16_t> row; // the current row, by position
        int64_t frame = 0;         // frame of the next byte
        int64_t offset = 0;        // byte offset of the next byte within its frame
        int64_t bytesSent = 0;
        int64_t droppedBytes = 0; // skipped by FIFO overflows
        int64_t rowsSent = 0;
        int64_t skipFrames = 0; // frames to drop at the next frame boundary
        uint16_t status = 0;    // status word of the current frame
        bool endMark = false;   // the current frame carries the end mark
        bool overflowed = false;
        // By position, as of lanesOf; lanesCell: with their cell-mode parts.
        std::vector<Lane> lanes;
        Stamp lanesOf;
        bool lanesCell = false;
    };

    bool isModel(int m) const { return model != nullptr && model->model == m; }
    int modelCode() const { return model != nullptr ? model->model : 0; }
    bool validSlot(int slot) const;
    int zeroCode() const { return model != nullptr ? model->dacZero : 2048; }
    double codeToVolts(int code) const;

    int handlePackets(const uint8_t* data, int length);
    int handlePacket(const uint8_t* p);
    void storeRegister(int space, int slotMask, int channel, bool all, int address, int value);
    void storeOnInput(int space, int slot, int channel, int address, int value);
    void onRegisterWrite(int slot, int channel, int address, int value);
    void addCommand(const fpsim_command& c);
    int modelOneRegisterWrite(int space);

    void startAcquisition();
    void stopAcquisition();
    void startStimuli(int mask);
    void stopStimuli(int mask);
    void activatePending(int64_t frame);
    int64_t frameBytes() const;
    int64_t bytesForRows(int64_t rows) const;
    void produce(uint8_t* out, int length);
    void computeRow(int64_t sample);
    Stamp stamp() const;
    void buildLanes(bool cellMode);
    void checkOverflow(int64_t availableBytes);
    int slotOfInput(const InputKey& key) const;
    const velmora_sim::FrontEnd& frontEndFor(const InputKey& key);

    uint16_t monitorWord(int selector) const;
    uint16_t railWord(int board, int input) const;

    std::array<uint32_t, 32> wirePending_{};
    std::array<uint32_t, 32> wireLatched_{};
    std::array<uint32_t, 32> wireOutLatched_{};
    std::array<uint32_t, 3> overflowCounters_{};
    std::array<Playing, 16> playing_;
    std::array<bool, 16> headerFresh_{}; // a header arrived since the slot's last load
    std::array<bool, 16> segmentImageSeen_{};
    std::array<std::vector<uint8_t>, 16> segmentImage_;
    int armedStaircaseEntries_ = -1;
    int armedStartMask_ = 0; // started while no acquisition ran
    int monitorSelector_ = 0x0E;
    int lorimelMonitorInput_ = -1;
    std::array<uint8_t, 32> capture_{};
    bool captureReady_ = false;
    Acquisition acq_;
    // Acquisitions started since the module was attached.
    long long acquisitionStarts_ = 0;
    // Cells are set by the host's channel number and placed on the physical inputs when an
    // acquisition starts, by the stream geometry the host programmed (which is how it numbers its
    // channels); a cell set during an acquisition takes its place at once.
    std::map<int, velmora_sim::CellParams> cellParams_;       // by host channel
    std::optional<velmora_sim::CellParams> allCellParams_;    // the cell of every other channel
    std::map<InputKey, velmora_sim::CellChannel> cells_;      // the patched cells, by input
    std::map<InputKey, velmora_sim::CellChannel> modelCells_; // the head stages' model cells
    uint64_t cellsGeneration_ = 0; // moves with every change of the cells or their front ends
    velmora_sim::CellParams cellParamsFor(int logicalChannel) const;
    void placeCells();
    std::map<InputKey, velmora_sim::FrontEnd> frontEnds_; // from the register file, per input
};

} // namespace fpsim
