// The write path of the registers that sit on an endpoint: cache, then device, then signal.
#include "test_device.h"

#include "registers/registers.h"

#include <gtest/gtest.h>

#include <memory>

using namespace OrvanecAPI;
using namespace velmora_test;

namespace {

TEST(WritePath, AllChannelsWriteFillsChannelsOnlyAndSendsOnce) {
    TestDevice hw({.channels = 4});
    RegisterDouble reg(&hw, 0, 255, std::make_unique<FPGAReg>(&hw, u"CFast", 0x12, 0), "#", u"pF");
    SignalLog log(reg);
    const auto cache = reg.getChannelCache();
    ASSERT_EQ(cache->size(), 132u);
    cache->store(7, 55); // an entry above the channel count, set directly
    reg.setRaw(kAll, 9);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cache->get(static_cast<int>(i)), 9);
    }
    EXPECT_EQ(cache->get(4), 0);
    EXPECT_EQ(cache->get(7), 55);
    EXPECT_EQ(cache->get(131), 0);
    // One write addressed to all channels, not four single ones.
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::fpga, kAll, 0x12, 9, u"CFast"}}));
    EXPECT_EQ(log.channels, std::vector<int>{kAll});
    EXPECT_TRUE(reg.allChannelsEqual());
    // Reading with kAll gives the value of channel 0.
    EXPECT_DOUBLE_EQ(reg.getValue(kAll), reg.getValue(0));

    reg.setRaw(2, 10);
    EXPECT_EQ(hw.writes.back(), (Write{Bus::fpga, 2, 0x12, 10, u"CFast"}));
    EXPECT_EQ(log.channels.back(), 2);
    EXPECT_FALSE(reg.allChannelsEqual());
    reg.setRaw(131, 3); // a channel of the cache above the channel count is written directly
    EXPECT_EQ(cache->get(131), 3);
}

TEST(WritePath, ListenersRunAfterTheCacheAndTheDevice) {
    TestDevice hw({.channels = 2});
    RegisterInt reg(&hw, 255, std::make_unique<I2CReg>(&hw, u"sel", 0x30, 0), "#", u"--");
    std::vector<std::pair<int, std::size_t>> seen; // (cached code, writes so far)
    reg.getSignal().connect([&](int ch) { seen.emplace_back(reg.getRaw(ch), hw.writes.size()); });
    reg.setValue(1, 42);
    // When the listener ran, the cache already held 42 and the device had already received one
    // write.
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::size_t>>{{42, 1}}));
}

// A write the device refused as busy leaves the cache as it was, for one channel and for all
// of them; after any other device error the cache keeps the code asked for. Neither fires.
TEST(WritePath, FailedSendKeepsTheCacheAsTheDeviceLeftIt) {
    TestDevice hw({.channels = 2});
    RegisterDouble reg(&hw, 0, 255, std::make_unique<FPGAReg>(&hw, u"r", 1, 0), "#", u"");
    reg.setValue(0, 7);
    reg.setValue(1, 9);
    // Connected after the two writes above, so it must still be empty at the end.
    SignalLog log(reg);
    // Sends are numbered from 0 and a failed one counts too: the two writes above were 0 and 1,
    // and the failures below are 2, 3 and 4.
    hw.failSend(2, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_THROW(reg.setValue(1, 20), VELMORA_ERRNUM);
    EXPECT_EQ(reg.getRaw(1), 9);
    hw.failSend(3, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_THROW(reg.setValue(0x8000, 30), VELMORA_ERRNUM);
    // After a refused write to all channels each one has its own former code back, 7 and 9, not a
    // common one.
    EXPECT_EQ(reg.getRaw(0), 7);
    EXPECT_EQ(reg.getRaw(1), 9);
    hw.failSend(4, VELMORA_ERR_DEVICE_INIT_FAILED);
    EXPECT_THROW(reg.setValue(1, 40), VELMORA_ERRNUM);
    EXPECT_EQ(reg.getRaw(1), 40);
    EXPECT_TRUE(log.channels.empty());
}

TEST(WritePath, ChannelOutsideTheCacheIsRefusedBeforeAnythingChanges) {
    TestDevice hw({.channels = 4});
    RegisterDouble reg(&hw, 0, 255, std::make_unique<FPGAReg>(&hw, u"r", 1, 0), "#", u"");
    SignalLog log(reg);
    ::testing::internal::CaptureStderr();
    // 132 is the first index past the cache, and 0x7FFF lies just below 0x8000, which addresses
    // all channels.
    for (int channel : {132, -1, 0x7FFF}) {
        try {
            reg.setValue(channel, 1);
            ADD_FAILURE() << "channel " << channel << " accepted";
        } catch (VELMORA_ERRNUM e) {
            EXPECT_EQ(e, VELMORA_ERR_INVALID_CHANNEL);
        }
        EXPECT_THROW(reg.getValue(channel), VELMORA_ERRNUM);
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(hw.writes.empty());
    EXPECT_TRUE(log.channels.empty());
}

TEST(WritePath, StepsClampAtTheCodeEndsAndStillWrite) {
    TestDevice hw({.channels = 1});
    RegisterDouble fwd(&hw, 0, 255, std::make_unique<FPGAReg>(&hw, u"f", 1, 0), "#", u"");
    // The range spans 255 units, so one code is one unit, and raising the value lowers the code.
    RegisterDoubleRev rev(&hw, -127, 128, std::make_unique<FPGAReg>(&hw, u"r", 2, 0), "#", u"");
    SignalLog fwdLog(fwd);
    fwd.setRaw(0, 255);
    fwd.increment(0);
    fwd.setRaw(0, 0);
    fwd.decrement(0);
    fwd.increment(0);
    rev.setRaw(0, 0);
    rev.increment(0); // raises the value: the code would go below 0
    rev.setRaw(0, 10);
    rev.increment(0);
    rev.decrement(0);
    std::vector<int> codes;
    for (const Write& w : hw.writes) {
        codes.push_back(w.code);
    }
    // The first five codes come from fwd: 255, a step up held at 255, 0, a step down held at 0,
    // then 1. The rest come from rev: 0, a step up held at 0, 10, then 9 and back to 10.
    EXPECT_EQ(codes, (std::vector<int>{255, 255, 0, 0, 1, 0, 0, 10, 9, 10}));
    // Five calls and five signals: a step that changes nothing still notifies.
    EXPECT_EQ(fwdLog.channels.size(), 5u);
}

TEST(WritePath, IntegerDefaultSignalsTwiceDoubleDefaultOnce) {
    TestDevice hw({.channels = 2});
    RegisterInt sel(&hw, 255, std::make_unique<FPGAReg>(&hw, u"sel", 4, 24), "#", u"--");
    RegisterDouble reg(&hw, 0, 255, std::make_unique<FPGAReg>(&hw, u"r", 5, 38), "#", u"");
    SignalLog selLog(sel);
    SignalLog regLog(reg);
    sel.applyDefault();
    reg.applyDefault();
    EXPECT_EQ(hw.writes, (std::vector<Write>{{Bus::fpga, kAll, 4, 24, u"sel"},
                                             {Bus::fpga, kAll, 5, 38, u"r"}}));
    // The device gets the default code once, yet the integer register's listeners are called
    // twice. A listener on it must cope with the repeat.
    EXPECT_EQ(selLog.channels, (std::vector<int>{kAll, kAll}));
    EXPECT_EQ(regLog.channels, std::vector<int>{kAll});
}

TEST(WritePath, RefreshRewritesTheCachedCode) {
    TestDevice hw({.channels = 3});
    RegisterDouble reg(&hw, 0, 255, std::make_unique<FPGAReg>(&hw, u"r", 1, 0), "#", u"");
    reg.setRaw(0, 5);
    reg.setRaw(2, 6);
    hw.writes.clear();
    reg.refreshChannel(2);
    reg.refreshChannel(kAll); // channel 0's code to every channel
    EXPECT_EQ(hw.writes,
              (std::vector<Write>{{Bus::fpga, 2, 1, 6, u"r"}, {Bus::fpga, kAll, 1, 5, u"r"}}));
    // Refreshing all channels also overwrites the cache, so channel 2 loses its 6.
    EXPECT_EQ(reg.getRaw(2), 5);
}

TEST(WritePath, ListenerMayWriteTheRegisterWhoseSignalRuns) {
    TestDevice hw({.channels = 2});
    RegisterDouble reg(&hw, 0, 255, std::make_unique<FPGAReg>(&hw, u"r", 1, 0), "#", u"");
    int depth = 0;
    int maxDepth = 0;
    // The first call sees 1 and writes 3, which calls the listener again from inside itself. That
    // inner call sees 3 and stops, so the depth reaches 2. Without the comparison the calls would
    // never end.
    reg.getSignal().connect([&](int ch) {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        if (reg.getValue(ch) < 3) {
            reg.setValue(ch, 3.0);
        }
        --depth;
    });
    reg.setValue(1, 1.0);
    EXPECT_EQ(reg.getRaw(1), 3);
    ASSERT_EQ(hw.writes.size(), 2u);
    EXPECT_EQ(hw.writes[0].code, 1);
    EXPECT_EQ(hw.writes[1].code, 3);
    EXPECT_EQ(maxDepth, 2);
}

TEST(WritePath, OneChannelDeviceIsAlwaysUniform) {
    TestDevice hw({.channels = 1});
    RegisterInt reg(&hw, 255, std::make_unique<FPGAReg>(&hw, u"r", 1, 0), "#", u"");
    reg.setRaw(0, 4);
    reg.setRaw(1, 9); // above the channel count: not a channel of the device
    EXPECT_TRUE(reg.allChannelsEqual());
}

// Counts its own destruction in an int that belongs to the test and must outlive the endpoint. It
// takes a null device because its send does nothing.
struct CountingEndpoint : HWReg {
    explicit CountingEndpoint(int& counter_) : HWReg(nullptr, u"", 0, 0), counter(counter_) {}
    ~CountingEndpoint() override { ++counter; }
    bool isNop() const override { return true; }
    void send(int, int) override {}
    int& counter;
};

TEST(WritePath, OwnerDestroysTheFullRegisterButSharedCacheLivesOn) {
    TestDevice hw({.channels = 2});
    int destroyed = 0;
    // Declared outside the block so that it outlives the register.
    std::shared_ptr<ChannelRegisterCache<int>> cache;
    {
        std::shared_ptr<IRegisterDouble> reg = std::make_shared<RegisterDoubleRev>(
            &hw, 0, 1, std::make_unique<CountingEndpoint>(destroyed), "#", u"");
        // In a reversed register the top of the range is code 0, which is what the cache must
        // still hold later.
        reg->setValue(0, 1.0);
        cache = reg->getChannelCache();
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(cache->get(0), 0);
    // The register has given up its share, so the test is the only owner left.
    EXPECT_EQ(cache.use_count(), 1);
}

} // namespace
