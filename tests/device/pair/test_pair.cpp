// The device pair on two member test devices opened into the handle table: opening it, its
// routing of every group (a table of operations and where each one arrives), the members run
// at once on two threads, members' errors returned as the operation's code, callbacks passed
// on, diagnostics, and closing with the membership respected.
#include "device/device_gate.h"
#include "device/hardware_pair.h"
#include "pair_member.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace velmora_test;
using OrvanecAPI::HardwarePair;
using Entries = std::vector<std::string>;

namespace {

// A function-local static is built on first use and outlives a test, so SetUp empties it. Without
// that, a test would see the codes reported in an earlier one.
std::vector<VELMORA_ERRNUM>& reports() {
    static std::vector<VELMORA_ERRNUM> codes;
    return codes;
}
// Kept in step with reports(): entry i here is the handle under which code i there was reported.
// The two have to be cleared together.
std::vector<int>& reportHandles() {
    static std::vector<int> handles;
    return handles;
}
// A plain function rather than a capturing lambda, because the tests pass it as a function pointer
// and later compare its address with the stored one. That is also why it records into the statics
// and not into the fixture.
void onError(int h, VELMORA_ERRNUM code, const char16_t*) {
    reports().push_back(code);
    reportHandles().push_back(h);
}
// Empty on purpose: the callback test only checks that the addresses of these two arrive at every
// device.
void onAcquire(int, int, unsigned int) {}
void onStimulus(int, int, unsigned long long) {}

// A of 16 channels and B of 8, open under their own handles, and their pair.
class PairTest : public ::testing::Test {
protected:
    // The order matters. The members come first because the pair is opened from their handles, and
    // the pair's handle is noted last so that TearDown, going backwards, reaches it first.
    void SetUp() override {
        reports().clear();
        reportHandles().clear();
        a = openMember("A", 16);
        b = openMember("B", 8);
        ASSERT_EQ(velmora_initialize_pair(&hPair, a->handle, b->handle), VELMORA_ERR_OK);
        // The table gives out the base type. The cast proves that the handle really holds a pair
        // and gives the tests access to calls made directly, without the exported functions. A
        // null result ends the test here, before it is dereferenced.
        pair = dynamic_cast<HardwarePair*>(velmora::amp(hPair));
        ASSERT_NE(pair, nullptr);
        opened.push_back(hPair);
    }
    // Backwards through the opening order is enough to respect membership, because a pair can only
    // be opened after its members. Closing a member of a pair that is still open throws
    // VELMORA_ERR_DEVICE_CONTENTION, which would fail the test during cleanup.
    void TearDown() override {
        // Pairs first (newest first), then the members.
        for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
            // Some tests close handles themselves. Their slots are null by now and are skipped.
            if (velmora::amp(*it) != nullptr) {
                velmora::closeAmp(*it);
            }
        }
    }
    // Takes a free handle, builds the device with that number and stores it in the slot, in that
    // order because the device carries its own handle. The returned pointer is for looking at and
    // arranging the device; cleanup goes through the handle noted in opened, and nothing here
    // deletes the pointer.
    PairMember* openMember(const char* name, int channels) {
        int h = -1;
        velmora::hndl_new(&h);
        DeviceShape shape;
        shape.handle = h;
        shape.channels = channels;
        // Stimuli 0 and 1 exist on every member. A test that wants B to refuse stimulus 1 lowers
        // B's count itself.
        shape.stimuli = 2;
        // Only A gets a model of its own. That makes it visible whose record a pair has copied.
        shape.model = name[0] == 'A' ? VELMORA_HW_MODEL_DELVAR : VELMORA_HW_MODEL_SKIV;
        auto* device = new PairMember(name, journal, shape);
        velmora::setAmp(h, device);
        opened.push_back(h);
        return device;
    }
    // Uses EXPECT and not ASSERT, since a fatal assertion needs a function returning void. The
    // members must already be in opened, so that the new pair is closed before them.
    int openPair(int hA, int hB) {
        int h = -1;
        EXPECT_EQ(velmora_initialize_pair(&h, hA, hB), VELMORA_ERR_OK);
        opened.push_back(h);
        return h;
    }

    // Shared by all members, so its entries show the order of calls across devices, each one led
    // by the member's name. It is a field of the fixture and so is still there while TearDown
    // closes the members.
    Journal journal;
    PairMember* a = nullptr;
    PairMember* b = nullptr;
    HardwarePair* pair = nullptr;
    int hPair = -1;
    // Handles in the order of opening; TearDown depends on that order.
    std::vector<int> opened;
};

// What a call threw, as a code (0: nothing).
VELMORA_ERRNUM thrownBy(const std::function<void()>& call) {
    // Only thrown codes are turned into a result. An exception of another type passes through and
    // fails the test, and a code that is returned instead of thrown is not seen here.
    try {
        call();
    } catch (VELMORA_ERRNUM code) {
        return code;
    }
    return VELMORA_ERR_OK;
}

// ---- Opening ---------------------------------------------------------------------------------

TEST_F(PairTest, ThePairDescribesBothChannelSetsWithAsRecord) {
    // 16 channels of A and 8 of B make 24.
    EXPECT_EQ(pair->hwProps.nchans, 24);
    EXPECT_EQ(pair->getChannelCount(), 24);
    EXPECT_EQ(pair->hwProps.nstimuli, a->hwProps.nstimuli);
    // A was opened as DELVAR and B as SKIV, so this value can only come from A's record.
    EXPECT_EQ(pair->identity.model, VELMORA_HW_MODEL_DELVAR);
    // The handle is the exception to the copied record: the pair has its own, different from both
    // members'.
    EXPECT_EQ(pair->handle, hPair);
    EXPECT_EQ(pair->initError, VELMORA_ERR_OK);
    EXPECT_NE(hPair, a->handle);
    EXPECT_NE(hPair, b->handle);
    // The count belongs to the member: each of the two is held by one pair, while the pair itself
    // is held by none.
    EXPECT_EQ(OrvanecAPI::pairUsers(a->handle), 1);
    EXPECT_EQ(OrvanecAPI::pairUsers(b->handle), 1);
    EXPECT_EQ(OrvanecAPI::pairUsers(hPair), 0);
}

TEST_F(PairTest, OpeningRefusesWithItsCodesAndLinesAndLeavesTheOutputAlone) {
    struct Row {
        const char* what;
        // Gets the address of the output variable, so that the row with the null pointer can
        // ignore it and the others can show that it stays untouched.
        std::function<VELMORA_ERRNUM(int*)> call;
        VELMORA_ERRNUM code;
        // Together with the number below, the place in the API source that the error output has to
        // name. It tells apart refusals that share a code, such as a handle out of range and an
        // empty slot.
        const char* function;
        unsigned line;
    };
    const int hA = a->handle;
    const int hB = b->handle;
    const int hP = hPair;
    // The last two rows try the overlap from both sides: a device may not be joined with a pair
    // that already contains it, whether the pair is given as A or as B.
    const std::vector<Row> rows = {
        {"null ph", [&](int*) { return velmora_initialize_pair(nullptr, hA, hB); },
         VELMORA_ERR_RETURN_POINTER_NULL, "velmora_initialize_pair", 699},
        {"same handle", [&](int* ph) { return velmora_initialize_pair(ph, hA, hA); },
         VELMORA_ERR_BAD_HANDLE, "velmora_initialize_pair", 702},
        {"A out of range", [&](int* ph) { return velmora_initialize_pair(ph, -3, hB); },
         VELMORA_ERR_BAD_HANDLE, "checkHandle", 336},
        {"B empty slot", [&](int* ph) { return velmora_initialize_pair(ph, hA, 1000); },
         VELMORA_ERR_BAD_HANDLE, "checkHandle", 339},
        {"A with a pair holding A", [&](int* ph) { return velmora_initialize_pair(ph, hA, hP); },
         VELMORA_ERR_BAD_HANDLE, "velmora_initialize_pair", 706},
        {"a pair holding B with B", [&](int* ph) { return velmora_initialize_pair(ph, hP, hB); },
         VELMORA_ERR_BAD_HANDLE, "velmora_initialize_pair", 706},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // An arbitrary value that no call here would store, so any write to the output shows up
        // below.
        int out = 4242;
        // Both captures live for one row, so output from an earlier row cannot satisfy the checks
        // of this one.
        StreamCapture err(std::cerr);
        StreamCapture console(std::cout);
        EXPECT_EQ(row.call(&out), row.code);
        EXPECT_EQ(out, 4242);
        const auto lines = err.lines();
        // The refusal's own place is searched for among all the lines, because the reporter adds
        // its own line after it.
        bool own = false;
        for (const auto& l : lines) {
            own = own || is_location_line(l, location(velmora::kApiSource, row.line, row.function));
        }
        EXPECT_TRUE(own) << ::testing::PrintToString(lines);
        // Reported under handle -1: the reporter's own handle check, no callback, no console.
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(
            is_location_line(lines.back(), location(velmora::kApiSource, 336, "checkHandle")));
        EXPECT_TRUE(reports().empty());
        EXPECT_TRUE(console.text().empty());
    }
    // No slot was used up by the refusals, and nothing new is a member.
    int h = -1;
    // Handles have been given out in rising order in this test, so the next free one follows the
    // pair's. A slot kept by one of the six refusals would move this number up. Nothing is stored
    // under h, so it needs no closing.
    velmora::hndl_new(&h);
    EXPECT_EQ(h, hPair + 1);
    EXPECT_EQ(OrvanecAPI::pairUsers(a->handle), 1);
}

TEST_F(PairTest, AFullHandleTableRefusesAtItsLine) {
    // Remembers just the slots this test fills, so that the ones holding A, B and the pair are
    // left alone when it cleans up.
    std::vector<int> filled;
    for (int h = 0; h < velmora::kMaxHandles; ++h) {
        if (velmora::amp(h) == nullptr) {
            // Any non-null pointer makes a slot count as taken, so A serves for all of them and no
            // further devices are needed.
            velmora::setAmp(h, a);
            filled.push_back(h);
        }
    }
    int out = 77;
    StreamCapture err(std::cerr);
    EXPECT_EQ(velmora_initialize_pair(&out, a->handle, b->handle), VELMORA_ERR_BAD_HANDLE);
    // Emptied before the checks that follow, so that the table is back in order whatever they
    // find. Until then, many slots point to the same device A.
    for (int h : filled) {
        velmora::setAmp(h, nullptr);
    }
    EXPECT_EQ(out, 77);
    // With no output at all, at(0) throws and the test fails, where an index would read past the
    // end.
    EXPECT_TRUE(
        is_location_line(err.lines().at(0), location(velmora::kApiSource, 373, "hndl_new")));
}

// ---- Closing -----------------------------------------------------------------------------------

TEST_F(PairTest, AMemberOfAnOpenPairCannotBeClosedAndThePairStillWorks) {
    StreamCapture err(std::cerr);
    // closeAmp reports its refusal by throwing the code, hence thrownBy and not a comparison of a
    // returned value.
    EXPECT_EQ(thrownBy([&] { velmora::closeAmp(a->handle); }), VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(
        is_location_line(err.lines().at(0), location(velmora::kApiSource, 390, "closeAmp")));
    // The refusal has to come before anything is taken apart: the slot still holds the same
    // device.
    ASSERT_EQ(velmora::amp(a->handle), a);
    // The pair still reaches both members.
    EXPECT_EQ(velmora_acquire_enable_channel(hPair, 3, true), VELMORA_ERR_OK);
    // Pair channel 17 is 17 - 16 = 1 on B, while channel 3 above stays 3 on A.
    EXPECT_EQ(velmora_acquire_enable_channel(hPair, 17, false), VELMORA_ERR_OK);
    EXPECT_EQ(journal.entries(), (Entries{"A: enableChannel 3 1", "B: enableChannel 1 0"}));
}

TEST_F(PairTest, ClosingThePairLeavesBothMembersOpenAndFreeToClose) {
    // The numbers are copied first, so that the slot can be checked after its device is closed
    // without reading the handle through the member pointer.
    const int hA = a->handle;
    const int hB = b->handle;
    // Closing the pair gives up its hold on both members but does not close them; the two counts
    // below go from 1 to 0.
    velmora::closeAmp(hPair);
    EXPECT_EQ(velmora::amp(hPair), nullptr);
    EXPECT_EQ(OrvanecAPI::pairUsers(a->handle), 0);
    EXPECT_EQ(OrvanecAPI::pairUsers(b->handle), 0);
    // Both usable under their own handles.
    EXPECT_EQ(velmora_acquire_enable_channel(hA, 15, true), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_acquire_enable_channel(hB, 7, true), VELMORA_ERR_OK);
    EXPECT_EQ(journal.entries(), (Entries{"A: enableChannel 15 1", "B: enableChannel 7 1"}));
    // And closable now.
    EXPECT_NO_THROW(velmora::closeAmp(hB));
    // TearDown will find the slots of B and of the pair empty and close only A.
    EXPECT_EQ(velmora::amp(hB), nullptr);
}

// A member of two pairs can be closed only after both.
TEST_F(PairTest, MembershipCountsEveryPair) {
    // A is the first member of one pair and the second of the other, so the count must not depend
    // on the position. It goes from 2 to 1 when the first pair closes, which still refuses the
    // close, and to 0 after the second.
    PairMember* c = openMember("C", 2);
    const int hSecond = openPair(c->handle, a->handle);
    EXPECT_EQ(OrvanecAPI::pairUsers(a->handle), 2);
    velmora::closeAmp(hPair);
    StreamCapture err(std::cerr);
    EXPECT_EQ(thrownBy([&] { velmora::closeAmp(a->handle); }), VELMORA_ERR_DEVICE_CONTENTION);
    velmora::closeAmp(hSecond);
    EXPECT_NO_THROW(velmora::closeAmp(a->handle));
}

// ---- Routing ---------------------------------------------------------------------------------

// Where each operation arrives, with the member's channel, and what the pair answers.
TEST_F(PairTest, EachOperationReachesTheMembersItsGroupNames) {
    struct Row {
        const char* what;
        std::function<std::string(HardwarePair&)> call; // the pair's answer as text
        // The members' entries in order of arrival, with the channel as the member received it.
        // Empty means that neither member noted the call.
        Entries arrives;
        std::string answer;
        // Only a thrown code. A code that the operation returns is part of the answer text
        // instead, where \"0\" is success.
        VELMORA_ERRNUM thrown;
    };
    // Gives an operation without a result the empty answer, so that it fits the same table as
    // those that return something.
    auto none = [](std::function<void()> f) {
        f();
        return std::string();
    };
    double samples[4];
    std::uint64_t first = 0;
    bool last = false;
    // A channel from 16 up goes to B less 16. The value 0x8000 (32768) means all channels and is
    // passed on unchanged where the operation knows it; getAcquireError does not, so there it is
    // an ordinary channel and arrives at B as 32768 - 16 = 32752. For setStimulusSelect the last
    // flag is false in the call but arrives as 1.
    const std::vector<Row> rows = {
        // By channel: the boundary at A's 16 channels.
        {"set gain 15",
         [&](HardwarePair& p) { return std::to_string(p.ChannelSetGain(15, 2)); },
         {"A: ChannelSetGain 15 2"},
         "0",
         VELMORA_ERR_OK},
        {"set gain 16",
         [&](HardwarePair& p) { return std::to_string(p.ChannelSetGain(16, 2)); },
         {"B: ChannelSetGain 0 2"},
         "0",
         VELMORA_ERR_OK},
        {"set gain 23",
         [&](HardwarePair& p) { return std::to_string(p.ChannelSetGain(23, 2)); },
         {"B: ChannelSetGain 7 2"},
         "0",
         VELMORA_ERR_OK},
        {"set gain 24: B refuses its channel 8",
         [&](HardwarePair& p) { return std::to_string(p.ChannelSetGain(24, 2)); },
         {},
         "",
         VELMORA_ERR_INVALID_CHANNEL},
        {"set gain -1: A refuses it",
         [&](HardwarePair& p) { return std::to_string(p.ChannelSetGain(-1, 2)); },
         {},
         "",
         VELMORA_ERR_INVALID_CHANNEL},
        {"set gain all: A, then B",
         [&](HardwarePair& p) { return std::to_string(p.ChannelSetGain(0x8000, 3)); },
         {"A: ChannelSetGain 32768 3", "B: ChannelSetGain 32768 3"},
         "0",
         VELMORA_ERR_OK},
        {"get gain 20",
         [&](HardwarePair& p) {
             // The channel becomes 20 - 16 = 4, and the member answers its channel plus 100, so
             // 104 shows that the value came from B's channel 4. The -1 would remain if nothing
             // were stored.
             int g = -1;
             p.ChannelGetGain(20, &g);
             return std::to_string(g);
         },
         {"B: ChannelGetGain 4"},
         "104",
         VELMORA_ERR_OK},
        {"get gain all: pair channel 0, A alone",
         [&](HardwarePair& p) {
             // A getter has one value to give, so the request for all channels is put to A alone.
             // A sees 32768 itself and answers 32768 + 100 = 32868.
             int g = -1;
             p.ChannelGetGain(0x8000, &g);
             return std::to_string(g);
         },
         {"A: ChannelGetGain 32768"},
         "32868",
         VELMORA_ERR_OK},
        {"register: channel second",
         [&](HardwarePair& p) {
             // The register comes first here and the channel second. Only the second may be
             // shifted, 18 - 16 = 2, and register 3 has to arrive as it is.
             return std::to_string(p.ChannelSetReg(VELMORA_REGISTER(3), 18, 1.5, true));
         },
         {"B: ChannelSetReg 3 2 1.5 1"},
         "0",
         VELMORA_ERR_OK},
        {"register enable getter",
         [&](HardwarePair& p) {
             // Starts false, so the answer \"1\" proves that the member's value was written
             // through the pointer.
             bool on = false;
             p.ChannelGetRegEnable(VELMORA_REGISTER(2), 17, &on);
             return std::to_string(on);
         },
         {"B: ChannelGetRegEnable 2 1"},
         "1",
         VELMORA_ERR_OK},
        {"gain stage (by channel)",
         [&](HardwarePair& p) { return std::to_string(p.ChannelSetGain1(19, 1)); },
         {"B: ChannelSetGain1 3 1"},
         "0",
         VELMORA_ERR_OK},
        {"high-pass (by channel)",
         [&](HardwarePair& p) { return std::to_string(p.ChannelSetHPF(2, 9)); },
         {"A: ChannelSetHPF 2 9"},
         "0",
         VELMORA_ERR_OK},
        {"digital leak (by channel)",
         [&](HardwarePair& p) { return std::to_string(p.ChannelSetDigitalLeak(16, 0.5)); },
         {"B: ChannelSetDigitalLeak 0 0.5"},
         "0",
         VELMORA_ERR_OK},
        {"enable channel",
         [&](HardwarePair& p) { return none([&] { p.enableChannel(21, false); }); },
         {"B: enableChannel 5 0"},
         "",
         VELMORA_ERR_OK},
        {"stimulus select writes the register",
         [&](HardwarePair& p) { return none([&] { p.setStimulusSelect(17, 1, false); }); },
         {"B: setStimulusSelect 1 1 1"},
         "",
         VELMORA_ERR_OK},
        {"stimulus select all",
         [&](HardwarePair& p) { return none([&] { p.setStimulusSelect(0x8000, 0, false); }); },
         {"A: setStimulusSelect 32768 0 1", "B: setStimulusSelect 32768 0 1"},
         "",
         VELMORA_ERR_OK},
        {"set gain helper",
         [&](HardwarePair& p) { return none([&] { p.setGain(0, 1, true); }); },
         {"A: setGain 0 1 1"},
         "",
         VELMORA_ERR_OK},
        {"source getter",
         [&](HardwarePair& p) { return std::to_string(p.getSource(22)); },
         {"B: getSource 6"},
         "16",
         VELMORA_ERR_OK},
        {"acquire error: 0x8000 is a channel beyond A",
         [&](HardwarePair& p) { return std::to_string(p.getAcquireError(0x8000)); },
         {"B: getAcquireError 32752"},
         "0",
         VELMORA_ERR_OK},
        {"read",
         [&](HardwarePair& p) { return std::to_string(p.read(18, samples, 4, &first, &last)); },
         {"B: read 2 4"},
         "4",
         VELMORA_ERR_OK},
        {"auto-zero all",
         [&](HardwarePair& p) { return none([&] { p.enableAutoZero(0x8000, true, 5); }); },
         {"A: enableAutoZero 32768 1 5", "B: enableAutoZero 32768 1 5"},
         "",
         VELMORA_ERR_OK},
        {"software filter",
         [&](HardwarePair& p) { return none([&] {
                                    // Two coefficients for pair channel 23: the entry has their
                                    // count, 2, and then B's channel 23 - 16 = 7.
                                    p.swFilterSet({0.5, 0.5}, 23);
                                }); },
         {"B: swFilterSet 2 7"},
         "",
         VELMORA_ERR_OK},
        {"clip flag",
         [&](HardwarePair& p) { return std::to_string(p.readClipDetect(17)); },
         {"B: readClipDetect 1"},
         "1",
         VELMORA_ERR_OK},
        {"artifact",
         [&](HardwarePair& p) { return none([&] { p.autoArtifactSet(4, samples, 2); }); },
         {"A: autoArtifactSet 4 2"},
         "",
         VELMORA_ERR_OK},
        {"offset-adjust mode",
         [&](HardwarePair& p) { return none([&] { p.autoCompOffsetAdjustModeSet(16, 2); }); },
         {"B: autoCompOffsetAdjustModeSet 0 2"},
         "",
         VELMORA_ERR_OK},
        // A only.
        {"register properties",
         [&](HardwarePair& p) {
             // What A says of a register stands for the whole pair; B is not asked.
             velmora_reg_props props{};
             return std::to_string(p.GetRegProps(VELMORA_REGISTER(4), &props));
         },
         {"A: GetRegProps 4"},
         "0",
         VELMORA_ERR_OK},
        {"gain label",
         [&](HardwarePair& p) { return vmu::narrow(p.getGainLabel(1)); },
         {"A: getGainLabel 1"},
         "A gain",
         VELMORA_ERR_OK},
        {"hardware version",
         [&](HardwarePair& p) { return std::to_string(p.getHWVersion()); },
         {"A: getHWVersion"},
         "11",
         VELMORA_ERR_OK},
        // Both must agree.
        {"acquiring, A not",
         [&](HardwarePair& p) { return std::to_string(p.isAcquiring()); },
         {"A: isAcquiring"},
         "0",
         VELMORA_ERR_OK},
        {"boost supported by both",
         [&](HardwarePair& p) {
             // Starts false, so the \"1\" has to be written by the pair, and both entries show
             // that B was asked once A had agreed.
             bool s = false;
             p.ChannelGetBoostEnableSupported(&s);
             return std::to_string(s);
         },
         {"A: ChannelGetBoostEnableSupported", "B: ChannelGetBoostEnableSupported"},
         "1",
         VELMORA_ERR_OK},
        // A then B in the calling thread.
        {"telegraphs",
         [&](HardwarePair& p) { return none([&] { p.setTelegraphEnable(true); }); },
         {"A: setTelegraphEnable 1", "B: setTelegraphEnable 1"},
         "",
         VELMORA_ERR_OK},
        {"debug output",
         [&](HardwarePair& p) { return none([&] { p.setDebugOutput(true); }); },
         {"A: setDebugOutput 1", "B: setDebugOutput 1"},
         "",
         VELMORA_ERR_OK},
        {"start acquisition",
         [&](HardwarePair& p) {
             // The mix of true and false makes a flag that is dropped or swapped on its way
             // visible in the entries.
             return std::to_string(p.startAcquire(2, true, false, false, true, false));
         },
         {"A: startAcquire 2 1 0 0 1 0", "B: startAcquire 2 1 0 0 1 0"},
         "0",
         VELMORA_ERR_OK},
        // A, then B on success.
        {"artifact decay start",
         [&](HardwarePair& p) { return std::to_string(p.autoArtifactDecayStart(0.5)); },
         {"A: autoArtifactDecayStart 0.5", "B: autoArtifactDecayStart 0.5"},
         "0",
         VELMORA_ERR_OK},
        // Each asked first whether it can run the procedure and switch its configuration
        // (whether it acquires), then A, then B on success.
        {"calibrate all",
         [&](HardwarePair& p) { return std::to_string(p.calibrateAll()); },
         {"A: isAcquiring", "A: isAcquiring", "B: isAcquiring", "B: isAcquiring", "A: calibrateAll",
          "B: calibrateAll"},
         "0",
         VELMORA_ERR_OK},
        // The pair's own.
        {"utility stimulus: nothing",
         [&](HardwarePair& p) { return none([&] { p.setUtilityStimulusSelect(0, 1); }); },
         {},
         "",
         VELMORA_ERR_OK},
        // Refused: state of one device.
        {"offset tables",
         [&](HardwarePair& p) {
             // Room for all 24 channels of the pair. The call still ends in a thrown code before
             // either member is reached.
             double offsets[24];
             return std::to_string(p.getOffsets(0, offsets));
         },
         {},
         "",
         VELMORA_ERR_NOT_SUPPORTED},
        {"calibration file",
         [&](HardwarePair& p) { return std::to_string(p.saveCalibrationToFile(nullptr)); },
         {},
         "",
         VELMORA_ERR_NOT_SUPPORTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        journal.clear();
        std::string answer;
        StreamCapture err(std::cerr);
        // The answer is set only when the call returns. After a throw it stays empty, which is why
        // it is compared only for rows that expect no code.
        const VELMORA_ERRNUM code = thrownBy([&] { answer = row.call(*pair); });
        EXPECT_EQ(code, row.thrown);
        EXPECT_EQ(journal.entries(), row.arrives);
        if (row.thrown == VELMORA_ERR_OK) {
            EXPECT_EQ(answer, row.answer);
        }
        // Everything here ran in the calling thread.
        if (!row.arrives.empty()) {
            // A set with exactly this one thread in it: an entry noted on any other thread would
            // add a second id.
            EXPECT_EQ(journal.threads(), std::set<boost::thread::id>{boost::this_thread::get_id()});
        }
    }
}

TEST_F(PairTest, AllChannelSettingsReturnAFailureOfEitherMember) {
    // A result that is returned, not thrown, does not stop the pair: B is still called, and A's
    // code comes back although B succeeded.
    a->regResult = VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    EXPECT_EQ(pair->ChannelSetGain(0x8000, 1), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(journal.entries(),
              (Entries{"A: ChannelSetGain 32768 1", "B: ChannelSetGain 32768 1"}));
    a->regResult = VELMORA_ERR_OK;
    // The other way round: A succeeds and the code is B's.
    b->regResult = VELMORA_ERR_INVALID_CHOICE;
    EXPECT_EQ(pair->ChannelSetGain(0x8000, 1), VELMORA_ERR_INVALID_CHOICE);
    // A thrown error of A ends the call before B.
    journal.clear();
    // The text is the entry without the member's name. The member throws before it notes the call,
    // so A leaves no entry, and the empty journal also shows that B was not reached.
    a->failEntry = "ChannelSetGain 32768 1";
    a->failWith = VELMORA_ERR_DEVICE_CONTENTION;
    EXPECT_EQ(thrownBy([&] { pair->ChannelSetGain(0x8000, 1); }), VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(journal.entries().empty());
    // The start of acquisitions likewise: A's code is not lost when B starts.
    a->startResult = VELMORA_ERR_INVALID_SAMPLE_PERIOD;
    EXPECT_EQ(pair->startAcquire(1, false, true, false, false, false),
              VELMORA_ERR_INVALID_SAMPLE_PERIOD);
}

// A caller that reads every channel by this count must not ask for more than either member has, so
// 70 and 30 give 30, and 10 and 30 give 10.
TEST_F(PairTest, SamplesAvailableForAllChannelsIsTheSmallerCount) {
    a->available = 70;
    b->available = 30;
    EXPECT_EQ(pair->getSamplesAvailable(0x8000), 30u);
    a->available = 10;
    EXPECT_EQ(pair->getSamplesAvailable(0x8000), 10u);
    // A single channel takes its own member's count: channel 20 is B's 4, so A's 10 plays no part.
    EXPECT_EQ(pair->getSamplesAvailable(20), 30u);
}

TEST_F(PairTest, BothMustAgreeAsksBOnlyWhenAAgrees) {
    // One acquiring member is not enough: the pair says yes only when both do.
    a->acquiring = true;
    b->acquiring = false;
    EXPECT_FALSE(pair->isAcquiring());
    b->acquiring = true;
    EXPECT_TRUE(pair->isAcquiring());
    a->continuousRun = true;
    b->continuousRun = true;
    EXPECT_TRUE(pair->isContinuous());
    journal.clear();
    a->boostSupported = false;
    // Starts true, so the false checked below must have been written by the call.
    bool supported = true;
    EXPECT_EQ(pair->ChannelGetBoostEnableSupported(&supported), VELMORA_ERR_OK);
    EXPECT_FALSE(supported);
    // A's no already settles the answer, so there is no entry of B.
    EXPECT_EQ(journal.entries(), Entries{"A: ChannelGetBoostEnableSupported"});
}

// A's user configuration moves the boundary at once; the pair's count follows a change made
// through the pair. Both members are asked whether they acquire before either switches.
TEST_F(PairTest, UserConfigurationsThroughThePairAndThroughA) {
    // The channel count A takes on when its configuration is next set. B keeps its 8.
    a->nextChannelCount = 8;
    EXPECT_EQ(pair->setUserConfig(1), VELMORA_ERR_OK);
    EXPECT_EQ(journal.entries(), (Entries{"A: isAcquiring", "B: isAcquiring", "A: setUserConfig 1",
                                          "B: setUserConfig 1"}));
    // Now 8 of A and 8 of B.
    EXPECT_EQ(pair->hwProps.nchans, 16);
    journal.clear();
    // Channel 8 belonged to A while it had 16 channels. With the boundary at 8 it is B's first, 8
    // - 8 = 0.
    pair->ChannelSetGain(8, 0);
    EXPECT_EQ(journal.entries(), Entries{"B: ChannelSetGain 0 0"});

    // A refuses: B untouched, the record copied from A again, A's code returned.
    journal.clear();
    a->userConfigResult = VELMORA_ERR_DEVICE_CONTENTION;
    // A takes on this count even though it returns a failure, which is how the test sees that the
    // pair copies the record again after a refusal.
    a->nextChannelCount = 4;
    EXPECT_EQ(pair->setUserConfig(2), VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(journal.entries(),
              (Entries{"A: isAcquiring", "B: isAcquiring", "A: setUserConfig 2"}));
    // 4 of A and 8 of B. A count left at 16 would still reckon with channels that A no longer has.
    EXPECT_EQ(pair->hwProps.nchans, 12);
}

// What B's description or run refuses is refused before either member acts, with B's code:
// neither member notes an operation (only the questions whether each acquires).
TEST_F(PairTest, ARefusalOfBIsFoundBeforeEitherMemberActs) {
    // B has stimulus 0 only, levels up to 0.5 V and one user configuration.
    b->hwProps.nstimuli = 1;
    b->hwProps.stimulus_value_max = 0.5;
    b->hwProps.user_config_count = 1;
    OrvanecAPI::Vcmd vcmd(pair);
    // The level 0.75 is above B's maximum of 0.5. The same description serves two rows: on
    // stimulus 1 it is refused for the stimulus and on stimulus 0 for the level, so the stimulus
    // is checked first.
    vcmd.add_step(1, 0.75, 0.02, 0, 0);
    struct Row {
        const char* what;
        std::function<VELMORA_ERRNUM(HardwarePair&)> call; // returns or throws the code
        VELMORA_ERRNUM code;
        // Left out in most rows, which then run with B idle.
        bool bAcquires = false; // in a finite run, which no procedure's sweep joins
    };
    // Fits operations that throw their code into a table of calls that return one. The inner
    // lambda holds f by copy, because the parameter is gone by the time the row is run.
    auto thrown = [](std::function<void(HardwarePair&)> f) {
        return [f](HardwarePair& p) {
            f(p);
            return VELMORA_ERR_OK;
        };
    };
    const std::vector<Row> rows = {
        {"compensate on a stimulus B lacks", thrown([](HardwarePair& p) {
             // The last argument is the stimulus. B has only stimulus 0 here, so 1 is one past its
             // range.
             p.autoCompensate(-0.07, 0.01, 0.01, 0.02, true, false, true, true, true, true, true,
                              true, 0.5, 3, 1);
         }),
         VELMORA_ERR_INVALID_STIMULUS},
        {"offset on a stimulus B lacks", thrown([](HardwarePair& p) { p.autoOffset(0.25, 1); }),
         VELMORA_ERR_INVALID_STIMULUS},
        {"calibrate on a stimulus B lacks",
         thrown([](HardwarePair& p) { p.autoCalibrate(true, 1); }), VELMORA_ERR_INVALID_STIMULUS},
        {"scale on a stimulus B lacks", thrown([](HardwarePair& p) { p.autoScale(true, 1); }),
         VELMORA_ERR_INVALID_STIMULUS},
        {"artifact enable on a stimulus B lacks",
         thrown([](HardwarePair& p) { p.autoArtifactEnable(true, 1); }),
         VELMORA_ERR_INVALID_STIMULUS},
        {"artifact update on a stimulus B lacks",
         [](HardwarePair& p) { return p.autoArtifactUpdate(-0.07, 0.01, 0.01, 0.01, 4, 1); },
         VELMORA_ERR_INVALID_STIMULUS},
        {"stop on a stimulus B lacks", thrown([](HardwarePair& p) { p.stopStimulus(1, false); }),
         VELMORA_ERR_INVALID_STIMULUS},
        {"hold on a stimulus B lacks", thrown([](HardwarePair& p) { p.setStimulusHold(-0.06, 1); }),
         VELMORA_ERR_INVALID_STIMULUS},
        {"stimulus on a stimulus B lacks", thrown([&](HardwarePair& p) { p.setVcmd(vcmd, 1); }),
         VELMORA_ERR_INVALID_STIMULUS},
        {"hold beyond B's levels", thrown([](HardwarePair& p) { p.setStimulusHold(0.75, 0); }),
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"stimulus beyond B's levels", thrown([&](HardwarePair& p) { p.setVcmd(vcmd, 0); }),
         VELMORA_ERR_STIMULUS_INVALID_VALUE},
        {"artifact update beyond B's levels",
         [](HardwarePair& p) { return p.autoArtifactUpdate(0.5, 0.01, 0.25, 0.01, 4, 0); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {"a user configuration B lacks", [](HardwarePair& p) { return p.setUserConfig(1); },
         VELMORA_ERR_INVALID_CHOICE},
        {"zap on a channel of neither", thrown([](HardwarePair& p) {
             // Channel 3 is a good one of A, but 24 - 16 = 8 is past B's last channel, 7. The
             // whole list is refused, so A is not called for its share either.
             int list[] = {3, 24};
             p.doZap(0.5, 0.01, list, 2);
         }),
         VELMORA_ERR_INVALID_CHANNEL},
        {"compensate while B acquires", thrown([](HardwarePair& p) {
             // Stimulus 0 exists on B, so the only reason left to refuse is that B is acquiring.
             p.autoCompensate(-0.07, 0.01, 0.01, 0.02, true, false, true, true, true, true, true,
                              true, 0.5, 3, 0);
         }),
         VELMORA_ERR_DEVICE_CONTENTION, true},
        {"artifact update while B acquires",
         [](HardwarePair& p) { return p.autoArtifactUpdate(-0.07, 0.01, 0.01, 0.01, 4, 0); },
         VELMORA_ERR_DEVICE_CONTENTION, true},
        {"calibrate all while B acquires", [](HardwarePair& p) { return p.calibrateAll(); },
         VELMORA_ERR_DEVICE_CONTENTION, true},
        {"a user configuration while B acquires",
         [](HardwarePair& p) { return p.setUserConfig(0); }, VELMORA_ERR_DEVICE_CONTENTION, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        journal.clear();
        // Set for every row, so that an acquiring B does not carry over into the next one.
        b->acquiring = row.bAcquires;
        StreamCapture err(std::cerr);
        VELMORA_ERRNUM code = VELMORA_ERR_OK;
        const VELMORA_ERRNUM threw = thrownBy([&] { code = row.call(*pair); });
        // The code may come by either way. After a throw, code still holds its starting value, so
        // the thrown one is taken first.
        EXPECT_EQ(threw != VELMORA_ERR_OK ? threw : code, row.code);
        // The journal need not be empty, since asking is allowed. Any other entry would mean that
        // a member had begun to act before B's refusal was found.
        for (const std::string& entry : journal.entries()) {
            EXPECT_TRUE(entry.ends_with(": isAcquiring") || entry.ends_with(": isContinuous"))
                << entry;
        }
    }
    b->acquiring = false;
}

TEST_F(PairTest, ZapSplitsTheListAndCallsOnlyMembersWithChannels) {
    struct Row {
        std::vector<int> list;
        Entries arrives; // sorted: the two run at once
    };
    // The first list splits into 3, 0 for A and 17 - 16 = 1, 20 - 16 = 4 for B, each part in the
    // caller's order. A member with an empty part is not called at all, so the last row has no
    // entries.
    const std::vector<Row> rows = {
        {{17, 3, 20, 0}, {"A: doZap 0.5 0.01 3,0", "B: doZap 0.5 0.01 1,4"}},
        {{16, 18}, {"B: doZap 0.5 0.01 0,2"}},
        {{15}, {"A: doZap 0.5 0.01 15"}},
        {{}, {}},
    };
    for (const Row& row : rows) {
        journal.clear();
        // The rows are const and doZap takes a pointer to plain int, so it gets a copy.
        std::vector<int> list = row.list;
        pair->doZap(0.5, 0.01, list.data(), static_cast<int>(list.size()));
        Entries got = journal.entries();
        // Which of the two threads notes its entry first is open. Sorting puts A's before B's.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, row.arrives);
    }
}

// The list is the pair's to read before it splits it: a null list of 5 channels is refused
// with 9 and a negative count with 10, as a single device refuses them, and neither member is
// called (before, the null list crashed the process and the negative count returned 0).
TEST_F(PairTest, ZapRefusesANullListOrANegativeCountBeforeEitherMember) {
    struct Row {
        int* list;
        int count;
        VELMORA_ERRNUM refused;
    };
    // A good channel of A, so that nothing but the count can be the reason for the refusal.
    int one[] = {3};
    // The last row is wrong in both ways and gets the code for the count, so a negative count is
    // found before the null list.
    const std::vector<Row> rows = {
        {nullptr, 5, VELMORA_ERR_ARGUMENT_POINTER_NULL},
        {one, -1, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
        {nullptr, -1, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.count);
        journal.clear();
        reports().clear();
        EXPECT_EQ(velmora_stimulus_zap(hPair, 0.01, 0.5, row.list, row.count), row.refused);
        EXPECT_EQ(journal.entries(), Entries{});
    }
    // Neither list is refused when it has nothing to read.
    journal.clear();
    // With a count of 0 the pointer is not looked at, so null is accepted and no member is called.
    EXPECT_EQ(velmora_stimulus_zap(hPair, 0.01, 0.5, nullptr, 0), VELMORA_ERR_OK);
    EXPECT_EQ(journal.entries(), Entries{});
}

// A refused read stores a count of 0 whatever the caller's variable held, also for a channel
// past both members after A's channel count changed through A's own handle.
TEST_F(PairTest, ARefusedReadAfterASwitchOfAStoresACountOfZero) {
    a->nextChannelCount = 4;
    // The change goes through A's handle, so the pair takes no part in it, yet it has to route by
    // A's new count afterwards.
    ASSERT_EQ(velmora_user_config_set(a->handle, 1), VELMORA_ERR_OK);
    ASSERT_EQ(a->hwProps.nchans, 4);
    // With A at 4 channels, 12 is the first channel past both: 12 - 4 = 8, one beyond B's last. It
    // lies below the 24 the pair was opened with, so a check against that older count would let it
    // through. 24 is the first one past the older count too.
    for (const int c : {4 + 8, 4 + 8 + 1, 16 + 8, 1000}) {
        SCOPED_TRACE(c);
        unsigned long long first = 0;
        bool last = false;
        // Neither 0 nor the requested 4, so the zero can only come from the call. It is set again
        // before each read, because the one before has left 0 in it.
        unsigned actual = 77;
        std::int16_t codes[4];
        EXPECT_EQ(velmora_acquire_read_i(hPair, c, 4, codes, &actual, &first, &last),
                  VELMORA_ERR_INVALID_CHANNEL);
        EXPECT_EQ(actual, 0U);
        actual = 77;
        float floats[4];
        EXPECT_EQ(velmora_acquire_read_f(hPair, c, 4, floats, &actual, &first, &last),
                  VELMORA_ERR_INVALID_CHANNEL);
        EXPECT_EQ(actual, 0U);
        actual = 77;
        double doubles[4];
        EXPECT_EQ(velmora_acquire_read_d(hPair, c, 4, doubles, &actual, &first, &last),
                  VELMORA_ERR_INVALID_CHANNEL);
        EXPECT_EQ(actual, 0U);
    }
}

// ---- Diagnostics -------------------------------------------------------------------------------

TEST_F(PairTest, DiagnosticsSumTheMembersAndIndexThroughAThenB) {
    // A has 3 passes and 1 failure, B has 2 of each. The different lengths show whether each index
    // is shifted by the right list of A.
    a->passes = {u"A p0", u"A p1", u"A p2"};
    a->failures = {u"A f0"};
    b->passes = {u"B p0", u"B p1"};
    b->failures = {u"B f0", u"B f1"};
    // Through the export frame's own path: run, then read.
    int passes = 0;
    int failures = 0;
    pair->DiagnosticsRun(&passes, &failures);
    // 3 + 2 passes, and below it 1 + 2 failures.
    EXPECT_EQ(passes, 5);
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(journal.entries(), (Entries{"A: DiagnosticsRunBoard", "B: DiagnosticsRunBoard"}));
    const char16_t* text = nullptr;
    // Index 3 is past A's three passes, so it is B's 3 - 3 = 0. Index 2, read next, is still A's
    // last.
    pair->DiagnosticsGetPass(3, &text);
    EXPECT_EQ(std::u16string(text), u"B p0");
    pair->DiagnosticsGetPass(2, &text);
    EXPECT_EQ(std::u16string(text), u"A p2");
    // The shift is now the count of A's failures, 1, and not of its passes: 1 - 1 = 0 in B's list.
    pair->DiagnosticsGetFailure(1, &text);
    EXPECT_EQ(std::u16string(text), u"B f0");
    const char16_t* marker = u"kept";
    // One below the first index and one past the last, since the five passes are numbered 0 to 4.
    // The output pointer must stay as it was, so the pointers are compared and not the texts.
    for (int index : {-1, 5}) {
        const char16_t* out = marker;
        pair->DiagnosticsGetPass(index, &out);
        EXPECT_EQ(out, marker) << index;
    }
}

// ---- Callbacks -----------------------------------------------------------------------------------

TEST_F(PairTest, CallbacksSetOnThePairReachBothMembers) {
    ASSERT_EQ(velmora_error_set_callback(hPair, onError), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_acquire_set_callback(hPair, onAcquire, 256), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_stimulus_set_callback(hPair, onStimulus), VELMORA_ERR_OK);
    // The casts give the list a single element type, so that the pair and its members go through
    // the same checks.
    for (OrvanecAPI::Hardware* d :
         {static_cast<OrvanecAPI::Hardware*>(pair), static_cast<OrvanecAPI::Hardware*>(a),
          static_cast<OrvanecAPI::Hardware*>(b)}) {
        EXPECT_EQ(d->errorCallback.load(), &onError);
        EXPECT_EQ(d->acquireCallback.load(), &onAcquire);
        EXPECT_EQ(d->stimulusCallback.load(), &onStimulus);
        EXPECT_EQ(d->acquireCallbackCount.load(), 256);
    }
    // An error of a member reached through the pair is reported once, under the pair's
    // handle; one through the member's own handle under the member's.
    StreamCapture err(std::cerr);
    // Channel 24 becomes B's 8 and is refused there. B has the same callback by now, so if B
    // reported the error as well, there would be a second entry under B's handle.
    EXPECT_EQ(velmora_acquire_enable_channel(hPair, 24, true), VELMORA_ERR_INVALID_CHANNEL);
    EXPECT_EQ(reports(), std::vector<VELMORA_ERRNUM>{VELMORA_ERR_INVALID_CHANNEL});
    EXPECT_EQ(reportHandles(), std::vector<int>{hPair});
    // Arranged on B and reached through B's own handle, so the pair has no part in this report.
    b->failEntry = "enableChannel 1 1";
    b->failWith = VELMORA_ERR_DEVICE_CONTENTION;
    EXPECT_EQ(velmora_acquire_enable_channel(b->handle, 1, true), VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(reportHandles(), (std::vector<int>{hPair, b->handle}));
    // Removing it through the pair removes it from both.
    ASSERT_EQ(velmora_error_set_callback(hPair, nullptr), VELMORA_ERR_OK);
    EXPECT_EQ(a->errorCallback.load(), nullptr);
    EXPECT_EQ(b->errorCallback.load(), nullptr);
}

// The members start their own acquisitions, so the trigger input's mode set on the pair is
// theirs, A's first; and they keep it.
TEST_F(PairTest, TriggerInModeSetOnThePairReachesBothMembers) {
    journal.clear();
    ASSERT_EQ(velmora_acquire_set_trigger_in_mode(hPair, false, 0.25), VELMORA_ERR_OK);
    EXPECT_EQ(journal.entries(),
              (Entries{"A: setTriggerInMode 0 0.25", "B: setTriggerInMode 0 0.25"}));
    for (OrvanecAPI::Hardware* d :
         {static_cast<OrvanecAPI::Hardware*>(pair), static_cast<OrvanecAPI::Hardware*>(a),
          static_cast<OrvanecAPI::Hardware*>(b)}) {
        EXPECT_FALSE(d->triggerInActiveHigh);
        EXPECT_EQ(d->triggerInDebounce, 0.25);
    }
}

// ---- Both at once ---------------------------------------------------------------------------

// Every operation of the group runs on both members at the same time, each on a new thread:
// the two member calls meet inside (each waits for the other), which they could not if the
// pair ran them one after the other. The procedures first ask both members, on the calling
// thread, whether they can run.
TEST_F(PairTest, BothAtOnceRunsTheMembersTogetherOnTwoNewThreads) {
    // Not in rising order, so that the entry \"1,0\" shows the list arriving as the caller wrote
    // it.
    int list[] = {1, 0};
    OrvanecAPI::Vcmd vcmd(pair);
    vcmd.add_step(1, 0.01, 0.02, 0, 0);
    const Entries asked{"A: isAcquiring", "B: isAcquiring"};
    struct Row {
        const char* what;
        std::function<void(HardwarePair&)> call;
        // Written without the member's name, so one text serves for both: the hook below compares
        // it as it is, and the final check puts \"A: \" and \"B: \" in front.
        std::string entry;      // as each member notes it
        Entries questions = {}; // asked on the calling thread before either acts
    };
    const std::vector<Row> rows = {
        {"buffer size", [](HardwarePair& p) { p.setAcquireBufferSize(4096); },
         "setAcquireBufferSize 4096"},
        {"calibrate", [](HardwarePair& p) { p.autoCalibrate(true, 1); }, "autoCalibrate 1 1",
         asked},
        {"calibrate hook", [](HardwarePair& p) { p.autoCalibrateHook(false, 0); },
         "autoCalibrateHook 0 0"},
        {"scale", [](HardwarePair& p) { p.autoScale(true, 0); }, "autoScale 1 0", asked},
        {"offset", [](HardwarePair& p) { p.autoOffset(0.25, 1); }, "autoOffset 0.25 1", asked},
        {"compensate: the second flag always false",
         [](HardwarePair& p) {
             // The second flag is true in this call, but both members note 0 in its place (\"1 0
             // 1\" for the first three flags), so the pair does not pass it on.
             p.autoCompensate(-0.07, 0.01, 0.01, 0.02, true, true, true, true, true, true, true,
                              true, 0.5, 3, 1);
         },
         "autoCompensate -0.07 1 0 1 3 1", asked},
        {"artifact enable", [](HardwarePair& p) { p.autoArtifactEnable(true, 1); },
         "autoArtifactEnable 1 1"},
        {"utility DAC", [](HardwarePair& p) { p.setUtilityDAC(1.25, 3); }, "setUtilityDAC 1.25 3"},
        {"trigger out", [](HardwarePair& p) { p.setTriggerOut(2); }, "setTriggerOut 2"},
        {"holding level", [](HardwarePair& p) { p.setStimulusHold(-0.06, 1); },
         "setStimulusHold -0.06 1"},
        {"stimulus", [&](HardwarePair& p) { p.setVcmd(vcmd, 1); }, "setVcmd 1 1"},
        {"start stimuli", [&](HardwarePair& p) { p.startStimulus(list, 2, true, false, 3, false); },
         "startStimulus 1,0 2 1 0 3 0"},
        {"stop stimulus", [](HardwarePair& p) { p.stopStimulus(1, true); }, "stopStimulus 1 1"},
        {"stop acquisition", [](HardwarePair& p) { p.stopAcquire(); }, "stopAcquire"},
        {"DAC value", [](HardwarePair& p) { p.setDACValue(2, 512); }, "setDACValue 2 512"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        journal.clear();
        // A new meeting for each row, so that one row's arrivals cannot count for the next.
        Rendezvous meet;
        const auto meetAtTheOperation = [&](const std::string& entry) {
            // Only the operation itself may wait. The questions are asked one after the other on
            // the calling thread, so if A's question waited for B, B would never be asked.
            if (entry == row.entry) {
                meet.arrive();
            }
        };
        a->onEntry = meetAtTheOperation;
        b->onEntry = meetAtTheOperation;
        row.call(*pair);
        EXPECT_TRUE(meet.met());
        // The questions first, on the calling thread; then the operation on two new threads.
        const Entries all = journal.entries();
        // Runs alongside the entries: index i is the thread that noted entry i.
        const auto allThreads = journal.entryThreads();
        const std::size_t asks = row.questions.size();
        // Fatal, because the ranges below are cut at asks: with fewer entries, the iterators would
        // run past the end.
        ASSERT_EQ(all.size(), asks + 2);
        EXPECT_EQ(Entries(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(asks)),
                  row.questions);
        std::set<boost::thread::id> threads;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (i < asks) {
                EXPECT_EQ(allThreads[i], boost::this_thread::get_id()) << all[i];
            } else {
                threads.insert(allThreads[i]);
            }
        }
        Entries got(all.begin() + static_cast<std::ptrdiff_t>(asks), all.end());
        // The two operations finish in no fixed order, so only their entries are sorted. The
        // questions before them were compared in order.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (Entries{"A: " + row.entry, "B: " + row.entry}));
        // The set drops repeats, so 2 means that the members did not share a thread.
        EXPECT_EQ(threads.size(), 2u);
        EXPECT_EQ(threads.count(boost::this_thread::get_id()), 0u);
    }
    // Both members read the caller's own list.
    EXPECT_EQ(a->listSeen, list);
    EXPECT_EQ(b->listSeen, list);
}

TEST_F(PairTest, ArtifactUpdateRunsAOnANewThreadWhileBRunsHere) {
    Rendezvous meet;
    // The members' updates meet; the questions asked before (whether each acquires) do not.
    const auto meetAtTheUpdate = [&](const std::string& entry) {
        if (entry.rfind("autoArtifactUpdate", 0) == 0) {
            meet.arrive();
        }
    };
    a->onEntry = meetAtTheUpdate;
    b->onEntry = meetAtTheUpdate;
    b->artifactResult = VELMORA_ERR_OK;
    EXPECT_EQ(pair->autoArtifactUpdate(-0.07, 0.01, 0.0, 0.01, 4, 1), VELMORA_ERR_OK);
    EXPECT_TRUE(meet.met());
    // Two threads in all: the calling one, which asks the questions and then runs B's update, and
    // a single new one for A's. That differs from the operations that take two new threads.
    EXPECT_EQ(journal.threads().size(), 2u);
    EXPECT_EQ(journal.threads().count(boost::this_thread::get_id()), 1u);
    // A's code is not lost.
    a->onEntry = nullptr;
    b->onEntry = nullptr;
    a->artifactResult = VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    EXPECT_EQ(pair->autoArtifactUpdate(-0.07, 0.01, 0.0, 0.01, 4, 1),
              VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
}

// An error raised inside a member's thread comes back as the export's code, reported once
// under the pair's handle, after both members have finished; A's when both fail; a standard
// exception as 16.
TEST_F(PairTest, ErrorsInsideMemberThreadsComeBackAsTheCallsCode) {
    ASSERT_EQ(velmora_error_set_callback(hPair, onError), VELMORA_ERR_OK);
    struct Row {
        const char* what;
        // Sets up the failure just before the call. It runs after the loop has cleared what the
        // previous row left on the members.
        std::function<void()> arrange;
        std::function<VELMORA_ERRNUM()> call;
        VELMORA_ERRNUM code;
        // A member that fails throws before it notes its entry, so this counts the others. A 1
        // after one failure shows that the other member was still allowed to finish.
        std::size_t noted; // member calls that completed
    };
    const std::vector<Row> rows = {
        {"B fails its stop",
         [&] {
             b->failEntry = "stopAcquire";
             b->failWith = VELMORA_ERR_DEVICE_CONTENTION;
         },
         [&] { return velmora_acquire_stop(hPair); }, VELMORA_ERR_DEVICE_CONTENTION, 1},
        {"A fails its stop",
         [&] {
             a->failEntry = "stopAcquire";
             a->failWith = VELMORA_ERR_INTERNAL;
         },
         [&] { return velmora_acquire_stop(hPair); }, VELMORA_ERR_INTERNAL, 1},
        {"both fail: A's code",
         [&] {
             // The two codes differ, so the result tells whose error is given to the caller.
             // Neither member notes an entry.
             a->failEntry = "setAcquireBufferSize 64";
             a->failWith = VELMORA_ERR_INVALID_STIMULUS;
             b->failEntry = "setAcquireBufferSize 64";
             b->failWith = VELMORA_ERR_DEVICE_CONTENTION;
         },
         [&] { return velmora_acquire_set_buffer_size(hPair, 64); }, VELMORA_ERR_INVALID_STIMULUS,
         0},
        {"a standard exception",
         [&] {
             // failStd makes the member throw a standard exception, which holds no code of its
             // own, so the exported function has to supply one.
             b->failEntry = "setUtilityDAC 2 1";
             b->failStd = true;
         },
         [&] { return velmora_utility_dac_set(hPair, 2.0, 1); }, VELMORA_ERR_STD_EXCEPTION, 1},
        {"zap on B's channels only",
         [&] {
             b->failEntry = "doZap 0.2 0.01 0";
             b->failWith = VELMORA_ERR_NOT_SUPPORTED;
         },
         [&] {
             // Channel 16 is B's 0, and A has no channel in the list and is not called. With B
             // failing, no entry remains. The export takes 0.01 before 0.2, while the entry has
             // them the other way round, as doZap does.
             int channels[] = {16};
             return velmora_stimulus_zap(hPair, 0.01, 0.2, channels, 1);
         },
         VELMORA_ERR_NOT_SUPPORTED, 0},
        {"A's artifact update in its thread",
         [&] {
             // Called on the pair directly, so the code arrives as an exception and no exported
             // function is there to report it. The 3 entries are two questions and B's update,
             // which completes although A's thread has failed.
             a->failEntry = "autoArtifactUpdate -0.07 4 1";
             a->failWith = VELMORA_ERR_DEVICE_CONTENTION;
         },
         [&] { return thrownBy([&] { pair->autoArtifactUpdate(-0.07, 0.01, 0.0, 0.01, 4, 1); }); },
         // Both asked whether they can run, then B's update.
         VELMORA_ERR_DEVICE_CONTENTION, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        journal.clear();
        reports().clear();
        reportHandles().clear();
        // An empty text disarms the member. Otherwise the failure of an earlier row could strike
        // in a later call.
        a->failEntry.clear();
        b->failEntry.clear();
        // Has to go back to false, or B's next arranged failure would come as a standard exception
        // instead of its code.
        a->failStd = b->failStd = false;
        row.arrange();
        StreamCapture err(std::cerr);
        EXPECT_EQ(row.call(), row.code);
        // Counted as soon as the call returns, with no waiting, which holds because the pair comes
        // back only after both members have ended.
        EXPECT_EQ(journal.entries().size(), row.noted);
        // True for every row but the one whose name begins this way. That one goes past the
        // exported function, so nothing is reported for it.
        if (std::string(row.what).rfind("A's artifact", 0) != 0) {
            EXPECT_EQ(reports(), std::vector<VELMORA_ERRNUM>{row.code});
            EXPECT_EQ(reportHandles(), std::vector<int>{hPair});
        }
    }
}

// ---- Nested pairs ------------------------------------------------------------------------------

TEST_F(PairTest, APairOfAPairRoutesThroughBoth) {
    PairMember* c = openMember("C", 4);
    const int hOuter = openPair(hPair, c->handle);
    OrvanecAPI::Hardware* outer = velmora::amp(hOuter);
    // The inner pair's 24 and C's 4.
    EXPECT_EQ(outer->hwProps.nchans, 28);
    // Shifted step by step: 17 is below the inner pair's 24 and is passed on as it is, then
    // becomes 17 - 16 = 1 on B. Channel 25 is past the 24 and becomes C's 25 - 24 = 1.
    outer->ChannelSetGain(17, 1); // the inner pair's channel 17: B's 1
    outer->ChannelSetGain(25, 1); // C's 1
    EXPECT_EQ(journal.entries(), (Entries{"B: ChannelSetGain 1 1", "C: ChannelSetGain 1 1"}));
    // The inner pair is a member now: it cannot be closed before the outer one.
    StreamCapture err(std::cerr);
    // Holding members does not exempt a pair from the rule: while the outer pair is open, the
    // inner one counts as in use like any device.
    EXPECT_EQ(thrownBy([&] { velmora::closeAmp(hPair); }), VELMORA_ERR_DEVICE_CONTENTION);
}

} // namespace
