/*
 * Support code for running acquisition tests against simulated FPGA modules. A test opens a module
 * by serial, loads stimuli into its slots, starts a run and drains the samples, then compares them
 * with word and sample counts predicted here. With manual pacing, a ClockDriver thread moves the
 * simulator's time on while reads are waiting, so how far the data runs ahead depends on what the
 * test has consumed and not on real time. Callback totals and stimulus events collect in state
 * shared by the whole process, so a test resets them before its run. The clock thread uses the
 * open device and has to end before the device is finalized.
 */
#include "fpga_acquisition_support.h"
#include "support/sim_symbol.h"

#include "acquisition/frame_decoder_fpga.h"
#include "api/orvane3000api.h"
#include "frontpanel/frontpanel_library.h"
#include "hardware_opal_kelly/acquire_thread_opal_kelly.h"
#include "hardware_opal_kelly/fpga_models.h"
#include "hardware_opal_kelly/opal_kelly_props.h"
#include "vmu/vmu.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

namespace fpga_acquisition_test {

using namespace OrvanecAPI;

std::ostream& operator<<(std::ostream& os, const ModuleCase& c) { return os << c.serial; }

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const std::vector<ModuleCase>& defaultModules() {
    static const std::vector<ModuleCase> modules{
        {"SIMORVANE1", VELMORA_HW_MODEL_ORVANE}, {"SIMORVPLUS", VELMORA_HW_MODEL_ORVANE_PLUS},
        {"SIMSKIV003", VELMORA_HW_MODEL_SKIV},   {"SIMDELV128", VELMORA_HW_MODEL_DELVAR},
        {"SIMNIMBRA2", VELMORA_HW_MODEL_NIMBRA}, {"SIMCASTRA2", VELMORA_HW_MODEL_CASTRA},
        {"SIMKELV128", VELMORA_HW_MODEL_KELVO},  {"SIMLORIME1", VELMORA_HW_MODEL_LORIMEL},
    };
    return modules;
}

// GoogleTest accepts only letters, digits and underscores in a case name, which the serials above
// satisfy.
std::string caseName(const ::testing::TestParamInfo<ModuleCase>& info) { return info.param.serial; }

bool reportsOverflow(int model) { return fpgaModel(model).overflowCounters; }

// A model without a frame layout counts as having no end mark.
bool hasEndMark(int model) {
    const FrameLayout* layout = frameLayoutFor(model);
    return layout != nullptr && layout->hasEndMark;
}

void SimFixture::SetUp() {
    vmu::set_trace_stream(nullptr);
    fpga_test::resetWorld(FPSIM_PACE_UNPACED);
}

void SimFixture::TearDown() {
    vmu::set_trace_stream(nullptr);
    // A ClockDriver leaves the pacing on manual when it goes, so the next user of the simulator
    // would find time standing still without this.
    SIM(fpsim_set_pacing)(FPSIM_PACE_UNPACED, 1.0);
}

std::string describe(const std::vector<fpsim_violation>& v) {
    std::ostringstream os;
    for (const auto& x : v) {
        os << fpga_test::describe(x) << "\n";
    }
    return os.str();
}

fpsim_acquisition_info acquisitionInfo(const std::string& serial) {
    // Zeroed first, so whatever the simulator does not fill in reads as zero: no run, no bytes
    // sent.
    fpsim_acquisition_info info{};
    SIM(fpsim_acquisition_get)(serial.c_str(), &info);
    return info;
}

// ---- Devices ------------------------------------------------------------------------------------

namespace {

// The index of the module in a fresh device list, or -1.
int listIndexOf(const std::string& serial) {
    // Enumerates afresh on each call, so the index fits the list as it stands now. Entries whose
    // properties cannot be read are passed over.
    int n = 0;
    if (velmora_enumerate(&n) != VELMORA_ERR_OK) {
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        velmora_hw_props props{};
        if (velmora_enumerate_get(i, &props) == VELMORA_ERR_OK &&
            vmu::narrow(std::u16string(props.serial_number)) == serial) {
            return i;
        }
    }
    return -1;
}

} // namespace

// Opens by way of the device list, or through the factory if one is given. Each failure is
// recorded in the running test and also returned as false, so the caller can stop before using
// device.
bool OpenDevice::open(const std::string& serial_, const Factory& factory) {
    close();
    serial = serial_;
    int handle = -1;
    // The enumeration lock is held from the slot's reservation until the slot is filled.
    if (factory) {
        // A device class of the test's own goes into a handle slot as the opening would put it.
        const vmu::LockGuard lock(velmora::enumerationMutex());
        try {
            velmora::SlotReservation slot;
            handle = slot.handle();
            // The object belongs to made until fill() takes the released pointer. On the early
            // return below it is deleted before the reservation goes out of scope, being declared
            // after it.
            std::unique_ptr<HardwareOpalKelly> made(factory(serial, handle));
            if (made->initError != VELMORA_ERR_OK) {
                ADD_FAILURE() << "opening " << serial << " failed with " << made->initError;
                return false;
            }
            slot.fill(made.release());
        } catch (VELMORA_ERRNUM code) {
            ADD_FAILURE() << "opening " << serial << " threw " << code;
            return false;
        }
    } else {
        const int index = listIndexOf(serial);
        if (index < 0) {
            ADD_FAILURE() << serial << " is not in the device list";
            return false;
        }
        const VELMORA_ERRNUM code = velmora_initialize(&handle, index);
        if (code != VELMORA_ERR_OK) {
            ADD_FAILURE() << "opening " << serial << " failed with " << code;
            return false;
        }
    }
    // Set before the remaining checks, so a device that opened but fails them is still finalized
    // by close().
    h = handle;
    device = dynamic_cast<HardwareOpalKelly*>(velmora::amp(h));
    if (device == nullptr) {
        ADD_FAILURE() << serial << " opened as another kind of device";
        return false;
    }
    if (device->hwProps.nchans <= 0 ||
        device->channels.size() != static_cast<std::size_t>(device->hwProps.nchans)) {
        ADD_FAILURE() << serial << " opened with " << device->hwProps.nchans << " channels and "
                      << device->channels.size() << " channel objects";
        return false;
    }
    return true;
}

void OpenDevice::close() {
    // The clock's thread calls in with h and reads the device, so it is joined before either goes
    // away. A second close() finds h at -1 and does nothing more.
    clock_.reset();
    if (h < 0) {
        return;
    }
    EXPECT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
    h = -1;
    device = nullptr;
}

void OpenDevice::driveClock(int channel, std::size_t ahead) {
    // The old driver must be gone first: make_unique builds the new one before the assignment
    // destroys the old, and for that time two threads would move the same clock.
    clock_.reset();
    clock_ = std::make_unique<ClockDriver>(h, *device, serial, channel, ahead);
}

// ---- The manual clock ---------------------------------------------------------------------------

ClockDriver::ClockDriver(int h, HardwareOpalKelly& device, std::string serial, int channel,
                         std::size_t ahead)
    : h_(h), device_(device), serial_(std::move(serial)), channel_(channel), ahead_(ahead) {
    SIM(fpsim_set_pacing)(FPSIM_PACE_MANUAL, 1.0);
    // While the test holds the clock back a pipe read just waits, so the timeout is set long, at
    // 120000 ms.
    SIM(fpsim_set_pipe_timeout_ms)(120000);
    // Started last, after the pacing is manual and the members that loop() reads are set up.
    thread_ = std::thread([this] { loop(); });
}

ClockDriver::~ClockDriver() {
    // loop() looks at the flag once per pass and sleeps 1 ms at most in between, so the join is
    // short unless a call inside the pass blocks.
    quit_.store(true);
    thread_.join();
}

bool ClockDriver::mayMove() {
    const auto geometry = AcquireThread_OpalKelly::geometryFor(
        device_.identity.model, device_.identity.hwVersion, device_.identity.propsUserConfig,
        device_.hwProps.nchans, 0);
    // This comes before the exceptions below: with more than one read block waiting in the ring
    // the clock stands still even when released or stopping, until the acquisition side has caught
    // up.
    if (device_.acquireThread.ring.size() > geometry.readBlockBytes) {
        return false;
    }
    // A command waits for the stream read in progress, which waits for the module's data: the
    // module streams on while the host sends it, as a real one does.
    if (released_.load() || device_.acquireThread.stopRequested.load() ||
        device_.frontPanel->transfersPending()) {
        return true;
    }
    unsigned int held = 0;
    // An error also lets the clock move, since there is then no backlog to go by. Otherwise it
    // moves up to the limit: with ahead_ at 1000, 999 held samples let it move and 1000 hold it.
    return velmora_acquire_samples_available(h_, channel_, &held) != VELMORA_ERR_OK ||
           held < ahead_;
}

void ClockDriver::loop() {
    // The module's bytes sent, and its run, when the clock last moved: it moves again only
    // after the module sent more or a new run started, so a read that has not yet woken up is
    // not served twice.
    long long sentAtMove = -1;
    long long runAtMove = -1;
    while (!quit_.load()) {
        const fpsim_acquisition_info info = acquisitionInfo(serial_);
        // A new run may have sent just as many bytes as the old one had at the last move.
        // Forgetting the old count keeps the two from being taken for the same state.
        if (info.starts != runAtMove) {
            sentAtMove = -1;
        }
        if (SIM(fpsim_waiting_reads)() > 0 && info.bytes_sent != sentAtMove && mayMove()) {
            // Before a run has set its period the module reports none, and the shortest period of
            // the device stands in.
            const double period =
                info.sample_period > 0.0 ? info.sample_period : device_.hwProps.sample_period_min;
            const double rows = static_cast<double>(AcquireThread_OpalKelly::kReadBlockRows);
            // A move before the module streams (its start or trigger still on the way) gives
            // the read nothing, so it does not count as serving it.
            const bool serves = info.running != 0 && info.waiting_for_trigger == 0;
            sentAtMove = serves ? info.bytes_sent : -1;
            runAtMove = info.starts;
            // One read block of rows in nanoseconds, rounded up and one more, so that the clock
            // ends past the last row's time and not just short of it. For example, 100 rows at 10
            // microseconds would give 1000001 ns.
            SIM(fpsim_clock_advance_ns)(static_cast<long long>(std::ceil(rows * period * 1e9)) + 1);
            // With sentAtMove back at -1 the next pass may move again at once, so this pause gives
            // the start or trigger time to arrive.
            if (!serves) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---- Stimuli ------------------------------------------------------------------------------------

std::vector<velmora_stimulus_segment> threeSteps(double seconds, double level) {
    // The level takes the middle half: 0.4 s becomes 0.1 s at zero, 0.2 s at level and 0.1 s at
    // zero.
    const double part = seconds / 4.0;
    return {
        {VELMORA_STIMULUS_SEGMENT_SET, 0.0, 0.0, part, 0.0, 0},
        {VELMORA_STIMULUS_SEGMENT_SET, level, 0.0, 2.0 * part, 0.0, 0},
        {VELMORA_STIMULUS_SEGMENT_SET, 0.0, 0.0, part, 0.0, 0},
    };
}

// Loads the segments into each slot that takes them, and is true if at least one did. Errors other
// than a refusal fail the test, but the remaining slots are still tried.
bool loadEverywhere(int h, const std::vector<velmora_stimulus_segment>& segments) {
    HardwareOpalKelly* device = dynamic_cast<HardwareOpalKelly*>(velmora::amp(h));
    bool any = false;
    for (int s = 0; s < device->hwProps.nstimuli; ++s) {
        const VELMORA_ERRNUM code =
            velmora_stimulus_set(h, segments.data(), static_cast<int>(segments.size()), 1, 1, s);
        // The Delvar's last slot has no extension pipe and is refused.
        if (code == VELMORA_ERR_NOT_SUPPORTED) {
            continue;
        }
        EXPECT_EQ(code, VELMORA_ERR_OK) << "stimulus " << s;
        any = any || code == VELMORA_ERR_OK;
    }
    return any;
}

StimulusPlan stepsRampAndDeltas(const HardwareOpalKelly& device, int deltas) {
    const auto segment = [](VELMORA_STIMULUS_SEGMENT_TYPE type, double value, double valueDelta,
                            double duration, double durationDelta, int rampSteps, int digitalOut) {
        velmora_stimulus_segment_ex r{};
        r.type = type;
        r.value = value;
        r.value_delta = valueDelta;
        r.duration = duration;
        r.duration_delta = durationDelta;
        r.ramp_steps = rampSteps;
        r.digital_out = digitalOut;
        return r;
    };
    StimulusPlan s;
    if (device.identity.model == VELMORA_HW_MODEL_ORVANE) {
        // Levels go through -0.02, -0.01, 0, 0.01 and 0.02, then start again, for 2, 4, up to 16
        // ms: 72 ms in all, and 76 ms with the closing zero. deltas is not used for this model,
        // and the plan's counts keep their initial values.
        for (int i = 0; i < 8; ++i) {
            s.segments.push_back(segment(VELMORA_STIMULUS_SEGMENT_SET, (i % 5 - 2) * 0.01, 0.0,
                                         0.002 * (i + 1), 0.0, 0, 0));
        }
        s.segments.push_back(segment(VELMORA_STIMULUS_SEGMENT_SET, 0.0, 0.0, 0.004, 0.0, 0, 0));
        return s;
    }
    // The ramp's delta is four of the device's own value steps, so it fits the resolution of
    // whichever module is open.
    const double lsb = device.hwProps.stimulus_value_lsb;
    s.segments = {
        segment(VELMORA_STIMULUS_SEGMENT_SET, 0.0, 0.0, 0.004, 0.0, 0, 0),
        segment(VELMORA_STIMULUS_SEGMENT_DELTA, 0.02, 0.005, 0.008, 0.002, 0, 5),
        segment(VELMORA_STIMULUS_SEGMENT_RAMP, -0.01, 4 * lsb, 0.0005, 0.0, 12, 3),
        segment(VELMORA_STIMULUS_SEGMENT_SET, 0.0, 0.0, 0.004, 0.0, 0, 0),
    };
    s.deltaCount = deltas;
    s.repeatCount = 2;
    return s;
}

std::vector<int> loadEverywhere(int h, const StimulusPlan& stimulus) {
    HardwareOpalKelly* device = dynamic_cast<HardwareOpalKelly*>(velmora::amp(h));
    std::vector<int> loaded;
    for (int s = 0; s < device->hwProps.nstimuli; ++s) {
        const VELMORA_ERRNUM code = velmora_stimulus_set_ex(
            h, stimulus.segments.data(), static_cast<int>(stimulus.segments.size()),
            stimulus.deltaCount, stimulus.repeatCount, s);
        // Stricter than the other overload: only the Delvar's last slot may refuse. From any other
        // slot the same code falls through to the expectation and fails the test.
        if (code == VELMORA_ERR_NOT_SUPPORTED &&
            device->identity.model == VELMORA_HW_MODEL_DELVAR &&
            s == device->hwProps.nstimuli - 1) {
            continue;
        }
        EXPECT_EQ(code, VELMORA_ERR_OK) << "stimulus " << s;
        if (code == VELMORA_ERR_OK) {
            loaded.push_back(s);
        }
    }
    return loaded;
}

// Passes the same segments and counts as loadEverywhere, so the prediction belongs to the plan
// that was loaded.
std::uint64_t predictedSamples(int h, const StimulusPlan& stimulus, double samplePeriod) {
    return velmora_stimulus_sample_count_ex(
        h, stimulus.segments.data(), static_cast<int>(stimulus.segments.size()),
        stimulus.deltaCount, stimulus.repeatCount, samplePeriod);
}

int stimulusSlot(int model, int index) {
    const bool offset = model == VELMORA_HW_MODEL_SKIV || model == VELMORA_HW_MODEL_CASTRA ||
                        model == VELMORA_HW_MODEL_KELVO;
    // For these three models index 0 becomes slot 7 and index 2 slot 9. For the others the index
    // is the slot.
    return offset ? index + 7 : index;
}

std::uint64_t predictedSamples(int h, const std::vector<velmora_stimulus_segment>& segments,
                               double samplePeriod) {
    return velmora_stimulus_sample_count(h, segments.data(), static_cast<int>(segments.size()), 1,
                                         1, samplePeriod);
}

std::uint64_t expectedWords(int model, int channels, std::uint64_t samples,
                            std::uint64_t rowsPerFrame) {
    const bool header = model == VELMORA_HW_MODEL_SKIV || model == VELMORA_HW_MODEL_DELVAR ||
                        model == VELMORA_HW_MODEL_CASTRA || model == VELMORA_HW_MODEL_KELVO ||
                        model == VELMORA_HW_MODEL_LORIMEL;
    std::uint64_t words = samples * static_cast<std::uint64_t>(channels);
    if (header) {
        std::uint64_t frames = 0;
        // A frame that has begun counts whole, as its three extra words are there however few rows
        // follow. With 2 channels, 10 samples and 4 rows per frame, frames begin at rows 0, 4 and
        // 8: 20 + 9 = 29 words. rowsPerFrame must be above zero here, since the loop steps by it.
        for (std::uint64_t row = 0; row < samples; row += rowsPerFrame) {
            ++frames;
        }
        words += 3 * frames;
    }
    return words;
}

// ---- Reading ------------------------------------------------------------------------------------

Drained drain(int h, int c, std::size_t enough, std::size_t chunk) {
    // Reads until enough samples are in, or with enough at 0 until the run is over. A run that
    // ends early returns what there was, and so does an error, with its code in d.error.
    Drained d;
    // Turns a stuck run into a result the test can report. It is looked at between reads, so it
    // does not interrupt one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    HardwareOpalKelly* device = dynamic_cast<HardwareOpalKelly*>(velmora::amp(h));
    std::vector<double> buffer(chunk);
    bool firstRead = true;
    std::uint64_t next = 0;
    const auto take = [&](unsigned int got, unsigned long long first) {
        if (got == 0) {
            return;
        }
        if (firstRead) {
            d.first = first;
            firstRead = false;
        } else if (first != next) {
            // Counts breaks, not lost samples: after a read of 100 from position 0, one starting
            // at 150 adds a single gap. The first read sets the start and is no gap, wherever it
            // begins.
            ++d.gaps;
        }
        next = first + got;
        d.values.insert(d.values.end(), buffer.begin(), buffer.begin() + got);
    };
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            d.hung = true;
            return d;
        }
        unsigned int got = 0;
        unsigned long long first = 0;
        bool last = false;
        int want = static_cast<int>(buffer.size());
        if (enough != 0) {
            // Keeps the last read from going past enough: with 1000 wanted and a buffer of 300,
            // the reads ask for 300, 300, 300 and 100. The difference stays above zero because the
            // loop returns once enough is reached.
            want = static_cast<int>(std::min(buffer.size(), enough - d.values.size()));
        }
        const VELMORA_ERRNUM code =
            velmora_acquire_read_d(h, c, want, buffer.data(), &got, &first, &last);
        if (code != VELMORA_ERR_OK) {
            d.error = code;
            return d;
        }
        take(got, first);
        if (enough != 0 && d.values.size() >= enough) {
            return d;
        }
        if (got == 0 && !device->isAcquiring()) {
            // One more look: samples delivered between the read and the test.
            unsigned int available = 0;
            if (velmora_acquire_samples_available(h, c, &available) == VELMORA_ERR_OK &&
                available == 0) {
                // The run may also have ended with its code after the read above looked:
                // a read now, with nothing left, gives that code.
                d.error = velmora_acquire_read_d(h, c, want, buffer.data(), &got, &first, &last);
                // A clean end leaves d.error at VELMORA_ERR_OK. If samples did turn up after all,
                // they are kept and the loop goes round again.
                if (d.error != VELMORA_ERR_OK || got == 0) {
                    return d;
                }
                take(got, first);
            }
        }
    }
}

std::vector<std::uint16_t> rawWords(int h, int c, const std::vector<double>& values) {
    double scale = 0.0;
    EXPECT_EQ(velmora_acquire_i2d_scale(h, c, &scale), VELMORA_ERR_OK);
    std::vector<std::uint16_t> words;
    words.reserve(values.size());
    for (const double v : values) {
        // The reads hand out (raw word - 0x8000) x scale.
        const auto code = static_cast<long>(std::lround(v / scale));
        words.push_back(static_cast<std::uint16_t>((code + 0x8000) & 0xFFFF));
    }
    return words;
}

// The index of the first word that is not its predecessor plus one, or the size if there is none:
// {5, 6, 8} gives 2. The sum is cut to 16 bits, so 0 after 0xFFFF counts as unbroken.
std::size_t firstBreak(const std::vector<std::uint16_t>& words) {
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (static_cast<std::uint16_t>(words[i - 1] + 1) != words[i]) {
            return i;
        }
    }
    return words.size();
}

// ---- Callback counts ----------------------------------------------------------------------------

CallbackCounts& CallbackCounts::instance() {
    static CallbackCounts counts;
    return counts;
}

// Replaces the counters with a new array of zeros, so it belongs before the run, while no callback
// can be using the old one.
void CallbackCounts::reset(int h, int channels) {
    h_ = h;
    channels_ = channels;
    stray_.store(0);
    counts_ = std::make_unique<std::atomic<std::uint64_t>[]>(static_cast<std::size_t>(channels));
}

void CallbackCounts::callback(int h, int channel, unsigned int samples) {
    CallbackCounts& self = instance();
    if (h == self.h_ && channel >= 0 && channel < self.channels_) {
        self.counts_[static_cast<std::size_t>(channel)].fetch_add(samples);
    } else {
        // One per call, whatever its sample count, so a test can see that callbacks came for
        // another handle or channel.
        self.stray_.fetch_add(1);
    }
}

// The counters are read one after another, so the totals belong together only once the callbacks
// have stopped.
std::vector<std::uint64_t> CallbackCounts::totals() {
    std::vector<std::uint64_t> out(static_cast<std::size_t>(channels_));
    for (std::size_t c = 0; c < out.size(); ++c) {
        out[c] = counts_[c].load();
    }
    return out;
}

namespace {

// Guards g_events, which callbacks add to while a test may be reading.
std::mutex g_eventsMutex;
std::vector<StimulusEvents::Event> g_events;

} // namespace

void StimulusEvents::reset() {
    const std::lock_guard lock(g_eventsMutex);
    g_events.clear();
}

void StimulusEvents::callback(int h, int stimulus, unsigned long long position) {
    const std::lock_guard lock(g_eventsMutex);
    g_events.push_back({h, stimulus, position});
}

std::vector<StimulusEvents::Event> StimulusEvents::sorted() {
    const std::lock_guard lock(g_eventsMutex);
    // Sorts a copy, so the result does not depend on the order in which the callbacks arrived and
    // the stored list keeps it.
    std::vector<Event> out = g_events;
    std::sort(out.begin(), out.end());
    return out;
}

std::ostream& operator<<(std::ostream& os, const StimulusEvents::Event& e) {
    return os << "{h " << e.h << ", stimulus " << e.stimulus << ", sample " << e.position << "}";
}

} // namespace fpga_acquisition_test
