#include "acquisition/acquisition_channel.h"

#include "hardware.h"
#include "vmu/vmu.h"

namespace OrvanecAPI {

AcquisitionChannel::AcquisitionChannel(Hardware* hw_, int index) : hw(hw_) {
    const vmu::LockGuard guard(lock);
    channelIndex = index;
}

AcquisitionChannel::AcquisitionChannel(const AcquisitionChannel& other) : hw(other.hw) {
    const vmu::LockGuard theirs(other.lock);
    const vmu::LockGuard guard(lock);
    channelIndex = other.channelIndex;
    scale = other.scale;
    queueLimit = other.queueLimit;
}

AcquisitionChannel::~AcquisitionChannel() = default;

bool AcquisitionChannel::pushSample(std::int16_t raw) {
    queue.push_back(raw);
    return true;
}

void AcquisitionChannel::onStimulusStart(std::uint32_t) {}

void AcquisitionChannel::startRun() {}

std::uint32_t AcquisitionChannel::takeCallbackCount(bool) { return 0; }

void AcquisitionChannel::configureAcquisition(bool, bool, bool, int) {}
void AcquisitionChannel::updateDecimation() {}
void AcquisitionChannel::resetForAcquisition() {}
void AcquisitionChannel::setAcquiring(bool) {}
void AcquisitionChannel::finishAcquisition() {}
void AcquisitionChannel::set_stimulus_index(int) {}

void AcquisitionChannel::enableAutoZero(bool enable, int samples) {
    if (enable && samples < 1) {
        vmu::raise("src/acquisition/acquisition_channel", 381, "enableAutoZero",
                   VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    }
    const vmu::LockGuard guard(lock);
    autoZeroEnabled = enable;
    if (enable) {
        autoZeroWindow = samples;
    }
}

void AcquisitionChannel::setStartSkip(int) {}
void AcquisitionChannel::setFilterKernel(const std::vector<double>&, bool, bool) {}
void AcquisitionChannel::enableFilter(bool) {}
void AcquisitionChannel::setAutoDownsample(bool) {}

bool AcquisitionChannel::readClipDetect() {
    const vmu::LockGuard guard(lock);
    const bool was = clipped;
    clipped = false;
    return was;
}

void AcquisitionChannel::setDigitalLeak(double) {}
void AcquisitionChannel::setDigitalLeak2(double) {}
double AcquisitionChannel::getDigitalLeak() { return 0.0; }
void AcquisitionChannel::setDigitalLeakEnable(bool) {}
bool AcquisitionChannel::getDigitalLeakEnable() { return false; }
void AcquisitionChannel::autoArtifactGet(double*, int, int*) {}
void AcquisitionChannel::autoArtifactSet(const double*, int) {}
double AcquisitionChannel::autoArtifactGetCapacitance() { return 0.0; }
int AcquisitionChannel::autoArtifactGetSize() { return 0; }

std::uint32_t AcquisitionChannel::read(std::int16_t*, std::uint64_t, std::uint64_t*, bool*, bool) {
    return 0;
}
std::uint32_t AcquisitionChannel::read(double*, std::uint64_t, std::uint64_t*, bool*, bool) {
    return 0;
}
std::uint32_t AcquisitionChannel::read(float*, std::uint64_t, std::uint64_t*, bool*, bool) {
    return 0;
}

std::size_t AcquisitionChannel::samplesAvailable() {
    const vmu::LockGuard guard(lock);
    return queue.size();
}

} // namespace OrvanecAPI
