#include "acquisition/sw_filter.h"

#include <cmath>
#include <new>
#include <stdexcept>

namespace OrvanecAPI {

SoftwareFilter::SoftwareFilter(const SoftwareFilter& other)
    : decimationWindow_(other.decimationWindow_), decimationCounter_(other.decimationCounter_),
      filterActive_(other.filterActive_), identity_(other.identity_),
      activeKernel_(other.activeKernel_), activeDivisor_(other.activeDivisor_),
      warmupLength_(other.warmupLength_), history_(other.history_), historyPos_(other.historyPos_),
      clipped_(other.clipped_) {
    const vmu::LockGuard theirs(other.filterLock_);
    const vmu::LockGuard mine(filterLock_);
    kernelPending_.store(other.kernelPending_.load(std::memory_order_acquire),
                         std::memory_order_release);
    autoDownsample_ = other.autoDownsample_;
    filterConfigured_ = other.filterConfigured_;
    filterRequested_ = other.filterRequested_;
    normalize_ = other.normalize_;
    kernelTaps_ = other.kernelTaps_;
    pendingKernel_ = other.pendingKernel_;
    pendingDivisor_ = other.pendingDivisor_;
    loadWindow_ = other.loadWindow_;
}

VELMORA_ERRNUM SoftwareFilter::loadKernel(const std::vector<double>& taps, bool normalize) {
    const vmu::LockGuard lock(filterLock_);
    return build(taps, normalize, autoDownsample_ ? loadWindow_ : 1);
}

VELMORA_ERRNUM SoftwareFilter::setKernelTaps(const std::vector<double>& taps, bool normalize) {
    const vmu::LockGuard lock(filterLock_);
    const VELMORA_ERRNUM code = build(taps, normalize, autoDownsample_ ? loadWindow_ : 1);
    if (code != VELMORA_ERR_OK) {
        return code;
    }
    // The taps are kept under the lock: enableFilter reads them from other threads.
    try {
        kernelTaps_ = taps;
    } catch (const std::bad_alloc&) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    normalize_ = normalize;
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM SoftwareFilter::enableFilter(bool enable) {
    const vmu::LockGuard lock(filterLock_);
    return enableLocked(enable);
}

VELMORA_ERRNUM SoftwareFilter::reloadKernel() {
    const vmu::LockGuard lock(filterLock_);
    return enableLocked(filterRequested_);
}

VELMORA_ERRNUM SoftwareFilter::enableLocked(bool enable) {
    const int window = autoDownsample_ ? loadWindow_ : 1;
    const VELMORA_ERRNUM code =
        enable ? build(kernelTaps_, normalize_, window) : build({1.0}, true, window);
    if (code != VELMORA_ERR_OK) {
        return code;
    }
    filterRequested_ = enable;
    filterConfigured_ = true;
    return VELMORA_ERR_OK;
}

void SoftwareFilter::setAutoDownsample(bool on) {
    const vmu::LockGuard lock(filterLock_);
    autoDownsample_ = on;
}

void SoftwareFilter::setDecimationWindow(int window) {
    decimationWindow_ = window < 1 ? 1 : window;
    const vmu::LockGuard lock(filterLock_);
    loadWindow_ = decimationWindow_;
}

std::vector<int> SoftwareFilter::pendingKernel() const {
    const vmu::LockGuard lock(filterLock_);
    return pendingKernel_;
}

int SoftwareFilter::pendingDivisor() const {
    const vmu::LockGuard lock(filterLock_);
    return pendingDivisor_;
}

// Entry i + j of the kernel receives tap i for every j below the window, each addition
// truncated toward zero to an int; every entry is then divided by the window. Sums are formed
// in double and checked against the int range before the truncation, so no conversion is
// undefined. No taps stay no taps whatever the window: the empty kernel is how a caller takes
// the filter off, and spread it would be window - 1 zeros that no divisor can normalise.
VELMORA_ERRNUM SoftwareFilter::build(const std::vector<double>& taps, bool normalize, int window) {
    constexpr double intMin = static_cast<double>(std::numeric_limits<int>::min());
    constexpr double intMax = static_cast<double>(std::numeric_limits<int>::max());
    const std::size_t n = taps.size();
    const auto w = static_cast<std::size_t>(window);
    std::vector<int> kernel;
    try {
        if (n > kernel.max_size() - w) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        kernel.assign(n == 0 ? 0 : n + w - 1, 0);
    } catch (const std::bad_alloc&) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    } catch (const std::length_error&) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double t = taps[i] * 1000.0;
        if (!std::isfinite(t) || t < intMin || t > intMax) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        for (std::size_t j = 0; j < w; ++j) {
            const double sum = static_cast<double>(kernel[i + j]) + t;
            if (sum <= intMin - 1.0 || sum >= intMax + 1.0) {
                return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
            }
            kernel[i + j] = static_cast<int>(sum);
        }
    }
    long long total = 0;
    for (int& k : kernel) {
        k /= window;
        total += k;
    }
    int divisor = 1000;
    // An empty kernel is never convolved (the filter stays inactive); any other needs a
    // divisor that is not 0.
    if (normalize && !kernel.empty()) {
        if (total == 0 || total < std::numeric_limits<int>::min() ||
            total > std::numeric_limits<int>::max()) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        divisor = static_cast<int>(total);
    }
    pendingKernel_.swap(kernel);
    pendingDivisor_ = divisor;
    kernelPending_.store(true, std::memory_order_release);
    return VELMORA_ERR_OK;
}

void SoftwareFilter::swapLocked() {
    // assign reuses the active kernel's storage; only a longer kernel allocates.
    activeKernel_.assign(pendingKernel_.begin(), pendingKernel_.end());
    filterActive_ = filterConfigured_ && !pendingKernel_.empty();
    kernelPending_.store(false, std::memory_order_release);
    activeDivisor_ = pendingDivisor_;
    warmupLength_ = static_cast<int>((activeKernel_.size() + 1) / 2);
    identity_ = filterActive_ && activeKernel_.size() == 1 && activeKernel_[0] == activeDivisor_;
    history_.reserve(activeKernel_.size());
}

// The oldest input meets the first tap. Accumulated in 64 bits (a long kernel of large taps
// overflows 32); the quotient is clamped to 16 bits and counted rather than wrapped, so an
// overshooting kernel cannot turn a full-scale positive sample negative.
std::int16_t SoftwareFilter::convolve() {
    // The ring's oldest input is at historyPos_: taps meet [historyPos_, end) then [0, pos).
    const std::size_t len = history_.size();
    const std::size_t p = historyPos_;
    const int* k = activeKernel_.data();
    const std::int16_t* h = history_.data();
    long long s = 0;
    for (std::size_t j = 0; j < len - p; ++j) {
        s += static_cast<long long>(k[j]) * h[p + j];
    }
    for (std::size_t j = 0; j < p; ++j) {
        s += static_cast<long long>(k[len - p + j]) * h[j];
    }
    long long q = s / activeDivisor_;
    if (q > std::numeric_limits<std::int16_t>::max()) {
        q = std::numeric_limits<std::int16_t>::max();
        ++clipped_;
    } else if (q < std::numeric_limits<std::int16_t>::min()) {
        q = std::numeric_limits<std::int16_t>::min();
        ++clipped_;
    }
    return static_cast<std::int16_t>(q);
}

} // namespace OrvanecAPI
