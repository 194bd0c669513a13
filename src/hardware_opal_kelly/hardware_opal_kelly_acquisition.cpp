// Acquisition start and stop of the FPGA device object, and the state they report. The run
// itself is the acquisition thread's (acquire_thread_opal_kelly.h).
#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include "acquisition/notification_thread.h"
#include "vmu/exit_stops.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr const char* kAcquisitionSource =
    "src/hardware_opal_kelly/hardware_opal_kelly_acquisition_stimulus";

// The start handshake is woken by every change; the slices only bound a lost wake-up.
constexpr std::chrono::milliseconds kHandshakeSlice{100};

// Asks the run of the thread object to stop (when one is going or starting) and joins its
// thread. The caller holds controlMutex.
void endRun(AcquireThread_OpalKelly& t, boost::thread& handle) REQUIRES(t.controlMutex) {
    vmu::removeExitStop(&t);
    {
        const vmu::LockGuard lock(t.mutex);
        if (t.active) {
            t.stopRequested.store(true);
        }
    }
    t.condition.notify_all();
    if (handle.joinable()) {
        handle.join();
    }
}

} // namespace

void HardwareOpalKelly::checkAcquireStart(int multiplier, bool continuous_, bool startStimuli,
                                          bool continuousStimuli, bool) {
    AcquireThread_OpalKelly& t = acquireThread;
    if (multiplier < 1) {
        vmu::raise(kAcquisitionSource, __LINE__, "checkAcquireStart",
                   VELMORA_ERR_INVALID_SAMPLE_PERIOD);
    }
    if (t.parser.onNotificationThread() || t.internalRun.load()) {
        vmu::raise(kAcquisitionSource, __LINE__, "checkAcquireStart",
                   VELMORA_ERR_DEVICE_CONTENTION);
    }
    runMultipliers(multiplier, startStimuli || continuousStimuli || continuous_,
                   "checkAcquireStart");
}

std::vector<int> HardwareOpalKelly::runMultipliers(int multiplier, bool configuresStimuli,
                                                   const char* function) {
    std::vector<int> multipliers = acquisitionMultipliers(configuresStimuli);
    if (const VELMORA_ERRNUM fits = filtersFit(multiplier, multipliers, true);
        fits != VELMORA_ERR_OK) {
        vmu::raise(kAcquisitionSource, __LINE__, function, fits);
    }
    return multipliers;
}

VELMORA_ERRNUM HardwareOpalKelly::startAcquire(int multiplier, bool continuous_, bool startStimuli,
                                               bool continuousStimuli, bool startOnTrigger_,
                                               bool internalRun_) {
    AcquireThread_OpalKelly& t = acquireThread;
    if (multiplier < 1) {
        vmu::raise(kAcquisitionSource, __LINE__, "startAcquire", VELMORA_ERR_INVALID_SAMPLE_PERIOD);
    }
    // A caller's start is refused while a procedure's sweep has claimed the device's starts.
    CallerStartClaim callerStart(*this, internalRun_);
    // A callback that starts the acquisition would first wait for the run that calls it.
    if (t.parser.onNotificationThread() || t.internalRun.load()) {
        vmu::raise(kAcquisitionSource, __LINE__, "startAcquire", VELMORA_ERR_DEVICE_CONTENTION);
    }
    // A start from another device's callback ends this device's run first.
    const RunWaitMark waitForRun(*this);

    vmu::UniqueLock control(t.controlMutex);
    const FrontPanelTransferMark startMark =
        frontPanel ? frontPanel->transferMark() : FrontPanelTransferMark{};
    // Another start may have begun an internal run while this one waited for the lock.
    if (t.internalRun.load()) {
        vmu::raise(kAcquisitionSource, __LINE__, "startAcquire", VELMORA_ERR_DEVICE_CONTENTION);
    }
    // A kept filter kernel that does not fit its channel's window refuses the start before
    // anything changes (a running acquisition keeps running).
    const bool configuresStimuli = startStimuli || continuousStimuli || continuous_;
    runMultipliers(multiplier, configuresStimuli, "startAcquire");
    std::vector<int> all = allStimuli();
    // The previous run ends completely (its thread still stops stimuli and holds the busy lock
    // after it stopped acquiring) before this one starts anything.
    endRun(t, acquireThreadHandle);

    vmu::UniqueLock lock(t.mutex);
    {
        // The filters are checked again and built with no filter load between: one may have
        // come while the previous run ended (a callback of that run may load one, so the lock
        // is not held across endRun), and a start this check refuses has ended that run.
        const vmu::LockGuard loads(filterLoadMutex);
        const std::vector<int> multipliers =
            runMultipliers(multiplier, configuresStimuli, "startAcquire");
        if (filterBuildHook) {
            filterBuildHook();
        }
        t.internalRun.store(internalRun_);
        t.samplePeriod.store(hwProps.sample_period_min);
        samplePeriodMultiplier = multiplier;
        try {
            for (std::size_t c = 0; c < channels.size(); ++c) {
                channels[c].updateDecimation(c < multipliers.size() ? multipliers[c] : 0);
            }
        } catch (...) {
            t.internalRun.store(false);
            throw;
        }
    }
    t.error = VELMORA_ERR_OK;
    t.startOnTrigger.store(startOnTrigger_);
    // The run starts stimuli when this start asks for them or a stimulus start since the last
    // run armed them; nothing else plays or is reported (the flag's initial value is false).
    const bool withStimuli = startStimuli || t.stimulusStart.load();
    t.continuous.store(continuous_);
    t.stopRequested.store(false);

    // A continuous run records every sample until the stop: its channels are in continuous
    // mode also when its stimuli play once (or not at all), rather than waiting for a stimulus
    // or ending their run with it.
    try {
        startStimulus(all.data(), static_cast<int>(all.size()), startStimuli,
                      continuousStimuli || continuous_, 1, internalRun_);
    } catch (...) {
        t.internalRun.store(false);
        throw;
    }
    t.stimulusStart.store(withStimuli);
    if (frontPanel) {
        frontPanel->logMarker("acquire start");
    }

    t.started = false;
    t.ended = false;
    t.active = true;
    try {
        acquireThreadHandle = boost::thread(std::ref(t));
        // At process exit the run ends without a command to the module and its thread (with
        // the parse thread it joins) is joined before the exit destroys the FrontPanel
        // library's state. The handler was registered when the module was opened. It takes
        // none of the run's locks (this call holds `mutex` while it lists the thread): a pipe
        // read ends within the library's timeout, and the run's other waits look at the stop
        // request every 10 ms.
        vmu::addExitStop(&t, [&t, this] {
            t.exiting.store(true);
            t.stopRequested.store(true);
            t.condition.notify_all();
            if (acquireThreadHandle.joinable() &&
                acquireThreadHandle.get_id() != boost::this_thread::get_id()) {
                acquireThreadHandle.join();
            }
        });
    } catch (...) {
        t.active = false;
        t.ended = true;
        t.internalRun.store(false);
        lock.unlock();
        vmu::raise(kAcquisitionSource, __LINE__, "startAcquire", VELMORA_ERR_STD_EXCEPTION);
    }
    // From here a stop may come in: it waits for nothing this call holds.
    control.unlock();

    ++t.startsWaiting;
    while (!t.started && !t.ended && t.error == VELMORA_ERR_OK) {
        t.condition.wait_for(t.mutex, kHandshakeSlice);
    }
    const VELMORA_ERRNUM error = t.error;
    const bool started = t.started;
    // A run that started is confirmed while this start still counts as waiting, so that a close
    // meanwhile waits for it before the device goes: a module that is gone took none of the
    // start.
    bool gone = false;
    if (error == VELMORA_ERR_OK && started && frontPanel) {
        lock.unlock();
        gone = !frontPanel->confirmEveryTransfer(startMark);
        lock.lock();
    }
    // The run has started or failed: a sweep may decide again. (After the count below a close
    // may take the device away.)
    callerStart.release();
    --t.startsWaiting;
    // Woken while the lock is held: nothing of the device is touched after the unlock, since
    // a stop that ended this wait may be closing the device.
    t.condition.notify_all();
    lock.unlock();
    if (error != VELMORA_ERR_OK) {
        vmu::raise(kAcquisitionSource, __LINE__, "startAcquire", error);
    }
    // The run the module cannot feed is ended, so that a failed start leaves nothing running.
    // (Only a caller that closes the device while its start returns could meet this stop.)
    if (gone) {
        stopAcquire();
        vmu::raise(kAcquisitionSource, __LINE__, "startAcquire", VELMORA_ERR_DEVICE_INIT_FAILED);
    }
    return VELMORA_ERR_OK;
}

void HardwareOpalKelly::stopAcquire() { stopRun(true); }

void HardwareOpalKelly::stopRun(bool mayRefuse) {
    AcquireThread_OpalKelly& t = acquireThread;
    if (t.parser.onNotificationThread()) {
        vmu::raise(kAcquisitionSource, __LINE__, "stopAcquire", VELMORA_ERR_DEVICE_CONTENTION);
    }
    // A stop from another device's callback joins this device's notification thread; the
    // destructor's stop must end the run whatever it waits for.
    std::optional<RunWaitMark> waitForRun;
    if (mayRefuse) {
        waitForRun.emplace(*this);
    }
    const vmu::LockGuard control(t.controlMutex);
    endRun(t, acquireThreadHandle);
    {
        // A start whose run this stop ended leaves its wait before the device may go.
        const vmu::LockGuard lock(t.mutex);
        while (t.startsWaiting > 0) {
            t.condition.wait_for(t.mutex, kHandshakeSlice);
        }
    }
    for (int s = 0; s < hwProps.nstimuli; ++s) {
        stopStimulus(s, false);
    }
    // Every stimulus is stopped: none is armed for the next run.
    t.stimulusStart.store(false);
}

bool HardwareOpalKelly::isAcquiring() { return acquireThread.acquiring.load(); }

bool HardwareOpalKelly::isContinuous() { return acquireThread.continuous.load(); }

VELMORA_ERRNUM HardwareOpalKelly::getAcquireError(int channel) {
    const AcquireThread_OpalKelly& t = acquireThread;
    if (t.errorsSettled()) {
        if (t.hardwareOverflow()) {
            return VELMORA_ERR_HW_BUFFER_OVERFLOW;
        }
        if (t.skidOverflow()) {
            return VELMORA_ERR_SW_BUFFER_OVERFLOW;
        }
        if (const VELMORA_ERRNUM run = t.runError(); run != VELMORA_ERR_OK) {
            return run;
        }
    }
    if (const VELMORA_ERRNUM parse = t.parser.failure(); parse != VELMORA_ERR_OK) {
        return parse;
    }
    if (getQueue(channel)->overflow.load(std::memory_order_acquire)) {
        return VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW;
    }
    return VELMORA_ERR_OK;
}

} // namespace OrvanecAPI
