// SoftwareFilter: a channel's decimation and integer FIR filter, the last stage before its main
// queue.
//
// One output per `decimationWindow` inputs; while a kernel is active each output is the
// integer convolution of the newest inputs with the kernel, which is centred on the output
// (the first outputs of a run wait for half the kernel: the warm-up). Kernels are built from
// the caller's floating-point taps scaled by 1000 into integers on the caller's thread, wait as
// the pending kernel, and are swapped in by applyPendingKernel, which the owner calls at a
// frame end of the acquisition, so that no output mixes two kernels; the old kernel's tail is
// flushed first.
//
// Threads: loadKernel, setKernelTaps, enableFilter and setAutoDownsample may run on any thread;
// they touch only the pending side, under the filter's own lock. filterAndStore,
// applyPendingKernel, flush, reset and setDecimationWindow run on the owner's delivering
// thread (under the owner's channel lock): the active side is theirs alone. Lock order: the
// owner's lock, then the filter lock.
//
// Kernels are immutable once built and shared: the pending and the active kernel are one object
// after a swap, and the channels of a device that load the same taps over the same window hold
// one spread (SpreadCache). Each channel keeps its own history, as long as its kernel.
//
// Outputs are handed to a callable `store(std::int16_t)`; nothing allocates per sample, and a
// swap allocates only when a kernel longer than any before arrives (the history).
#pragma once

#include "velmoraamp.h"
#include "vmu/lock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace OrvanecAPI {

// One kernel spread over a decimation window: what SoftwareFilter::spread gives for taps,
// normalize and window (code, and with VELMORA_ERR_OK the kernel and its divisor).
struct SpreadKernel {
    std::vector<double> taps;
    bool normalize = true;
    int window = 1;
    VELMORA_ERRNUM code = VELMORA_ERR_OK;
    std::vector<int> kernel;
    long long divisor = 0;
};

// The last kernel a device's filters spread. Loading one kernel into every channel (the
// channel 0x8000, an acquisition start) builds the spread once: the channels that ask for the
// same taps, normalize flag and window share it. A spread is a function of those three alone,
// so sharing it is what a build would give. Any thread; the lock is a leaf, held only to
// exchange the pointer, never while a spread is built or its taps compared.
class SpreadCache {
public:
    // The spread of taps over window, built here unless it is the last one built.
    std::shared_ptr<const SpreadKernel> get(const std::vector<double>& taps, bool normalize,
                                            int window) EXCLUDES(lock_);
    // Spreads built since construction (the ones not taken from the last).
    std::uint64_t builds() const { return builds_.load(std::memory_order_relaxed); }

private:
    mutable vmu::Mutex lock_;
    std::shared_ptr<const SpreadKernel> last_ GUARDED_BY(lock_);
    std::atomic<std::uint64_t> builds_{0};
};

// One kernel load of a filter, worked out (SoftwareFilter::planLoad) before it is made
// (buildLoad, then commitLoad): the device's calls for several channels work out every
// channel's load, and the taps all of them would apply, before they make any.
struct FilterLoad {
    // What the call loads: the caller's taps, to keep (keepTaps, with normalize), else the kept
    // kernel (enable) or the identity.
    std::shared_ptr<const std::vector<double>> keepTaps;
    bool normalize = true;
    bool enable = false;

    // Worked out by planLoad from the filter's state then.
    std::shared_ptr<const std::vector<double>> taps; // to spread
    bool spreadNormalize = true;
    int window = 1;        // the spread's (1 without automatic downsampling)
    bool held = false;     // a run holds the window: a load that does not fit it is refused
    bool fitsAlone = true; // the taps fit unspread (window 1)
    // Kept unbuilt, the pending kernel dropped: between acquisitions, taps that fit alone but
    // not the last run's window (or, the device decides, not its bound on the taps).
    bool deferred = false;
    // Taps the filter applies after the load (the spread's, none deferred).
    std::uint64_t applied = 0;
    // Built by buildLoad (nothing when deferred).
    std::shared_ptr<const SpreadKernel> spread;
};

// The last check of a kernel against a window that a device's start made (fitsWindow): the
// channels of a start mostly share their kept taps (one load for every channel keeps one copy),
// so the check, as long as the window, is made once for the channels that share the taps, the
// normalize flag and the window. Used by one thread at a time.
struct SpreadCheck {
    std::shared_ptr<const std::vector<double>> taps;
    bool normalize = true;
    int window = 0;
    VELMORA_ERRNUM code = VELMORA_ERR_OK;
};

class SoftwareFilter {
public:
    // Most taps a caller's kernel may have: the longest Lanczos kernel (n = 65536). Each output
    // costs one multiplication per integer tap, and every channel keeps a history of that
    // length, or with autoDownsample of taps + window - 1, besides the taps and the integer
    // kernel (each one copy for the channels that load the same); the exports refuse a longer
    // kernel before copying it.
    static constexpr int kMaxTaps = 65537;

    // Most taps the kernels of one device's channels may apply in all, summed over the
    // channels (a kernel spread over a window of w has taps + w - 1). Every channel keeps a
    // history of 16-bit samples as long as its kernel, and the kernel of 32-bit entries is held
    // once for the channels that share it: at most 6 bytes per tap, 384 MiB, and the running
    // kernels on top while a new one waits for its swap. The starts refuse a window whose
    // kernels would pass it (Hardware::filtersFit) and the kernel loads of a run a kernel that
    // would, before anything changes.
    static constexpr std::uint64_t kMaxDeviceTaps = std::uint64_t{1} << 26;
    // sum + taps, held at kMaxDeviceTaps + 1 once past the bound (no sum of channels wraps).
    static constexpr std::uint64_t addDeviceTaps(std::uint64_t sum, std::uint64_t taps) {
        return taps > kMaxDeviceTaps - std::min(sum, kMaxDeviceTaps) ? kMaxDeviceTaps + 1
                                                                     : sum + taps;
    }

    SoftwareFilter() = default;
    // Copies the settings, both kernels and the history, with a lock of its own; the copy's
    // warm-up countdown starts as in a new filter. The source's delivering thread must not run
    // meanwhile.
    SoftwareFilter(const SoftwareFilter& other);
    SoftwareFilter& operator=(const SoftwareFilter&) = delete;

    // The integer kernel of taps spread over window inputs (window 1: not spread), in about
    // taps + window steps; taps + window - 1 entries, none for no taps whatever the window.
    // Each tap is scaled by 1000 and truncated toward zero (whole thousandths); entry m is the
    // sum of those of the taps i with m - window < i <= m, not divided by the window, so that a
    // wide window keeps every thousandth of every tap. The divisor is the entries' sum with
    // normalize, else 1000 x window, so that the output keeps the taps' own gain. Entries and
    // divisor are then divided by the largest factor of the window that divides them all, which
    // changes no output: window 1 gives the whole thousandths over 1000 or their sum, and a
    // window whose entries divide evenly gives what dividing each by the window would ({1.0}
    // over 4: 250 four times, over 1000). Refused with VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE,
    // leaving kernel and divisor as they were: a tap that is not finite or whose x1000 value
    // does not fit an int, a kernel that does not fit in memory, an entry that does not fit an
    // int, entries whose magnitudes sum beyond what a 64-bit convolution of 16-bit samples
    // carries (2^48), and with normalize a sum of entries that is 0. With kernel null, only
    // whether the spread would be refused (divisor untouched), without allocating the kernel.
    static VELMORA_ERRNUM spread(const std::vector<double>& taps, bool normalize, int window,
                                 std::vector<int>* kernel, long long* divisor);

    // Builds the pending kernel from taps without keeping them (AcquisitionChannel::setFilterKernel
    // with store false): spread over the load window with autoDownsample, else as they are.
    // Refused as spread, leaving the pending kernel as it was. With shared, a spread of the
    // same inputs built for another channel is copied rather than built again.
    VELMORA_ERRNUM loadKernel(const std::vector<double>& taps, bool normalize,
                              SpreadCache* shared = nullptr) EXCLUDES(filterLock_);

    // Keeps taps and normalize as the caller's kernel, then builds it (setFilterKernel with
    // store). Refused as loadKernel, keeping nothing; except that between acquisitions (the
    // window not held, see reloadKernel) taps that fit on their own (window 1) but do not
    // spread over the last acquisition's window are kept unbuilt: the next start spreads them
    // over its own window or is refused. The kernel running meanwhile stays (no swap).
    VELMORA_ERRNUM setKernelTaps(const std::vector<double>& taps, bool normalize,
                                 SpreadCache* shared = nullptr) EXCLUDES(filterLock_);

    // Asks for the caller's kernel (true) or the identity {1.0} (false); the filter becomes
    // active at the next swap. Refused as setKernelTaps, with nothing changed.
    VELMORA_ERRNUM enableFilter(bool enable, SpreadCache* shared = nullptr) EXCLUDES(filterLock_);

    // Whether the kernel a reload would build (the kept taps when the filter is requested, else
    // the identity) spreads over window (autoDownsample) or fits alone: VELMORA_ERR_OK or the
    // refusal. Changes nothing and builds no kernel.
    // With last, the last check is taken when it was for the same taps (the same kept copy),
    // normalize flag and window, and this one is left there.
    VELMORA_ERRNUM fitsWindow(int window, SpreadCheck* last = nullptr) const EXCLUDES(filterLock_);
    // Taps of the kernel a reload for window would build (window 0: the window loads spread
    // over now): the kept taps or the identity, spread over window with autoDownsample.
    std::uint64_t appliedTaps(int window) const EXCLUDES(filterLock_);

    // Works out load (its inputs set) against the filter's state now: the refusal a load
    // would meet (as setKernelTaps or enableFilter), or VELMORA_ERR_OK with the plan filled in.
    // Changes nothing and builds no kernel. With like, a load planned without refusal for
    // another filter: when it spreads the same taps (the same copy) with the same normalize
    // flag over the same window, its checks are taken rather than made again.
    VELMORA_ERRNUM planLoad(FilterLoad* load, const FilterLoad* like = nullptr) const
        EXCLUDES(filterLock_);
    // Builds a planned load's spread (with shared, shared with the filters that load the same).
    // VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE when it does not fit in memory. Touches no filter.
    static VELMORA_ERRNUM buildLoad(FilterLoad* load, SpreadCache* shared);
    // Makes a built load. While the filter's window is the one planned for (no start or stop
    // came between) this allocates nothing and cannot be refused; otherwise the load is made as
    // setKernelTaps or enableFilter would make it now, and may be refused as they are.
    VELMORA_ERRNUM commitLoad(const FilterLoad& load, SpreadCache* shared = nullptr)
        EXCLUDES(filterLock_);

    // enableFilter with the request flag as it is, built for window, the window of the run the
    // owner configures: from now on kernel loads spread over it and must fit it (the window is
    // held) until releaseWindow. A refusal (the kept taps do not fit window) changes nothing
    // and is returned; the owner then keeps its decimation window, so that no kernel runs over
    // a window it was not built for.
    VELMORA_ERRNUM reloadKernel(int window, SpreadCache* shared = nullptr) EXCLUDES(filterLock_);

    // The end of an acquisition: the next one decides its window, and kernels loaded meanwhile
    // need not fit the last one (setKernelTaps).
    void releaseWindow() EXCLUDES(filterLock_);

    // Spread each tap over the decimation window from the next kernel load on.
    void setAutoDownsample(bool on) EXCLUDES(filterLock_);

    // Delivering thread: inputs per output (at least 1). Takes effect for the next output
    // decision; the owner reloads the kernel for it first (reloadKernel) when autoDownsample
    // should follow.
    void setDecimationWindow(int window) EXCLUDES(filterLock_);

    // Delivering thread: the next input gives an output, or with a kernel warming up the
    // output centred on it (the start of a run).
    void resetDecimation() { decimationCounter_ = 0; }
    // Delivering thread: the inputs that go by before the next one that gives an output (or,
    // with a kernel warming up after a flush, the one it is centred on).
    int decimationPhase() const { return decimationCounter_; }

    // Delivering thread, between acquisitions: forgets the history without a flush.
    void resetHistory() {
        history_.clear();
        historyPos_ = 0;
    }

    // Delivering thread: one input, zero or one output. Output k after a resetDecimation is
    // centred on input k x decimationWindow (the first inputs of a kernel's warm-up give none
    // and do not count toward the window), so a run's outputs stand one window apart in input
    // words, with a kernel or without. An active single-tap kernel equal to its divisor (the
    // identity every acquisition start loads when no kernel is asked for) gives each input
    // unchanged, with no warm-up and no tail, so it keeps no history.
    template <class Store>
    void filterAndStore(std::int16_t sample, Store&& store) {
        const bool convolving = filterActive_ && !identity_;
        if (convolving) {
            if (history_.empty()) {
                history_.assign(activeKernel().size(), sample);
                warmupCountdown_ = warmupLength_;
            }
            history_[historyPos_] = sample;
            ++historyPos_;
            if (historyPos_ >= history_.size()) {
                historyPos_ = 0;
            }
            if (warmupCountdown_ > 0) {
                --warmupCountdown_;
            }
        }
        // The warm-up inputs wait outside the decimation phase, so that output k of a run is
        // centred on input k x decimationWindow, as without a kernel.
        if (convolving && warmupCountdown_ > 0) {
            return;
        }
        if (decimationCounter_ != 0) {
            --decimationCounter_;
            return;
        }
        store(convolving ? convolve() : sample);
        decimationCounter_ = decimationWindow_ - 1;
    }

    // Delivering thread, at a run end: pads the run with its last input so that the delayed
    // outputs of its last inputs come out, then empties the history. Nothing without an active
    // filter or history. The outputs lag the inputs by warmupLength - 1 (the first output of a
    // run comes with input warmupLength - 1, centred on input 0), so that many padded inputs
    // bring out the outputs centred on the run's last inputs, and none is made up beyond them:
    // the identity kernel adds nothing, a 5-tap kernel two.
    template <class Store>
    void flush(Store&& store) {
        if (!filterActive_ || history_.empty()) {
            return;
        }
        for (int i = 1; i < warmupLength_; ++i) {
            const std::size_t newest = historyPos_ == 0 ? history_.size() - 1 : historyPos_ - 1;
            filterAndStore(history_[newest], store);
        }
        resetHistory();
    }

    // Delivering thread, at a frame end: when a kernel is pending, flushes the old kernel's
    // tail and makes the pending kernel the active one.
    template <class Store>
    void applyPendingKernel(Store&& store) EXCLUDES(filterLock_) {
        if (!kernelPending_.load(std::memory_order_acquire)) {
            return;
        }
        const vmu::LockGuard lock(filterLock_);
        flush(store);
        swapLocked();
    }

    // Outputs whose convolution did not fit 16 bits and were clamped, since construction.
    std::uint64_t clippedCount() const { return clipped_; }

    // State for the owner and for tests.
    bool filterActive() const { return filterActive_; }
    bool kernelPending() const { return kernelPending_.load(std::memory_order_acquire); }
    int decimationWindow() const { return decimationWindow_; }
    std::size_t historyLength() const { return history_.size(); }
    const std::vector<int>& activeKernel() const { return active_ ? active_->kernel : noKernel_; }
    long long activeDivisor() const { return activeDivisor_; }
    std::vector<int> pendingKernel() const EXCLUDES(filterLock_);
    // The pending kernel itself (no copy; shared with the filters that load the same).
    std::shared_ptr<const SpreadKernel> pendingSpread() const EXCLUDES(filterLock_);
    long long pendingDivisor() const EXCLUDES(filterLock_);

private:
    VELMORA_ERRNUM build(const std::vector<double>& taps, bool normalize, int window,
                         SpreadCache* shared) REQUIRES(filterLock_);
    // build over the load window; between acquisitions, taps that only fit alone are accepted
    // unbuilt (the pending kernel is dropped).
    VELMORA_ERRNUM buildOrDefer(const std::vector<double>& taps, bool normalize,
                                SpreadCache* shared) REQUIRES(filterLock_);
    void swapLocked() REQUIRES(filterLock_);
    VELMORA_ERRNUM enableLocked(bool enable, SpreadCache* shared) REQUIRES(filterLock_);
    // The window loads spread over now (1 without autoDownsample).
    int spreadWindowLocked() const REQUIRES(filterLock_) {
        return autoDownsample_ ? loadWindow_ : 1;
    }
    // The pending kernel becomes kernel (nullptr: none pending).
    void setPendingLocked(std::shared_ptr<const SpreadKernel> kernel) REQUIRES(filterLock_);
    std::int16_t convolve();

    mutable vmu::Mutex filterLock_;
    std::atomic<bool> kernelPending_{false};

    // Pending side (any thread, under filterLock_).
    bool autoDownsample_ GUARDED_BY(filterLock_) = false;
    bool filterConfigured_ GUARDED_BY(filterLock_) = false;
    bool filterRequested_ GUARDED_BY(filterLock_) = false;
    bool normalize_ GUARDED_BY(filterLock_) = true;
    std::shared_ptr<const std::vector<double>>
        kernelTaps_ GUARDED_BY(filterLock_) = std::make_shared<const std::vector<double>>(1, 1.0);
    // Built, immutable: shared with the filters that load the same and, after a swap, with the
    // active side.
    std::shared_ptr<const SpreadKernel> pending_ GUARDED_BY(filterLock_);
    // The window the kernel loads spread taps over: the one the last reload was built for.
    int loadWindow_ GUARDED_BY(filterLock_) = 1;
    // A run is configured with loadWindow_ (from a reload to releaseWindow): loads must fit it.
    bool windowHeld_ GUARDED_BY(filterLock_) = false;

    // Active side (delivering thread only).
    int decimationWindow_ = 1;
    int decimationCounter_ = 0;
    bool filterActive_ = false;
    bool identity_ = false; // the active kernel passes inputs unchanged
    std::shared_ptr<const SpreadKernel> active_;
    long long activeDivisor_ = 0;
    static const std::vector<int> noKernel_;
    int warmupLength_ = 0;
    int warmupCountdown_ = 0;
    std::vector<std::int16_t> history_;
    std::size_t historyPos_ = 0;
    std::uint64_t clipped_ = 0;
};

} // namespace OrvanecAPI
