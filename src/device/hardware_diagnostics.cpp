// The diagnostics of the device interface: the run with its two steps, the message lists, and
// the stimulus step's internal acquisitions.
#include "device/hardware.h"
#include "device/model_traits.h"

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

namespace OrvanecAPI {

namespace {

constexpr const char* kUnit = "hardware_diagnostics";
constexpr unsigned kLineShortRead = 81;

void getMessage(const std::vector<std::u16string>& list, int index, const char16_t** message) {
    if (index >= 0 && static_cast<std::size_t>(index) < list.size()) {
        *message = list[static_cast<std::size_t>(index)].c_str();
    }
}

// Models that load their stimulus with a start of its own before the acquisition starts.
bool startsStimulusFirst(VELMORA_HW_MODEL model) {
    return modelTraits(model).diagnosticsStartStimulusFirst;
}

} // namespace

void Hardware::DiagnosticsRun(int* passCount, int* failureCount) {
    const vmu::LockGuard run(diagnosticsRunMutex);
    diagnosticsPassMessages.clear();
    diagnosticsFailureMessages.clear();
    // The steps' lists become the getters' lists however the steps end.
    const auto publish = [this] {
        const vmu::LockGuard lock(diagnosticsMessagesMutex);
        diagnosticsPassResults = std::move(diagnosticsPassMessages);
        diagnosticsFailureResults = std::move(diagnosticsFailureMessages);
        diagnosticsPassMessages.clear();
        diagnosticsFailureMessages.clear();
        return std::make_pair(diagnosticsPassResults.size(), diagnosticsFailureResults.size());
    };
    try {
        DiagnosticsRunCommon();
        DiagnosticsRunBoard();
    } catch (...) {
        publish();
        throw;
    }
    const auto [passes, failures] = publish();
    *passCount = static_cast<int>(passes);
    *failureCount = static_cast<int>(failures);
}

void Hardware::DiagnosticsGetPass(int index, const char16_t** message) {
    const vmu::LockGuard lock(diagnosticsMessagesMutex);
    getMessage(diagnosticsPassResults, index, message);
}

void Hardware::DiagnosticsGetFailure(int index, const char16_t** message) {
    const vmu::LockGuard lock(diagnosticsMessagesMutex);
    getMessage(diagnosticsFailureResults, index, message);
}

void Hardware::DiagnosticsRunStimuli() {
    std::vector<std::vector<std::int16_t>> results;
    for (int n = 0; n < hwProps.nstimuli; ++n) {
        setStimulusSelect(kAllChannels, n, true);
        DiagnosticsAcquire(n, results);
    }
}

void Hardware::DiagnosticsAcquire(int stimulus, std::vector<std::vector<std::int16_t>>& results) {
    if (startsStimulusFirst(identity.model)) {
        int stimuli[] = {stimulus};
        startStimulus(stimuli, 1, true, false, 1, true);
        const VELMORA_ERRNUM started = startAcquire(1, false, false, false, false, true);
        if (started != VELMORA_ERR_OK) {
            throw started;
        }
    } else {
        const VELMORA_ERRNUM started = startAcquire(1, false, true, false, false, true);
        if (started != VELMORA_ERR_OK) {
            throw started;
        }
    }
    // From here the acquisition is ours: it is stopped on every way out, or the device would
    // stay busy and refuse the caller's next acquisition. A start that failed is not stopped,
    // since what runs then may be the caller's own acquisition.
    try {
        const std::uint64_t count = getStimulusSampleCount(stimulus, hwProps.sample_period_min);
        std::vector<int> following;
        {
            const vmu::LockGuard lock(stimulusChannelsMutex);
            if (stimulus >= 0 && static_cast<std::size_t>(stimulus) < stimulusChannels.size()) {
                const std::set<int>& set = stimulusChannels[static_cast<std::size_t>(stimulus)];
                following.assign(set.begin(), set.end());
            }
        }
        std::vector<std::int16_t> buffer(count, 0);
        for (int c : following) {
            // The channel lock is taken by each read; stimulusChannelsMutex is not held while
            // the read waits, since the parse thread needs it meanwhile.
            AcquisitionChannel* channel = getQueue(c);
            std::uint64_t got = 0;
            while (got < count) {
                std::uint64_t first = 0;
                bool last = false;
                const std::uint32_t n =
                    channel->read(buffer.data() + got, count - got, &first, &last, true);
                if (n == 0) {
                    break;
                }
                got += n;
            }
            if (got < count) {
                vmu::raise(kUnit, kLineShortRead, "DiagnosticsAcquire", VELMORA_ERR_INTERNAL);
            }
            const auto index = static_cast<std::size_t>(c);
            if (results.size() <= index) {
                results.resize(index + 1);
            }
            results[index].assign(buffer.begin(), buffer.end());
        }
    } catch (...) {
        try {
            stopAcquire();
        } catch (...) {
            // The first failure is the one the caller needs to see.
        }
        throw;
    }
    stopAcquire();
}

} // namespace OrvanecAPI
