// Pairs, bit fields, choices and exclusive enables driving their target registers.
#include "test_device.h"

#include "registers/registers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace OrvanecAPI;
using namespace velmora_test;

namespace {

// With the default range of 0 to 255 one code is worth 1, so values and codes coincide in the
// tests; another range separates them, as 0 to 510 does with 2 per code.
std::shared_ptr<RegisterDouble> dbl(Hardware* hw, const char16_t* label, unsigned address,
                                    double lo = 0, double hi = 255, int defaultCode = 0) {
    return std::make_shared<RegisterDouble>(
        hw, lo, hi, std::make_unique<FPGAReg>(hw, label, address, defaultCode), "#", u"kHz");
}

std::shared_ptr<RegisterInt> integer(Hardware* hw, const char16_t* label, unsigned address,
                                     int max = 255, int defaultCode = 0) {
    return std::make_shared<RegisterInt>(
        hw, max, std::make_unique<FPGAReg>(hw, label, address, defaultCode), "#", u"--");
}

// Records, in one list, which signal fired (by name) with which channel.
struct EventLog {
    // The slot keeps this log's address, so a watched register must not fire once the log is gone;
    // the tests declare the log after the registers. A signal of register "a" for channel 3 is
    // stored as "a@3".
    void watch(IRegister& reg, std::string name) {
        reg.getSignal().connect(
            [this, name](int ch) { events.push_back(name + "@" + std::to_string(ch)); });
    }
    std::vector<std::string> events;
};

std::vector<int> codesOf(const TestDevice& hw) {
    std::vector<int> out;
    for (const Write& w : hw.writes) {
        out.push_back(w.code);
    }
    return out;
}

TEST(DoublePair, WritesAThenBThenSignalsAndReadsTheMean) {
    TestDevice hw({.channels = 4});
    auto a = dbl(&hw, u"besselA", 1);
    auto b = dbl(&hw, u"besselB", 2);
    RegisterDPair pair(a, b);
    EventLog log;
    log.watch(*a, "a");
    log.watch(*b, "b");
    log.watch(pair, "pair");

    pair.setValue(3, 10);
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::fpga, 3, 1, 10, u"besselA"},
                                             {Bus::fpga, 3, 2, 10, u"besselB"}}));
    EXPECT_EQ(log.events, (std::vector<std::string>{"a@3", "b@3", "pair@3"}));

    a->setValue(0, 10);
    b->setValue(0, 20);
    EXPECT_DOUBLE_EQ(pair.getValue(0), 15);
    // Percent, text, hardware register and cache come from the first member; only the value is
    // averaged, (10 + 20) / 2 = 15.
    EXPECT_DOUBLE_EQ(pair.getPercent(0), a->getPercent(0));
    EXPECT_EQ(pair.getText(), u"besselA");
    EXPECT_EQ(pair.getHWReg(), a->getHWReg());
    EXPECT_EQ(pair.getChannelCache(), a->getChannelCache());

    hw.writes.clear();
    log.events.clear();
    // A write to kAll stays one write per member, not one per channel, although the device has
    // four channels. In the event names kAll shows up as its number, 32768.
    pair.setValue(kAll, 7);
    pair.applyDefault();
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::fpga, kAll, 1, 7, u"besselA"},
                                             {Bus::fpga, kAll, 2, 7, u"besselB"},
                                             {Bus::fpga, kAll, 1, 0, u"besselA"},
                                             {Bus::fpga, kAll, 2, 0, u"besselB"}}));
    EXPECT_EQ(log.events, (std::vector<std::string>{"a@32768", "b@32768", "pair@32768", "a@32768",
                                                    "b@32768", "pair@32768"}));
}

TEST(DoublePair, DefaultsReachBothButSendNothing) {
    TestDevice hw({.channels = 2});
    auto a = dbl(&hw, u"a", 1);
    auto b = dbl(&hw, u"b", 2, 0, 510);
    RegisterDPair pair(a, b);
    SignalLog log(pair);
    // A default given as a value is converted in each member's own range: 100 is code 100 in 0 to
    // 255 but code 50 in 0 to 510. A raw default goes to both unchanged, so 9 is stored in b too,
    // and the pair reports it on the first member's scale.
    pair.setDefault(100);
    EXPECT_EQ(a->getHWReg()->defaultCode, 100);
    EXPECT_EQ(b->getHWReg()->defaultCode, 50);
    pair.setDefaultRaw(9);
    EXPECT_EQ(b->getHWReg()->defaultCode, 9);
    EXPECT_DOUBLE_EQ(pair.getDefault(), 9);
    EXPECT_TRUE(hw.writes.empty());
    EXPECT_TRUE(log.channels.empty());
}

TEST(DoublePair, RangeAndUnitsChangeTheFirstMemberAlone) {
    TestDevice hw({.channels = 1});
    auto a = dbl(&hw, u"a", 1);
    auto b = dbl(&hw, u"b", 2);
    RegisterDPair pair(a, b);
    // The new range makes the first member's step 510 / 255 = 2, while b keeps its step of 1. The
    // pair answers questions about range and units from the first member, hence 255 is 50 percent
    // below.
    pair.setRange(0, 510);
    pair.setUnits(u"Hz");
    EXPECT_DOUBLE_EQ(pair.getMax(), 510);
    EXPECT_DOUBLE_EQ(pair.getLsb(), 2);
    EXPECT_DOUBLE_EQ(b->getMax(), 255);
    EXPECT_EQ(pair.getUnits(), u"Hz");
    EXPECT_EQ(b->getUnits(), u"kHz");
    pair.setValue(0, 100); // each member gets the code of the value in its own range
    EXPECT_EQ(a->getRaw(0), 50);
    EXPECT_EQ(b->getRaw(0), 100);
    EXPECT_DOUBLE_EQ(pair.getValue(0), 100);
    EXPECT_DOUBLE_EQ(pair.fractionToValue(1), 510);
    EXPECT_DOUBLE_EQ(pair.valueToPercent(255), 50);
}

TEST(DoublePair, StepsMoveEachMemberByOneOfItsCodes) {
    TestDevice hw({.channels = 1});
    auto a = dbl(&hw, u"a", 1);
    auto b = dbl(&hw, u"b", 2);
    RegisterDPair pair(a, b);
    SignalLog log(pair);
    // The members start at different codes to show that each steps from its own position and
    // neither is copied to the other.
    a->setRaw(0, 10);
    b->setRaw(0, 12);
    pair.increment(0);
    EXPECT_EQ(a->getRaw(0), 11);
    EXPECT_EQ(b->getRaw(0), 13);
    // At the top code a stays at 255 while b still goes from 13 to 14; the decrement then brings b
    // back to 13. A pair can therefore change the distance between its members at the end of the
    // range.
    a->setRaw(0, 255);
    pair.increment(0);
    EXPECT_EQ(a->getRaw(0), 255);
    pair.decrement(0);
    EXPECT_EQ(b->getRaw(0), 13);
    pair.setPercent(0, 100);
    EXPECT_EQ(b->getRaw(0), 255);
    pair.refreshChannel(0);
    // Five signals for two increments, one decrement, the percent write and the refresh. The
    // increment that left a at its limit still signals, and the setRaw calls made on the members
    // directly do not reach the pair's signal.
    EXPECT_EQ(log.channels, (std::vector<int>{0, 0, 0, 0, 0}));
}

TEST(DoublePair, SixSectionBesselNestActsAsOneRegister) {
    TestDevice hw({.channels = 2});
    std::shared_ptr<RegisterDouble> s[6];
    const char16_t* labels[6] = {u"besselA", u"besselB", u"besselC",
                                 u"besselD", u"besselE", u"besselF"};
    for (unsigned i = 0; i < 6; ++i) {
        s[i] = dbl(&hw, labels[i], 0x40 + i);
    }
    auto p1 = std::make_shared<RegisterDPair>(s[0], s[1]);
    auto p2 = std::make_unique<RegisterDPair>(s[2], s[3]);
    auto p3 = std::make_unique<RegisterDPair>(s[4], s[5]);
    // The raw pointers are taken before ownership moves into the outer pairs, since the log still
    // has to watch the inner ones. The nest mixes both ways of building a pair, from shared and
    // from unique members.
    RegisterDPair* p2raw = p2.get();
    RegisterDPair* p3raw = p3.get();
    auto p4 = std::make_unique<RegisterDPair>(std::unique_ptr<IRegisterDouble>(std::move(p2)),
                                              std::unique_ptr<IRegisterDouble>(std::move(p3)));
    RegisterDPair* p4raw = p4.get();
    RegisterDPair outer(std::shared_ptr<IRegisterDouble>(p1),
                        std::shared_ptr<IRegisterDouble>(std::move(p4)));

    EventLog log;
    const char* names[6] = {"A", "B", "C", "D", "E", "F"};
    for (int i = 0; i < 6; ++i) {
        log.watch(*s[i], names[i]);
    }
    log.watch(*p1, "P1");
    log.watch(*p2raw, "P2");
    log.watch(*p3raw, "P3");
    log.watch(*p4raw, "P4");
    log.watch(outer, "outer");

    // The write runs depth first, so the sections are sent in the order A to F at addresses 0x40
    // to 0x45. Each pair signals once both of its members have, which puts the outer one last.
    outer.setValue(1, 38);
    ASSERT_EQ(hw.writes.size(), 6u);
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_EQ(hw.writes[i], (Write{Bus::fpga, 1, static_cast<int>(0x40 + i), 38, labels[i]}));
    }
    EXPECT_EQ(log.events, (std::vector<std::string>{"A@1", "B@1", "P1@1", "C@1", "D@1", "P2@1",
                                                    "E@1", "F@1", "P3@1", "P4@1", "outer@1"}));

    // The pairs average level by level: A and B give 100, the other four give 200, and the outer
    // pair (100 + 200) / 2 = 150. A plain mean of the six would be about 166.7, so A and B weigh
    // twice as much as the others.
    const int codes[6] = {100, 100, 200, 200, 200, 200};
    for (int i = 0; i < 6; ++i) {
        s[i]->setRaw(0, codes[i]);
    }
    EXPECT_DOUBLE_EQ(outer.getValue(0), 150); // (A + B) / 4 + (C + D + E + F) / 8
    EXPECT_EQ(outer.getText(), u"besselA");
    EXPECT_EQ(outer.getChannelCache(), s[0]->getChannelCache());
    EXPECT_DOUBLE_EQ(outer.getMax(), 255);
}

TEST(IntPairs, WriteBothMembersAndSignalOnce) {
    TestDevice hw({.channels = 3});
    auto selA = integer(&hw, u"srcA", 1);
    auto selB = integer(&hw, u"srcB", 2);
    RegisterIntPair shared(selA, selB);
    EventLog log;
    log.watch(*selA, "a");
    log.watch(*selB, "b");
    log.watch(shared, "pair");
    shared.setValue(kAll, 2);
    EXPECT_EQ(log.events, (std::vector<std::string>{"a@32768", "b@32768", "pair@32768"}));
    EXPECT_EQ(shared.getValue(1), 2);
    EXPECT_EQ(shared.getHWReg(), selA->getHWReg());
    shared.setDefaultRaw(5);
    EXPECT_EQ(selB->getHWReg()->defaultCode, 5);
    hw.writes.clear();
    log.events.clear();
    shared.applyDefault();
    // One write per member, even though each member signals twice.
    EXPECT_EQ(codesOf(hw), (std::vector<int>{5, 5}));
    // Each integer member hears its own default twice; the pair fires once.
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"a@32768", "a@32768", "b@32768", "b@32768", "pair@32768"}));
}

// Counts in the derived destructor, which runs only if deletion through the interface pointer
// reaches the whole object. The counter is held by reference and must outlive the register.
struct DestroyCounter : RegisterInt {
    DestroyCounter(Hardware* device, int& counter_)
        : RegisterInt(device, 255, std::make_unique<NopReg>(nullptr, u"", 0, 0), "#", u""),
          counter(counter_) {}
    ~DestroyCounter() override { ++counter; }
    int& counter;
};

TEST(IntPairs, OwningPairDestroysItsMembersWhole) {
    TestDevice hw({.channels = 1});
    int destroyed = 0;
    {
        std::shared_ptr<IRegisterInt> pair =
            std::make_shared<RegisterPair>(std::make_unique<DestroyCounter>(&hw, destroyed),
                                           std::make_unique<DestroyCounter>(&hw, destroyed));
        pair->setValue(0, 1);
    }
    // Exactly 2 shows that each member was destroyed once, neither leaked nor deleted twice,
    // though the pair was held through its interface type.
    EXPECT_EQ(destroyed, 2);
}

TEST(Field, ReadModifyWriteKeepsOtherBitsPerChannel) {
    TestDevice hw({.channels = 3});
    auto pEn = integer(&hw, u"p_en", 0x05);
    // After the parent come the default, the mask before shifting, the shift and the inversion
    // flag.
    RegisterField cslowEn(&hw, pEn, 1, 1, 5, 1); // one bit at bit 5, inverted
    EventLog log;
    log.watch(*pEn, "parent");
    log.watch(cslowEn, "field");
    pEn->setRaw(0, 0x0F);
    pEn->setRaw(1, 0xF0);
    pEn->setRaw(2, 0x00);
    hw.writes.clear();
    log.events.clear();

    // The channels hold different neighbouring bits, so a write to kAll becomes one parent write
    // per channel: 0xF0 turns into 0xD0, and 0x0F and 0x00 are sent although bit 5 was already
    // clear. The field itself signals once, with kAll.
    cslowEn.setValue(kAll, 1); // inverted: clears bit 5
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::fpga, 0, 0x05, 0x0F, u"p_en"},
                                             {Bus::fpga, 1, 0x05, 0xD0, u"p_en"},
                                             {Bus::fpga, 2, 0x05, 0x00, u"p_en"}}));
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"parent@0", "parent@1", "parent@2", "field@32768"}));
    cslowEn.setValue(2, 0); // sets bit 5 of channel 2 only
    EXPECT_EQ(hw.writes.back(), (Write{Bus::fpga, 2, 0x05, 0x20, u"p_en"}));
    // Channel 2 now holds 0, yet reading kAll gives 1, the value of channels 0 and 1.
    EXPECT_EQ(cslowEn.getValue(kAll), 1);
    EXPECT_EQ(cslowEn.getText(), pEn->getText());
    EXPECT_EQ(cslowEn.getHWReg(), pEn->getHWReg());

    RegisterField head(&hw, pEn, 0, 7, 0, 0); // three bits at bit 0
    // Channel 1 of the parent stands at 0xD0; 0x0D & 7 is 5, which makes it 0xD5.
    head.setValue(1, 0x0D);                   // bits outside the mask are not placed ...
    EXPECT_EQ(pEn->getRaw(1), 0xD5);
    EXPECT_EQ(head.getValue(1), 0x0D); // ... but the field reads back as written
}

TEST(Field, DefaultAndRefreshGoThroughTheParent) {
    TestDevice hw({.channels = 2});
    auto pEn = integer(&hw, u"p_en", 0x05);
    RegisterField icmp(&hw, pEn, 1, 1, 3, 0);
    // The default 1 is shifted to bit 3, giving code 8 in each of the two channels.
    icmp.applyDefault();
    EXPECT_EQ(codesOf(hw), (std::vector<int>{8, 8}));
    // Changing the default leaves the channels as they are. Channel 0 keeps 1 while channel 1 is
    // set to 0, and the later refresh spreads that 1, not the new default.
    icmp.setDefaultRaw(0);
    icmp.setValue(1, 0);
    EXPECT_FALSE(icmp.allChannelsEqual());
    hw.writes.clear();
    icmp.refreshChannel(kAll); // channel 0's field value to every channel
    EXPECT_EQ(codesOf(hw), (std::vector<int>{8, 8}));
    EXPECT_TRUE(icmp.allChannelsEqual());
}

TEST(Choice, AllChannelsChoiceMakesOneTargetWrite) {
    TestDevice hw({.channels = 4});
    auto gainReg = integer(&hw, u"gain_reg", 0x07);
    // The list holds the codes and the caller passes an index, so index 2 sends code 4. Since the
    // same code suits every channel, a write to kAll can stay a single write, unlike that of a bit
    // field.
    RegisterChoice gain(&hw, gainReg, 0, {1, 2, 4, 8});
    EventLog log;
    log.watch(*gainReg, "target");
    log.watch(gain, "choice");
    gain.setValue(kAll, 2);
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::fpga, kAll, 0x07, 4, u"gain_reg"}}));
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(gain.getValue(c), 2);
    }
    EXPECT_EQ(log.events, (std::vector<std::string>{"target@32768", "choice@32768"}));
    EXPECT_EQ(gain.getText(), u"");
    EXPECT_EQ(gain.getHWReg(), gainReg->getHWReg());
    EXPECT_EQ(gain.getChannelCache()->get(0), 2); // the index, not the code

    gainReg->setDefaultRaw(0);
    hw.writes.clear();
    gainReg->applyDefault();
    // The target's default sends 0 and the choice's default, index 0, sends the first code in the
    // list, 1.
    gain.applyDefault(); // the choice comes later in build order and wins
    EXPECT_EQ(codesOf(hw), (std::vector<int>{0, 1}));
}

TEST(Choice, IndexOutsideTheListIsRefusedAndChangesNothing) {
    TestDevice hw({.channels = 2});
    auto target = integer(&hw, u"t", 1);
    auto dtarget = dbl(&hw, u"d", 2);
    RegisterChoice choice(&hw, target, 0, {1, 2});
    RegisterChoiceD dchoice(&hw, dtarget, 0, {2.9});
    RegisterChoiceExclusiveEnable exclusive(&hw, target, 0, {nullptr, target});
    // Gives channel 0 a valid choice first, so that there is a value for the refused calls to
    // leave alone. The log and the cleared writes come after it and see the refused calls alone.
    choice.setValue(0, 1);
    SignalLog log(choice);
    hw.writes.clear();
    ::testing::internal::CaptureStderr();
    // Just past the end of the two-entry lists, below zero, and far outside.
    for (int index : {2, -1, 1000}) {
        try {
            choice.setValue(0, index);
            ADD_FAILURE() << "index " << index << " accepted";
        } catch (VELMORA_ERRNUM e) {
            EXPECT_EQ(e, VELMORA_ERR_INVALID_CHOICE);
        }
        EXPECT_THROW(dchoice.setValue(0, index), VELMORA_ERRNUM);
        EXPECT_THROW(exclusive.setValue(0, index), VELMORA_ERRNUM);
    }
    ::testing::internal::GetCapturedStderr();
    // The index has to be checked before the first write; the exclusive enable would otherwise
    // have switched registers off before refusing.
    EXPECT_TRUE(hw.writes.empty());
    EXPECT_TRUE(log.channels.empty());
    EXPECT_EQ(choice.getValue(0), 1);
}

TEST(Choice, DoubleChoiceTruncatesTowardZero) {
    TestDevice hw({.channels = 1});
    // The range spans 255, so one code is worth 1 and whole values are held exactly. It includes
    // negative values to tell truncation from rounding down: -2.9 must become -2, not -3.
    auto target = dbl(&hw, u"boost_freq", 3, -10, 245);
    RegisterChoiceD choice(&hw, target, 0, {2.9, -2.9, 17.99});
    choice.setValue(0, 0);
    EXPECT_DOUBLE_EQ(target->getValue(0), 2.0);
    choice.setValue(0, 1);
    EXPECT_DOUBLE_EQ(target->getValue(0), -2.0);
    choice.setValue(0, 2);
    EXPECT_DOUBLE_EQ(target->getValue(0), 17.0);
    EXPECT_EQ(choice.getValue(0), 2);
}

TEST(ExclusiveEnable, SwitchesOthersOffBeforeTheChosenOneOn) {
    TestDevice hw({.channels = 2});
    auto head = integer(&hw, u"Head", 0x10, 1);
    auto model = integer(&hw, u"Model 1", 0x11, 1);
    auto target = integer(&hw, u"hwinput", 0x12);
    // The null entry stands for a choice with nothing to switch on: index 0 just turns the others
    // off. The target receives no write in this test; it lends the choice its hardware register.
    RegisterChoiceExclusiveEnable source(&hw, target, 0, {nullptr, head, model});
    SignalLog log(source);
    source.setValue(1, 0);
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::fpga, 1, 0x10, 0, u"Head"},
                                             {Bus::fpga, 1, 0x11, 0, u"Model 1"}}));
    hw.writes.clear();
    // With a maximum of 1, switching on goes out as the full code, 255.
    source.setValue(kAll, 2);
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::fpga, kAll, 0x10, 0, u"Head"},
                                             {Bus::fpga, kAll, 0x11, 255, u"Model 1"}}));
    hw.writes.clear();
    // Head comes first in the list but is written last, because the enables that were not chosen
    // are switched off before it goes on, so the two are never on together.
    source.setValue(0, 1);
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::fpga, 0, 0x11, 0, u"Model 1"},
                                             {Bus::fpga, 0, 0x10, 255, u"Head"}}));
    EXPECT_EQ(log.channels, (std::vector<int>{1, kAll, 0}));
    EXPECT_EQ(source.getHWReg(), target->getHWReg());
    // Channel 1 keeps index 2 from the write to kAll; the later choice touched channel 0 alone.
    EXPECT_EQ(source.getValue(1), 2);
}

} // namespace
