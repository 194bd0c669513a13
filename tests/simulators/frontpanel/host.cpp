/*
 * Wraps the simulator's C entries for the tests: Host owns one device handle from construction to
 * destruction and passes result codes through unchanged, while free functions attach modules, copy
 * out logs and encode stimulus images. A test attaches a module first, then opens it by serial,
 * configures and resets it, and only then drives wires, triggers and pipes. Wire-ins are staged by
 * wire() and sent together by update(). SimTest clears the simulator's process-wide state, which a
 * previous test may have changed.
 */
#include "host.h"

namespace simtest {

std::string bitFile(const std::string& design) {
    return std::string(VELMORA_FRONTPANEL_SIM_DIR) + "/" + design + ".bit";
}

void attach(const std::string& serial, int deviceType, int hwVersion) {
    fpsim_module_config cfg;
    fpsim_config_init(&cfg, serial.c_str(), deviceType, hwVersion);
    // A failed assertion returns from this function only; the calling test runs on, marked as
    // failed.
    ASSERT_EQ(fpsim_attach(&cfg), FPSIM_OK);
}

namespace {

// The entries a log keeps, oldest first.
template <class Entry>
std::vector<Entry> readLog(const char* serial, int (*count)(const char*), int (*first)(const char*),
                           int (*get)(const char*, int, Entry*)) {
    // Log indexes are absolute: with first 3 and count 10, entries 3 to 9 are copied, seven in
    // all. The clamp keeps a first index beyond the count from becoming a huge vector size.
    const int from = first(serial);
    std::vector<Entry> out(static_cast<std::size_t>(std::max(count(serial) - from, 0)));
    for (std::size_t i = 0; i < out.size(); ++i)
        get(serial, from + static_cast<int>(i), &out[i]);
    return out;
}

} // namespace

std::vector<fpsim_command> commands(const std::string& serial) {
    return readLog(serial.c_str(), fpsim_command_count, fpsim_command_first, fpsim_command_get);
}

std::vector<fpsim_violation> violations(const std::string& serial) {
    // An empty serial becomes null here, unlike in the other two logs.
    return readLog(serial.empty() ? nullptr : serial.c_str(), fpsim_violation_count,
                   fpsim_violation_first, fpsim_violation_get);
}

std::vector<fpsim_call> calls(const std::string& serial) {
    return readLog(serial.c_str(), fpsim_call_count, fpsim_call_first, fpsim_call_get);
}

Host::Host() : h_(okUsbFrontPanel_Construct()) {}
Host::~Host() { okUsbFrontPanel_Destruct(h_); }

int Host::open(const std::string& serial) {
    return okUsbFrontPanel_OpenBySerial(h_, serial.c_str());
}

int Host::configure(const std::string& path) {
    return okUsbFrontPanel_ConfigureFPGA(h_, path.c_str());
}

void Host::openConfigured(const std::string& serial, const std::string& design) {
    // The steps depend on each other, so the first failure skips the rest.
    ASSERT_EQ(open(serial), FPSIM_OK);
    ASSERT_EQ(configure(bitFile(design)), FPSIM_OK);
    ASSERT_EQ(okUsbFrontPanel_ResetFPGA(h_), FPSIM_OK);
}

void Host::wire(int ep, unsigned value, unsigned mask) {
    okUsbFrontPanel_SetWireInValue(h_, ep, value, mask);
}
void Host::update() { okUsbFrontPanel_UpdateWireIns(h_); }

unsigned Host::wireOut(int ep) {
    // Wire-outs are read from a snapshot, which must be refreshed first or the value would be
    // stale.
    okUsbFrontPanel_UpdateWireOuts(h_);
    return okUsbFrontPanel_GetWireOutValue(h_, ep);
}

int Host::trigger(int ep, int bit) { return okUsbFrontPanel_ActivateTriggerIn(h_, ep, bit); }

int Host::packet(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return packets({b0, b1, b2, b3});
}

int Host::packets(const std::vector<uint8_t>& bytes) { return block(0x90, 2, bytes); }

int Host::block(int ep, int blockSize, const std::vector<uint8_t>& bytes) {
    return okUsbFrontPanel_WriteToBlockPipeIn(h_, ep, blockSize, static_cast<int>(bytes.size()),
                                              bytes.data());
}

int Host::read(int ep, int blockSize, int length, std::vector<uint8_t>& out) {
    // The buffer gets its full length up front and keeps it after a short or failed read, so
    // callers must go by the returned count, not by out.size().
    out.assign(static_cast<std::size_t>(length), 0);
    if (blockSize != 2 || length <= 1024)
        return okUsbFrontPanel_ReadFromBlockPipeOut(h_, ep, blockSize, length, out.data());
    // Longer reads go as the acquisition thread makes them: whole blocks of 1024, then the rest
    // in blocks of 2.
    const int whole = length - length % 1024;
    // For 4102 bytes this reads 4096 and leaves 6. A short or failed first part is returned as it
    // is, without trying the rest.
    const int r = okUsbFrontPanel_ReadFromBlockPipeOut(h_, ep, 1024, whole, out.data());
    if (r != whole || whole == length)
        return r;
    const int rest =
        okUsbFrontPanel_ReadFromBlockPipeOut(h_, ep, 2, length - whole, out.data() + whole);
    return rest < 0 ? rest : whole + rest;
}

namespace {

void put32(std::vector<uint8_t>& v, std::size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
    v[at + 2] = static_cast<uint8_t>(x >> 16);
    v[at + 3] = static_cast<uint8_t>(x >> 24);
}

// Bit 0 flags a positive slew and the value sits above it: 5 gives 0x0B.
uint8_t slewByte(int slew) { return static_cast<uint8_t>(((slew > 0) ? 1 : 0) | (slew << 1)); }

} // namespace

std::vector<uint8_t> segmentImage(const std::vector<TestSegment>& segments) {
    // Four areas of 64 four-byte entries: the segments, their deltas from byte 256, a second copy
    // of the segments from 512, and zeros. Segments past the 64th are dropped.
    std::vector<uint8_t> img(1024, 0);
    for (std::size_t i = 0; i < segments.size() && i < 64; ++i) {
        const TestSegment& s = segments[i];
        const auto code = static_cast<uint32_t>(s.code) & 0xFFF;
        uint32_t entry = 0;
        if (s.kind == 2 || s.kind == 3) {
            // A ramp has no delta entry. Ramp up to code 2048 with 10 steps and 100 ticks packs to
            // 0x1902B800.
            entry = code | ((s.kind == 2 ? 3u : 2u) << 12) |
                    ((static_cast<uint32_t>(s.rampSteps) & 0xFF) << 14) |
                    ((static_cast<uint32_t>(s.ticks) & 0x3FF) << 22);
        } else {
            entry = code | ((static_cast<uint32_t>(s.ticks) & 0xFFFF) << 16);
            put32(img, 256 + 4 * i,
                  (static_cast<uint32_t>(s.deltaCode) & 0xFFF) |
                      ((static_cast<uint32_t>(s.deltaTicks) & 0xFFFF) << 16));
        }
        put32(img, 4 * i, entry);
        put32(img, 512 + 4 * i, entry);
    }
    return img;
}

std::vector<uint8_t> extensionImage(const std::vector<TestSegment>& segments) {
    std::vector<uint8_t> img(1024, 0);
    for (std::size_t i = 0; i < segments.size() && i < 64; ++i) {
        const TestSegment& s = segments[i];
        // Carries the high bits that segmentImage cuts off, at the same entry offsets, so both
        // images must be built from the same segments.
        uint8_t e[4] = {static_cast<uint8_t>(s.digitalOut), slewByte(s.slew), 0, 0};
        const auto ticks = static_cast<uint32_t>(s.ticks);
        if (s.kind == 2 || s.kind == 3) {
            const auto steps = static_cast<uint32_t>(s.rampSteps);
            e[2] = static_cast<uint8_t>((((steps >> 8) & 0xF) << 4) |
                                        (static_cast<uint32_t>(s.rampStepCode) & 0xF));
            // Ramp ticks of 1500 leave 476 in the segment entry's ten bits and 1 here, shifted to
            // make 4.
            e[3] = static_cast<uint8_t>((((ticks >> 10) & 0x3F) << 2) | ((steps >> 12) & 0x3));
        } else {
            // Step ticks of 70000 are 0x11170: the segment entry holds 0x1170 and this byte the
            // remaining 1.
            e[2] = static_cast<uint8_t>(ticks >> 16);
            e[3] = static_cast<uint8_t>(ticks >> 24);
            const auto dt = static_cast<uint32_t>(s.deltaTicks);
            img[256 + 4 * i] = static_cast<uint8_t>(s.digitalOut);
            img[256 + 4 * i + 1] = slewByte(s.slew);
            img[256 + 4 * i + 2] = static_cast<uint8_t>(dt >> 16);
            img[256 + 4 * i + 3] = static_cast<uint8_t>(dt >> 24);
        }
        for (std::size_t b = 0; b < 4; ++b) {
            img[4 * i + b] = e[b];
            img[512 + 4 * i + b] = e[b];
        }
    }
    return img;
}

void SimTest::SetUp() {
    fpsim_detach_all();
    fpsim_clear_logs(nullptr);
    fpsim_set_pacing(FPSIM_PACE_UNPACED, 1.0);
    fpsim_set_pipe_timeout_ms(0);
}

// Runs before the fixture's members are destroyed, so a Host held by the fixture closes its handle
// after the modules are gone.
void SimTest::TearDown() { fpsim_detach_all(); }

} // namespace simtest
