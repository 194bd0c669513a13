// The simulated bus: attached devices, the bus list handed to the host, handles, the open and
// claim rules, faults, the call log, the clock and its pacing, the Tavik stream and the Kovo
// (packet link, stimulus player, acquisition of the cell model). One mutex guards everything;
// blocking reads wait on one condition that every change of a device's IN queue wakes.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cell.h"
#include "failing_calls.h"
#include "lasting.h"
#include "recent_log.h"
#include "sent_stamps.h"
#include "usbsim.h"

namespace {

constexpr int kInEndpoint = 0x81;
constexpr int kOutEndpoint = 0x02;
constexpr std::size_t kOutLogMax = 1 << 20;

// The Kovo's model input: 10 MOhm in series with 100 MOhm and 33 pF, 110 MOhm in all, the
// resistance from which the scale calibration computes its test current.
velmora_sim::CellParams kovoModelCell() {
    velmora_sim::CellParams p = velmora_sim::modelCell();
    p.membraneResistance = 100e6;
    return p;
}

// The Kovo's register store, (space, channel, address) -> value. Every write moves its version on,
// so that settings derived from the registers know when to be derived again.
class RegisterStore {
public:
    // The value, or `unwritten` while the register was never written.
    int get(int space, int channel, int address, int unwritten) const {
        const auto found = values_.find({space, channel, address});
        return found == values_.end() ? unwritten : found->second;
    }
    bool written(int space, int channel, int address) const {
        return values_.count({space, channel, address}) != 0;
    }
    void set(int space, int channel, int address, int value) {
        values_[{space, channel, address}] = value;
        ++version_;
    }
    void clear() {
        values_.clear();
        ++version_;
    }
    unsigned long long version() const { return version_; }

private:
    std::map<std::tuple<int, int, int>, int> values_;
    unsigned long long version_ = 0;
};

// Converter offsets in codes by input (head select bits 0-1) and feedback code, versioned as the
// registers are.
class AdcOffsets {
public:
    int get(int input, int feedbackCode) const {
        const auto found = codes_.find({input, feedbackCode});
        return found == codes_.end() ? 0 : found->second;
    }
    void set(int input, int feedbackCode, int codes) {
        codes_[{input, feedbackCode}] = codes;
        ++version_;
    }
    unsigned long long version() const { return version_; }

private:
    std::map<std::pair<int, int>, int> codes_;
    unsigned long long version_ = 0;
};

// What a conversion reads of the registers and offsets, derived once per change of them rather
// than looked up at every tick: the input, the front end, the holding level, the DAC's reference
// and the converter's offset for the input and feedback code.
struct ConversionSettings {
    bool derived = false;
    unsigned long long registersVersion = 0;
    unsigned long long offsetsVersion = 0;
    int input = 2;
    velmora_sim::FrontEnd frontEnd{};
    int holdLevel = 2048;
    int dacReference = 2048;
    int offset = 0;
    // Volts per DAC level of the voltage command (its range register), and in current clamp
    // amperes per level, the x-gain and whether the model cell is switched to the head.
    double commandLsb = 0.000125;
    bool currentClamp = false;
    double currentLsb = 0.0;
    double xGain = 1.0;
    bool modelInCurrentClamp = false;
};

// A packet in the Kovo's log: the register writes and requests that fill it carry a few bytes,
// which the string holds without an allocation of its own.
struct LoggedPacket {
    int type = 0;
    std::string payload;
};

struct Device {
    usbsim_device_config config{};
    bool unplugged = false;
    bool detached = false;
    usb_dev_handle* claimedBy = nullptr;
    int openCount = 0;
    std::deque<unsigned char> in;
    std::vector<unsigned char> outLog;
    std::size_t outTotal = 0;
    long long readsBegun = 0; // bulk reads on the IN endpoint the bus let through
    // Faults per direction: index 0 = IN, 1 = OUT.
    int timeouts[2] = {0, 0};
    int shorts[2] = {0, 0};
    bool halted[2] = {false, false};
    // Tavik.
    bool running = false;
    long long startNs = 0;
    long long framesSent = 0;
    int pendingByte = -1;
    int unknownCommands = 0;
    // Kovo: the packet being received, the stores, the log and the credit bookkeeping.
    std::vector<unsigned char> packet;
    bool resetSeen = false;
    RegisterStore registers;
    velmora_sim::RecentLog<LoggedPacket> commands{USBSIM_KOVO_PACKET_LOG_MAX};
    long long stimulusWords = 0;
    int commandWordsOwed = 0;
    // Kovo stimulus: the buffer the host fills within its stimulus credit, the credit it still
    // holds and the words consumed but not yet returned. buffer + held + owed = buffer size.
    std::deque<unsigned> stimulusBuffer;
    int stimulusCreditHeld = 0;
    int stimulusWordsOwed = 0;
    int stimulusRefusals = 0;
    // The player: whether it runs, the clock time up to which its ticks are accounted, the
    // ticks left of the current level and the output it drives.
    bool playing = false;
    long long playCursorNs = 0;
    long long ticksLeft = 0;
    bool runOpen = false; // a level of this playback is current (a hold may extend it)
    int outLevel = 0;
    int outDigital = 0;
    long long runsPlayed = 0;
    std::vector<usbsim_kovo_level_run> runs;
    bool starved = false; // a playing stimulus ran out of records; told to the host once
    // Kovo acquisition: armed by Acquire Start, converting from its sync or trigger; the clock
    // time up to which ticks are converted; the words not yet sent in a packet.
    bool armed = false;
    bool converting = false;
    long long convertCursorNs = 0;
    long long converted = 0;
    std::vector<unsigned> pendingSamples;
    bool overflowTold = false;
    velmora_sim::SentStamps sent; // when each Sample Data packet reached the host
    velmora_sim::CellParams cellParams{};
    velmora_sim::CellChannel cell{};
    velmora_sim::CellChannel modelCell{kovoModelCell()};
    AdcOffsets adcOffsets;
    ConversionSettings settings; // derived from registers and adcOffsets; see conversionSettings
    int utilityDac[4] = {-1, -1, -1, -1}; // last code per select, -1 = never written
    long long keepAliveNs = 500000000;
    long long quietSinceNs = 0; // the keep-alive interval counts from here
};

} // namespace

struct usb_dev_handle {
    std::shared_ptr<Device> device;
    struct usb_device* entry = nullptr;
    bool closed = false;
    int configuration = 0;
    bool claimed = false;
};

namespace {

// One scan's worth of records. The host reads the latest scan's list, and usb_device answers an
// open handle with the record it was opened from: a scan is kept while it is the latest or a
// handle opened from it is open, and freed at the first scan after that.
struct Scan {
    std::vector<std::unique_ptr<usb_bus>> buses;
    std::vector<std::unique_ptr<struct usb_device>> devices;
    std::vector<std::shared_ptr<Device>> owners; // parallel to devices
};

struct Static {
    usb_endpoint_descriptor endpoints[2]{};
    usb_interface_descriptor altsetting{};
    usb_interface interface {};
    usb_config_descriptor config{};
    Static() {
        endpoints[0] = {7, 5, kInEndpoint, 2, 64, 0, 0, 0, nullptr, 0};
        endpoints[1] = {7, 5, kOutEndpoint, 2, 64, 0, 0, 0, nullptr, 0};
        altsetting = {9, 4, 0, 0, 2, 0xFF, 0, 0, 0, endpoints, nullptr, 0};
        interface = {&altsetting, 1};
        config = {9, 2, 32, 1, 1, 0, 0x80, 50, &interface, nullptr, 0};
    }
};

struct Bus {
    std::mutex mutex;
    std::condition_variable changed;
    bool loaded = false;
    std::vector<std::shared_ptr<Device>> devices;
    std::vector<std::unique_ptr<Scan>> scans;
    usb_bus* published = nullptr; // the latest scan's first bus, after usb_find_busses
    bool busesFound = false;
    // The open handles, and the latest closed ones in the order they were closed (usbsim.h).
    std::vector<std::unique_ptr<usb_dev_handle>> handles;
    std::deque<std::unique_ptr<usb_dev_handle>> closedHandles;
    velmora_sim::RecentLog<usbsim_call> calls{USBSIM_CALL_LOG_MAX};
    int refusals = 0;
    long long clockNs = 0;
    // Real-time pacing: the clock follows the steady clock from (steadyBase, clockBase) on. A
    // device plays in real time, as the real one does, until a test chooses the manual clock.
    bool realTime = true;
    double speed = 1.0;
    std::chrono::steady_clock::time_point steadyBase = std::chrono::steady_clock::now();
    long long clockBase = 0;
    Static records;
};

Bus& bus() {
    // Never destroyed: a host thread may still call while the process exits.
    static Bus& b = velmora_sim::lasting<Bus>();
    return b;
}

std::string libraryFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&usbsim_device_count), &info) == 0 ||
        info.dli_fname == nullptr)
        return ".";
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool validConfig(const usbsim_device_config& c) {
    if (c.name[0] == '\0' || std::memchr(c.name, 0, USBSIM_NAME_MAX) == nullptr)
        return false;
    if (std::memchr(c.serial, 0, USBSIM_STRING_MAX) == nullptr)
        return false;
    if (c.bus < 1 || c.bus > 127 || c.product_id < 0 || c.product_id > 0xFFFF || c.vendor_id < 0 ||
        c.vendor_id > 0xFFFF)
        return false;
    if (c.kind == USBSIM_KIND_TAVIK)
        return c.product_id <= 2;
    return c.kind == USBSIM_KIND_KOVO;
}

std::vector<usbsim_device_config> defaultSet() {
    std::vector<usbsim_device_config> set;
    for (int product : {3, 4, 5, 8, 10}) {
        usbsim_device_config c;
        const std::string name = "kovo" + std::to_string(product);
        const std::string serial = "KV" + std::to_string(product) + "-0001";
        usbsim_config_init(&c, name.c_str(), product, serial.c_str());
        set.push_back(c);
    }
    usbsim_device_config t;
    usbsim_config_init(&t, "tavik0", 0, "TV0-0001");
    set.push_back(t);
    return set;
}

// A configuration file's "pacing manual" or "pacing realtime [speed]" line.
struct FilePacing {
    bool given = false;
    bool realTime = true;
    double speed = 1.0;
};

bool parsePacing(std::istringstream& words, FilePacing& pacing) {
    std::string mode;
    if (pacing.given || !(words >> mode))
        return false;
    pacing.given = true;
    if (mode == "manual") {
        pacing.realTime = false;
    } else if (mode == "realtime") {
        pacing.realTime = true;
        std::string speed;
        if (words >> speed) {
            char* end = nullptr;
            pacing.speed = std::strtod(speed.c_str(), &end);
            if (*end != '\0' || !(pacing.speed > 0.0 && pacing.speed <= 1000.0))
                return false;
        }
    } else {
        return false;
    }
    std::string extra;
    return !(words >> extra);
}

bool parseConfigFile(const std::string& path, std::vector<usbsim_device_config>& out,
                     FilePacing& pacing) {
    std::ifstream file(path);
    if (!file)
        return false;
    std::string line;
    while (std::getline(file, line)) {
        const auto hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string kind, name;
        if (!(words >> kind))
            continue;
        if (kind == "pacing") {
            if (!parsePacing(words, pacing))
                return false;
            continue;
        }
        long product = -1;
        if (!(words >> name >> product) || (kind != "kovo" && kind != "tavik") ||
            name.size() >= USBSIM_NAME_MAX)
            return false;
        usbsim_device_config c;
        usbsim_config_init(&c, name.c_str(), static_cast<int>(product), "");
        c.kind = kind == "kovo" ? USBSIM_KIND_KOVO : USBSIM_KIND_TAVIK;
        std::string option;
        while (words >> option) {
            if (option == "busy") {
                c.busy = 1;
            } else if (option == "noserial") {
                c.serial[0] = '\0';
            } else if (option.rfind("serial=", 0) == 0) {
                const std::string text = option.substr(7);
                if (text.size() >= USBSIM_STRING_MAX)
                    return false;
                std::memcpy(c.serial, text.c_str(), text.size() + 1);
            } else if (option.rfind("bus=", 0) == 0 || option.rfind("vendor=", 0) == 0) {
                const bool isBus = option[0] == 'b';
                const std::string value = option.substr(isBus ? 4 : 7);
                char* end = nullptr;
                const long v = std::strtol(value.c_str(), &end, 0);
                if (value.empty() || *end != '\0' || v < 0 || v > 0xFFFF)
                    return false;
                (isBus ? c.bus : c.vendor_id) = static_cast<int>(v);
            } else {
                return false;
            }
        }
        if (!validConfig(c))
            return false;
        for (const auto& other : out)
            if (std::strcmp(other.name, c.name) == 0)
                return false;
        out.push_back(c);
    }
    return true;
}

void replaceSet(Bus& b, const std::vector<usbsim_device_config>& set) {
    usbsim_failing::forget(nullptr);
    for (auto& d : b.devices)
        d->detached = true;
    b.devices.clear();
    for (const auto& c : set) {
        auto d = std::make_shared<Device>();
        d->config = c;
        b.devices.push_back(std::move(d));
    }
    b.changed.notify_all();
}

void catchUp(Bus& b);

// The clock keeps its time; from now on it moves as the mode says.
void setPacing(Bus& b, bool realTime, double speed) {
    catchUp(b);
    b.realTime = realTime;
    b.speed = realTime ? speed : 1.0;
    b.steadyBase = std::chrono::steady_clock::now();
    b.clockBase = b.clockNs;
    b.changed.notify_all(); // waiting reads take up the new pace
}

// Called with the mutex held by every entry: the first use loads the configuration file.
void ensureLoaded(Bus& b) {
    if (b.loaded)
        return;
    b.loaded = true;
    std::vector<usbsim_device_config> set;
    FilePacing pacing;
    if (!parseConfigFile(libraryFolder() + "/usbsim.conf", set, pacing)) {
        set = defaultSet();
        pacing = FilePacing{};
    }
    replaceSet(b, set);
    if (pacing.given)
        setPacing(b, pacing.realTime, pacing.speed);
}

std::shared_ptr<Device> findByName(Bus& b, const char* name) {
    if (name == nullptr)
        return nullptr;
    for (auto& d : b.devices)
        if (std::strcmp(d->config.name, name) == 0)
            return d;
    return nullptr;
}

bool knownHandle(Bus& b, usb_dev_handle* h) {
    const auto same = [h](const auto& known) { return known.get() == h; };
    return h != nullptr && (std::any_of(b.handles.begin(), b.handles.end(), same) ||
                            std::any_of(b.closedHandles.begin(), b.closedHandles.end(), same));
}

void record(Bus& b, int call, const Device* d, int argument, int size, int result, bool refused) {
    if (refused)
        ++b.refusals;
    usbsim_call c{};
    c.call = call;
    if (d != nullptr)
        std::memcpy(c.name, d->config.name, USBSIM_NAME_MAX);
    c.argument = argument;
    c.size = size;
    c.result = result;
    c.refused = refused ? 1 : 0;
    b.calls.push(c);
}

bool gone(const Device& d) { return d.unplugged || d.detached; }

// ---- Tavik stream ----------------------------------------------------------------------------

// Frame rate and the bytes of one frame of each variant. Product 0: 8 little-endian words at
// 12 kHz, word p of frame n = (p * 1000 + n) mod 65536. Product 2: 6 little-endian words at
// 16 kHz, word p of frame n = (p * 100 + n) mod 4096. Product 1: one block-stream frame per
// 256 samples at 16 kHz (see usbsim.h).
constexpr int kBlockWords = 16;
constexpr int kSlots = 16;

long long tavikFramesDue(const Device& d, long long nowNs) {
    const long long elapsed = nowNs - d.startNs;
    if (elapsed <= 0)
        return 0;
    if (d.config.product_id == 0)
        return elapsed * 12000 / 1000000000;
    const long long samples = elapsed * 16000 / 1000000000;
    return d.config.product_id == 1 ? samples / (kBlockWords * kSlots) : samples;
}

void pushWordLe(std::deque<unsigned char>& q, unsigned w) {
    q.push_back(static_cast<unsigned char>(w & 0xFF));
    q.push_back(static_cast<unsigned char>((w >> 8) & 0xFF));
}

void tavikFrame(Device& d, long long n) {
    auto& q = d.in;
    const int product = d.config.product_id;
    if (product == 0) {
        for (int p = 0; p < 8; ++p)
            pushWordLe(q, static_cast<unsigned>((p * 1000 + n) & 0xFFFF));
    } else if (product == 2) {
        for (int p = 0; p < 6; ++p)
            pushWordLe(q, static_cast<unsigned>((p * 100 + n) & 0xFFF));
    } else {
        // Per channel: a marker, then one block per start slot; word o of the block of slot s
        // holds the sample at o * 16 + s of this frame; the slot sits in the top bits of word 1.
        for (int c = 0; c < 6; ++c) {
            pushWordLe(q, 0xFF00u | static_cast<unsigned>(c));
            for (int s = 0; s < kSlots; ++s) {
                pushWordLe(q, static_cast<unsigned>(c));
                for (int o = 0; o < kBlockWords; ++o) {
                    const long long sample = n * kBlockWords * kSlots + o * kSlots + s;
                    unsigned w = static_cast<unsigned>((c * 100 + sample) & 0xFFF);
                    if (o == 1)
                        w |= static_cast<unsigned>(s) << 12;
                    q.push_back(static_cast<unsigned char>(w >> 8));
                    q.push_back(static_cast<unsigned char>(w & 0xFF));
                }
            }
        }
    }
}

void kovoPlay(Bus& b, Device& d);
void kovoConvert(Bus& b, Device& d);
void kovoKeepAlive(Bus& b, Device& d);

void produce(Bus& b) {
    for (auto& d : b.devices) {
        if (d->config.kind == USBSIM_KIND_KOVO && !d->unplugged) {
            if (d->converting)
                kovoConvert(b, *d);
            else
                kovoPlay(b, *d);
            kovoKeepAlive(b, *d);
        }
        if (d->config.kind != USBSIM_KIND_TAVIK || !d->running || d->unplugged)
            continue;
        const long long due = tavikFramesDue(*d, b.clockNs);
        for (; d->framesSent < due; ++d->framesSent)
            tavikFrame(*d, d->framesSent);
    }
    b.changed.notify_all();
}

// Real-time pacing: moves the clock to where the steady clock says and produces what is due.
void catchUp(Bus& b) {
    if (!b.realTime)
        return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - b.steadyBase)
                             .count();
    const long long target =
        b.clockBase + static_cast<long long>(static_cast<double>(elapsed) * b.speed);
    if (target > b.clockNs) {
        b.clockNs = target;
        produce(b);
    }
}

void tavikCommand(Bus& b, Device& d, unsigned char first, unsigned char second) {
    if (second == 0x00 && first == 0x81) {
        if (!d.running) {
            d.running = true;
            d.startNs = b.clockNs;
            d.framesSent = 0;
        }
    } else if (second == 0x00 && first == 0x80) {
        // The device goes quiet at once: what it had not sent yet is dropped.
        d.running = false;
        d.in.clear();
    } else {
        ++d.unknownCommands;
    }
}

// ---- Kovo packets ----------------------------------------------------------------------------

constexpr int kInitialCommandCredit = 1024;  // words
constexpr int kInitialStimulusCredit = 8192; // words: the whole stimulus buffer
constexpr int kCreditBatch = 64;             // command words returned at a time
constexpr int kStimulusCreditBatch = 64;     // stimulus words returned at a time while playing
constexpr long long kStimulusTickNs = 25000; // one stimulus tick: 25 us
constexpr std::size_t kPlayedRunsMax = 100000;
constexpr unsigned kStimulusEndWord = 0x8000;
constexpr unsigned kStimulusStopWord = 0x8001;
constexpr int kRegisterAcquireStart = 0;
constexpr int kRegisterAcquireStop = 1;
constexpr int kRegisterStimulusStart = 2;
constexpr int kRegisterStimulusStop = 3;
constexpr int kRegisterSync = 4;
constexpr int kRegisterTriggerMode = 7;
constexpr int kRegisterUtilityDac = 16;
constexpr int kRegisterStimulusHold = 32;
constexpr int kRegisterDacReference = 64;
constexpr int kSamplePacketWords = 200;
constexpr int kPipelineWords = 2;
constexpr std::size_t kInCapacity = 131072; // bytes the device holds for the host
constexpr double kStimulusLsb = 0.000125;   // volt per DAC level
constexpr double kTickSeconds = 25e-6;
constexpr double kModelCellOhms = 110e6; // the model cell at rest: 10 MOhm + 100 MOhm
constexpr unsigned kErrorBufferOverflow = 1;
constexpr unsigned kNotifyStarted = 1;
constexpr unsigned kNotifyRanDry = 3;

void queueCredit(Device& d, int kind, int amount) {
    for (unsigned w : {0x0302u, static_cast<unsigned>(kind), static_cast<unsigned>(amount)})
        pushWordLe(d.in, w);
}

void queueStimulusNotify(Device& d, unsigned what) {
    pushWordLe(d.in, 0x0501u);
    pushWordLe(d.in, what);
}

unsigned u16le(const std::vector<unsigned char>& p, std::size_t at) {
    return p[at] | (static_cast<unsigned>(p[at + 1]) << 8);
}

void returnStimulusCredit(Device& d) {
    if (d.stimulusWordsOwed == 0)
        return;
    queueCredit(d, 1, d.stimulusWordsOwed);
    d.stimulusCreditHeld += d.stimulusWordsOwed;
    d.stimulusWordsOwed = 0;
}

// Consumed stimulus words go back to the host as stimulus credit: in batches while the player
// runs, and all that is owed once it stops, so that a host never waits on a silent device.
void stimulusConsumed(Device& d, int words) {
    d.stimulusWordsOwed += words;
    if (d.stimulusWordsOwed >= kStimulusCreditBatch)
        returnStimulusCredit(d);
}

void stopPlaying(Device& d) {
    d.playing = false;
    d.ticksLeft = 0;
    d.runOpen = false;
    returnStimulusCredit(d);
}

// An idle player drops the end and stop words at the head of its buffer: they only say that
// nothing is to be played, and the next program must not end at its first word.
void dropIdleMarkers(Device& d) {
    int dropped = 0;
    while (!d.playing && !d.stimulusBuffer.empty() &&
           (d.stimulusBuffer.front() == kStimulusEndWord ||
            d.stimulusBuffer.front() == kStimulusStopWord)) {
        d.stimulusBuffer.pop_front();
        ++dropped;
    }
    if (dropped > 0) {
        d.stimulusWordsOwed += dropped;
        returnStimulusCredit(d);
    }
}

void openRun(Device& d) {
    d.runOpen = true;
    if (d.runs.size() < kPlayedRunsMax)
        d.runs.push_back({d.outLevel, d.outDigital, 0});
    ++d.runsPlayed;
}

// Takes the next record off the buffer. False when the player cannot go on: the buffer does not
// hold a whole record yet (it waits), or the record ended the program (it stops).
bool nextRecord(Device& d) {
    auto& buf = d.stimulusBuffer;
    while (!buf.empty()) {
        const unsigned w = buf.front();
        if ((w & 0xC000u) == 0) {
            // Level: the 12-bit DAC level, then output 0's high nibble in the top of word 1 and
            // its low nibble in the top of word 2; it plays for one tick.
            if (buf.size() < 3)
                return false;
            d.outLevel = static_cast<int>(w & 0x0FFFu);
            d.outDigital = static_cast<int>(((buf[1] >> 8) & 0xF0u) | (buf[2] >> 12));
            buf.erase(buf.begin(), buf.begin() + 3);
            openRun(d);
            d.ticksLeft = 1;
            stimulusConsumed(d, 3);
            return true;
        }
        if ((w & 0xC000u) == 0x4000u) {
            // Hold: a 30-bit count c keeps the current output for c + 1 more ticks.
            if (buf.size() < 2)
                return false;
            const long long count =
                (static_cast<long long>(w & 0x3FFFu) << 16) | static_cast<long long>(buf[1]);
            buf.erase(buf.begin(), buf.begin() + 2);
            if (!d.runOpen)
                openRun(d); // nothing played yet in this playback: the output stays as it is
            d.ticksLeft = count + 1;
            stimulusConsumed(d, 2);
            return true;
        }
        buf.pop_front();
        stimulusConsumed(d, 1);
        if (w == kStimulusEndWord || w == kStimulusStopWord) {
            stopPlaying(d);
            dropIdleMarkers(d);
            return false;
        }
        // Any other word carries nothing the player knows: it is skipped.
    }
    return false;
}

// Plays due ticks. Ticks for which no record was there are lost, as on a device whose buffer ran
// dry: the output stays where it was, and the host hears of it once.
void playTicks(Device& d, long long due) {
    while (due > 0 && d.playing) {
        if (d.ticksLeft == 0 && !nextRecord(d)) {
            if (d.playing && !d.starved) {
                d.starved = true;
                queueStimulusNotify(d, kNotifyRanDry);
            }
            break;
        }
        d.starved = false;
        const long long n = std::min(due, d.ticksLeft);
        d.ticksLeft -= n;
        due -= n;
        if (d.runsPlayed <= static_cast<long long>(kPlayedRunsMax))
            d.runs.back().ticks += n;
    }
}

// Plays the ticks that the clock has passed since the player last looked. While an acquisition
// is armed the player waits for its start, so that the stimulus and the samples begin together.
void kovoPlay(Bus& b, Device& d) {
    if (!d.playing)
        return;
    const long long due = d.armed ? 0 : (b.clockNs - d.playCursorNs) / kStimulusTickNs;
    d.playCursorNs = d.armed ? b.clockNs : d.playCursorNs + due * kStimulusTickNs;
    playTicks(d, due);
}

void sendSamples(Device& d);

// A playback started while the device converts begins with the next tick: the words converted
// before it go to the host first, so that its Stimulus Notify stands between the last word
// before the stimulus and the first word of it.
void startPlaying(Bus& b, Device& d) {
    if (d.playing)
        return;
    d.playing = true;
    d.playCursorNs = b.clockNs;
    d.ticksLeft = 0;
    d.runOpen = false;
    d.starved = false;
    if (d.converting)
        sendSamples(d);
    queueStimulusNotify(d, kNotifyStarted);
}

// ---- Kovo acquisition ------------------------------------------------------------------------

int amplifierRegister(const Device& d, int address, int unwritten) {
    return d.registers.get(USBSIM_SPACE_AMPLIFIER, 0, address, unwritten);
}

double feedbackResistance(const Device& d) {
    const int code = d.registers.get(USBSIM_SPACE_REGISTER, 0, 3, 1);
    static const std::pair<int, double> table[] = {{15, 5.0e8},   {13, 7.0e8}, {1, 9.0e8},
                                                   {6, 1.25e9},   {2, 1.7e9},  {12, 2.5e9},
                                                   {10, 3.333e9}, {8, 5.0e9},  {0, 1.0e10}};
    for (const auto& [c, ohm] : table)
        if (c == code)
            return ohm;
    return 1.0e9;
}

// The code of channel 0's register in a space, or the register's default while unwritten.
int channelRegister(const Device& d, int space, int address, int unwritten) {
    return d.registers.get(space, 0, address, unwritten);
}

// The compensation and pipette-offset registers: 8-bit codes spread linearly over the ranges the
// host's register table gives them without a limit file (the first family, products 9-16, puts
// 0 pF of CFast at code 36).
void compensation(const Device& d, velmora_sim::FrontEnd& fe) {
    const auto i2c = [&](int address, int unwritten) {
        return channelRegister(d, USBSIM_SPACE_I2C, address, unwritten);
    };
    const bool familyA = d.config.product_id >= 9 && d.config.product_id <= 16;
    // Unwritten, CFast compensates nothing: code 36 on the first family.
    fe.cfast = familyA ? (-28.2352941 + i2c(50, 36) * 200.0 / 255.0) * 1e-12
                       : i2c(50, 0) * 200.0 / 255.0 * 1e-12;
    fe.cslow = (i2c(33, 0) + i2c(34, 0) + i2c(35, 0)) * 100.0 / 255.0 * 1e-12;
    fe.rsComp = i2c(2, 0) * 10000.0 / 255.0 * 1e3;
    fe.leakConductance = i2c(48, 0) * 0.1 / 255.0 * 1e-6;
    if (channelRegister(d, USBSIM_SPACE_REGISTER, 24, 0) != 0) { // jp_en
        const double jp = -254.0 + i2c(0, 128) * 510.0 / 255.0;
        const double fine = -5.08 + i2c(32, 128) * 10.2 / 255.0;
        fe.offsetCorrection = (jp + fine) * 1e-3;
    }
}

// The command's range and the current clamp. The voltage command's range register (vcmd_gain,
// register 2) written 2 makes a level 1 mV (the +/-2.048 V range). The voltage command's enable
// (vcmd_en, register 25) written 0 puts the head in current clamp: a level is then
// (1/8190 V) / R amperes, R by the range register (iclamp_range, register 4: 0, 1, 2 give
// 100 MOhm, 9.0909 MOhm, 990.1 kOhm), the converter reads the head's voltage times the x-gain
// (the stages' (d + n) / d of I2C 16 and 18, and on products outside 9-16 also 17 and 19), and
// only the model cell is modelled, as its 110 MOhm at rest: selected on the first family
// (products 9-16) by Imodel_On (register 27) not 0, on the others by head select bits 2-4 = 0b110.
void currentClamp(const Device& d, ConversionSettings& s) {
    const auto reg = [&](int address, int unwritten) {
        return channelRegister(d, USBSIM_SPACE_REGISTER, address, unwritten);
    };
    s.commandLsb = reg(2, 1) == 2 ? 0.001 : kStimulusLsb;
    s.currentClamp = reg(25, 1) == 0;
    if (!s.currentClamp)
        return;
    static constexpr double kRangeOhms[] = {1e8, 9090900.0, 990100.0};
    const int range = reg(4, 0);
    s.currentLsb = (1.0 / 8190.0) / kRangeOhms[range >= 0 && range <= 2 ? range : 0];
    const auto stage = [&](int div, int num) {
        const double d1 = channelRegister(d, USBSIM_SPACE_I2C, div, 128);
        const double n1 = channelRegister(d, USBSIM_SPACE_I2C, num, 128);
        return d1 > 0 ? (d1 + n1) / d1 : 1.0;
    };
    const bool familyA = d.config.product_id >= 9 && d.config.product_id <= 16;
    s.xGain = stage(16, 18) * (familyA ? 1.0 : stage(17, 19));
    s.modelInCurrentClamp = familyA ? reg(27, 0) != 0 : (reg(0, 2) & 0x1C) == 0x18;
}

// The settings a conversion reads, derived again only after a register or an offset changed, so
// that a write acts from the next tick on.
const ConversionSettings& conversionSettings(Device& d) {
    ConversionSettings& s = d.settings;
    if (s.derived && s.registersVersion == d.registers.version() &&
        s.offsetsVersion == d.adcOffsets.version())
        return s;
    s.input = channelRegister(d, USBSIM_SPACE_REGISTER, 0, 2) & 3;
    s.frontEnd = velmora_sim::FrontEnd{};
    s.frontEnd.gain = feedbackResistance(d);
    compensation(d, s.frontEnd);
    // 32767 codes for this full scale: 32768 codes per 5 V.
    s.frontEnd.converterFullScale = 5.0 * 32767.0 / 32768.0;
    currentClamp(d, s);
    s.holdLevel = amplifierRegister(d, kRegisterStimulusHold, 2048) & 0x0FFF;
    s.dacReference = amplifierRegister(d, kRegisterDacReference, 2048);
    s.offset = d.adcOffsets.get(s.input, channelRegister(d, USBSIM_SPACE_REGISTER, 3, 1));
    s.registersVersion = d.registers.version();
    s.offsetsVersion = d.adcOffsets.version();
    s.derived = true;
    return s;
}

// The command the stimulus DAC puts out now, in volts: the level of the playback, or the holding
// level while none is out, measured from the DAC's reference (the DAC inverts).
double commandVolts(const Device& d, const ConversionSettings& s) {
    const int level = d.playing && d.runOpen ? d.outLevel : s.holdLevel;
    return (s.dacReference - level) * s.commandLsb;
}

// One conversion at the present command: the cell stepped over one tick.
unsigned convertOne(Device& d) {
    const ConversionSettings& s = conversionSettings(d);
    int code = 0;
    if (s.currentClamp) {
        const int level = d.playing && d.runOpen ? d.outLevel : s.holdLevel;
        const double amperes = (s.dacReference - level) * s.currentLsb;
        const double volts = s.modelInCurrentClamp ? amperes * kModelCellOhms * s.xGain : 0.0;
        code = static_cast<int>(std::lround(volts * 32768.0 / 5.0));
        return static_cast<unsigned>(std::clamp(code + 0x8000 + s.offset, 0, 0xFFFF));
    }
    const double volts = commandVolts(d, s);
    if (s.input == 2)
        code = d.cell.step(volts, kTickSeconds, s.frontEnd);
    else if (s.input == 1)
        code = d.modelCell.step(volts, kTickSeconds, s.frontEnd);
    const int word = code + 0x8000 + s.offset;
    return static_cast<unsigned>(std::clamp(word, 0, 0xFFFF));
}

// A Sample Data packet of the pending words, or, when the device holds no room for it, nothing:
// the words are lost and the host is told once until a packet fits again.
void sendSamples(Device& d) {
    if (d.pendingSamples.empty())
        return;
    const std::size_t bytes = 2 + 2 * d.pendingSamples.size();
    if (d.in.size() + bytes > kInCapacity) {
        if (!d.overflowTold) {
            d.overflowTold = true;
            pushWordLe(d.in, 0x0201u);
            pushWordLe(d.in, kErrorBufferOverflow);
        }
    } else {
        d.overflowTold = false;
        // The packet is built whole and queued in one insert rather than a byte at a time.
        unsigned char packet[2 + 2 * kSamplePacketWords];
        std::size_t at = 0;
        const auto put = [&](unsigned w) {
            packet[at++] = static_cast<unsigned char>(w & 0xFF);
            packet[at++] = static_cast<unsigned char>((w >> 8) & 0xFF);
        };
        put(0x0600u | static_cast<unsigned>(d.pendingSamples.size()));
        for (unsigned w : d.pendingSamples)
            put(w);
        d.in.insert(d.in.end(), packet, packet + at);
        d.sent.queued(d.converted - static_cast<long long>(d.pendingSamples.size()),
                      static_cast<int>(d.pendingSamples.size()), d.in.size());
    }
    d.pendingSamples.clear();
}

void addSample(Device& d, unsigned word) {
    d.pendingSamples.push_back(word);
    ++d.converted;
    if (d.pendingSamples.size() == kSamplePacketWords)
        sendSamples(d);
}

// The sync or the trigger: the conversions start now, the cell settled at the present command,
// and a waiting stimulus starts with them.
void startConverting(Bus& b, Device& d) {
    d.armed = false;
    d.converting = true;
    d.convertCursorNs = b.clockNs;
    d.playCursorNs = b.clockNs;
    d.converted = 0;
    d.pendingSamples.clear();
    d.overflowTold = false;
    d.sent.restart();
    d.cell.setParams(d.cellParams);
    d.modelCell.setParams(kovoModelCell());
    for (int i = 0; i < kPipelineWords; ++i)
        addSample(d, convertOne(d));
}

void stopConverting(Device& d) {
    d.armed = false;
    if (!d.converting)
        return;
    d.converting = false;
    sendSamples(d);
}

// Converts the ticks the clock has passed: the player moves one tick, then the word of that tick
// is taken at its level.
void kovoConvert(Bus& b, Device& d) {
    const long long due = (b.clockNs - d.convertCursorNs) / kStimulusTickNs;
    d.convertCursorNs += due * kStimulusTickNs;
    for (long long i = 0; i < due; ++i) {
        if (d.playing)
            playTicks(d, 1);
        addSample(d, convertOne(d));
    }
    d.playCursorNs = d.convertCursorNs;
}

// A device with nothing to say still sends a NOP now and then, so that a host's read with a
// time-out does not take the silence for a dead link.
void kovoKeepAlive(Bus& b, Device& d) {
    if (!d.resetSeen || d.keepAliveNs <= 0 || !d.in.empty()) {
        d.quietSinceNs = b.clockNs;
        return;
    }
    if (b.clockNs - d.quietSinceNs >= d.keepAliveNs) {
        pushWordLe(d.in, 0x0000u);
        d.quietSinceNs = b.clockNs;
    }
}

void ampRegisterWritten(Bus& b, Device& d, int address, unsigned value) {
    switch (address) {
    case kRegisterAcquireStart:
        if ((value & 1u) != 0 && !d.converting)
            d.armed = true;
        break;
    case kRegisterSync:
        if ((value & 1u) == 0)
            stopConverting(d);
        else if (d.armed)
            startConverting(b, d);
        break;
    case kRegisterAcquireStop:
        if ((value & 1u) != 0) {
            stopConverting(d);
            pushWordLe(d.in, 0x0700u);
        }
        break;
    case kRegisterUtilityDac:
        d.utilityDac[(value >> 10) & 3u] = static_cast<int>(value & 0x3FFu);
        break;
    // Stimulus 0 is the only one: bit 0 of the start mask starts its playback, bit 0 of the stop
    // register ends it and drops every buffered word (usbsim.h states the rule).
    case kRegisterStimulusStart:
        if ((value & 1u) != 0)
            startPlaying(b, d);
        break;
    case kRegisterStimulusStop:
        if ((value & 1u) != 0) {
            d.stimulusWordsOwed += static_cast<int>(d.stimulusBuffer.size());
            d.stimulusBuffer.clear();
            stopPlaying(d);
        }
        break;
    default: break;
    }
}

// A Stimulus Data packet is taken whole when the host holds credit for all its words; a packet
// beyond that credit is refused and dropped whole, so the buffer never holds more than its size
// and what it holds is never a stream with a hole cut into it.
void stimulusData(Device& d, const std::vector<unsigned char>& p) {
    const int words = static_cast<int>(p.size() / 2) - 1;
    if (words > d.stimulusCreditHeld) {
        ++d.stimulusRefusals;
        return;
    }
    d.stimulusCreditHeld -= words;
    d.stimulusWords += words;
    for (int i = 0; i < words; ++i)
        d.stimulusBuffer.push_back(u16le(p, 2 + 2 * static_cast<std::size_t>(i)));
    // A stop word stops the player as it arrives and abandons everything before it: the host
    // sends it when it gives up what it had queued, and what follows is the next program. It is
    // found by walking whole records from the head, which is always at a record's start, since a
    // level record's later words may hold the same bits.
    auto& buf = d.stimulusBuffer;
    std::size_t at = 0;
    std::size_t cut = 0;
    while (at < buf.size()) {
        const unsigned w = buf[at];
        if ((w & 0xC000u) == 0)
            at += 3;
        else if ((w & 0xC000u) == 0x4000u)
            at += 2;
        else {
            ++at;
            if (w == kStimulusStopWord)
                cut = at;
        }
    }
    if (cut > 0) {
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(cut));
        d.stimulusWordsOwed += static_cast<int>(cut);
        stopPlaying(d);
    }
    dropIdleMarkers(d);
}

// One whole host-to-device packet, header included.
void kovoPacket(Bus& b, Device& d, const std::vector<unsigned char>& p) {
    const int type = p[1];
    const int words = static_cast<int>(p.size() / 2);
    if (type == 0x81) {
        stimulusData(d, p);
        return;
    }
    d.commands.push({type, std::string(p.begin() + 2, p.end())});
    if (type == 0x80) {
        // Reset: the stores and credits start over; the host hears a Reset Ack and its credits.
        d.resetSeen = true;
        d.registers.clear();
        d.stimulusWords = 0;
        d.commandWordsOwed = 0;
        d.stimulusBuffer.clear();
        d.stimulusCreditHeld = kInitialStimulusCredit;
        d.stimulusWordsOwed = 0;
        d.stimulusRefusals = 0;
        d.playing = false;
        d.ticksLeft = 0;
        d.runOpen = false;
        d.outLevel = 0;
        d.outDigital = 0;
        d.runsPlayed = 0;
        d.runs.clear();
        d.starved = false;
        d.armed = false;
        d.converting = false;
        d.pendingSamples.clear();
        std::fill(std::begin(d.utilityDac), std::end(d.utilityDac), -1);
        d.quietSinceNs = b.clockNs;
        d.in.clear();
        pushWordLe(d.in, 0x0100u);
        queueCredit(d, 0, kInitialCommandCredit);
        queueCredit(d, 1, kInitialStimulusCredit);
        return;
    }
    if (p.size() >= 6) {
        if (type == 0x82) {
            const int address = static_cast<int>(u16le(p, 2));
            const unsigned value = u16le(p, 4);
            d.registers.set(USBSIM_SPACE_AMPLIFIER, 0, address, static_cast<int>(value));
            ampRegisterWritten(b, d, address, value);
        } else if (type >= 0x83 && type <= 0x85)
            d.registers.set(type - 0x83 + USBSIM_SPACE_REGISTER, p[3], p[2], p[4]);
        else if (type == 0x86) {
            // Read Response: the requester id, then the register's value as 4 little-endian bytes.
            const unsigned value =
                static_cast<unsigned>(amplifierRegister(d, static_cast<int>(u16le(p, 2)), 0));
            pushWordLe(d.in, 0x0403u);
            pushWordLe(d.in, u16le(p, 4));
            pushWordLe(d.in, value & 0xFFFF);
            pushWordLe(d.in, value >> 16);
        }
    }
    if (d.resetSeen) {
        d.commandWordsOwed += words;
        if (d.commandWordsOwed >= kCreditBatch) {
            queueCredit(d, 0, d.commandWordsOwed);
            d.commandWordsOwed = 0;
        }
    }
}

void kovoReceived(Bus& b, Device& d, const unsigned char* bytes, int count) {
    for (int i = 0; i < count; ++i) {
        d.packet.push_back(bytes[i]);
        if (d.packet.size() >= 2 &&
            d.packet.size() == 2 + 2 * static_cast<std::size_t>(d.packet[0])) {
            kovoPacket(b, d, d.packet);
            d.packet.clear();
        }
    }
}

void deviceReceived(Bus& b, Device& d, const unsigned char* bytes, int count) {
    if (d.outLog.size() < kOutLogMax) {
        const std::size_t keep =
            std::min<std::size_t>(static_cast<std::size_t>(count), kOutLogMax - d.outLog.size());
        d.outLog.insert(d.outLog.end(), bytes, bytes + keep);
    }
    d.outTotal += static_cast<std::size_t>(count);
    if (d.config.kind != USBSIM_KIND_TAVIK) {
        kovoReceived(b, d, bytes, count);
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (d.pendingByte < 0) {
            d.pendingByte = bytes[i];
        } else {
            tavikCommand(b, d, static_cast<unsigned char>(d.pendingByte), bytes[i]);
            d.pendingByte = -1;
        }
    }
}

// The checks every transfer and claim share. Returns 0 or the negative code to hand back.
int transferRule(Bus& b, usb_dev_handle* h, int ep, int direction) {
    if (!knownHandle(b, h) || h->closed)
        return -EBADF;
    if (gone(*h->device))
        return -ENODEV;
    if (h->configuration != 1 || !h->claimed)
        return -EPERM;
    const int expected = direction == 0 ? kInEndpoint : kOutEndpoint;
    if (ep != expected)
        return -EINVAL;
    return 0;
}

thread_local std::string lastError = "no error";

int fail(int code) {
    lastError = std::strerror(-code);
    return code;
}

// A handle just closed joins the closed ones kept; the oldest beyond the bound is freed.
void keepClosed(Bus& b, usb_dev_handle* h) {
    const auto found = std::find_if(b.handles.begin(), b.handles.end(),
                                    [h](const auto& open) { return open.get() == h; });
    b.closedHandles.push_back(std::move(*found));
    b.handles.erase(found);
    if (b.closedHandles.size() > USBSIM_CLOSED_HANDLES_KEPT)
        b.closedHandles.pop_front();
}

// The entry points that act on one named device: with the bus locked and the configuration
// loaded, `act(b, d)` answers for the device d of that name; without one the answer is
// USBSIM_E_NOT_FOUND.
template <class Act>
auto onDevice(const char* name, Act&& act) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    ensureLoaded(b);
    const std::shared_ptr<Device> d = findByName(b, name);
    using Result = decltype(act(b, d));
    return d == nullptr ? Result{USBSIM_E_NOT_FOUND} : act(b, d);
}

// Whether the devices produce what fell due on the clock before a Kovo entry point looks up its
// device.
enum class CatchUp {
    No,
    First
};

// As onDevice, for a Kovo only.
template <class Act>
auto onKovo(const char* name, Act&& act, CatchUp catchUpFirst = CatchUp::No) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (catchUpFirst == CatchUp::First)
        catchUp(b);
    ensureLoaded(b);
    std::shared_ptr<Device> d = findByName(b, name);
    if (d != nullptr && d->config.kind != USBSIM_KIND_KOVO)
        d = nullptr;
    using Result = decltype(act(b, d));
    return d == nullptr ? Result{USBSIM_E_NOT_FOUND} : act(b, d);
}

} // namespace

namespace usbsim_failing {

void wakeWaitingReads() {
    Bus& b = bus();
    {
        // Taken so that a read between its look and its wait cannot miss the wake-up.
        const std::lock_guard<std::mutex> lock(b.mutex);
    }
    b.changed.notify_all();
}

} // namespace usbsim_failing

// ---- libusb entries ------------------------------------------------------------------------------

extern "C" {

void usb_init(void) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    ensureLoaded(b);
}

int usb_find_busses(void) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    ensureLoaded(b);
    b.busesFound = true;
    return 0;
}

int usb_find_devices(void) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    ensureLoaded(b);
    auto scan = std::make_unique<Scan>();
    std::vector<int> numbers;
    for (const auto& d : b.devices)
        if (!d->unplugged)
            numbers.push_back(d->config.bus);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    usb_bus* previousBus = nullptr;
    for (int number : numbers) {
        auto rec = std::make_unique<usb_bus>();
        std::memset(rec.get(), 0, sizeof(usb_bus));
        std::snprintf(rec->dirname, sizeof rec->dirname, "%03d", number);
        rec->location = static_cast<uint32_t>(number);
        rec->prev = previousBus;
        if (previousBus != nullptr)
            previousBus->next = rec.get();
        struct usb_device* previousDevice = nullptr;
        int devnum = 1;
        for (const auto& d : b.devices) {
            if (d->unplugged || d->config.bus != number)
                continue;
            auto dev = std::make_unique<struct usb_device>();
            std::memset(dev.get(), 0, sizeof(struct usb_device));
            std::snprintf(dev->filename, sizeof dev->filename, "%03d", ++devnum);
            dev->bus = rec.get();
            dev->devnum = static_cast<uint8_t>(devnum);
            usb_device_descriptor& desc = dev->descriptor;
            desc.bLength = 18;
            desc.bDescriptorType = 1;
            desc.bcdUSB = 0x0200;
            desc.bDeviceClass = 0xFF;
            desc.bMaxPacketSize0 = 64;
            desc.idVendor = static_cast<uint16_t>(d->config.vendor_id);
            desc.idProduct = static_cast<uint16_t>(d->config.product_id);
            desc.bcdDevice = 0x0100;
            desc.iManufacturer = 1;
            desc.iProduct = 2;
            desc.iSerialNumber = d->config.serial[0] != '\0' ? 3 : 0;
            desc.bNumConfigurations = 1;
            dev->config = &b.records.config;
            dev->prev = previousDevice;
            if (previousDevice != nullptr)
                previousDevice->next = dev.get();
            else
                rec->devices = dev.get();
            previousDevice = dev.get();
            scan->owners.push_back(d);
            scan->devices.push_back(std::move(dev));
        }
        previousBus = rec.get();
        scan->buses.push_back(std::move(rec));
    }
    b.published = scan->buses.empty() ? nullptr : scan->buses.front().get();
    // The scans before are freed unless a handle opened from one of them is still open.
    std::erase_if(b.scans, [&b](const std::unique_ptr<Scan>& old) {
        return std::none_of(b.handles.begin(), b.handles.end(), [&old](const auto& h) {
            return std::any_of(old->devices.begin(), old->devices.end(),
                               [&h](const auto& d) { return d.get() == h->entry; });
        });
    });
    b.scans.push_back(std::move(scan));
    return 0;
}

struct usb_bus* usb_get_busses(void) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.busesFound ? b.published : nullptr;
}

usb_dev_handle* usb_open(struct usb_device* dev) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    std::shared_ptr<Device> owner;
    for (const auto& scan : b.scans)
        for (std::size_t i = 0; i < scan->devices.size(); ++i)
            if (scan->devices[i].get() == dev)
                owner = scan->owners[i];
    if (owner == nullptr) {
        fail(-EINVAL);
        return nullptr;
    }
    if (gone(*owner) || owner->config.busy != 0) {
        record(b, USBSIM_CALL_OPEN, owner.get(), 0, 0, 0, false);
        fail(gone(*owner) ? -ENODEV : -EBUSY);
        return nullptr;
    }
    b.handles.push_back(std::make_unique<usb_dev_handle>());
    usb_dev_handle* h = b.handles.back().get();
    h->device = owner;
    h->entry = dev;
    ++owner->openCount;
    record(b, USBSIM_CALL_OPEN, owner.get(), 0, 0, 1, false);
    return h;
}

// The handle record stays allocated (closed) for a while, so that a late call through it is
// refused and recorded instead of touching freed memory.
int usb_close(usb_dev_handle* h) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (!knownHandle(b, h) || h->closed) {
        record(b, USBSIM_CALL_CLOSE, knownHandle(b, h) ? h->device.get() : nullptr, 0, 0, -EBADF,
               true);
        return fail(-EBADF);
    }
    h->closed = true;
    if (h->device->claimedBy == h)
        h->device->claimedBy = nullptr;
    --h->device->openCount;
    b.changed.notify_all(); // a read waiting on this handle returns
    record(b, USBSIM_CALL_CLOSE, h->device.get(), 0, 0, 0, false);
    keepClosed(b, h);
    return 0;
}

struct usb_device* usb_device(usb_dev_handle* h) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    return knownHandle(b, h) && !h->closed ? h->entry : nullptr;
}

int usb_get_string_simple(usb_dev_handle* h, int index, char* buf, size_t buflen) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    const int size = static_cast<int>(std::min<size_t>(buflen, 0x7FFFFFFF));
    if (!knownHandle(b, h) || h->closed) {
        record(b, USBSIM_CALL_GET_STRING, nullptr, index, size, -EBADF, true);
        return fail(-EBADF);
    }
    Device& d = *h->device;
    int result = 0;
    std::string text;
    if (gone(d))
        result = -ENODEV;
    else if (index == 1)
        text = "Velmora";
    else if (index == 2)
        text = d.config.kind == USBSIM_KIND_TAVIK ? "Tavik" : "Kovo";
    else if (index == 3 && d.config.serial[0] != '\0')
        text = d.config.serial;
    else
        result = -EPIPE; // the device stalls a request for a string it does not have
    if (result == 0) {
        if (buf == nullptr || buflen == 0) {
            result = -EINVAL;
        } else {
            const std::size_t n = std::min(text.size(), buflen - 1);
            std::memcpy(buf, text.data(), n);
            buf[n] = '\0';
            result = static_cast<int>(n);
        }
    }
    record(b, USBSIM_CALL_GET_STRING, &d, index, size, result, false);
    return result < 0 ? fail(result) : result;
}

int usb_set_configuration(usb_dev_handle* h, int configuration) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    int result = 0;
    bool failedOnRequest = false;
    if (!knownHandle(b, h) || h->closed)
        result = -EBADF;
    else if (gone(*h->device))
        result = -ENODEV;
    else if (configuration != 1)
        result = -EINVAL;
    else if (h->device->claimedBy != nullptr && h->device->claimedBy != h)
        result = -EBUSY;
    else if (usbsim_failing::take(h->device->config.name, USBSIM_FAIL_SET_CONFIGURATION, &result))
        failedOnRequest = true;
    else
        h->configuration = 1;
    const bool refused = !failedOnRequest && (result == -EBADF || result == -EBUSY);
    record(b, USBSIM_CALL_SET_CONFIGURATION, knownHandle(b, h) ? h->device.get() : nullptr,
           configuration, 0, result, refused);
    return result < 0 ? fail(result) : 0;
}

int usb_claim_interface(usb_dev_handle* h, int interface) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    int result = 0;
    bool failedOnRequest = false;
    if (!knownHandle(b, h) || h->closed)
        result = -EBADF;
    else if (gone(*h->device))
        result = -ENODEV;
    else if (interface != 0)
        result = -EINVAL;
    else if (h->configuration != 1)
        result = -EPERM;
    else if (h->device->claimedBy != nullptr && h->device->claimedBy != h)
        result = -EBUSY;
    else if (usbsim_failing::take(h->device->config.name, USBSIM_FAIL_CLAIM, &result))
        failedOnRequest = true;
    else {
        h->claimed = true;
        h->device->claimedBy = h;
    }
    const bool refused =
        !failedOnRequest && (result == -EBADF || result == -EPERM || result == -EBUSY);
    record(b, USBSIM_CALL_CLAIM, knownHandle(b, h) ? h->device.get() : nullptr, interface, 0,
           result, refused);
    return result < 0 ? fail(result) : 0;
}

// Releasing an interface the handle never claimed is harmless, as callers release on every close
// path; it returns -EINVAL without counting as a refusal.
int usb_release_interface(usb_dev_handle* h, int interface) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    int result = 0;
    if (!knownHandle(b, h) || h->closed)
        result = -EBADF;
    else if (interface != 0 || !h->claimed)
        result = -EINVAL;
    else {
        h->claimed = false;
        if (h->device->claimedBy == h)
            h->device->claimedBy = nullptr;
    }
    record(b, USBSIM_CALL_RELEASE, knownHandle(b, h) ? h->device.get() : nullptr, interface, 0,
           result, result == -EBADF);
    return result < 0 ? fail(result) : 0;
}

int usb_bulk_write(usb_dev_handle* h, int ep, const char* bytes, int size, int timeout) {
    (void)timeout; // the simulated OUT endpoint never holds a write back
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    catchUp(b); // what the device sent up to now comes before its answer to these bytes
    int result = transferRule(b, h, ep, 1);
    const bool refused = result == -EBADF || result == -EPERM || result == -EINVAL;
    if (result == 0 && (bytes == nullptr || size < 0))
        result = -EINVAL;
    Device* d = knownHandle(b, h) ? h->device.get() : nullptr;
    if (result == 0) {
        if (d->halted[1]) {
            result = -EPIPE;
        } else if (d->timeouts[1] > 0) {
            --d->timeouts[1];
            result = -ETIMEDOUT;
        } else if (d->config.kind == USBSIM_KIND_KOVO &&
                   usbsim_failing::carriesKovoReset(reinterpret_cast<const unsigned char*>(bytes),
                                                    size, d->packet) &&
                   usbsim_failing::take(d->config.name, USBSIM_FAIL_KOVO_RESET, &result)) {
            // failed on request: the device received nothing
        } else {
            int n = size;
            if (d->shorts[1] > 0) {
                --d->shorts[1];
                n = size / 2;
            }
            deviceReceived(b, *d, reinterpret_cast<const unsigned char*>(bytes), n);
            produce(b);
            result = n;
        }
    }
    record(b, USBSIM_CALL_BULK_WRITE, d, ep, size, result, refused);
    return result < 0 ? fail(result) : result;
}

// A read returns what the IN queue holds, up to size, and waits up to the time-out (wall time;
// 0 waits without limit, as libusb does) while it is empty.
int usb_bulk_read(usb_dev_handle* h, int ep, char* bytes, int size, int timeout) {
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.mutex);
    int result = transferRule(b, h, ep, 0);
    const bool refused = result == -EBADF || result == -EPERM || result == -EINVAL;
    if (result == 0 && (bytes == nullptr || size < 0))
        result = -EINVAL;
    std::shared_ptr<Device> d = knownHandle(b, h) ? h->device : nullptr;
    if (result == 0) {
        ++d->readsBegun;
        if (d->halted[0]) {
            result = -EPIPE;
        } else if (d->timeouts[0] > 0) {
            --d->timeouts[0];
            result = -ETIMEDOUT;
        } else if (usbsim_failing::take(d->config.name, USBSIM_FAIL_EMPTY_READ, &result)) {
            // a zero-length packet on request
        } else {
            const auto ready = [&] {
                return !d->in.empty() || gone(*d) || h->closed || d->halted[0];
            };
            // Under real-time pacing the device produces only when someone looks, so a waiting
            // read looks once a millisecond.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
            bool emptied = false;
            for (;;) {
                catchUp(b);
                const auto now = std::chrono::steady_clock::now();
                if (ready() || (timeout > 0 && now >= deadline))
                    break;
                // A zero-length packet asked for while the read waits ends it, as one the device
                // sent would.
                if (usbsim_failing::take(d->config.name, USBSIM_FAIL_EMPTY_READ, &result)) {
                    emptied = true;
                    break;
                }
                auto until = timeout > 0 ? deadline : std::chrono::steady_clock::time_point::max();
                if (b.realTime)
                    until = std::min(until, now + std::chrono::milliseconds(1));
                // Without a predicate: a change of pacing wakes the read to take up the new pace.
                if (until == std::chrono::steady_clock::time_point::max())
                    b.changed.wait(lock);
                else
                    b.changed.wait_until(lock, until);
            }
            if (emptied) {
                // result is the empty read's 0
            } else if (gone(*d))
                result = -ENODEV;
            else if (h->closed)
                result = -EBADF;
            else if (d->halted[0])
                result = -EPIPE;
            else if (d->in.empty())
                result = -ETIMEDOUT;
            else {
                int n = std::min<int>(size, static_cast<int>(d->in.size()));
                if (d->shorts[0] > 0) {
                    --d->shorts[0];
                    n = std::min(n, size / 2);
                }
                std::copy_n(d->in.begin(), n, reinterpret_cast<unsigned char*>(bytes));
                d->in.erase(d->in.begin(), d->in.begin() + n);
                d->sent.taken(static_cast<std::size_t>(n), d->in.size(),
                              std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
                result = n;
            }
        }
    }
    record(b, USBSIM_CALL_BULK_READ, d.get(), ep, size, result, refused);
    return result < 0 ? fail(result) : result;
}

int usb_clear_halt(usb_dev_handle* h, unsigned int ep) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    int result = 0;
    if (!knownHandle(b, h) || h->closed)
        result = -EBADF;
    else if (gone(*h->device))
        result = -ENODEV;
    else if (ep == kInEndpoint)
        h->device->halted[0] = false;
    else if (ep == kOutEndpoint)
        h->device->halted[1] = false;
    else
        result = -EINVAL;
    record(b, USBSIM_CALL_CLEAR_HALT, knownHandle(b, h) ? h->device.get() : nullptr,
           static_cast<int>(ep), 0, result, result == -EBADF);
    return result < 0 ? fail(result) : 0;
}

// A port reset: the device forgets its configuration, claims and queued data; the handle stays
// usable only for closing, as with libusb, where the device re-enumerates.
int usb_reset(usb_dev_handle* h) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    int result = 0;
    if (!knownHandle(b, h) || h->closed)
        result = -EBADF;
    else if (gone(*h->device))
        result = -ENODEV;
    else {
        Device& d = *h->device;
        for (const auto& other : b.handles)
            if (other->device.get() == &d) {
                other->configuration = 0;
                other->claimed = false;
            }
        d.claimedBy = nullptr;
        d.in.clear();
        d.running = false;
        d.armed = false;
        d.converting = false;
        d.pendingSamples.clear();
        d.pendingByte = -1;
        d.packet.clear();
        b.changed.notify_all();
    }
    record(b, USBSIM_CALL_RESET, knownHandle(b, h) ? h->device.get() : nullptr, 0, 0, result,
           result == -EBADF);
    return result < 0 ? fail(result) : 0;
}

char* usb_strerror(void) { return const_cast<char*>(lastError.c_str()); }

// ---- Control interface ---------------------------------------------------------------------------

void usbsim_config_init(usbsim_device_config* config, const char* name, int product_id,
                        const char* serial) {
    if (config == nullptr)
        return;
    std::memset(config, 0, sizeof *config);
    if (name != nullptr)
        std::strncpy(config->name, name, USBSIM_NAME_MAX - 1);
    if (serial != nullptr)
        std::strncpy(config->serial, serial, USBSIM_STRING_MAX - 1);
    config->kind = product_id >= 0 && product_id <= 2 ? USBSIM_KIND_TAVIK : USBSIM_KIND_KOVO;
    config->vendor_id = USBSIM_VENDOR;
    config->product_id = product_id;
    config->bus = 1;
}

int usbsim_attach(const usbsim_device_config* config) {
    if (config == nullptr || !validConfig(*config))
        return USBSIM_E_INVALID_ARGUMENT;
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    ensureLoaded(b);
    if (findByName(b, config->name) != nullptr)
        return USBSIM_E_INVALID_ARGUMENT;
    auto d = std::make_shared<Device>();
    d->config = *config;
    b.devices.push_back(std::move(d));
    usbsim_failing::forget(config->name);
    return USBSIM_OK;
}

int usbsim_detach(const char* name) {
    return onDevice(name, [&](Bus& b, const auto& d) -> int {
        d->detached = true;
        b.devices.erase(std::find(b.devices.begin(), b.devices.end(), d));
        usbsim_failing::forget(name);
        b.changed.notify_all();
        return USBSIM_OK;
    });
}

void usbsim_detach_all(void) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.loaded = true;
    replaceSet(b, {});
}

void usbsim_attach_defaults(void) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.loaded = true;
    replaceSet(b, defaultSet());
}

int usbsim_load_config(const char* path) {
    if (path == nullptr)
        return USBSIM_E_INVALID_ARGUMENT;
    std::vector<usbsim_device_config> set;
    FilePacing pacing;
    if (!parseConfigFile(path, set, pacing))
        return USBSIM_E_FILE;
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.loaded = true;
    replaceSet(b, set);
    if (pacing.given)
        setPacing(b, pacing.realTime, pacing.speed);
    return USBSIM_OK;
}

int usbsim_device_count(void) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    ensureLoaded(b);
    return static_cast<int>(b.devices.size());
}

int usbsim_unplug(const char* name) {
    return onDevice(name, [&](Bus& b, const auto& d) -> int {
        d->unplugged = true;
        d->running = false;
        d->in.clear();
        b.changed.notify_all();
        return USBSIM_OK;
    });
}

int usbsim_replug(const char* name) {
    return onDevice(name, [&](Bus& b, const auto& d) -> int {
        if (!d->unplugged)
            return USBSIM_OK;
        // A replugged device is a new device: the old handles stay dead.
        auto fresh = std::make_shared<Device>();
        fresh->config = d->config;
        d->detached = true;
        *std::find(b.devices.begin(), b.devices.end(), d) = fresh;
        return USBSIM_OK;
    });
}

int usbsim_is_open(const char* name) {
    return onDevice(name, [&](Bus&, const auto& d) -> int { return d->openCount > 0 ? 1 : 0; });
}

int usbsim_is_claimed(const char* name) {
    return onDevice(name,
                    [&](Bus&, const auto& d) -> int { return d->claimedBy != nullptr ? 1 : 0; });
}

namespace {

// Moves a manual clock on by ns (above 0), the devices producing what falls due. Bus lock held.
void moveClock(Bus& b, long long ns) {
    catchUp(b);
    b.clockNs += ns;
    b.clockBase += ns;
    produce(b);
}

} // namespace

void usbsim_clock_advance_ns(long long ns) {
    if (ns <= 0)
        return;
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    ensureLoaded(b);
    moveClock(b, ns);
}

long long usbsim_clock_now_ns(void) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    ensureLoaded(b);
    catchUp(b);
    return b.clockNs;
}

int usbsim_clock_set_pacing(int mode, double speed) {
    if (mode != USBSIM_PACING_MANUAL && mode != USBSIM_PACING_REAL_TIME)
        return USBSIM_E_INVALID_ARGUMENT;
    if (mode == USBSIM_PACING_REAL_TIME && !(speed > 0.0 && speed <= 1000.0))
        return USBSIM_E_INVALID_ARGUMENT;
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    // The configuration file's pacing comes first, so that it cannot undo this choice later.
    ensureLoaded(b);
    setPacing(b, mode == USBSIM_PACING_REAL_TIME, speed);
    return USBSIM_OK;
}

int usbsim_inject_fault(const char* name, int fault, int endpoint, int count) {
    return onDevice(name, [&](Bus& b, const auto& d) -> int {
        const int direction = endpoint == kInEndpoint ? 0 : (endpoint == kOutEndpoint ? 1 : -1);
        const bool needsEndpoint = fault == USBSIM_FAULT_TIMEOUT || fault == USBSIM_FAULT_STALL ||
                                   fault == USBSIM_FAULT_SHORT;
        if (needsEndpoint && direction < 0)
            return USBSIM_E_INVALID_ARGUMENT;
        if ((fault == USBSIM_FAULT_TIMEOUT || fault == USBSIM_FAULT_SHORT) && count < 1)
            return USBSIM_E_INVALID_ARGUMENT;
        switch (fault) {
        case USBSIM_FAULT_TIMEOUT: d->timeouts[direction] += count; break;
        case USBSIM_FAULT_STALL: d->halted[direction] = true; break;
        case USBSIM_FAULT_SHORT: d->shorts[direction] += count; break;
        case USBSIM_FAULT_MALFORMED:
            for (unsigned char byte : {0x01, 0x03, 0x05, 0x00})
                d->in.push_back(byte);
            break;
        case USBSIM_FAULT_UNPLUG:
            d->unplugged = true;
            d->running = false;
            d->in.clear();
            break;
        default: return USBSIM_E_INVALID_ARGUMENT;
        }
        b.changed.notify_all();
        return USBSIM_OK;
    });
}

int usbsim_queue_in(const char* name, const unsigned char* bytes, int count) {
    if (count < 0 || (bytes == nullptr && count > 0))
        return USBSIM_E_INVALID_ARGUMENT;
    return onDevice(name, [&](Bus& b, const auto& d) -> int {
        d->in.insert(d->in.end(), bytes, bytes + count);
        b.changed.notify_all();
        return USBSIM_OK;
    });
}

int usbsim_in_pending(const char* name) {
    return onDevice(name,
                    [&](Bus&, const auto& d) -> int { return static_cast<int>(d->in.size()); });
}

long long usbsim_reads_begun(const char* name) {
    return onDevice(name, [&](Bus&, const auto& d) -> long long { return d->readsBegun; });
}

int usbsim_call_count(void) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.calls.count();
}

int usbsim_call_first(void) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.calls.first();
}

int usbsim_call_get(int index, usbsim_call* call) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    const usbsim_call* found = b.calls.at(index);
    if (call == nullptr || found == nullptr)
        return USBSIM_E_INVALID_ARGUMENT;
    *call = *found;
    return USBSIM_OK;
}

void usbsim_calls_clear(void) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.calls.clear();
    b.refusals = 0;
}

int usbsim_refusal_count(void) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.refusals;
}

int usbsim_bus_records_get(usbsim_bus_records* records) {
    if (records == nullptr)
        return USBSIM_E_INVALID_ARGUMENT;
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    records->scans = static_cast<int>(b.scans.size());
    records->open_handles = static_cast<int>(b.handles.size());
    records->closed_handles = static_cast<int>(b.closedHandles.size());
    return USBSIM_OK;
}

int usbsim_tavik_running(const char* name) {
    return onDevice(name, [&](Bus&, const auto& d) -> int { return d->running ? 1 : 0; });
}

int usbsim_tavik_unknown_commands(const char* name) {
    return onDevice(name, [&](Bus&, const auto& d) -> int { return d->unknownCommands; });
}

int usbsim_out_bytes(const char* name, unsigned char* bytes, int max) {
    return onDevice(name, [&](Bus&, const auto& d) -> int {
        if (bytes != nullptr && max > 0) {
            const std::size_t n =
                std::min<std::size_t>(static_cast<std::size_t>(max), d->outLog.size());
            std::copy_n(d->outLog.begin(), n, bytes);
        }
        return static_cast<int>(std::min<std::size_t>(d->outTotal, 0x7FFFFFFF));
    });
}

int usbsim_kovo_packet_count(const char* name) {
    return onDevice(name, [&](Bus&, const auto& d) -> int { return d->commands.count(); });
}

int usbsim_kovo_packet_first(const char* name) {
    return onDevice(name, [&](Bus&, const auto& d) -> int { return d->commands.first(); });
}

int usbsim_kovo_packet_get(const char* name, int index, usbsim_kovo_packet* packet) {
    return onDevice(name, [&](Bus&, const auto& d) -> int {
        const LoggedPacket* found = d->commands.at(index);
        if (packet == nullptr || found == nullptr)
            return USBSIM_E_INVALID_ARGUMENT;
        *packet = usbsim_kovo_packet{};
        packet->type = found->type;
        packet->length = static_cast<int>(found->payload.size());
        std::copy(found->payload.begin(), found->payload.end(), packet->payload);
        return USBSIM_OK;
    });
}

int usbsim_kovo_register_get(const char* name, int space, int channel, int address, int* value) {
    return onDevice(name, [&](Bus&, const auto& d) -> int {
        const int stored = space == USBSIM_SPACE_AMPLIFIER ? 0 : channel;
        if (!d->registers.written(space, stored, address) || value == nullptr)
            return USBSIM_E_NOT_FOUND;
        *value = d->registers.get(space, stored, address, 0);
        return USBSIM_OK;
    });
}

int usbsim_kovo_stimulus_refusals(const char* name) {
    return onDevice(name, [&](Bus&, const auto& d) -> int { return d->stimulusRefusals; });
}

int usbsim_kovo_stimulus_buffered(const char* name) {
    return onDevice(name, [&](Bus&, const auto& d) -> int {
        return static_cast<int>(d->stimulusBuffer.size());
    });
}

int usbsim_kovo_stimulus_playing(const char* name) {
    return onDevice(name, [&](Bus&, const auto& d) -> int { return d->playing ? 1 : 0; });
}

namespace {

// While the player runs: the clock time it can still play from what it holds before it would run
// dry (kEnoughNs when an end or stop word is among its records); -1 when idle.
constexpr long long kEnoughNs = 1LL << 40;
long long playableNs(const Bus& b, const Device& d) {
    if (!d.playing)
        return -1;
    // The rest of its level, then the whole records at the head of its buffer; an end or stop
    // word ends the playback, so nothing after it can run dry.
    long long ticks = d.ticksLeft;
    const auto& buf = d.stimulusBuffer;
    for (std::size_t i = 0; i < buf.size();) {
        const unsigned w = buf[i];
        if ((w & 0xC000u) == 0) {
            if (i + 3 > buf.size())
                break;
            ticks += 1;
            i += 3;
        } else if ((w & 0xC000u) == 0x4000u) {
            if (i + 2 > buf.size())
                break;
            ticks += ((static_cast<long long>(w & 0x3FFFu) << 16) | buf[i + 1]) + 1;
            i += 2;
        } else if (w == kStimulusEndWord || w == kStimulusStopWord) {
            return kEnoughNs;
        } else {
            ++i;
        }
        if (ticks * kStimulusTickNs >= kEnoughNs)
            return kEnoughNs;
    }
    // Part of the first of those ticks may have passed on the clock already.
    const long long passed = d.armed ? 0 : b.clockNs - d.playCursorNs;
    return std::max(0LL, ticks * kStimulusTickNs - passed);
}

} // namespace

long long usbsim_kovo_clock_advance_playable(const char* name, long long ns) {
    return onDevice(name, [&](Bus& b, const auto& d) -> long long {
        catchUp(b);
        long long step = std::max(0LL, ns);
        const long long playable = playableNs(b, *d);
        if (playable >= 0)
            step = d->converting ? std::min(step, playable) : 0;
        if (step > 0)
            moveClock(b, step);
        return step;
    });
}

long long usbsim_kovo_played_levels(const char* name, usbsim_kovo_level_run* runs, int max) {
    return onDevice(name, [&](Bus&, const auto& d) -> long long {
        if (max < 0 || (runs == nullptr && max > 0))
            return USBSIM_E_INVALID_ARGUMENT;
        const std::size_t n = std::min(d->runs.size(), static_cast<std::size_t>(max));
        std::copy(d->runs.begin(), d->runs.begin() + static_cast<std::ptrdiff_t>(n), runs);
        return d->runsPlayed;
    });
}

long long usbsim_kovo_stimulus_words(const char* name) {
    return onDevice(name, [&](Bus&, const auto& d) -> long long { return d->stimulusWords; });
}

int usbsim_kovo_set_cell(const char* name, const usbsim_kovo_cell* cell) {
    return onKovo(name, [&](Bus&, const auto& d) -> int {
        if (cell == nullptr || !(cell->series_resistance > 0.0) ||
            !(cell->membrane_capacitance > 0.0) || !(cell->membrane_resistance > 0.0) ||
            !(cell->pipette_capacitance >= 0.0) || !(cell->noise_rms >= 0.0) ||
            !std::isfinite(cell->offset) ||
            !std::isfinite(cell->series_resistance + cell->membrane_capacitance +
                           cell->membrane_resistance + cell->pipette_capacitance + cell->noise_rms))
            return USBSIM_E_INVALID_ARGUMENT;
        d->cellParams.seriesResistance = cell->series_resistance;
        d->cellParams.membraneCapacitance = cell->membrane_capacitance;
        d->cellParams.membraneResistance = cell->membrane_resistance;
        d->cellParams.pipetteCapacitance = cell->pipette_capacitance;
        d->cellParams.offset = cell->offset;
        d->cellParams.noiseRms = cell->noise_rms;
        return USBSIM_OK;
    });
}

int usbsim_kovo_set_adc_offset(const char* name, int input, int feedback_code, int codes) {
    return onKovo(name, [&](Bus&, const auto& d) -> int {
        if (input < 0 || input > 3 || feedback_code < 0 || feedback_code > 0xFFFF ||
            codes < -32768 || codes > 32767)
            return USBSIM_E_INVALID_ARGUMENT;
        d->adcOffsets.set(input, feedback_code, codes);
        return USBSIM_OK;
    });
}

int usbsim_kovo_trigger(const char* name) {
    return onKovo(
        name,
        [&](Bus& b, const auto& d) -> int {
            if (!d->armed || d->unplugged ||
                (amplifierRegister(*d, kRegisterTriggerMode, 0) & 1) == 0)
                return 0;
            startConverting(b, *d);
            b.changed.notify_all();
            return 1;
        },
        CatchUp::First);
}

int usbsim_kovo_acquisition_state(const char* name) {
    return onKovo(
        name, [&](Bus&, const auto& d) -> int { return d->converting ? 2 : (d->armed ? 1 : 0); });
}

long long usbsim_kovo_samples_converted(const char* name) {
    return onKovo(
        name, [&](Bus&, const auto& d) -> long long { return d->converted; }, CatchUp::First);
}

long long usbsim_kovo_sample_sent_ns(const char* name, long long word) {
    return onKovo(name, [&](Bus&, const auto& d) -> long long {
        const long long ns = d->sent.sentNs(word);
        return ns < 0 ? static_cast<long long>(USBSIM_E_NOT_FOUND) : ns;
    });
}

int usbsim_kovo_set_keepalive(const char* name, int ms) {
    if (ms < 0)
        return USBSIM_E_INVALID_ARGUMENT;
    return onKovo(name, [&](Bus&, const auto& d) -> int {
        d->keepAliveNs = static_cast<long long>(ms) * 1000000;
        return USBSIM_OK;
    });
}

int usbsim_kovo_utility_dac(const char* name, int select, double* volts) {
    if (select < 0 || select > 3 || volts == nullptr)
        return USBSIM_E_INVALID_ARGUMENT;
    return onKovo(name, [&](Bus&, const auto& d) -> int {
        if (d->utilityDac[select] < 0)
            return USBSIM_E_NOT_FOUND;
        *volts = d->utilityDac[select] * 5.0 / 1023.0;
        return USBSIM_OK;
    });
}

} // extern "C"
