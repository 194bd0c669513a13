// The rows a module streams for a fixed script: each model in cell, pattern and command modes,
// with gains, sources, compensation, filters, cells, calibration faults and the data mode changed
// while it streams, read in pieces that end in the middle of rows. The checksums are the
// simulator's rows for these scripts: any change of what a module sends for the same inputs shows
// as a changed checksum. A register written during the stream acts from the next row on, never on
// the row being sent. A fault, cell or head-stage setting changed during the stream is followed by
// rows that show it before the next register write.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "acquire.h"

using namespace simtest;

namespace {

constexpr int kReg = FPSIM_SPACE_REGISTER;
constexpr int kI2c = FPSIM_SPACE_I2C;
constexpr int kIo = FPSIM_SPACE_I2C_IO;
// The serial of the one device a test attaches. The scripts' fpsim calls name the device by it, so
// they reach the same module that the host streams from.
constexpr const char* kSerial = "ROWS";

// One register write. The address means something only together with its space: I(0x02, 255) and
// R(0x02, 1) go to different places.
struct Write {
    int space;
    int address;
    int value;
};
using Writes = std::vector<Write>;
Write R(int address, int value) { return {kReg, address, value}; }
Write I(int address, int value) { return {kI2c, address, value}; }
Write O(int address, int value) { return {kIo, address, value}; }

// Builds a cell from the values the scripts vary; the membrane resistance (300 MOhm) and pipette
// capacitance (4 pF) are the same for each cell. p{} zeroes the fields not set here. Noise and
// seed belong to the script, because a checksum can only hold while the noise repeats.
fpsim_cell_params cell(double rs, double cm, double offset, double noise, unsigned seed) {
    fpsim_cell_params p{};
    p.series_resistance = rs;
    p.membrane_capacitance = cm;
    p.membrane_resistance = 300e6;
    p.pipette_capacitance = 4e-12;
    p.offset = offset;
    p.noise_rms = noise;
    p.seed = seed;
    return p;
}

// A host streaming from one module, with register writes addressed the way the host's register
// transport addresses its channels.
class Stream {
public:
    // The order matters: the device must be attached under kSerial before the host can open it,
    // and the slots are configured on the opened host.
    explicit Stream(const ModelUnderTest& m) : m_(m) {
        attach(kSerial, m.deviceType, m.version);
        host_.openConfigured(kSerial, m.design);
        configureSlots(host_, m);
    }

    Host& host() { return host_; }
    const ModelUnderTest& model() const { return m_; }

    void write(int channel, const Write& w) {
        writeRegister(host_, m_, channel, w.space, w.address, w.value);
    }
    // Sends the list in its order. Scripts rely on this when they load settings first and write
    // the register that switches them on last.
    void write(int channel, const Writes& writes) {
        for (const Write& w : writes)
            write(channel, w);
    }
    // The same writes on every channel of the stream.
    void writeAll(const Writes& writes) {
        for (int ch = 0; ch < m_.channels; ++ch)
            write(ch, writes);
    }
    // Register writes to every channel of a board with one packet (the all-channel code).
    void writeBoard(const Write& w) {
        // The all-channel code is split over two bytes: its low two bits go into the address byte
        // (0 for both codes) and the rest into the type byte. Code 64 needs the five bits of the
        // familyB type byte, 16 fits in the three bits of the others.
        const bool familyB = m_.model == 6 || m_.model == 8;
        const int all = familyB ? 64 : 16;
        // Only the board in the first slot is addressed, even for a model with two; a model
        // without slots gives mask 0.
        const int mask = m_.slots.empty() ? 0 : 1 << m_.slots[0];
        // R(0x10, 2) on Delvar: 16 >> 2 is 4, the type is 0x08 | 4 = 0x0C and the packet is 0x02,
        // 0x01, 0x10, 0x0C. R(0x00, 1) on Castra: 64 >> 2 is 0x10, the type is 0x30 and the packet
        // is 0x01, 0x01, 0x00, 0x30.
        const int type = familyB ? (w.space == kReg ? 0x20 : 0x60) | ((all >> 2) & 0x1F)
                                 : (w.space == kReg ? 0x08 : 0x18) | ((all >> 2) & 0x07);
        host_.packet(static_cast<uint8_t>(w.value), static_cast<uint8_t>(mask),
                     static_cast<uint8_t>((w.address & 0x3F) | ((all & 3) << 6)),
                     static_cast<uint8_t>(type));
    }

    // The code goes out with update() before the slot is triggered, so that the trigger follows
    // the new code. The range of codes depends on the model: the scripts stay near 2048 for
    // Orvane, OrvanePlus and Lorimel and near 512 for the other five.
    void hold(int slot, int code) {
        host_.wire(0x16, static_cast<unsigned>(code));
        host_.update();
        host_.trigger(0x44, slot);
    }

    // ASSERT_EQ needs a function that returns void, which is why the helpers and script actions
    // that check a simulator call return nothing.
    void mode(int dataMode) { ASSERT_EQ(fpsim_set_data_mode(kSerial, dataMode), FPSIM_OK); }
    void setCell(int channel, const fpsim_cell_params& p) {
        ASSERT_EQ(fpsim_set_cell(kSerial, channel, &p), FPSIM_OK);
    }

private:
    ModelUnderTest m_;
    Host host_;
};

// FNV-1a over the bytes.
uint64_t fnv1a(uint64_t h, const std::vector<uint8_t>& bytes) {
    for (const uint8_t b : bytes) {
        h ^= b;
        // The product wraps modulo 2^64, which is defined for unsigned types and part of the hash.
        // It also changes h after a zero byte, so zero bytes count too.
        h *= 0x100000001B3ull;
    }
    return h;
}

using Action = std::function<void(Stream&)>;

// One script with its expected hash. Actions are placed by read number, so another chunkBytes
// moves them to other rows and can change the checksum although the module behaves the same.
struct RowsCase {
    const char* name;
    ModelUnderTest m;
    // For Delvar, 998 bytes are 499 words: 31 rows of 16 words and 3 words more. Each read
    // therefore ends 3 words further into a row than the one before.
    int chunkBytes; // each read: even, at most 1024, not a whole number of rows
    int chunks;
    Action before;                          // before the acquisition starts
    // Must be sorted by read number, with each number below chunks. The test walks the list once,
    // so an entry out of order or past the last read would never run and would hold back those
    // behind it.
    std::vector<std::pair<int, Action>> at; // before the read of that chunk
    uint64_t checksum;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RowsCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

const ModelUnderTest kDelvar{"Delvar129", 5, 129, "delvar", 4, {0}, 16, 16, true};
// The only model here with two slots, so its script writes to low channels (0) and to high ones
// (16, 17, 20, 31).
const ModelUnderTest kSkiv{"Skiv3", 4, 3, "skiv", 3, {0, 1}, 16, 32, true};
const ModelUnderTest kCastra{"Castra1", 6, 1, "castra", 6, {0}, 48, 48, true};
const ModelUnderTest kKelvo{"Kelvo128", 7, 128, "kelvo", 8, {0}, 32, 32, true};
const ModelUnderTest kOrvane{"Orvane1", 2, 1, "orvane", 1, {}, 0, 8, false};
const ModelUnderTest kPlus{"OrvanePlus1", 3, 1, "orvaneplus", 2, {}, 0, 16, false};
const ModelUnderTest kLorimel{"Lorimel1", 8, 1, "lorimel", 9, {}, 0, 67, true};
const ModelUnderTest kNimbra{"Nimbra2", 1, 2, "nimbra", 5, {}, 0, 2, false};

// Input sources "Head", "None", "Model" of the models below.
const Writes kDelvarHead{R(0x11, 1)};
// The Skiv script sends the Delvar lists too, so a change here affects both checksums.
const Writes kDelvarNone{R(0x11, 0)};
const Writes kDelvarModel{R(0x11, 2)};
// Two registers choose the source, so each list writes both: going from Head to Model has to clear
// 0x01 as well as set 0x04. Castra and Kelvo use these lists.
const Writes kEnableHead{R(0x01, 1), R(0x04, 0)};
const Writes kEnableNone{R(0x01, 0), R(0x04, 0)};
const Writes kEnableModel{R(0x01, 0), R(0x04, 1)};
const Writes kPlusHead{R(0x19, 2)};
const Writes kPlusModel{R(0x19, 1)};

// A two-level stimulus in slot 0 of a Delvar: 0 V, then 10 mV, repeated.
void loadDelvarStimulus(Stream& s) {
    // Codes fall as the voltage rises: 492 is 20 below the 0 V code 512 and gives 10 mV, so one
    // code is 0.5 mV. One repeat lasts 30 + 70 = 100 ticks.
    std::vector<TestSegment> segs(2);
    segs[0].code = 512;
    segs[0].ticks = 30;
    segs[1].code = 492;
    segs[1].ticks = 70;
    Host& h = s.host();
    ASSERT_EQ(h.packet(0x00, 0x02, 0x00, 0x30), 4);
    ASSERT_EQ(h.block(0x80, 1024, segmentImage(segs)), 1024);
    ASSERT_EQ(h.block(0x91, 1024, extensionImage(segs)), 1024);
    ASSERT_EQ(h.packet(0x01, 0x00, 0x00, 0x28), 4);
}

// The actions capture nothing and work on the Stream they are given, so a case can run alone or in
// any order. An edit to a script usually needs a new checksum, which the failing test prints.
std::vector<RowsCase> cases() {
    return {
        {"Delvar129",
         kDelvar,
         998,
         40,
         [](Stream& s) {
             // Set before the start, so it holds from the first row. Channel 2 leaves the common
             // value of 0x10 at read 4 and gets it back at read 26; the board write at read 36
             // then moves the whole board to 2.
             s.mode(FPSIM_DATA_CELL);
             s.writeAll({R(0x10, 4)});
             s.writeAll(kDelvarHead);
             s.setCell(0x8000, cell(8e6, 25e-12, 0.004, 0.6e-12, 3));
             s.setCell(5, cell(15e6, 40e-12, -0.002, 1e-12, 9));
             loadDelvarStimulus(s);
         },
         {{4, [](Stream& s) { s.write(2, {R(0x10, 2)}); }},
          {7, [](Stream& s) { s.write(3, kDelvarModel); }},
          {9,
           [](Stream& s) {
               // The I2C values are loaded before register 0x12 switches the compensation on, so
               // it never starts with the old ones. Read 20 clears 0x12 alone.
               s.write(1, {I(0x33, 93), I(0x01, 255), R(0x12, 1)}); // slow compensation, on
               s.write(1, {I(0x30, 6)});                            // fast compensation
           }},
          {12, [](Stream& s) { s.setCell(1, cell(12e6, 20e-12, 0.001, 0.3e-12, 21)); }},
          {14,
           [](Stream& s) {
               s.write(4, {I(0x00, 133), R(0x14, 1)});
           }},                                                 // offset nulling
          {16, [](Stream& s) { s.write(6, {I(0x02, 255)}); }}, // Bessel filter
          {18,
           [](Stream&) {
               ASSERT_EQ(fpsim_set_gain_error(kSerial, 0x8000, 0.02), FPSIM_OK);
               ASSERT_EQ(fpsim_set_gain_error(kSerial, 7, -0.05), FPSIM_OK);
           }},
          {19,
           [](Stream&) {
               ASSERT_EQ(fpsim_set_adc_offset(kSerial, 0x8000, 1e9, 3), FPSIM_OK);
               ASSERT_EQ(fpsim_set_adc_offset(kSerial, 8, 1e9, -11), FPSIM_OK);
           }},
          {20, [](Stream& s) { s.write(1, {R(0x12, 0)}); }}, // slow compensation off
          {21, [](Stream& s) { s.hold(0, 500); }},
          {23,
           [](Stream&) {
               ASSERT_EQ(fpsim_set_head_bandwidth(kSerial, 0x8000, 1e9, 900.0), FPSIM_OK);
               ASSERT_EQ(fpsim_set_head_bandwidth(kSerial, 9, 1e9, 2500.0), FPSIM_OK);
           }},
          {25, [](Stream& s) { s.write(3, kDelvarHead); }},
          {26, [](Stream& s) { s.write(2, {R(0x10, 4)}); }},
          {30, [](Stream& s) { s.mode(FPSIM_DATA_COMMAND); }},
          {32, [](Stream& s) { s.mode(FPSIM_DATA_PATTERN); }},
          {34, [](Stream& s) { s.mode(FPSIM_DATA_CELL); }},
          {36, [](Stream& s) { s.writeBoard(R(0x10, 2)); }}},
         0xb633656858bccc51ull},
        {"Skiv3TwoBoards",
         kSkiv,
         1000,
         48,
         [](Stream& s) {
             // Reads 0 to 2 take pattern rows, and cell rows start at read 3. Channel 16 goes to
             // the "Model" source at read 24, so that a channel is on that source when the model
             // resistor changes at reads 27 and 33.
             s.mode(FPSIM_DATA_PATTERN);
             s.writeAll({R(0x10, 2)});
             s.writeAll(kDelvarHead);
         },
         {{3, [](Stream& s) { s.mode(FPSIM_DATA_CELL); }},
          {6, [](Stream& s) { s.hold(7, 530); }},
          {9, [](Stream& s) { s.write(17, {R(0x10, 8)}); }},
          {11, [](Stream& s) { s.write(20, kDelvarNone); }},
          {13, [](Stream& s) { s.setCell(0x8000, cell(5e6, 33e-12, 0.003, 0.8e-12, 77)); }},
          {15,
           [](Stream& s) {
               s.write(0, {I(0x30, 125), I(0x32, 128), R(0x14, 1)});
           }},
          {18, [](Stream& s) { s.write(31, {I(0x31, 255)}); }},
          {20, [](Stream& s) { s.hold(7, 490); }},
          {24, [](Stream& s) { s.write(16, kDelvarModel); }},
          {27, [](Stream&) { ASSERT_EQ(fpsim_set_model_resistor(kSerial, 5e6), FPSIM_OK); }},
          {30, [](Stream& s) { s.write(20, kDelvarHead); }},
          {33, [](Stream&) { ASSERT_EQ(fpsim_set_model_resistor(kSerial, 0.0), FPSIM_OK); }},
          {36, [](Stream& s) { s.mode(FPSIM_DATA_COMMAND); }},
          {40, [](Stream& s) { s.mode(FPSIM_DATA_CELL); }},
          {43, [](Stream& s) { s.setCell(3, cell(20e6, 10e-12, 0.0, 0.0, 1)); }}},
         0xb5226855e1930012ull},
        {"Castra1",
         kCastra,
         1022,
         60,
         [](Stream& s) {
             // The holding level steps one read after each switch of slow tracking (on at 16, step
             // at 17, off at 30, step at 31), so there is a step under both settings. Channel 41
             // already has 0x00 at 1 when the board write of read 40 sets it everywhere.
             s.mode(FPSIM_DATA_CELL);
             s.writeAll(kEnableHead);
             s.writeAll({R(0x00, 0)});
         },
         {{5,
           [](Stream& s) {
               s.write(5, {I(0x31, 102), I(0x01, 128), R(0x02, 1)});
           }},
          {11, [](Stream& s) { s.write(6, {I(0x32, 6)}); }},
          {14, [](Stream& s) { s.write(40, kEnableModel); }},
          {16, [](Stream&) { ASSERT_EQ(fpsim_set_cell_slow_tracking(kSerial, 1), FPSIM_OK); }},
          {17, [](Stream& s) { s.hold(7, 530); }},
          {20, [](Stream& s) { s.write(41, {R(0x00, 1)}); }},
          {27, [](Stream& s) { s.write(40, kEnableNone); }},
          {30, [](Stream&) { ASSERT_EQ(fpsim_set_cell_slow_tracking(kSerial, 0), FPSIM_OK); }},
          {31, [](Stream& s) { s.hold(7, 512); }},
          {35,
           [](Stream&) {
               // Channel 47 also gets a new cell at read 46, so the last reads cover a cell change
               // behind an altered head stage.
               ASSERT_EQ(fpsim_set_head_bandwidth(kSerial, 47, 1e9, 1500.0), FPSIM_OK);
           }},
          {40, [](Stream& s) { s.writeBoard(R(0x00, 1)); }},
          {46, [](Stream& s) { s.setCell(47, cell(9e6, 28e-12, 0.002, 0.2e-12, 5)); }}},
         0x760a46cd8dab2b4eull},
        {"Kelvo128",
         kKelvo,
         1018,
         40,
         [](Stream& s) {
             // The same step from 512 to 540 is made at read 4 and at read 22, before and after
             // the cell is replaced at read 18. Series resistance times membrane capacitance goes
             // from 7 MOhm x 22 pF = 154 us to 11 MOhm x 18 pF = 198 us.
             s.mode(FPSIM_DATA_CELL);
             s.writeAll(kEnableHead);
             s.writeAll({R(0x00, 0)});
             s.setCell(0x8000, cell(7e6, 22e-12, 0.006, 0.4e-12, 13));
         },
         {{4, [](Stream& s) { s.hold(7, 540); }},
          {7,
           [](Stream& s) {
               // Address 0x02 appears twice on purpose: first the I2C value, then the register of
               // the same number, which read 20 clears again.
               s.write(6, {I(0x31, 38), I(0x02, 255), R(0x02, 1)});
           }},
          {10, [](Stream& s) { s.write(9, {R(0x00, 1)}); }},
          {12, [](Stream& s) { s.hold(7, 512); }},
          {14, [](Stream& s) { s.write(12, kEnableModel); }},
          {18, [](Stream& s) { s.setCell(0x8000, cell(11e6, 18e-12, -0.004, 0.9e-12, 2)); }},
          {20, [](Stream& s) { s.write(6, {R(0x02, 0)}); }},
          {22, [](Stream& s) { s.hold(7, 540); }},
          {31, [](Stream& s) { s.write(12, kEnableHead); }},
          {35, [](Stream& s) { s.hold(7, 512); }}},
         0x03e17f38f697ab78ull},
        {"Orvane1",
         kOrvane,
         1014,
         24,
         [](Stream& s) {
             // Channel 3 passes through three values of 0x0B: 4 from here, 1 from read 6 and 0
             // from read 18.
             s.mode(FPSIM_DATA_CELL);
             s.writeAll({R(0x0B, 4)});
             s.writeAll({R(0x09, 1)});
         },
         {{2, [](Stream& s) { s.hold(0, 2130); }},
          {4, [](Stream& s) { s.write(2, {R(0x09, 2)}); }},
          {6, [](Stream& s) { s.write(3, {R(0x0B, 1)}); }},
          {9,
           [](Stream& s) {
               // R(0x0B, 4) repeats the value from the setup; what changes for channel 5 are the
               // two I2C values and register 0x03.
               s.write(5, {I(0x21, 163), I(0x02, 128), R(0x0B, 4), R(0x03, 1)});
           }},
          {11,
           [](Stream& s) {
               s.write(6, {I(0x20, 133), R(0x05, 1)});
           }},
          {13, [](Stream& s) { s.hold(0, 1990); }},
          {15, [](Stream& s) { s.write(7, {I(0x00, 255)}); }},
          {18, [](Stream& s) { s.write(3, {R(0x0B, 0)}); }},
          {21, [](Stream& s) { s.setCell(2, cell(6e6, 12e-12, 0.0, 0.5e-12, 8)); }}},
         0x040555d95d413d0cull},
        {"OrvanePlus1",
         kPlus,
         1010,
         30,
         [](Stream& s) {
             s.mode(FPSIM_DATA_CELL);
             s.writeAll(kPlusHead);
             s.writeAll({R(0x18, 2)});
             // Channel 4 carries this offset while its I2C register 0x33 is moved at reads 3 and
             // 7; read 23 then replaces the offset with the register left at 60.
             ASSERT_EQ(fpsim_set_icmd_offset(kSerial, 4, 10.0, 0.5), FPSIM_OK);
         },
         {{3, [](Stream& s) { s.write(4, {I(0x33, 200)}); }},
          {5, [](Stream& s) { s.hold(0, 2200); }},
          {7, [](Stream& s) { s.write(4, {I(0x33, 60)}); }},
          {9, [](Stream& s) { s.write(5, {R(0x18, 4)}); }},
          {11, [](Stream& s) { s.write(6, kPlusModel); }},
          {13, [](Stream&) { ASSERT_EQ(fpsim_set_model_resistor(kSerial, 2e6), FPSIM_OK); }},
          {15,
           [](Stream& s) {
               s.write(7, {I(0x21, 163), I(0x01, 255), R(0x12, 1)});
           }},
          {17, [](Stream& s) { s.write(8, {I(0x32, 249)}); }},
          {19,
           [](Stream& s) {
               s.write(9, {I(0x02, 122), R(0x10, 1)});
           }},
          {21, [](Stream& s) { s.write(10, {I(0x00, 255)}); }},
          {23,
           [](Stream&) { ASSERT_EQ(fpsim_set_icmd_offset(kSerial, 4, -20.0, 0.25), FPSIM_OK); }},
          {25, [](Stream& s) { s.hold(0, 2048); }},
          {27, [](Stream& s) { s.write(6, kPlusHead); }}},
         0x7bcaed2a20e05f06ull},
        {"Lorimel1",
         kLorimel,
         1006,
         50,
         [](Stream& s) {
             s.mode(FPSIM_DATA_CELL);
             // The setup writes to channel 40 alone, and channel 41 joins at read 14. This is the
             // one script that uses the third space, through O.
             s.write(40, {I(0x04, 2), I(0x00, 218), I(0x31, 255), I(0x33, 0), O(0x00, 0)});
         },
         {{4, [](Stream& s) { s.hold(0, 2053); }},
          {9, [](Stream& s) { s.write(40, O(0x30, 3)); }},
          {14,
           [](Stream& s) {
               s.write(41, {I(0x04, 2), I(0x00, 100), O(0x00, 0)});
           }},
          {16, [](Stream& s) { s.setCell(40, cell(10e6, 30e-12, 0.01, 3e-12, 4)); }},
          {19, [](Stream& s) { s.write(40, O(0x00, 8)); }},
          {24, [](Stream& s) { s.hold(0, 2048); }},
          {29, [](Stream& s) { s.write(40, I(0x30, 255)); }},
          {34, [](Stream& s) { s.write(40, O(0x00, 0)); }},
          {40, [](Stream& s) { s.write(40, O(0x30, 0)); }}},
         0x9da5b5f892e0ddbfull},
        {"Nimbra2",
         kNimbra,
         1002,
         24,
         [](Stream& s) {
             s.mode(FPSIM_DATA_CELL);
             // Channel 0 swaps the values of 0x08 and 0x09 at read 15 and swaps them back at read
             // 21, so its last rows run with the setup's values again.
             s.writeAll({R(0x08, 0), R(0x09, 2)});
             s.writeAll({R(0x0B, 0), R(0x0C, 0), R(0x0D, 2), R(0x0E, 0)});
         },
         {{3, [](Stream& s) { s.hold(0, 492); }},
          {6,
           [](Stream& s) {
               // Moves the value 2 from 0x0D to 0x0C. All four registers are written, so the
               // result does not depend on what they held.
               s.write(1, {R(0x0B, 0), R(0x0C, 2), R(0x0D, 0), R(0x0E, 0)});
           }},
          {9,
           [](Stream& s) {
               s.write(0, {I(0x31, 163), I(0x02, 128), R(0x03, 1)});
           }},
          {12,
           [](Stream& s) {
               s.write(1, {I(0x20, 122), R(0x05, 0)});
           }},
          {15,
           [](Stream& s) {
               s.write(0, {R(0x08, 2), R(0x09, 0)});
           }},
          {18, [](Stream& s) { s.hold(0, 512); }},
          {21,
           [](Stream& s) {
               s.write(0, {R(0x08, 0), R(0x09, 2)});
           }}},
         0x72c9140117916ea5ull},
    };
}

// SimTest is already a GoogleTest fixture, so the parameter comes in through WithParamInterface
// and not through TestWithParam, which would bring a second Test base.
class StreamRows : public SimTest, public ::testing::WithParamInterface<RowsCase> {};

TEST_P(StreamRows, ScriptGivesTheSameRows) {
    const RowsCase& c = GetParam();
    Stream s(c.m);
    // The setup runs before the start, so that the first row already shows it.
    c.before(s);
    StartOptions o;
    o.startStimuli = false;
    startAcquisition(s.host(), c.m, o);
    // The 64-bit FNV offset basis, the standard start value of the hash.
    uint64_t h = 0xCBF29CE484222325ull;
    std::vector<uint8_t> data;
    std::size_t next = 0;
    for (int chunk = 0; chunk < c.chunks; ++chunk) {
        // Runs the actions due before this read; entries with the same number run in list order.
        while (next < c.at.size() && c.at[next].first == chunk) {
            c.at[next].second(s);
            ++next;
        }
        // A short read ends the test here, because a hash over fewer bytes could not be compared.
        ASSERT_EQ(s.host().read(0xA0, 2, c.chunkBytes, data), c.chunkBytes) << "chunk " << chunk;
        h = fnv1a(h, data);
    }
    stopAcquisition(s.host(), c.m);
    // Checked after the stop, so that the stop sequence is covered as well.
    EXPECT_TRUE(violations(kSerial).empty());
    // The message gives the hash in hex, the form used in the table.
    EXPECT_EQ(h, c.checksum) << std::hex << "0x" << h;
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Models, StreamRows, ::testing::ValuesIn(cases()),
                         [](const auto& tested) { return std::string(tested.param.name); });

// A register written while a row is being sent leaves that row alone and acts on the next one:
// the row is sampled at once, when its first word goes out.
TEST_F(SimTest, RegisterWriteActsFromTheNextRow) {
    Stream s(kDelvar);
    s.mode(FPSIM_DATA_CELL);
    s.writeAll({R(0x10, 4)});
    s.writeAll(kDelvarHead);
    // Without noise, the 0.02 offset alone keeps the word away from zero, so the comparisons below
    // cannot pass or fail by chance.
    fpsim_cell_params quiet = cell(10e6, 30e-12, 0.02, 0.0, 1);
    s.setCell(0x8000, quiet);
    startAcquisition(s.host(), kDelvar);
    const int channels = kDelvar.channels;
    const int zero = zeroWord(16);
    // The header, two rows and half of the third.
    std::vector<uint8_t> first;
    // 3 + 32 + 8 = 43 words, which ends the read after position 7 of row 2.
    const int firstWords = 3 + 2 * channels + channels / 2;
    ASSERT_EQ(s.host().read(0xA0, 2, 2 * firstWords, first), 2 * firstWords);
    // Source "None" on the channel at the last position of the row.
    const int position = channels - 1;
    // The last position is still unread in row 2, so its word can tell whether the write reached
    // the row in progress. channelAt gives the channel, as a position need not equal a channel
    // number.
    s.write(channelAt(kDelvar, position), kDelvarNone);
    std::vector<uint8_t> rest;
    // 8 + 32 = 40 words finish row 2 and add rows 3 and 4: 83 words in all, or 3 + 5 x 16.
    const int restWords = channels / 2 + 2 * channels;
    ASSERT_EQ(s.host().read(0xA0, 2, 2 * restWords, rest), 2 * restWords);
    std::vector<uint8_t> all = first;
    all.insert(all.end(), rest.begin(), rest.end());
    const auto at = [&](int row) {
        // For position 15, rows 2, 3 and 4 are at words 50, 66 and 82, all from the second read.
        return word(all, static_cast<std::size_t>(3 + row * channels + position));
    };
    EXPECT_NE(at(2), zero) << "the row being sent when the register was written";
    EXPECT_EQ(at(3), zero) << "the next row";
    EXPECT_EQ(at(4), zero);
    stopAcquisition(s.host(), kDelvar);
}

} // namespace
