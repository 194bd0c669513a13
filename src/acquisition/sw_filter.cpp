#include "acquisition/sw_filter.h"

#include <cmath>
#include <new>
#include <numeric>
#include <stdexcept>

namespace OrvanecAPI {

const std::vector<int> SoftwareFilter::noKernel_;

SoftwareFilter::SoftwareFilter(const SoftwareFilter& other)
    : decimationWindow_(other.decimationWindow_), decimationCounter_(other.decimationCounter_),
      filterActive_(other.filterActive_), identity_(other.identity_), active_(other.active_),
      activeDivisor_(other.activeDivisor_), warmupLength_(other.warmupLength_),
      history_(other.history_), historyPos_(other.historyPos_), clipped_(other.clipped_) {
    const vmu::LockGuard theirs(other.filterLock_);
    const vmu::LockGuard mine(filterLock_);
    kernelPending_.store(other.kernelPending_.load(std::memory_order_acquire),
                         std::memory_order_release);
    autoDownsample_ = other.autoDownsample_;
    filterConfigured_ = other.filterConfigured_;
    filterRequested_ = other.filterRequested_;
    normalize_ = other.normalize_;
    kernelTaps_ = other.kernelTaps_;
    pending_ = other.pending_;
    loadWindow_ = other.loadWindow_;
    windowHeld_ = other.windowHeld_;
}

VELMORA_ERRNUM SoftwareFilter::loadKernel(const std::vector<double>& taps, bool normalize,
                                          SpreadCache* shared) {
    const vmu::LockGuard lock(filterLock_);
    return build(taps, normalize, spreadWindowLocked(), shared);
}

VELMORA_ERRNUM SoftwareFilter::setKernelTaps(const std::vector<double>& taps, bool normalize,
                                             SpreadCache* shared) {
    std::shared_ptr<const std::vector<double>> kept;
    try {
        kept = std::make_shared<const std::vector<double>>(taps);
    } catch (const std::bad_alloc&) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    const vmu::LockGuard lock(filterLock_);
    const VELMORA_ERRNUM code = buildOrDefer(taps, normalize, shared);
    if (code != VELMORA_ERR_OK) {
        return code;
    }
    // The taps are kept under the lock: enableFilter reads them from other threads.
    kernelTaps_ = std::move(kept);
    normalize_ = normalize;
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM SoftwareFilter::enableFilter(bool enable, SpreadCache* shared) {
    const vmu::LockGuard lock(filterLock_);
    return enableLocked(enable, shared);
}

namespace {

// The identity every filter reloads when its filter is not requested: one copy, so that the
// checks of the channels that reload it are made once (SpreadCheck).
const std::shared_ptr<const std::vector<double>>& identityTaps() {
    static const auto identity = std::make_shared<const std::vector<double>>(1, 1.0);
    return identity;
}

} // namespace

VELMORA_ERRNUM SoftwareFilter::fitsWindow(int window, SpreadCheck* last) const {
    std::shared_ptr<const std::vector<double>> taps;
    bool normalize = true;
    int w = 1;
    {
        const vmu::LockGuard lock(filterLock_);
        taps = filterRequested_ ? kernelTaps_ : identityTaps();
        normalize = filterRequested_ ? normalize_ : true;
        w = autoDownsample_ ? window : 1;
    }
    if (last != nullptr && last->taps == taps && last->normalize == normalize &&
        last->window == w) {
        return last->code;
    }
    const VELMORA_ERRNUM code = spread(*taps, normalize, w, nullptr, nullptr);
    if (last != nullptr) {
        *last = SpreadCheck{taps, normalize, w, code};
    }
    return code;
}

namespace {

// Taps of n taps spread over window: n + window - 1, none for no taps.
std::uint64_t spreadTaps(std::size_t n, int window) {
    const auto w = static_cast<std::uint64_t>(window < 1 ? 1 : window);
    return n == 0 ? 0 : static_cast<std::uint64_t>(n) + w - 1;
}

} // namespace

std::uint64_t SoftwareFilter::appliedTaps(int window) const {
    const vmu::LockGuard lock(filterLock_);
    const std::size_t n = filterRequested_ ? kernelTaps_->size() : 1;
    const int w = window == 0 ? loadWindow_ : window;
    return spreadTaps(n, autoDownsample_ ? w : 1);
}

VELMORA_ERRNUM SoftwareFilter::planLoad(FilterLoad* load, const FilterLoad* like) const {
    const vmu::LockGuard lock(filterLock_);
    if (load->keepTaps) {
        load->taps = load->keepTaps;
        load->spreadNormalize = load->normalize;
    } else if (load->enable) {
        load->taps = kernelTaps_;
        load->spreadNormalize = normalize_;
    } else {
        load->taps = identityTaps();
        load->spreadNormalize = true;
    }
    load->window = spreadWindowLocked();
    load->held = windowHeld_;
    load->deferred = false;
    load->spread.reset();
    const std::vector<double>& taps = *load->taps;
    if (like != nullptr && like->taps == load->taps &&
        like->spreadNormalize == load->spreadNormalize && like->window == load->window &&
        like->held == load->held) {
        load->fitsAlone = like->fitsAlone;
        load->deferred = like->deferred;
        load->applied = like->applied;
        return VELMORA_ERR_OK;
    }
    const VELMORA_ERRNUM code = spread(taps, load->spreadNormalize, load->window, nullptr, nullptr);
    load->fitsAlone = load->window == 1 ? code == VELMORA_ERR_OK
                                        : spread(taps, load->spreadNormalize, 1, nullptr,
                                                 nullptr) == VELMORA_ERR_OK;
    if (code != VELMORA_ERR_OK) {
        // Between acquisitions taps that fit alone wait unbuilt for the next start's window.
        if (load->held || load->window == 1 || !load->fitsAlone) {
            return code;
        }
        load->deferred = true;
    }
    load->applied = load->deferred ? 0 : spreadTaps(taps.size(), load->window);
    return VELMORA_ERR_OK;
}

namespace {

// The spread of taps over window: the device's shared one, or without a cache one of the
// filter's own. Throws std::bad_alloc.
std::shared_ptr<const SpreadKernel> spreadOf(const std::vector<double>& taps, bool normalize,
                                             int window, SpreadCache* shared) {
    if (shared != nullptr) {
        return shared->get(taps, normalize, window);
    }
    auto own = std::make_shared<SpreadKernel>();
    own->normalize = normalize;
    own->window = window;
    own->code = SoftwareFilter::spread(taps, normalize, window, &own->kernel, &own->divisor);
    return own;
}

} // namespace

VELMORA_ERRNUM SoftwareFilter::buildLoad(FilterLoad* load, SpreadCache* shared) {
    load->spread.reset();
    if (load->deferred) {
        return VELMORA_ERR_OK;
    }
    try {
        std::shared_ptr<const SpreadKernel> made =
            spreadOf(*load->taps, load->spreadNormalize, load->window, shared);
        if (made->code != VELMORA_ERR_OK) {
            return made->code;
        }
        load->spread = std::move(made);
    } catch (const std::bad_alloc&) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM SoftwareFilter::commitLoad(const FilterLoad& load, SpreadCache* shared) {
    const vmu::LockGuard lock(filterLock_);
    const bool asPlanned = spreadWindowLocked() == load.window && windowHeld_ == load.held &&
                           (load.keepTaps || !load.enable ||
                            (load.taps == kernelTaps_ && load.spreadNormalize == normalize_)) &&
                           (load.deferred || load.spread);
    if (!asPlanned) {
        // A start or stop changed the window since the plan: load as the filter stands now.
        if (load.keepTaps) {
            const VELMORA_ERRNUM code = buildOrDefer(*load.keepTaps, load.normalize, shared);
            if (code == VELMORA_ERR_OK) {
                kernelTaps_ = load.keepTaps;
                normalize_ = load.normalize;
            }
            return code;
        }
        return enableLocked(load.enable, shared);
    }
    setPendingLocked(load.spread);
    if (load.keepTaps) {
        kernelTaps_ = load.keepTaps;
        normalize_ = load.normalize;
    } else {
        filterRequested_ = load.enable;
        filterConfigured_ = true;
    }
    return VELMORA_ERR_OK;
}

void SoftwareFilter::setPendingLocked(std::shared_ptr<const SpreadKernel> kernel) {
    const bool pending = kernel != nullptr;
    pending_ = std::move(kernel);
    kernelPending_.store(pending, std::memory_order_release);
}

VELMORA_ERRNUM SoftwareFilter::reloadKernel(int window, SpreadCache* shared) {
    const vmu::LockGuard lock(filterLock_);
    const int w = window < 1 ? 1 : window;
    const VELMORA_ERRNUM code =
        filterRequested_ ? build(*kernelTaps_, normalize_, autoDownsample_ ? w : 1, shared)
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
    // The kept taps by pointer: a load never copies them.
    const std::shared_ptr<const std::vector<double>> taps = kernelTaps_;
    const VELMORA_ERRNUM code =
        enable ? buildOrDefer(*taps, normalize_, shared) : buildOrDefer({1.0}, true, shared);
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
    const int window = spreadWindowLocked();
    const VELMORA_ERRNUM code = build(taps, normalize, window, shared);
    if (code == VELMORA_ERR_OK || windowHeld_ || window == 1) {
        return code;
    }
    if (spread(taps, normalize, 1, nullptr, nullptr) != VELMORA_ERR_OK) {
        return code;
    }
    setPendingLocked(nullptr);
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
    return pending_ ? pending_->kernel : std::vector<int>{};
}

std::shared_ptr<const SpreadKernel> SoftwareFilter::pendingSpread() const {
    const vmu::LockGuard lock(filterLock_);
    return pending_;
}

long long SoftwareFilter::pendingDivisor() const {
    const vmu::LockGuard lock(filterLock_);
    return pending_ ? pending_->divisor : 0;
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
// of any kernel that fits in memory (each tap fits an int). The entries are worked out twice,
// once for the checks and the common factor, once into the kernel, so that a check alone
// allocates nothing as long as the window.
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
        prefix.resize(n + 1);
    } catch (const std::bad_alloc&) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    } catch (const std::length_error&) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    const std::size_t entries = n == 0 ? 0 : n + w - 1;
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
    const auto entry = [&](std::size_t m) {
        const std::size_t last = m + 1 < n ? m + 1 : n;
        const std::size_t first = m + 1 > w ? m + 1 - w : 0;
        return prefix[last] - prefix[first];
    };
    // The common factor of the window and every entry, found on the way (a check alone needs
    // none: the divided entries sum to 0 exactly when the entries do).
    long long common = static_cast<long long>(w);
    long long magnitude = 0;
    long long sum = 0;
    for (std::size_t m = 0; m < entries; ++m) {
        const long long e = entry(m);
        magnitude += e < 0 ? -e : e;
        if (magnitude > magnitudeMax) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        sum += e;
        if (kernel != nullptr && common > 1) {
            common = std::gcd(common, e);
        }
    }
    // Every entry divides by common, so the divided entries sum to sum / common.
    if (normalize && entries > 0 && sum == 0) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    if (kernel == nullptr) {
        return VELMORA_ERR_OK;
    }
    try {
        built.resize(entries);
    } catch (const std::bad_alloc&) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    } catch (const std::length_error&) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    for (std::size_t m = 0; m < entries; ++m) {
        built[m] = static_cast<int>(entry(m) / common);
    }
    long long d = 1000 * (static_cast<long long>(w) / common);
    // An empty kernel is never convolved (the filter stays inactive); any other needs a
    // divisor that is not 0.
    if (normalize && entries > 0) {
        d = sum / common;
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
    std::shared_ptr<const SpreadKernel> made;
    try {
        made = spreadOf(taps, normalize, window, shared);
    } catch (const std::bad_alloc&) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    if (made->code != VELMORA_ERR_OK) {
        return made->code;
    }
    setPendingLocked(std::move(made));
    return VELMORA_ERR_OK;
}

void SoftwareFilter::swapLocked() {
    // The pending kernel is shared, not copied: only the history may allocate.
    active_ = pending_;
    const std::vector<int>& kernel = activeKernel();
    filterActive_ = filterConfigured_ && !kernel.empty();
    kernelPending_.store(false, std::memory_order_release);
    activeDivisor_ = active_ ? active_->divisor : 0;
    warmupLength_ = static_cast<int>((kernel.size() + 1) / 2);
    identity_ = filterActive_ && kernel.size() == 1 && kernel[0] == activeDivisor_;
    history_.reserve(kernel.size());
}

// The oldest input meets the first tap. Accumulated in 64 bits (a long kernel of large taps
// overflows 32); the quotient is clamped to 16 bits and counted rather than wrapped, so an
// overshooting kernel cannot turn a full-scale positive sample negative.
std::int16_t SoftwareFilter::convolve() {
    // The ring's oldest input is at historyPos_: taps meet [historyPos_, end) then [0, pos).
    const std::size_t len = history_.size();
    const std::size_t p = historyPos_;
    const int* k = activeKernel().data();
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
