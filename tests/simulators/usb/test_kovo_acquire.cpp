// The simulated Kovo's acquisition: the start and stop sequences the host sends, Sample Data on
// the simulated clock with the cell seen through the gain, source and offset registers, the
// stimulus played in step with the samples, the device's own packets and faults during a run.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <vector>

#include "host.h"

namespace {

using usbhost::kIn;
using usbhost::kOut;

constexpr long long kTickNs = 25000;
// Ticks of conversion that give twice the words the device can hold for the host (131072 bytes,
// about 65,000 words in full packets): it overflows, then drops as many packets again.
constexpr long long kOverfillTicks = 131072;
constexpr double kTick = 25e-6;

struct Packet {
    int type;
    std::vector<unsigned> words;
};

class KovoAcquireTest : public usbhost::KovoHost {
protected:
    void SetUp() override {
        KovoHost::SetUp();
        send({0x00, 0x80});
        readAll(); // the Reset Ack and the credits
    }
    void TearDown() override {
        usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0);
        KovoHost::TearDown();
    }
    static std::vector<unsigned char> amp(int address, int value) {
        return {0x02,
                0x82,
                static_cast<unsigned char>(address & 0xFF),
                static_cast<unsigned char>(address >> 8),
                static_cast<unsigned char>(value & 0xFF),
                static_cast<unsigned char>((value >> 8) & 0xFF)};
    }
    static std::vector<unsigned char> reg(int address, int value) {
        return {0x02,
                0x83,
                static_cast<unsigned char>(address),
                0x00,
                static_cast<unsigned char>(value),
                0x00};
    }
    // The host's start: stimulus mask, trigger mode, Acquire Start, and unless it waits for the
    // trigger, 1000 NOPs and the sync, in one write.
    void startAcquisition(bool stimulus, bool onTrigger = false) {
        std::vector<unsigned char> bytes;
        const auto add = [&](const std::vector<unsigned char>& more) {
            bytes.insert(bytes.end(), more.begin(), more.end());
        };
        if (stimulus)
            add(amp(2, 1));
        add(amp(7, onTrigger ? 7 : 6));
        add(amp(0, 1));
        if (!onTrigger) {
            bytes.insert(bytes.end(), 2000, 0x00);
            add(amp(4, 1));
        }
        send(bytes);
    }
    void stopAcquisition() {
        std::vector<unsigned char> bytes;
        for (const auto& p : {amp(4, 0), amp(1, 1), amp(10, 1), amp(3, 1)})
            bytes.insert(bytes.end(), p.begin(), p.end());
        send(bytes);
    }
    // The device's packets since the last look, framed by their headers.
    std::vector<Packet> packets() {
        const std::vector<unsigned char> all = readAll();
        std::vector<Packet> out;
        for (std::size_t at = 0; at + 2 <= all.size();) {
            Packet p{all[at + 1], {}};
            const std::size_t words = all[at];
            EXPECT_LE(at + 2 + 2 * words, all.size()) << "a packet cut short";
            for (std::size_t i = 0; i < words && at + 3 + 2 * i < all.size(); ++i)
                p.words.push_back(all[at + 2 + 2 * i] | (all[at + 3 + 2 * i] << 8));
            out.push_back(p);
            at += 2 + 2 * words;
        }
        return out;
    }
    static std::vector<unsigned> samples(const std::vector<Packet>& ps) {
        std::vector<unsigned> s;
        for (const Packet& p : ps)
            if (p.type == 6)
                s.insert(s.end(), p.words.begin(), p.words.end());
        return s;
    }
    static int count(const std::vector<Packet>& ps, int type) {
        int n = 0;
        for (const Packet& p : ps)
            n += p.type == type ? 1 : 0;
        return n;
    }
    void quietCell() {
        usbsim_kovo_cell cell{10e6, 30e-12, 500e6, 0.0, 0.0, 0.0};
        ASSERT_EQ(usbsim_kovo_set_cell("kovo10", &cell), USBSIM_OK);
    }
    // Stimulus Data packets of at most 255 words.
    void sendStimulus(const std::vector<unsigned>& words) {
        std::vector<unsigned char> bytes;
        for (std::size_t at = 0; at < words.size(); at += 255) {
            const std::size_t n = std::min<std::size_t>(255, words.size() - at);
            bytes.push_back(static_cast<unsigned char>(n));
            bytes.push_back(0x81);
            for (std::size_t i = 0; i < n; ++i) {
                bytes.push_back(static_cast<unsigned char>(words[at + i] & 0xFF));
                bytes.push_back(static_cast<unsigned char>(words[at + i] >> 8));
            }
        }
        send(bytes);
    }
    // A level held for ticks >= 2: the level record and a hold of ticks - 2.
    static void level(std::vector<unsigned>& to, int code, long long ticks) {
        to.insert(to.end(), {static_cast<unsigned>(code), 0u, 0u});
        if (ticks > 1)
            to.insert(to.end(), {0x4000u | static_cast<unsigned>((ticks - 2) >> 16),
                                 static_cast<unsigned>((ticks - 2) & 0xFFFF)});
    }
};

// 0x8000 + round(I x Rf x 32768 / 5 V)
int code(double amperes, double rf) {
    return 0x8000 + static_cast<int>(std::lround(amperes * rf * 32768.0 / 5.0));
}

TEST_F(KovoAcquireTest, StartArmsSyncStartsSamplesFlowInPacketsStopFlushesAndAcknowledges) {
    quietCell();
    send(amp(7, 6));
    send(amp(0, 1));
    EXPECT_EQ(usbsim_kovo_acquisition_state("kovo10"), 1);
    usbsim_clock_advance_ns(100 * kTickNs); // armed, not converting
    EXPECT_EQ(usbsim_kovo_samples_converted("kovo10"), 0);
    std::vector<unsigned char> nops(2000, 0x00);
    send(nops);
    send(amp(4, 1));
    EXPECT_EQ(usbsim_kovo_acquisition_state("kovo10"), 2);
    EXPECT_EQ(usbsim_kovo_samples_converted("kovo10"), 2); // the converter's pipeline

    // One word per tick, 200 to a packet: 450 ticks give two whole packets, 52 words wait.
    usbsim_clock_advance_ns(450 * kTickNs + kTickNs / 2);
    EXPECT_EQ(usbsim_kovo_samples_converted("kovo10"), 452);
    std::vector<Packet> ps = packets();
    ASSERT_EQ(count(ps, 6), 2);
    for (const Packet& p : ps) {
        if (p.type == 6) {
            EXPECT_EQ(p.words.size(), 200u);
        }
    }
    // No cell current at 0 V: every word is the converter's zero.
    for (unsigned w : samples(ps))
        EXPECT_EQ(w, 0x8000u);

    stopAcquisition();
    ps.clear();
    for (const Packet& p : packets())
        if (p.type != 3) // command credits aside
            ps.push_back(p);
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(ps[0].type, 6);
    EXPECT_EQ(ps[0].words.size(), 52u); // the partly filled packet, then the ack
    EXPECT_EQ(ps[1].type, 7);
    EXPECT_TRUE(ps[1].words.empty());
    EXPECT_EQ(usbsim_kovo_acquisition_state("kovo10"), 0);
    usbsim_clock_advance_ns(1000 * kTickNs);
    EXPECT_EQ(count(packets(), 6), 0);
    EXPECT_EQ(usbsim_kovo_samples_converted("kovo10"), 452);

    // Every host packet is in the log: 1000 host NOPs among them.
    int hostNops = 0;
    for (int i = 0; i < usbsim_kovo_packet_count("kovo10"); ++i) {
        usbsim_kovo_packet p{};
        ASSERT_EQ(usbsim_kovo_packet_get("kovo10", i, &p), USBSIM_OK);
        hostNops += p.type == 0 ? 1 : 0;
    }
    EXPECT_EQ(hostNops, 1000);
    for (int address : {0, 1, 4, 7, 10}) {
        int value = -1;
        EXPECT_EQ(usbsim_kovo_register_get("kovo10", USBSIM_SPACE_AMPLIFIER, 0, address, &value),
                  USBSIM_OK)
            << address;
    }
}

TEST_F(KovoAcquireTest, AStopIsAcknowledgedAlsoWhenNothingRanAndAResetEndsARunSilently) {
    send(amp(1, 1));
    std::vector<Packet> ps = packets();
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].type, 7);

    startAcquisition(false);
    usbsim_clock_advance_ns(10 * kTickNs);
    send({0x00, 0x80});
    EXPECT_EQ(usbsim_kovo_acquisition_state("kovo10"), 0);
    usbsim_clock_advance_ns(1000 * kTickNs);
    ps = packets();
    EXPECT_EQ(count(ps, 6), 0);
    EXPECT_EQ(count(ps, 7), 0);
}

TEST_F(KovoAcquireTest, TriggerModeWaitsForTheTriggerInput) {
    struct Case {
        int mode;
        bool starts;
    };
    for (const Case c : {Case{6, false}, Case{7, true}}) {
        SCOPED_TRACE(c.mode);
        send(amp(7, c.mode));
        send(amp(0, 1));
        usbsim_clock_advance_ns(50 * kTickNs);
        EXPECT_EQ(usbsim_kovo_samples_converted("kovo10"), 0);
        EXPECT_EQ(usbsim_kovo_trigger("kovo10"), c.starts ? 1 : 0);
        EXPECT_EQ(usbsim_kovo_acquisition_state("kovo10"), c.starts ? 2 : 1);
        usbsim_clock_advance_ns(10 * kTickNs);
        EXPECT_EQ(usbsim_kovo_samples_converted("kovo10"), c.starts ? 12 : 0);
        stopAcquisition(); // also ends the wait of an acquisition that never started
        EXPECT_EQ(usbsim_kovo_acquisition_state("kovo10"), 0);
        EXPECT_EQ(count(packets(), 7), 1);
    }
    EXPECT_EQ(usbsim_kovo_trigger("kovo10"), 0); // nothing armed
    EXPECT_EQ(usbsim_kovo_trigger("tavik0"), USBSIM_E_NOT_FOUND);
}

// The host drops the first two words; from there word k is the sample of stimulus tick k. A step
// of +10 mV at tick 20 charges the membrane through Rs: the first sample after the step and the
// decay follow Rs, Cm and Rm; the end settles at 10 mV / (Rs + Rm).
TEST_F(KovoAcquireTest, AVoltageStepGivesTheTransientAndSteadyCurrentOfTheCell) {
    const double rs = 10e6, cm = 30e-12, rm = 500e6;
    usbsim_kovo_cell cell{rs, cm, rm, 0.0, 0.0, 0.0};
    ASSERT_EQ(usbsim_kovo_set_cell("kovo10", &cell), USBSIM_OK);
    send(reg(3, 15)); // feedback code 15: 0.5 GOhm
    const double rf = 0.5e9;
    std::vector<unsigned> program;
    level(program, 2048, 20);
    level(program, 2048 - 80, 400); // the DAC inverts: 80 levels below 2048 are +10 mV
    program.push_back(0x8000);
    sendStimulus(program);
    startAcquisition(true);
    usbsim_clock_advance_ns(430 * kTickNs);
    stopAcquisition();
    const std::vector<unsigned> words = samples(packets());
    ASSERT_EQ(words.size(), 432u);
    const std::vector<unsigned> s(words.begin() + 2, words.end());

    for (int k = 0; k < 20; ++k)
        ASSERT_EQ(s[static_cast<std::size_t>(k)], 0x8000u) << k;
    const double dv = 0.010;
    const double tau = cm * rs * rm / (rs + rm);
    const double steady = dv / (rs + rm);
    // Sample j after the step ends j + 1 ticks into it: vm has moved by 1 - e^(-(j+1)dt/tau).
    for (int j = 0; j < 60; ++j) {
        const double vm = dv * rm / (rs + rm) * (1.0 - std::exp(-(j + 1) * kTick / tau));
        const double current = (dv - vm) / rs;
        EXPECT_NEAR(static_cast<double>(s[static_cast<std::size_t>(20 + j)]), code(current, rf),
                    1.0)
            << j;
    }
    // Settled (over 30 time constants): the steady current within one code.
    for (int k = 400; k < 420; ++k)
        EXPECT_NEAR(static_cast<double>(s[static_cast<std::size_t>(k)]), code(steady, rf), 1.0);
    // The time constant read back from the samples gives Cm; one code of error in each of two
    // samples some 1000 codes apart bounds the error of the logarithm by about 0.2 %.
    const double a = s[20] - static_cast<double>(code(steady, rf));
    const double b = s[30] - static_cast<double>(code(steady, rf));
    const double measuredTau = 10 * kTick / std::log(a / b);
    EXPECT_NEAR(measuredTau * (rs + rm) / (rs * rm), cm, 0.05 * cm);
    // After the end word the output returns to the holding level (0 V): the current decays to 0.
    EXPECT_LT(s[429], s[419]);
}

// The compensation registers against a cell whose values fall on their codes: CFast takes the
// pipette's charge away, CSlow with RSeries the membrane's transient, Leak the steady current.
TEST_F(KovoAcquireTest, CompensationRegistersCancelWhatTheyMatch) {
    const double rs = 10e6, rm = 500e6;
    const double cm = 77 * 100.0 / 255 * 1e-12;        // CSlowA code 77
    const double cp = (42 - 36) * 200.0 / 255 * 1e-12; // CFast code 42 on product 10
    usbsim_kovo_cell cell{rs, cm, rm, cp, 0.0, 0.0};
    ASSERT_EQ(usbsim_kovo_set_cell("kovo10", &cell), USBSIM_OK);
    const double rf = 0.5e9;
    const double dv = 0.010;
    const int zero = 0x8000;
    // Word j after a +10 mV step at tick 20 (the host's two dropped words already gone).
    const auto step = [&](const std::vector<std::vector<unsigned char>>& settings) {
        send({0x00, 0x80});
        packets();
        send(reg(3, 15));
        for (const auto& p : settings)
            send(p);
        std::vector<unsigned> program;
        level(program, 2048, 20);
        level(program, 2048 - 80, 200);
        sendStimulus(program);
        startAcquisition(true);
        usbsim_clock_advance_ns(218 * kTickNs);
        stopAcquisition();
        std::vector<unsigned> words = samples(packets());
        EXPECT_EQ(words.size(), 220u);
        words.resize(220, 0);
        return std::vector<int>(words.begin() + 22, words.end()); // 198 words of the step
    };
    const auto i2c = [](int address, int value) {
        return std::vector<unsigned char>{0x02,
                                          0x84,
                                          static_cast<unsigned char>(address),
                                          0x00,
                                          static_cast<unsigned char>(value),
                                          0x00};
    };
    const double membranePeak = dv / rs * rm / (rs + rm); // the membrane's part at the step
    const double steady = dv / (rs + rm);

    // Nothing compensated: the pipette's charge, spread over the first tick, comes on top.
    std::vector<int> s = step({});
    const double pipette = cp * dv / kTick;
    EXPECT_GT(s[0] - zero, code(membranePeak * 0.9 + pipette, rf) - zero);

    // CFast: the first word is the membrane's current alone (as the plain cell test predicts).
    s = step({i2c(50, 42)});
    const double vm1 = dv * rm / (rs + rm) * (1.0 - std::exp(-kTick / (cm * rs * rm / (rs + rm))));
    EXPECT_NEAR(s[0], code((dv - vm1) / rs, rf), 1.0);

    // CSlow and RSeries as well: what is left of the transient is the few per cent by which the
    // compensation's RC model (no Rm) differs from the cell.
    s = step({i2c(50, 42), i2c(33, 77), i2c(2, 255)});
    for (std::size_t j = 0; j < 60; ++j)
        EXPECT_LT(std::abs(s[j] - code(steady, rf)), 0.05 * (code(membranePeak, rf) - zero)) << j;
    EXPECT_NEAR(s[190], code(steady, rf), 1.0);

    // Leak as well (code 5: 1 / 510 MOhm): the steady current is gone.
    s = step({i2c(50, 42), i2c(33, 77), i2c(2, 255), i2c(48, 5)});
    for (std::size_t j = 150; j < s.size(); ++j)
        EXPECT_NEAR(s[j], zero, 1.0) << j;
}

// The pipette offset (JP and JP Fine) comes off the cell's junction offset only while enabled.
TEST_F(KovoAcquireTest, PipetteOffsetRegistersActWhileEnabled) {
    usbsim_kovo_cell cell{10e6, 30e-12, 500e6, 0.0, 0.010, 0.0}; // 10 mV junction offset
    ASSERT_EQ(usbsim_kovo_set_cell("kovo10", &cell), USBSIM_OK);
    struct Case {
        int enable, jp, fine;
        double offsetLeft; // volts
    };
    // JP code c: -254 + 2c mV; JP Fine code f: -5.08 + 0.04f mV (code 127 is 0 mV).
    for (const Case c : {Case{0, 132, 127, 0.010}, Case{1, 132, 127, 0.0}, Case{1, 130, 127, 0.004},
                         Case{1, 132, 255, -0.00512}}) {
        SCOPED_TRACE(testing::Message() << c.enable << " " << c.jp << " " << c.fine);
        send({0x00, 0x80});
        packets();
        send(reg(24, c.enable));
        send({0x02, 0x84, 0x00, 0x00, static_cast<unsigned char>(c.jp), 0x00});
        send({0x02, 0x84, 0x20, 0x00, static_cast<unsigned char>(c.fine), 0x00});
        startAcquisition(false);
        usbsim_clock_advance_ns(198 * kTickNs);
        const std::vector<unsigned> s = samples(packets());
        ASSERT_EQ(s.size(), 200u);
        EXPECT_NEAR(static_cast<double>(s[100]), code(c.offsetLeft / 510e6, 0.9e9), 1.0);
        stopAcquisition();
    }
}

// The input selector, the holding level and the DAC reference as the samples show them: with no
// stimulus the command is (reference - hold) x 0.125 mV.
TEST_F(KovoAcquireTest, SourceHoldAndReferenceRegistersActOnTheSamples) {
    const double rs = 10e6, rm = 500e6;
    usbsim_kovo_cell cell{rs, 30e-12, rm, 0.0, 0.0, 0.0};
    ASSERT_EQ(usbsim_kovo_set_cell("kovo10", &cell), USBSIM_OK);
    const double model = 10e6 + 100e6; // the amplifier's model cell (calibration input), settled
    struct Case {
        const char* what;
        int source; // -1: never written
        int hold;   // -1: never written
        int reference;
        double expected; // amperes
    };
    const double rf = 0.9e9; // the gain register's unwritten code 1
    for (const Case& c : {Case{"no command", -1, -1, -1, 0.0},
                          Case{"hold -10 mV", -1, 2048 + 80, -1, -0.010 / (rs + rm)},
                          Case{"reference +20 mV", 10, -1, 2048 + 160, 0.020 / (rs + rm)},
                          Case{"hold and reference", 10, 2048 - 40, 2048 + 40, 0.010 / (rs + rm)},
                          Case{"model cell", 9, 2048 - 80, -1, 0.010 / model},
                          Case{"input off", 8, 2048 - 80, -1, 0.0}}) {
        SCOPED_TRACE(c.what);
        send({0x00, 0x80}); // a fresh store for each case
        packets();
        if (c.source >= 0)
            send(reg(0, c.source));
        if (c.hold >= 0)
            send(amp(32, c.hold));
        if (c.reference >= 0)
            send(amp(64, c.reference));
        startAcquisition(false);
        usbsim_clock_advance_ns(198 * kTickNs);
        const std::vector<unsigned> s = samples(packets());
        ASSERT_EQ(s.size(), 200u);
        for (std::size_t k = 0; k < s.size(); ++k)
            ASSERT_NEAR(static_cast<double>(s[k]), code(c.expected, rf), 1.0) << k;
        stopAcquisition();
    }
}

// A stimulus started with the acquisition waits for the sync, whatever time passes before it, and
// its levels and ticks are the ones the samples show.
TEST_F(KovoAcquireTest, TheStimulusStartsWithTheSamplesAndItsLevelsAreSeenInThem) {
    usbsim_kovo_cell resistor{1e6, 1e-15, 9e6, 0.0, 0.0, 0.0}; // settles within a tick
    ASSERT_EQ(usbsim_kovo_set_cell("kovo10", &resistor), USBSIM_OK);
    std::vector<unsigned> program;
    for (int i = 0; i < 6; ++i)
        level(program, 2048 - 40 * (i % 2), 7 + i);
    program.push_back(0x8000);
    sendStimulus(program);
    std::vector<unsigned char> start;
    for (const auto& p : {amp(2, 1), amp(7, 6), amp(0, 1)})
        start.insert(start.end(), p.begin(), p.end());
    send(start);
    usbsim_clock_advance_ns(37 * kTickNs); // the time the NOPs take: nothing plays
    send(amp(4, 1));
    usbsim_clock_advance_ns(198 * kTickNs);
    std::vector<Packet> ps = packets();
    EXPECT_EQ(count(ps, 5), 1); // the start notice
    const std::vector<unsigned> words = samples(ps);
    ASSERT_EQ(words.size(), 200u);
    // Level changes in the samples after 7, 8, 9, 10 and 11 ticks; after 12 more the end word
    // brings the holding level back.
    std::vector<int> edges;
    for (std::size_t k = 3; k < words.size(); ++k)
        if ((words[k] > 0x8000u + 100) != (words[k - 1] > 0x8000u + 100))
            edges.push_back(static_cast<int>(k) - 2);
    EXPECT_EQ(edges, (std::vector<int>{7, 15, 24, 34, 45, 57}));
    std::vector<usbsim_kovo_level_run> runs(8);
    ASSERT_EQ(usbsim_kovo_played_levels("kovo10", runs.data(), 8), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(runs[static_cast<std::size_t>(i)].ticks, 7 + i);
    stopAcquisition();
}

TEST_F(KovoAcquireTest, StimulusNotifyAtTheStartAndOnceWhenThePlayerRunsDry) {
    std::vector<unsigned> program;
    level(program, 2000, 3);
    sendStimulus(program); // no end word: the player runs dry after 3 ticks
    send(amp(2, 1));
    usbsim_clock_advance_ns(20 * kTickNs);
    std::vector<Packet> ps = packets();
    std::vector<unsigned> notices;
    for (const Packet& p : ps)
        if (p.type == 5)
            notices.push_back(p.words.at(0));
    EXPECT_EQ(notices, (std::vector<unsigned>{1, 3}));
    sendStimulus(program); // fed again: it plays, then runs dry once more
    usbsim_clock_advance_ns(20 * kTickNs);
    notices.clear();
    for (const Packet& p : packets())
        if (p.type == 5)
            notices.push_back(p.words.at(0));
    EXPECT_EQ(notices, (std::vector<unsigned>{3}));
}

TEST_F(KovoAcquireTest, KeepAliveNopsWhileTheDeviceHasNothingToSay) {
    usbsim_clock_advance_ns(499000000);
    EXPECT_TRUE(readAll().empty());
    usbsim_clock_advance_ns(1000000);
    EXPECT_EQ(readAll(), (std::vector<unsigned char>{0x00, 0x00}));
    ASSERT_EQ(usbsim_kovo_set_keepalive("kovo10", 0), USBSIM_OK);
    usbsim_clock_advance_ns(3000000000LL);
    EXPECT_TRUE(readAll().empty());
    EXPECT_EQ(usbsim_kovo_set_keepalive("kovo10", -1), USBSIM_E_INVALID_ARGUMENT);
    // A running acquisition has something to say: no NOPs among its samples.
    ASSERT_EQ(usbsim_kovo_set_keepalive("kovo10", 1), USBSIM_OK);
    startAcquisition(false);
    for (int i = 0; i < 5; ++i)
        usbsim_clock_advance_ns(200 * kTickNs);
    const std::vector<Packet> ps = packets();
    EXPECT_EQ(count(ps, 0), 0);
    EXPECT_EQ(count(ps, 6), 5);
}

// The telegraph outputs: the first-stage gain on select 3, the second on select 2.
TEST_F(KovoAcquireTest, UtilityDacWordsGiveTheTelegraphVoltages) {
    double volts = -1.0;
    EXPECT_EQ(usbsim_kovo_utility_dac("kovo10", 3, &volts), USBSIM_E_NOT_FOUND);
    send(amp(16, 0x8CCC)); // code 204 on select 3: 1.0 V
    send(amp(16, 0x8BFF)); // code 1023 on select 2: 5.0 V
    send(amp(16, 0x81FF)); // code 511 on select 0: 2.5 V
    struct Case {
        int select;
        double volts;
    };
    for (const Case c : {Case{3, 204 * 5.0 / 1023}, Case{2, 5.0}, Case{0, 511 * 5.0 / 1023}}) {
        ASSERT_EQ(usbsim_kovo_utility_dac("kovo10", c.select, &volts), USBSIM_OK);
        EXPECT_DOUBLE_EQ(volts, c.volts);
    }
    EXPECT_EQ(usbsim_kovo_utility_dac("kovo10", 1, &volts), USBSIM_E_NOT_FOUND);
    EXPECT_EQ(usbsim_kovo_utility_dac("kovo10", 4, &volts), USBSIM_E_INVALID_ARGUMENT);
    send({0x00, 0x80});
    EXPECT_EQ(usbsim_kovo_utility_dac("kovo10", 3, &volts), USBSIM_E_NOT_FOUND);
}

TEST_F(KovoAcquireTest, CellSettingsAreChecked) {
    usbsim_kovo_cell good{10e6, 30e-12, 500e6, 0.0, 0.005, 1e-12};
    EXPECT_EQ(usbsim_kovo_set_cell("kovo10", &good), USBSIM_OK);
    EXPECT_EQ(usbsim_kovo_set_cell("kovo10", nullptr), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_kovo_set_cell("tavik0", &good), USBSIM_E_NOT_FOUND);
    for (int field = 0; field < 6; ++field) {
        usbsim_kovo_cell bad = good;
        double* values[] = {&bad.series_resistance,
                            &bad.membrane_capacitance,
                            &bad.membrane_resistance,
                            &bad.pipette_capacitance,
                            &bad.offset,
                            &bad.noise_rms};
        *values[field] = field == 4 ? std::nan("") : -1.0;
        EXPECT_EQ(usbsim_kovo_set_cell("kovo10", &bad), USBSIM_E_INVALID_ARGUMENT) << field;
    }
}

// A host that stops reading: the device holds 128 KiB, then drops samples and says so once.
TEST_F(KovoAcquireTest, AHostThatDoesNotReadGetsOneErrorAndTheStreamGoesOnAfterwards) {
    quietCell();
    startAcquisition(false);
    usbsim_clock_advance_ns(kOverfillTicks * kTickNs); // far more than the device holds
    EXPECT_LE(usbsim_in_pending("kovo10"), 131072);
    std::vector<Packet> ps = packets();
    ASSERT_EQ(count(ps, 2), 1);
    for (const Packet& p : ps) {
        if (p.type == 2) {
            EXPECT_EQ(p.words, std::vector<unsigned>{1});
        }
    }
    EXPECT_EQ(ps.back().type, 2); // everything after the overflow was dropped
    usbsim_clock_advance_ns(200 * kTickNs);
    ps = packets();
    EXPECT_EQ(count(ps, 6), 1);
    EXPECT_EQ(count(ps, 2), 0);
}

// Faults during a run, as the host's reads see them.
TEST_F(KovoAcquireTest, FaultsDuringARunReachTheHost) {
    quietCell();
    startAcquisition(false);
    packets(); // the command credits
    std::vector<char> buf(32768);
    const auto read = [&] { return usb_bulk_read(h_, kIn, buf.data(), 32768, 10); };
    usbsim_clock_advance_ns(200 * kTickNs);
    ASSERT_EQ(usbsim_inject_fault("kovo10", USBSIM_FAULT_TIMEOUT, kIn, 1), USBSIM_OK);
    EXPECT_EQ(read(), -ETIMEDOUT);
    EXPECT_EQ(read(), 402); // one packet of 200 words, kept through the time-out
    ASSERT_EQ(usbsim_inject_fault("kovo10", USBSIM_FAULT_STALL, kIn, 0), USBSIM_OK);
    usbsim_clock_advance_ns(200 * kTickNs);
    EXPECT_EQ(read(), -EPIPE);
    EXPECT_EQ(usb_clear_halt(h_, kIn), 0);
    EXPECT_EQ(read(), 402);
    ASSERT_EQ(usbsim_inject_fault("kovo10", USBSIM_FAULT_SHORT, kIn, 1), USBSIM_OK);
    usbsim_clock_advance_ns(200 * kTickNs);
    EXPECT_EQ(usb_bulk_read(h_, kIn, buf.data(), 300, 10), 150);
    EXPECT_EQ(read(), 252);
    ASSERT_EQ(usbsim_inject_fault("kovo10", USBSIM_FAULT_UNPLUG, 0, 0), USBSIM_OK);
    usbsim_clock_advance_ns(200 * kTickNs);
    EXPECT_EQ(read(), -ENODEV);
}

TEST_F(KovoAcquireTest, PacingModesAreChecked) {
    EXPECT_EQ(usbsim_clock_set_pacing(2, 1.0), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 0.0), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1001.0), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, std::nan("")),
              USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 0.0), USBSIM_OK);
}

// Under real-time pacing a waiting read is answered by the samples that the passing time brings.
// No duration is asserted: the rate itself is measured by bench/usbsim_kovo_rate.
TEST_F(KovoAcquireTest, RealTimePacingDeliversSamplesToAWaitingRead) {
    quietCell();
    startAcquisition(false);
    packets(); // the command credits
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 10.0), USBSIM_OK);
    const long long before = usbsim_clock_now_ns();
    std::vector<char> buf(32768);
    const int n = usb_bulk_read(h_, kIn, buf.data(), 32768, 2000);
    ASSERT_GT(n, 2);
    EXPECT_EQ(buf[1], 6);
    EXPECT_GT(usbsim_clock_now_ns(), before);
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_MANUAL, 1.0), USBSIM_OK);
    const long long frozen = usbsim_clock_now_ns();
    EXPECT_EQ(usbsim_clock_now_ns(), frozen);
}

} // namespace

// The hand-over stamp of a Sample Data packet: set by the read that takes its last byte, on the
// host's monotonic clock, for every word of the packet and none of the next.
TEST_F(KovoAcquireTest, APacketIsStampedByTheReadThatTakesItsLastByte) {
    quietCell();
    startAcquisition(false);
    readAll();                              // the command credits of the start
    usbsim_clock_advance_ns(450 * kTickNs); // words 0-199 and 200-399 in two packets
    const auto monotonicNs = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1000000000LL + ts.tv_nsec;
    };
    EXPECT_EQ(usbsim_kovo_sample_sent_ns("kovo10", 0), USBSIM_E_NOT_FOUND);
    std::vector<char> chunk(32768);
    ASSERT_EQ(usb_bulk_read(h_, kIn, chunk.data(), 300, 10), 300); // most of the first packet
    EXPECT_EQ(usbsim_kovo_sample_sent_ns("kovo10", 0), USBSIM_E_NOT_FOUND);
    const long long before = monotonicNs();
    ASSERT_EQ(usb_bulk_read(h_, kIn, chunk.data(), 200, 10), 200); // its end, the next's head
    const long long after = monotonicNs();
    const long long first = usbsim_kovo_sample_sent_ns("kovo10", 0);
    EXPECT_GE(first, before);
    EXPECT_LE(first, after);
    EXPECT_EQ(usbsim_kovo_sample_sent_ns("kovo10", 199), first);
    EXPECT_EQ(usbsim_kovo_sample_sent_ns("kovo10", 200), USBSIM_E_NOT_FOUND);
    readAll();
    const long long second = usbsim_kovo_sample_sent_ns("kovo10", 399);
    EXPECT_GE(second, after);
    EXPECT_EQ(usbsim_kovo_sample_sent_ns("kovo10", 200), second);
    EXPECT_EQ(usbsim_kovo_sample_sent_ns("kovo10", 400), USBSIM_E_NOT_FOUND); // still in the device
    EXPECT_EQ(usbsim_kovo_sample_sent_ns("kovo10", -1), USBSIM_E_NOT_FOUND);
    EXPECT_EQ(usbsim_kovo_sample_sent_ns("nobody", 0), USBSIM_E_NOT_FOUND);

    // Packets the device dropped for want of room are never stamped; the next ones are. A Reset
    // drops what was queued: those words are never stamped either, even as later bytes are read.
    usbsim_clock_advance_ns(kOverfillTicks * kTickNs);
    readAll();
    const long long converted = usbsim_kovo_samples_converted("kovo10");
    EXPECT_EQ(usbsim_kovo_sample_sent_ns("kovo10", converted - 1000), USBSIM_E_NOT_FOUND);
    usbsim_clock_advance_ns(400 * kTickNs);
    send({0x00, 0x80});
    readAll();
    usbsim_clock_advance_ns(2000LL * 1000000); // keep-alive NOPs after the Reset
    readAll();
    EXPECT_EQ(usbsim_kovo_sample_sent_ns("kovo10", converted + 100), USBSIM_E_NOT_FOUND);

    // A new acquisition counts its words from 0 again.
    startAcquisition(false);
    readAll();
    usbsim_clock_advance_ns(250 * kTickNs);
    readAll();
    EXPECT_GE(usbsim_kovo_sample_sent_ns("kovo10", 0), after);
    EXPECT_EQ(usbsim_kovo_sample_sent_ns("kovo10", 200), USBSIM_E_NOT_FOUND);
}
