#include "acquisition/sw_filter.h"

#include <cmath>
#include <new>
#include <numeric>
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
    windowHeld_ = other.windowHeld_;
}

VELMORA_ERRNUM SoftwareFilter::loadKernel(const std::vector<double>& taps, bool normalize,
                                          SpreadCache* shared) {
    const vmu::LockGuard lock(filterLock_);
    return build(taps, normalize, autoDownsample_ ? loadWindow_ : 1, shared);
}

VELMORA_ERRNUM SoftwareFilter::setKernelTaps(const std::vector<double>& taps, bool normalize,
                                             SpreadCache* shared) {
    const vmu::LockGuard lock(filterLock_);
    std::vector<double> kept;
    try {
        kept = taps;
    } catch (const std::bad_alloc&) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    const VELMORA_ERRNUM code = buildOrDefer(taps, normalize, shared);
    if (code != VELMORA_ERR_OK) {
        return code;
    }
    // The taps are kept under the lock: enableFilter reads them from other threads.
    kernelTaps_.swap(kept);
    normalize_ = normalize;
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM SoftwareFilter::enableFilter(bool enable, SpreadCache* shared) {
    const vmu::LockGuard lock(filterLock_);
    return enableLocked(enable, shared);
}

VELMORA_ERRNUM SoftwareFilter::fitsWindow(int window, SpreadCache* shared) const {
    const vmu::LockGuard lock(filterLock_);
    const std::vector<double> identity{1.0};
    const std::vector<double>& taps = filterRequested_ ? kernelTaps_ : identity;
    const bool normalize = filterRequested_ ? normalize_ : true;
    const int w = autoDownsample_ ? window : 1;
    if (shared != nullptr) {
        try {
            return shared->get(taps, normalize, w)->code;
        } catch (const std::bad_alloc&) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
    }
    std::vector<int> kernel;
    long long divisor = 0;
    return spread(taps, normalize, w, &kernel, &divisor);
}

VELMORA_ERRNUM SoftwareFilter::reloadKernel(int window, SpreadCache* shared) {
    const vmu::LockGuard lock(filterLock_);
    const int w = window < 1 ? 1 : window;
    const VELMORA_ERRNUM code =
        filterRequested_ ? build(kernelTaps_, normalize_, autoDownsample_ ? w : 1, shared)
                         : build({1.0}, true, autoDownsample_ ? w : 1, shared);
    if (code != VELMORA_ERR_OK) {
        return code;
    }
    filterConfigured_ = true;
    loadWindow_ = w;
    windowHeld_ = true;
    return VELMORA_ERR_OK;
}

void SoftwareFilter::releaseWindow() {
    const vmu::LockGuard lock(filterLock_);
    windowHeld_ = false;
}

VELMORA_ERRNUM SoftwareFilter::enableLocked(bool enable, SpreadCache* shared) {
    const VELMORA_ERRNUM code =
        enable ? buildOrDefer(kernelTaps_, normalize_, shared) : buildOrDefer({1.0}, true, shared);
    if (code != VELMORA_ERR_OK) {
        return code;
    }
    filterRequested_ = enable;
    filterConfigured_ = true;
    return VELMORA_ERR_OK;
}

// A start checks the kept kernel against its own window before it reloads (fitsWindow), so
// between acquisitions a kernel need only be sound in itself. While a run holds the window the
// pending kernel is what the next swap runs, and a kernel that does not fit is refused.
VELMORA_ERRNUM SoftwareFilter::buildOrDefer(const std::vector<double>& taps, bool normalize,
                                            SpreadCache* shared) {
    const int window = autoDownsample_ ? loadWindow_ : 1;
    const VELMORA_ERRNUM code = build(taps, normalize, window, shared);
    if (code == VELMORA_ERR_OK || windowHeld_ || window == 1) {
        return code;
    }
    std::vector<int> alone;
    long long divisor = 0;
    if (spread(taps, normalize, 1, &alone, &divisor) != VELMORA_ERR_OK) {
        return code;
    }
    pendingKernel_.clear();
    pendingDivisor_ = 0;
    kernelPending_.store(false, std::memory_order_release);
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

long long SoftwareFilter::pendingDivisor() const {
    const vmu::LockGuard lock(filterLock_);
    return pendingDivisor_;
}

namespace {

constexpr long long kIntMin = std::numeric_limits<int>::min();
constexpr long long kIntMax = std::numeric_limits<int>::max();

// Whether every sum of 1 to window consecutive taps fits an int, given prefix[e], the sum of
// the first e taps: the sums whose last tap is e - 1 are prefix[e] - prefix[s] for the starts
// s from e - window (or 0) to e - 1, so the least and greatest prefix among those starts bound
// them. Both are kept as monotonic queues of start indices (front: the least or the greatest),
// in one pass.
bool windowSumsFitInt(const std::vector<long long>& prefix, std::size_t window) {
    std::vector<std::size_t> low;  // starts with rising prefixes
    std::vector<std::size_t> high; // starts with falling prefixes
    low.reserve(prefix.size());
    high.reserve(prefix.size());
    std::size_t lowFront = 0;
    std::size_t highFront = 0;
    for (std::size_t e = 1; e < prefix.size(); ++e) {
        const std::size_t s = e - 1;
        while (low.size() > lowFront && prefix[low.back()] >= prefix[s]) {
            low.pop_back();
        }
        low.push_back(s);
        while (high.size() > highFront && prefix[high.back()] <= prefix[s]) {
            high.pop_back();
        }
        high.push_back(s);
        const std::size_t first = e > window ? e - window : 0;
        while (low[lowFront] < first) {
            ++lowFront;
        }
        while (high[highFront] < first) {
            ++highFront;
        }
        if (prefix[e] - prefix[low[lowFront]] > kIntMax ||
            prefix[e] - prefix[high[highFront]] < kIntMin) {
            return false;
        }
    }
    return true;
}

} // namespace

// Prefix sums of the truncated taps give each entry in one subtraction; 64 bits hold the sums
// of any kernel that fits in memory (each tap fits an int).
VELMORA_ERRNUM SoftwareFilter::spread(const std::vector<double>& taps, bool normalize, int window,
                                      std::vector<int>* kernel, long long* divisor) {
    constexpr double intMin = static_cast<double>(std::numeric_limits<int>::min());
    constexpr double intMax = static_cast<double>(std::numeric_limits<int>::max());
    // convolve sums entry x sample over 16-bit samples in 64 bits.
    constexpr long long magnitudeMax = std::numeric_limits<long long>::max() / 32768;
    const std::size_t n = taps.size();
    const auto w = static_cast<std::size_t>(window < 1 ? 1 : window);
    std::vector<int> built;
    std::vector<long long> prefix;
    try {
        if (n > built.max_size() - w) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        built.resize(n == 0 ? 0 : n + w - 1);
        prefix.resize(n + 1);
    } catch (const std::bad_alloc&) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    } catch (const std::length_error&) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    prefix[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = taps[i] * 1000.0;
        if (!std::isfinite(t) || t < intMin || t > intMax) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        prefix[i + 1] = prefix[i] + static_cast<int>(t);
    }
    try {
        if (!windowSumsFitInt(prefix, w)) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
    } catch (const std::bad_alloc&) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    // The common factor of the window and every entry, found on the way.
    long long common = static_cast<long long>(w);
    long long magnitude = 0;
    for (std::size_t m = 0; m < built.size(); ++m) {
        const std::size_t last = m + 1 < n ? m + 1 : n;
        const std::size_t first = m + 1 > w ? m + 1 - w : 0;
        const long long entry = prefix[last] - prefix[first];
        built[m] = static_cast<int>(entry);
        magnitude += entry < 0 ? -entry : entry;
        if (magnitude > magnitudeMax) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        if (common > 1) {
            common = std::gcd(common, entry);
        }
    }
    long long total = 0;
    for (int& entry : built) {
        entry = static_cast<int>(entry / common);
        total += entry;
    }
    long long d = 1000 * (static_cast<long long>(w) / common);
    // An empty kernel is never convolved (the filter stays inactive); any other needs a
    // divisor that is not 0.
    if (normalize && !built.empty()) {
        if (total == 0) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        d = total;
    }
    kernel->swap(built);
    *divisor = d;
    return VELMORA_ERR_OK;
}

std::shared_ptr<const SpreadKernel> SpreadCache::get(const std::vector<double>& taps,
                                                     bool normalize, int window) {
    std::shared_ptr<const SpreadKernel> last;
    {
        const vmu::LockGuard lock(lock_);
        last = last_;
    }
    if (last && last->window == window && last->normalize == normalize && last->taps == taps) {
        return last;
    }
    auto made = std::make_shared<SpreadKernel>();
    made->taps = taps;
    made->normalize = normalize;
    made->window = window;
    made->code = SoftwareFilter::spread(taps, normalize, window, &made->kernel, &made->divisor);
    builds_.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<const SpreadKernel> kept = std::move(made);
    const vmu::LockGuard lock(lock_);
    last_ = kept;
    return kept;
}

// No taps stay no taps whatever the window: the empty kernel is how a caller takes the filter
// off, and spread it would be window - 1 zeros that no divisor can normalise.
VELMORA_ERRNUM SoftwareFilter::build(const std::vector<double>& taps, bool normalize, int window,
                                     SpreadCache* shared) {
    std::vector<int> kernel;
    long long divisor = 0;
    if (shared == nullptr) {
        const VELMORA_ERRNUM code = spread(taps, normalize, window, &kernel, &divisor);
        if (code != VELMORA_ERR_OK) {
            return code;
        }
    } else {
        std::shared_ptr<const SpreadKernel> made;
        try {
            made = shared->get(taps, normalize, window);
            if (made->code != VELMORA_ERR_OK) {
                return made->code;
            }
            kernel = made->kernel;
        } catch (const std::bad_alloc&) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        divisor = made->divisor;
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
