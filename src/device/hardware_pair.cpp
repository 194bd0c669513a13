#include "device/hardware_pair.h"

#include "acquisition/notification_thread.h"
#include "device/device_gate.h"
#include "vmu/errnum.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace OrvanecAPI {

namespace {

constexpr const char* kUnit = "hardware_pair";

// Location lines of the operations the pair refuses.
constexpr unsigned kLineSaveCalibration = 120;
constexpr unsigned kLineLoadCalibration = 124;
constexpr unsigned kLineGetOffsets = 128;
constexpr unsigned kLineSetOffsets = 132;
// Location lines of the zap's list refusals.
constexpr unsigned kLineZapCount = 790;
constexpr unsigned kLineZapList = 793;
constexpr unsigned kLineZapChannel = 796;
// Location lines of what the pair refuses for a member before either member acts.
constexpr unsigned kLineMemberStimulus = 800;
constexpr unsigned kLineMemberLevel = 804;
constexpr unsigned kLineMemberChoice = 808;
constexpr unsigned kLineMemberRegister = 812;
constexpr unsigned kLineMemberContention = 816;

// A stimulus index the member lacks: VELMORA_ERR_INVALID_STIMULUS, as the member refuses it.
void requireStimulus(const Hardware& member, int stimulus, const char* function) {
    if (stimulus < 0 || stimulus >= member.hwProps.nstimuli) {
        vmu::raise(kUnit, kLineMemberStimulus, function, VELMORA_ERR_INVALID_STIMULUS);
    }
}

// A choice at or beyond the member's count: VELMORA_ERR_INVALID_CHOICE.
void requireChoice(int value, int count, const char* function) {
    if (value < 0 || value >= count) {
        vmu::raise(kUnit, kLineMemberChoice, function, VELMORA_ERR_INVALID_CHOICE);
    }
}

// Refuses a procedure with VELMORA_ERR_DEVICE_CONTENTION while the member could not run it:
// another thread's procedure holds it, or it acquires in a run the procedure's sweeps cannot
// join (DeviceGate::runForSweeps).
void requireProcedureCanRun(Hardware& member, const char* function) {
    if (member.gate().procedureOfAnotherThread() ||
        member.runForSweeps() == Hardware::RunForSweeps::NotJoinable) {
        vmu::raise(kUnit, kLineMemberContention, function, VELMORA_ERR_DEVICE_CONTENTION);
    }
}

// A switch of the member's tables (a user configuration) refused while it acquires or a
// caller's start is under way on it: VELMORA_ERR_DEVICE_CONTENTION, as the member refuses it.
void requireRebuildAllowed(Hardware& member, const char* function) {
    if (member.gate().runForbidsRebuild(member)) {
        vmu::raise(kUnit, kLineMemberContention, function, VELMORA_ERR_DEVICE_CONTENTION);
    }
}

// Both members' procedure slots, taken by the calling thread (A, then B) and held for the
// scope: the members' procedures then run inside it on this thread. A slot another thread's
// procedure holds is VELMORA_ERR_DEVICE_CONTENTION, with nothing kept.
class BothProcedureSlots {
public:
    BothProcedureSlots(Hardware& a, Hardware& b, const char* function) : a_(a), b_(b) {
        if (!a_.claimProcedureSlot(SlotClaim::Procedure, &outermostA_)) {
            vmu::raise(kUnit, kLineMemberContention, function, VELMORA_ERR_DEVICE_CONTENTION);
        }
        if (!b_.claimProcedureSlot(SlotClaim::Procedure, &outermostB_)) {
            releaseA();
            vmu::raise(kUnit, kLineMemberContention, function, VELMORA_ERR_DEVICE_CONTENTION);
        }
    }
    ~BothProcedureSlots() {
        if (outermostB_) {
            b_.releaseProcedureSlot();
        }
        releaseA();
    }
    BothProcedureSlots(const BothProcedureSlots&) = delete;
    BothProcedureSlots& operator=(const BothProcedureSlots&) = delete;

private:
    void releaseA() {
        if (outermostA_) {
            a_.releaseProcedureSlot();
            outermostA_ = false;
        }
    }
    Hardware& a_;
    Hardware& b_;
    bool outermostA_ = false;
    bool outermostB_ = false;
};

// The open pairs that use each device as a direct member.
// The devices a member reaches: itself, or the devices of a pair's members.
void collectDevices(Hardware* device, std::vector<Hardware*>& out) {
    if (auto* pair = dynamic_cast<HardwarePair*>(device)) {
        collectDevices(pair->memberA(), out);
        collectDevices(pair->memberB(), out);
    } else {
        out.push_back(device);
    }
}

// The first code of the two that is not 0, so a failure of either member is seen.
VELMORA_ERRNUM firstFailure(VELMORA_ERRNUM a, VELMORA_ERRNUM b) {
    return a != VELMORA_ERR_OK ? a : b;
}

// Runs onA and onB at once, one new thread each (an empty function: no thread), and returns
// when both have ended. What a thread throws is caught there and thrown again here once both
// have ended, A's first. When B's thread cannot be created, A's is waited for first. The
// threads' transfer counts are added to the calling thread's: their transfers are its call's.
void runBoth(const std::function<void()>& onA, const std::function<void()>& onB) {
    std::exception_ptr errorA;
    std::exception_ptr errorB;
    std::uint64_t transfersA = 0;
    std::uint64_t transfersB = 0;
    // The threads act for the calling thread: a stimulus they start is the caller's.
    const std::thread::id caller = stimulus_owner_thread();
    auto body = [caller](const std::function<void()>& work, std::exception_ptr& error,
                         std::uint64_t& transfers) {
        const StimulusOwnerScope owner(caller);
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        transfers = vmu::thread_transfer_count();
    };
    // A helper waits in the name of the callbacks its caller runs, if any.
    Hardware* const notifier = notifyingDevice();
    boost::thread threadA;
    boost::thread threadB;
    if (onA) {
        threadA = boost::thread([&] {
            const NotifierStandIn standIn(notifier);
            body(onA, errorA, transfersA);
        });
    }
    try {
        if (onB) {
            threadB = boost::thread([&] {
                const NotifierStandIn standIn(notifier);
                body(onB, errorB, transfersB);
            });
        }
    } catch (...) {
        if (threadA.joinable()) {
            threadA.join();
        }
        throw;
    }
    if (threadA.joinable()) {
        threadA.join();
    }
    if (threadB.joinable()) {
        threadB.join();
    }
    vmu::thread_transfer_count() += transfersA + transfersB;
    if (errorA) {
        std::rethrow_exception(errorA);
    }
    if (errorB) {
        std::rethrow_exception(errorB);
    }
}

// Runs onA in a new thread while `here` runs in the calling thread, and returns when both
// have ended; errors as in runBoth, A's first.
void runWithA(const std::function<void()>& onA, const std::function<void()>& here) {
    std::exception_ptr errorA;
    std::exception_ptr errorHere;
    std::uint64_t transfersA = 0;
    // The thread acts for the calling thread: a stimulus it starts is the caller's, and it
    // waits in the name of the callbacks its caller runs, if any.
    const std::thread::id caller = stimulus_owner_thread();
    Hardware* const notifier = notifyingDevice();
    boost::thread threadA([&] {
        const StimulusOwnerScope owner(caller);
        const NotifierStandIn standIn(notifier);
        try {
            onA();
        } catch (...) {
            errorA = std::current_exception();
        }
        transfersA = vmu::thread_transfer_count();
    });
    try {
        here();
    } catch (...) {
        errorHere = std::current_exception();
    }
    threadA.join();
    vmu::thread_transfer_count() += transfersA;
    if (errorA) {
        std::rethrow_exception(errorA);
    }
    if (errorHere) {
        std::rethrow_exception(errorHere);
    }
}

// ---- Routing by channel --------------------------------------------------------------------

// The member that owns a channel, with the channel renumbered for it. A's channel count is
// read now: a user configuration set on A through its own handle moves the boundary.
template <class Op>
auto toOwner(Hardware* a, Hardware* b, int channel, Op op) {
    const int countA = a->hwProps.nchans;
    if (channel < countA) {
        return op(*a, channel);
    }
    return op(*b, channel - countA);
}

// A setting: 0x8000 goes to A, then to B; a code result is the first failure of the two.
template <class Op>
auto setting(Hardware* a, Hardware* b, int channel, Op op) {
    if (channel == kAllChannels) {
        using Result = decltype(op(*a, channel));
        if constexpr (std::is_void_v<Result>) {
            op(*a, channel);
            op(*b, channel);
            return;
        } else {
            const Result resultA = op(*a, channel);
            const Result resultB = op(*b, channel);
            return firstFailure(resultA, resultB);
        }
    }
    return toOwner(a, b, channel, op);
}

// A setting whose arguments each member's description answers: for 0x8000 both members are
// asked first (check(member), A then B, throwing the member's refusal), so that neither changes
// when one refuses; a single channel's owner checks for itself.
template <class Check, class Op>
auto checkedSetting(Hardware* a, Hardware* b, int channel, Check check, Op op) {
    if (channel == kAllChannels) {
        check(*a);
        check(*b);
    }
    return setting(a, b, channel, op);
}

// A getting: 0x8000 is answered by A (pair channel 0).
template <class Op>
auto getting(Hardware* a, Hardware* b, int channel, Op op) {
    if (channel == kAllChannels) {
        return op(*a, channel);
    }
    return toOwner(a, b, channel, op);
}

} // namespace

HardwarePair::HardwarePair(int h, Hardware* a, Hardware* b) : Hardware(h), ampA(a), ampB(b) {
    hwProps = a->hwProps;
    hwPropsEx01 = a->hwPropsEx01;
    hwProps.nchans = a->hwProps.nchans + b->hwProps.nchans;
    identity.model = a->identity.model;
    identity.hwVersion = a->identity.hwVersion;
    initError = VELMORA_ERR_OK;
}

HardwarePair::~HardwarePair() = default;

bool HardwarePair::overlaps(Hardware* a, Hardware* b) {
    std::vector<Hardware*> devicesA;
    std::vector<Hardware*> devicesB;
    collectDevices(a, devicesA);
    collectDevices(b, devicesB);
    for (Hardware* d : devicesA) {
        if (std::find(devicesB.begin(), devicesB.end(), d) != devicesB.end()) {
            return true;
        }
    }
    return false;
}

// ---- State, calibration and configuration files -------------------------------------------

VELMORA_ERRNUM HardwarePair::saveCalibrationToFile(vmu::file_handle*) {
    vmu::raise(kUnit, kLineSaveCalibration, "saveCalibrationToFile", VELMORA_ERR_NOT_SUPPORTED);
}
VELMORA_ERRNUM HardwarePair::loadCalibrationFromFile(vmu::file_handle*) {
    vmu::raise(kUnit, kLineLoadCalibration, "loadCalibrationFromFile", VELMORA_ERR_NOT_SUPPORTED);
}

// ---- User configurations ----------------------------------------------------------------------

VELMORA_ERRNUM HardwarePair::getUserConfig(int userConfig, velmora_hw_props* props,
                                           velmora_hw_props_ex_01* propsEx01) {
    return ampA->getUserConfig(userConfig, props, propsEx01);
}

VELMORA_ERRNUM HardwarePair::setUserConfig(int userConfig) {
    // The pair's records follow A's again whatever happened, since A may have changed.
    auto refresh = [this] {
        hwProps = ampA->hwProps;
        hwPropsEx01 = ampA->hwPropsEx01;
        hwProps.nchans = ampA->hwProps.nchans + ampB->hwProps.nchans;
    };
    // What the members' descriptions and runs answer is asked of both before either switches:
    // a configuration one of them lacks, a member that acquires.
    for (Hardware* member : {ampA, ampB}) {
        if (userConfig < 0 || userConfig >= member->hwProps.user_config_count) {
            return VELMORA_ERR_INVALID_CHOICE;
        }
    }
    requireRebuildAllowed(*ampA, "setUserConfig");
    requireRebuildAllowed(*ampB, "setUserConfig");
    VELMORA_ERRNUM code = VELMORA_ERR_OK;
    try {
        code = ampA->setUserConfig(userConfig);
        if (code == VELMORA_ERR_OK) {
            code = ampB->setUserConfig(userConfig);
        }
    } catch (...) {
        refresh();
        throw;
    }
    refresh();
    return code;
}

// ---- Callbacks and error state ------------------------------------------------------------

void HardwarePair::setErrorCallback(velmora_error_callback callback) {
    Hardware::setErrorCallback(callback);
    ampA->setErrorCallback(callback);
    ampB->setErrorCallback(callback);
}

void HardwarePair::setAcquireCallback(velmora_acquire_callback callback) {
    Hardware::setAcquireCallback(callback);
    ampA->setAcquireCallback(callback);
    ampB->setAcquireCallback(callback);
}

void HardwarePair::setStimulusCallback(velmora_stimulus_callback callback) {
    Hardware::setStimulusCallback(callback);
    ampA->setStimulusCallback(callback);
    ampB->setStimulusCallback(callback);
}

void HardwarePair::setAcquireCallbackCount(int samples) {
    Hardware::setAcquireCallbackCount(samples);
    ampA->setAcquireCallbackCount(samples);
    ampB->setAcquireCallbackCount(samples);
}

// The members start their own acquisitions, so the trigger input's mode must be theirs.
void HardwarePair::setTriggerInMode(bool activeHigh, double debounceDelay) {
    Hardware::setTriggerInMode(activeHigh, debounceDelay);
    ampA->setTriggerInMode(activeHigh, debounceDelay);
    ampB->setTriggerInMode(activeHigh, debounceDelay);
}

VELMORA_ERRNUM HardwarePair::getAcquireError(int channel) {
    // No all-channels form: 0x8000 is a channel number beyond A like any other.
    return toOwner(ampA, ampB, channel, [](Hardware& m, int c) { return m.getAcquireError(c); });
}

// ---- Diagnostics ------------------------------------------------------------------------------

void HardwarePair::DiagnosticsRun(int* passCount, int* failureCount) {
    std::fill(std::begin(diagnosticsCounts), std::end(diagnosticsCounts), 0);
    ampA->DiagnosticsRun(&diagnosticsCounts[0], &diagnosticsCounts[1]);
    ampB->DiagnosticsRun(&diagnosticsCounts[2], &diagnosticsCounts[3]);
    *passCount = diagnosticsCounts[0] + diagnosticsCounts[2];
    *failureCount = diagnosticsCounts[1] + diagnosticsCounts[3];
}

void HardwarePair::DiagnosticsGetPass(int index, const char16_t** message) {
    if (index < diagnosticsCounts[0]) {
        ampA->DiagnosticsGetPass(index, message);
    } else {
        ampB->DiagnosticsGetPass(index - diagnosticsCounts[0], message);
    }
}

void HardwarePair::DiagnosticsGetFailure(int index, const char16_t** message) {
    if (index < diagnosticsCounts[1]) {
        ampA->DiagnosticsGetFailure(index, message);
    } else {
        ampB->DiagnosticsGetFailure(index - diagnosticsCounts[1], message);
    }
}

// ---- Channel settings -------------------------------------------------------------------------

// A setting or getting whose channel is its first argument: OP(member, channel, rest...).
#define PAIR_SET(call) setting(ampA, ampB, channel, [&](Hardware& m, int c) { return m.call; })
#define PAIR_GET(call) getting(ampA, ampB, channel, [&](Hardware& m, int c) { return m.call; })

// A setting for 0x8000 with CHECK asked of both members first (m: the member).
#define PAIR_SET_CHECKED(check, call)                                                              \
    checkedSetting(                                                                                \
        ampA, ampB, channel, [&](Hardware& m) { check; },                                          \
        [&](Hardware& m, int c) { return m.call; })

namespace {
// The count of a gain stage's choices: the gain's own where the stage is the gain register.
int gainStageChoices(Hardware& m, int stage) {
    const bool isGain = stage == 1 ? m.registers.gain1.get() == m.registers.gain.get()
                                   : m.registers.gain2.get() == m.registers.gain.get();
    if (isGain) {
        return m.hwProps.ngains;
    }
    return stage == 1 ? m.hwPropsEx01.ngains1 : m.hwPropsEx01.ngains2;
}
} // namespace

VELMORA_ERRNUM HardwarePair::ChannelSetGain(int channel, int gain) {
    return PAIR_SET_CHECKED(requireChoice(gain, m.hwProps.ngains, "ChannelSetGain"),
                            ChannelSetGain(c, gain));
}
VELMORA_ERRNUM HardwarePair::ChannelSetGain1(int channel, int value) {
    return PAIR_SET_CHECKED(requireChoice(value, gainStageChoices(m, 1), "ChannelSetGain1"),
                            ChannelSetGain1(c, value));
}
VELMORA_ERRNUM HardwarePair::ChannelSetGain2(int channel, int value) {
    return PAIR_SET_CHECKED(requireChoice(value, gainStageChoices(m, 2), "ChannelSetGain2"),
                            ChannelSetGain2(c, value));
}
VELMORA_ERRNUM HardwarePair::ChannelGetGain(int channel, int* gain) {
    return PAIR_GET(ChannelGetGain(c, gain));
}
VELMORA_ERRNUM HardwarePair::ChannelGetGain1(int channel, int* value) {
    return PAIR_GET(ChannelGetGain1(c, value));
}
VELMORA_ERRNUM HardwarePair::ChannelGetGain2(int channel, int* value) {
    return PAIR_GET(ChannelGetGain2(c, value));
}
VELMORA_ERRNUM HardwarePair::ChannelSetSource(int channel, int source) {
    return PAIR_SET_CHECKED(requireChoice(source, m.hwProps.nsources, "ChannelSetSource"),
                            ChannelSetSource(c, source));
}
VELMORA_ERRNUM HardwarePair::ChannelGetSource(int channel, int* source) {
    return PAIR_GET(ChannelGetSource(c, source));
}
VELMORA_ERRNUM HardwarePair::ChannelSetStimulus(int channel, int stimulus) {
    return PAIR_SET_CHECKED(
        {
            requireStimulus(m, stimulus, "ChannelSetStimulus");
            if (!m.hwPropsEx01.supports_stimulus_select) {
                vmu::raise(kUnit, kLineMemberChoice, "ChannelSetStimulus",
                           errnum::kErrNoStimulusSelect);
            }
        },
        ChannelSetStimulus(c, stimulus));
}
VELMORA_ERRNUM HardwarePair::ChannelGetStimulus(int channel, int* stimulus) {
    return PAIR_GET(ChannelGetStimulus(c, stimulus));
}
VELMORA_ERRNUM HardwarePair::ChannelSetIClampEnable(int channel, bool enable) {
    return PAIR_SET(ChannelSetIClampEnable(c, enable));
}
VELMORA_ERRNUM HardwarePair::ChannelGetIClampEnable(int channel, bool* enable) {
    return PAIR_GET(ChannelGetIClampEnable(c, enable));
}
VELMORA_ERRNUM HardwarePair::ChannelSetVcmdEnable(int channel, bool enable) {
    return PAIR_SET(ChannelSetVcmdEnable(c, enable));
}
VELMORA_ERRNUM HardwarePair::ChannelGetVcmdEnable(int channel, bool* enable) {
    return PAIR_GET(ChannelGetVcmdEnable(c, enable));
}
VELMORA_ERRNUM HardwarePair::ChannelSetRs100Enable(int channel, bool enable) {
    return PAIR_SET(ChannelSetRs100Enable(c, enable));
}
VELMORA_ERRNUM HardwarePair::ChannelGetRs100Enable(int channel, bool* enable) {
    return PAIR_GET(ChannelGetRs100Enable(c, enable));
}
VELMORA_ERRNUM HardwarePair::ChannelSetIclampOn(int channel, bool on) {
    return PAIR_SET(ChannelSetIclampOn(c, on));
}
VELMORA_ERRNUM HardwarePair::ChannelGetIclampOn(int channel, bool* on) {
    return PAIR_GET(ChannelGetIclampOn(c, on));
}
VELMORA_ERRNUM HardwarePair::ChannelSetBoostEnable(int channel, bool enable) {
    return PAIR_SET(ChannelSetBoostEnable(c, enable));
}
VELMORA_ERRNUM HardwarePair::ChannelGetBoostEnable(int channel, bool* enable) {
    return PAIR_GET(ChannelGetBoostEnable(c, enable));
}
VELMORA_ERRNUM HardwarePair::ChannelGetBoostEnableSupported(bool* supported) {
    const VELMORA_ERRNUM code = ampA->ChannelGetBoostEnableSupported(supported);
    if (code != VELMORA_ERR_OK || !*supported) {
        return code;
    }
    return ampB->ChannelGetBoostEnableSupported(supported);
}
VELMORA_ERRNUM HardwarePair::ChannelSetBessel(int channel, int value) {
    return PAIR_SET(ChannelSetBessel(c, value));
}
VELMORA_ERRNUM HardwarePair::ChannelGetBessel(int channel, int* value) {
    return PAIR_GET(ChannelGetBessel(c, value));
}
VELMORA_ERRNUM HardwarePair::ChannelSetHPF(int channel, int value) {
    return PAIR_SET(ChannelSetHPF(c, value));
}
VELMORA_ERRNUM HardwarePair::ChannelGetHPF(int channel, int* value) {
    return PAIR_GET(ChannelGetHPF(c, value));
}
VELMORA_ERRNUM HardwarePair::ChannelSetReg(VELMORA_REGISTER reg, int channel, double value,
                                           bool percent) {
    // A register one member lacks, or a value beyond its range (half a step either end); a
    // percentage's range is every member's.
    return PAIR_SET_CHECKED(
        {
            IRegisterDouble* r = m.registers.getRegister(reg);
            if (r == nullptr) {
                vmu::raise(kUnit, kLineMemberRegister, "ChannelSetReg",
                           errnum::kErrNoRegisterWrite);
            }
            const double h = r->getLsb() / 2;
            if (!percent && !(value >= r->getMin() - h && value <= r->getMax() + h)) {
                vmu::raise(kUnit, kLineMemberRegister, "ChannelSetReg",
                           VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
            }
        },
        ChannelSetReg(reg, c, value, percent));
}
VELMORA_ERRNUM HardwarePair::ChannelGetReg(VELMORA_REGISTER reg, int channel, double* value,
                                           bool percent) {
    return PAIR_GET(ChannelGetReg(reg, c, value, percent));
}
VELMORA_ERRNUM HardwarePair::ChannelSetRegEnable(VELMORA_REGISTER reg, int channel, bool enable) {
    return PAIR_SET_CHECKED(
        {
            if (m.registers.getRegisterEnable(reg) == nullptr) {
                vmu::raise(kUnit, kLineMemberRegister, "ChannelSetRegEnable",
                           errnum::kErrNoEnableWrite);
            }
        },
        ChannelSetRegEnable(reg, c, enable));
}
VELMORA_ERRNUM HardwarePair::ChannelGetRegEnable(VELMORA_REGISTER reg, int channel, bool* enable) {
    return PAIR_GET(ChannelGetRegEnable(reg, c, enable));
}
VELMORA_ERRNUM HardwarePair::ChannelSetDigitalLeak(int channel, double value) {
    return PAIR_SET(ChannelSetDigitalLeak(c, value));
}
VELMORA_ERRNUM HardwarePair::ChannelGetDigitalLeak(int channel, double* value) {
    return PAIR_GET(ChannelGetDigitalLeak(c, value));
}
VELMORA_ERRNUM HardwarePair::ChannelSetDigitalLeakEnable(int channel, bool enable) {
    return PAIR_SET(ChannelSetDigitalLeakEnable(c, enable));
}
VELMORA_ERRNUM HardwarePair::ChannelGetDigitalLeakEnable(int channel, bool* enable) {
    return PAIR_GET(ChannelGetDigitalLeakEnable(c, enable));
}
VELMORA_ERRNUM HardwarePair::GetRegProps(VELMORA_REGISTER reg, velmora_reg_props* props) {
    return ampA->GetRegProps(reg, props);
}
void HardwarePair::enableChannel(int channel, bool enable) { PAIR_SET(enableChannel(c, enable)); }

// ---- Acquisition settings -------------------------------------------------------------------

void HardwarePair::setAcquireBufferSize(unsigned samplesPerChannel) {
    runBoth([=, this] { ampA->setAcquireBufferSize(samplesPerChannel); },
            [=, this] { ampB->setAcquireBufferSize(samplesPerChannel); });
}

void HardwarePair::enableAutoZero(int channel, bool enable, int windowSize) {
    PAIR_SET(enableAutoZero(c, enable, windowSize));
}

// ---- Automatic procedures ---------------------------------------------------------------------

VELMORA_ERRNUM HardwarePair::calibrateAll() {
    // Both members' slots from here to the end, and both asked whether they can switch their
    // configurations, before A calibrates: a refusal of B does not come after A's calibration.
    const BothProcedureSlots slots(*ampA, *ampB, "calibrateAll");
    for (Hardware* member : {ampA, ampB}) {
        requireProcedureCanRun(*member, "calibrateAll");
        requireRebuildAllowed(*member, "calibrateAll");
    }
    const VELMORA_ERRNUM code = ampA->calibrateAll();
    if (code != VELMORA_ERR_OK) {
        return code;
    }
    return ampB->calibrateAll();
}

void HardwarePair::checkProcedure(int stimulus, const char* function) {
    requireStimulus(*ampA, stimulus, function);
    requireStimulus(*ampB, stimulus, function);
    requireProcedureCanRun(*ampA, function);
    requireProcedureCanRun(*ampB, function);
}

void HardwarePair::autoCalibrate(bool enable, int stimulus) {
    if (enable) {
        checkProcedure(stimulus, "autoCalibrate");
    }
    runBoth([=, this] { ampA->autoCalibrate(enable, stimulus); },
            [=, this] { ampB->autoCalibrate(enable, stimulus); });
}

void HardwarePair::autoCalibrateEnable(bool enable) {
    ampA->autoCalibrateEnable(enable);
    ampB->autoCalibrateEnable(enable);
    autoCalibrateEnabled = enable;
}

void HardwarePair::autoCalibrateApply(bool enable) {
    ampA->autoCalibrateApply(enable);
    ampB->autoCalibrateApply(enable);
}

void HardwarePair::applyChannelOffsets(int channel) { PAIR_SET(applyChannelOffsets(c)); }

void HardwarePair::autoCalibrateGet(int channel, unsigned* value) {
    PAIR_GET(autoCalibrateGet(c, value));
}

void HardwarePair::autoCalibrateSet(int channel, int value) {
    PAIR_SET(autoCalibrateSet(c, value));
}

void HardwarePair::autoCalibrateHook(bool enable, int stimulus) {
    runBoth([=, this] { ampA->autoCalibrateHook(enable, stimulus); },
            [=, this] { ampB->autoCalibrateHook(enable, stimulus); });
}

void HardwarePair::autoScale(bool enable, int stimulus) {
    if (enable) {
        checkProcedure(stimulus, "autoScale");
    }
    runBoth([=, this] { ampA->autoScale(enable, stimulus); },
            [=, this] { ampB->autoScale(enable, stimulus); });
}

void HardwarePair::autoScaleEnable(bool enable) {
    ampA->autoScaleEnable(enable);
    ampB->autoScaleEnable(enable);
    autoScaleEnabled = enable;
}

void HardwarePair::autoOffset(double pipetteOffsetStep, int stimulus) {
    checkProcedure(stimulus, "autoOffset");
    runBoth([=, this] { ampA->autoOffset(pipetteOffsetStep, stimulus); },
            [=, this] { ampB->autoOffset(pipetteOffsetStep, stimulus); });
}

void HardwarePair::autoCompOffsetAdjustModeSet(int channel, int mode) {
    PAIR_SET(autoCompOffsetAdjustModeSet(c, mode));
}

int HardwarePair::autoCompOffsetAdjustModeGet(int channel) {
    return PAIR_GET(autoCompOffsetAdjustModeGet(c));
}

void HardwarePair::autoCompensate(double vHold, double tHold, double vStep, double tStep,
                                  bool useLeak, bool, bool useCfast, bool useCslowA, bool useCslowB,
                                  bool useCslowC, bool useCslowD, bool updateArtifact,
                                  double tuning, int iterations, int stimulus) {
    const AutoCompArgs args{vHold,     tHold,          vStep,     tStep,      useLeak,
                            false,     useCfast,       useCslowA, useCslowB,  useCslowC,
                            useCslowD, updateArtifact, tuning,    iterations, stimulus};
    checkProcedure(stimulus, "autoCompensate");
    // One copy of the record per thread.
    runBoth([args, this] { ampA->autoCompensate(args); },
            [args, this] { ampB->autoCompensate(args); });
}

VELMORA_ERRNUM HardwarePair::autoArtifactDecayStart(double timeFraction) {
    const VELMORA_ERRNUM code = ampA->autoArtifactDecayStart(timeFraction);
    if (code != VELMORA_ERR_OK) {
        return code;
    }
    return ampB->autoArtifactDecayStart(timeFraction);
}

VELMORA_ERRNUM HardwarePair::autoArtifactUpdate(double holdingLevel, double holdingTime,
                                                double stepLevel, double stepTime, int iterations,
                                                int stimulus) {
    // Each member's refusal of the arguments (its stimuli, its sample period, its levels), then
    // whether each can run, before either captures.
    ampA->checkAutoArtifactUpdate(holdingLevel, holdingTime, stepLevel, stepTime, iterations,
                                  stimulus);
    ampB->checkAutoArtifactUpdate(holdingLevel, holdingTime, stepLevel, stepTime, iterations,
                                  stimulus);
    checkProcedure(stimulus, "autoArtifactUpdate");
    VELMORA_ERRNUM codeA = VELMORA_ERR_OK;
    VELMORA_ERRNUM codeB = VELMORA_ERR_OK;
    runWithA(
        [&] {
            codeA = ampA->autoArtifactUpdate(holdingLevel, holdingTime, stepLevel, stepTime,
                                             iterations, stimulus);
        },
        [&] {
            codeB = ampB->autoArtifactUpdate(holdingLevel, holdingTime, stepLevel, stepTime,
                                             iterations, stimulus);
        });
    return firstFailure(codeA, codeB);
}

void HardwarePair::autoArtifactEnable(bool enable, int stimulus) {
    requireStimulus(*ampA, stimulus, "autoArtifactEnable");
    requireStimulus(*ampB, stimulus, "autoArtifactEnable");
    runBoth([=, this] { ampA->autoArtifactEnable(enable, stimulus); },
            [=, this] { ampB->autoArtifactEnable(enable, stimulus); });
}

double HardwarePair::autoArtifactGetCapacitance(int channel) {
    return PAIR_GET(autoArtifactGetCapacitance(c));
}

int HardwarePair::autoArtifactGetSize(int channel) { return PAIR_GET(autoArtifactGetSize(c)); }

void HardwarePair::autoArtifactGet(int channel, double* artifact, int maximumSize,
                                   int* actualSize) {
    PAIR_GET(autoArtifactGet(c, artifact, maximumSize, actualSize));
}

void HardwarePair::autoArtifactSet(int channel, const double* artifact, int size) {
    PAIR_SET(autoArtifactSet(c, artifact, size));
}

// ---- Stimulus and utility outputs ---------------------------------------------------------

void HardwarePair::setUtilityDAC(double value, int index) {
    runBoth([=, this] { ampA->setUtilityDAC(value, index); },
            [=, this] { ampB->setUtilityDAC(value, index); });
}

void HardwarePair::setTriggerOut(int index) {
    runBoth([=, this] { ampA->setTriggerOut(index); }, [=, this] { ampB->setTriggerOut(index); });
}

void HardwarePair::setStimulusHold(double value, int stimulus) {
    // Each member's stimuli and level range, A's first, before either holds.
    for (Hardware* member : {ampA, ampB}) {
        requireStimulus(*member, stimulus, "setStimulusHold");
        if (!member->holdInRange(value)) {
            vmu::raise(kUnit, kLineMemberLevel, "setStimulusHold",
                       VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
        }
    }
    runBoth([=, this] { ampA->setStimulusHold(value, stimulus); },
            [=, this] { ampB->setStimulusHold(value, stimulus); });
}

void HardwarePair::setVcmd(const Vcmd& vcmd, int stimulus) {
    // Each member loads a stimulus of its own, made before the threads start: one that points
    // at the member and reads the member's units, since the member keeps it after the pair has
    // closed and a different model converts levels and durations differently.
    const Vcmd copyA(vcmd, ampA);
    const Vcmd copyB(vcmd, ampB);
    // What each member's description refuses (its stimuli, its levels, counts and durations),
    // A's first, before either loads.
    requireStimulus(*ampA, stimulus, "setVcmd");
    (void)copyA.verify();
    requireStimulus(*ampB, stimulus, "setVcmd");
    (void)copyB.verify();
    runBoth([&copyA, stimulus, this] { ampA->setVcmd(copyA, stimulus); },
            [&copyB, stimulus, this] { ampB->setVcmd(copyB, stimulus); });
}

Vcmd* HardwarePair::getVcmd(int stimulus) { return ampA->getVcmd(stimulus); }
void HardwarePair::copyVcmd(int stimulus, Vcmd& into) { ampA->copyVcmd(stimulus, into); }

int HardwarePair::mostStimulusSegments() const {
    return std::min(ampA->mostStimulusSegments(), ampB->mostStimulusSegments());
}

std::uint64_t HardwarePair::getMaxSampleCount(double samplePeriod) {
    return ampA->getMaxSampleCount(samplePeriod);
}

std::uint64_t HardwarePair::getStimulusSampleCount(int stimulus, double samplePeriod) {
    return ampA->getStimulusSampleCount(stimulus, samplePeriod);
}

// ---- Acquisition control ----------------------------------------------------------------------

VELMORA_ERRNUM HardwarePair::startAcquire(int multiplier, bool continuous, bool startStimuli,
                                          bool continuousStimuli, bool startOnTrigger,
                                          bool internalRun) {
    // Both members' start claims from the checks to the end: no procedure's sweep starts on
    // either meanwhile, and a sweep that holds one refuses the start before anything changes.
    const CallerStartClaim claimA(*ampA, internalRun);
    const CallerStartClaim claimB(*ampB, internalRun);
    checkAcquireStart(multiplier, continuous, startStimuli, continuousStimuli, internalRun);
    // From a callback: refused before either member starts, as the pair's stop.
    std::vector<Hardware*> runs;
    collectDevices(this, runs);
    const RunWaitMark waitForRuns(runs);
    const VELMORA_ERRNUM codeA = ampA->startAcquire(multiplier, continuous, startStimuli,
                                                    continuousStimuli, startOnTrigger, internalRun);
    const VELMORA_ERRNUM codeB = ampB->startAcquire(multiplier, continuous, startStimuli,
                                                    continuousStimuli, startOnTrigger, internalRun);
    return firstFailure(codeA, codeB);
}

void HardwarePair::checkAcquireStart(int multiplier, bool continuous, bool startStimuli,
                                     bool continuousStimuli, bool internalRun) {
    ampA->checkAcquireStart(multiplier, continuous, startStimuli, continuousStimuli, internalRun);
    ampB->checkAcquireStart(multiplier, continuous, startStimuli, continuousStimuli, internalRun);
}

void HardwarePair::checkStimulusStart(const int* stimuli, int count, bool start, bool continuous,
                                      int multiplier, bool internalRun) {
    ampA->checkStimulusStart(stimuli, count, start, continuous, multiplier, internalRun);
    ampB->checkStimulusStart(stimuli, count, start, continuous, multiplier, internalRun);
}

bool HardwarePair::hasSoftwareStimulusStatus() {
    ampA->hasSoftwareStimulusStatus();
    return ampB->hasSoftwareStimulusStatus();
}

int HardwarePair::takeSoftwareStimulusStatus() {
    ampA->takeSoftwareStimulusStatus();
    return ampB->takeSoftwareStimulusStatus();
}

void HardwarePair::startStimulus(int* stimuli, int count, bool start, bool continuous,
                                 int multiplier, bool internalRun) {
    // Neither member starts when one of them refuses.
    checkStimulusStart(stimuli, count, start, continuous, multiplier, internalRun);
    // Both read the caller's list, which outlives the two threads.
    runBoth(
        [=, this] {
            ampA->startStimulus(stimuli, count, start, continuous, multiplier, internalRun);
        },
        [=, this] {
            ampB->startStimulus(stimuli, count, start, continuous, multiplier, internalRun);
        });
}

void HardwarePair::stopStimulus(int stimulus, bool continuous) {
    requireStimulus(*ampA, stimulus, "stopStimulus");
    requireStimulus(*ampB, stimulus, "stopStimulus");
    runBoth([=, this] { ampA->stopStimulus(stimulus, continuous); },
            [=, this] { ampB->stopStimulus(stimulus, continuous); });
}

void HardwarePair::stopAcquire() {
    // From a callback: refused before either member stops when a member's run waits for the
    // caller's device (or is its own).
    std::vector<Hardware*> runs;
    collectDevices(this, runs);
    const RunWaitMark waitForRuns(runs);
    runBoth([this] { ampA->stopAcquire(); }, [this] { ampB->stopAcquire(); });
}

bool HardwarePair::isAcquiring() { return ampA->isAcquiring() && ampB->isAcquiring(); }

bool HardwarePair::isContinuous() { return ampA->isContinuous() && ampB->isContinuous(); }

bool HardwarePair::startsStimuliInsideARun() {
    return ampA->startsStimuliInsideARun() && ampB->startsStimuliInsideARun();
}

// ---- Software filter --------------------------------------------------------------------------

// A load for every channel asks both members first: neither loads when one refuses.
void HardwarePair::swFilterEnable(bool enable, int channel) {
    if (channel == kAllChannels) {
        checkSwFilterEnable(enable, channel);
    }
    PAIR_SET(swFilterEnable(enable, c));
}

void HardwarePair::swFilterSet(std::vector<double> kernel, int channel) {
    const auto taps = std::make_shared<const std::vector<double>>(std::move(kernel));
    if (channel == kAllChannels) {
        checkSwFilterSet(taps, channel);
    }
    PAIR_SET(swFilterSet(*taps, c));
}

void HardwarePair::checkSwFilterEnable(bool enable, int channel) {
    PAIR_SET(checkSwFilterEnable(enable, c));
}

void HardwarePair::checkSwFilterSet(const std::shared_ptr<const std::vector<double>>& kernel,
                                    int channel) {
    PAIR_SET(checkSwFilterSet(kernel, c));
}

void HardwarePair::swFilterAutoDownsample(bool enable, int channel) {
    PAIR_SET(swFilterAutoDownsample(enable, c));
}

// ---- Samples ------------------------------------------------------------------------------------

unsigned HardwarePair::getSamplesAvailable(int channel) {
    if (channel == kAllChannels) {
        const unsigned countA = ampA->getSamplesAvailable(channel);
        return std::min(countA, ampB->getSamplesAvailable(channel));
    }
    return toOwner(ampA, ampB, channel,
                   [](Hardware& m, int c) { return m.getSamplesAvailable(c); });
}

double HardwarePair::getI2DScale(int channel) { return PAIR_GET(getI2DScale(c)); }

bool HardwarePair::readClipDetect(int channel) { return PAIR_GET(readClipDetect(c)); }

unsigned HardwarePair::read(int channel, std::int16_t* samples, std::int64_t requested,
                            std::uint64_t* firstSample, bool* lastSample) {
    return PAIR_GET(read(c, samples, requested, firstSample, lastSample));
}
unsigned HardwarePair::read(int channel, double* samples, std::int64_t requested,
                            std::uint64_t* firstSample, bool* lastSample) {
    return PAIR_GET(read(c, samples, requested, firstSample, lastSample));
}
unsigned HardwarePair::read(int channel, float* samples, std::int64_t requested,
                            std::uint64_t* firstSample, bool* lastSample) {
    return PAIR_GET(read(c, samples, requested, firstSample, lastSample));
}

// ---- Channel helpers ----------------------------------------------------------------------------

void HardwarePair::setSource(int channel, int source) { PAIR_SET(setSource(c, source)); }
int HardwarePair::getSource(int channel) { return PAIR_GET(getSource(c)); }
int HardwarePair::getGain(int channel) { return PAIR_GET(getGain(c)); }
void HardwarePair::setGain(int channel, int gain, bool writeRegisters) {
    PAIR_SET(setGain(c, gain, writeRegisters));
}
void HardwarePair::setStimulusSelect(int channel, int stimulus, bool) {
    PAIR_SET(setStimulusSelect(c, stimulus, true));
}
void HardwarePair::setUtilityStimulusSelect(int, int) {}

#undef PAIR_SET_CHECKED
#undef PAIR_SET
#undef PAIR_GET

// ---- Telegraph outputs, filter conversions, switches, labels ------------------------------

void HardwarePair::setTelegraphEnable(bool enable) {
    ampA->setTelegraphEnable(enable);
    ampB->setTelegraphEnable(enable);
}

void HardwarePair::updateTelegraphs() {
    ampA->updateTelegraphs();
    ampB->updateTelegraphs();
}

double HardwarePair::besselValue2Freq(int value) { return ampA->besselValue2Freq(value); }
int HardwarePair::besselFreq2Value(double khz) { return ampA->besselFreq2Value(khz); }

void HardwarePair::setDebugOutput(bool enable) {
    ampA->setDebugOutput(enable);
    ampB->setDebugOutput(enable);
}

void HardwarePair::setDACValue(int dac, int code) {
    runBoth([=, this] { ampA->setDACValue(dac, code); },
            [=, this] { ampB->setDACValue(dac, code); });
}

const char16_t* HardwarePair::getGainLabel(int gain) { return ampA->getGainLabel(gain); }
const char16_t* HardwarePair::getGain1Label(int index) { return ampA->getGain1Label(index); }
const char16_t* HardwarePair::getGain2Label(int index) { return ampA->getGain2Label(index); }

// ---- Further device operations ----------------------------------------------------------------

void HardwarePair::doZap(double amplitude, double duration, int* channelList, int channelCount) {
    // The list is read here, before any member sees it: refused as a single device refuses it.
    if (channelCount < 0) {
        vmu::raise(kUnit, kLineZapCount, "doZap", VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    if (channelCount > 0 && channelList == nullptr) {
        vmu::raise(kUnit, kLineZapList, "doZap", VELMORA_ERR_ARGUMENT_POINTER_NULL);
    }
    const int countA = ampA->hwProps.nchans;
    const int countB = ampB->hwProps.nchans;
    // A channel of neither member is refused before either zaps.
    for (int i = 0; i < channelCount; ++i) {
        if (channelList[i] < 0 || channelList[i] >= countA + countB) {
            vmu::raise(kUnit, kLineZapChannel, "doZap", VELMORA_ERR_INVALID_CHANNEL);
        }
    }
    std::vector<int> listA;
    std::vector<int> listB;
    for (int i = 0; i < channelCount; ++i) {
        const int c = channelList[i];
        if (c < countA) {
            listA.push_back(c);
        } else {
            listB.push_back(c - countA);
        }
    }
    std::function<void()> onA;
    std::function<void()> onB;
    if (!listA.empty()) {
        onA = [&] {
            ampA->doZap(amplitude, duration, listA.data(), static_cast<int>(listA.size()));
        };
    }
    if (!listB.empty()) {
        onB = [&] {
            ampB->doZap(amplitude, duration, listB.data(), static_cast<int>(listB.size()));
        };
    }
    runBoth(onA, onB);
}

int HardwarePair::getHWVersion() { return ampA->getHWVersion(); }

TransferMark HardwarePair::transferMark() { return {0, 0, vmu::thread_transfer_count()}; }

void HardwarePair::confirmTransfers(const TransferMark& mark) {
    if (vmu::thread_transfer_count() == mark.own) {
        return;
    }
    // Everything so far, and answerable: the calling thread sent something.
    const TransferMark everything{0, 0, mark.own};
    ampA->confirmTransfers(everything);
    ampB->confirmTransfers(everything);
}

VELMORA_ERRNUM HardwarePair::getOffsets(int, double*) {
    vmu::raise(kUnit, kLineGetOffsets, "getOffsets", VELMORA_ERR_NOT_SUPPORTED);
}

VELMORA_ERRNUM HardwarePair::setOffsets(int, const double*) {
    vmu::raise(kUnit, kLineSetOffsets, "setOffsets", VELMORA_ERR_NOT_SUPPORTED);
}

} // namespace OrvanecAPI
