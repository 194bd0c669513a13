// Hardware register endpoints: which device operation each kind calls, with what.
#include "test_device.h"

#include "registers/hwreg.h"

#include <gtest/gtest.h>

#include <memory>

using namespace OrvanecAPI;
using namespace velmora_test;

namespace {

// One endpoint kind with the writes a single send must cause. An empty expected list also states
// that the endpoint is a no-op.
struct EndpointCase {
    // Used as the test name, so it must be unique and hold only letters, digits and underscores.
    const char* name;
    // A factory and not a finished endpoint, because an endpoint needs its device and that is only
    // created inside the test body.
    std::function<std::unique_ptr<HWReg>(Hardware*)> make;
    int channel;
    std::vector<Write> expected;
};

class EndpointTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointTest, SendReachesTheOperationOfItsKind) {
    TestDevice hw({.channels = 3});
    const EndpointCase& c = GetParam();
    std::unique_ptr<HWReg> endpoint = c.make(&hw);
    endpoint->send(c.channel, 300); // codes pass through unchanged, even beyond 8 bits
    EXPECT_EQ(hw.writes, c.expected);
    // isNop must agree with what was sent: true exactly when the case expects no writes.
    EXPECT_EQ(endpoint->isNop(), c.expected.empty());
}

// Plain endpoints pass kAll on as one write. The shared kind has one address per channel, so it
// must split kAll into one write for each of the device's three channels. Its address is the base
// plus channel modulo count: channel 6 with count 4 gives 0x30 + 2 = 0x32, while the channel
// number itself stays 6.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EndpointTest,
    ::testing::Values(
        EndpointCase{"fpga_all",
                     [](Hardware* h) { return std::make_unique<FPGAReg>(h, u"CFast", 0x12, 7); },
                     kAll,
                     {{Bus::fpga, kAll, 0x12, 300, u"CFast"}}},
        EndpointCase{"i2c_one",
                     [](Hardware* h) { return std::make_unique<I2CReg>(h, u"besselA", 0x30, 0); },
                     2,
                     {{Bus::i2c, 2, 0x30, 300, u"besselA"}}},
        EndpointCase{"i2cio_all",
                     [](Hardware* h) { return std::make_unique<I2CioReg>(h, u"io", 0x21, 0); },
                     kAll,
                     {{Bus::i2cio, kAll, 0x21, 300, u"io"}}},
        EndpointCase{
            "shared_all_expands_per_channel",
            [](Hardware* h) { return std::make_unique<I2CRegShared>(h, u"jp", 0x30, 0, 4); },
            kAll,
            {{Bus::i2c, 0, 0x30, 300, u"jp"},
             {Bus::i2c, 1, 0x31, 300, u"jp"},
             {Bus::i2c, 2, 0x32, 300, u"jp"}}},
        EndpointCase{
            "shared_one_wraps_address",
            [](Hardware* h) { return std::make_unique<I2CRegShared>(h, u"jp", 0x30, 0, 4); },
            6,
            {{Bus::i2c, 6, 0x32, 300, u"jp"}}},
        EndpointCase{"nop_sends_nothing",
                     [](Hardware*) { return std::make_unique<NopReg>(nullptr, u"", 0, 0); },
                     kAll,
                     {}}),
    [](const ::testing::TestParamInfo<EndpointCase>& p) { return p.param.name; });

TEST(Endpoint, SharedAllChannelsOnEightChannelsRepeatsTheAddressGroup) {
    TestDevice hw({.channels = 8});
    I2CRegShared endpoint(&hw, u"x", 0x30, 0, 4);
    endpoint.send(kAll, 1);
    ASSERT_EQ(hw.writes.size(), 8u);
    // Writes go out in channel order, and channels 4 to 7 reuse the addresses of 0 to 3: channel 5
    // is sent to 0x31.
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(hw.writes[static_cast<std::size_t>(c)].channel, c);
        EXPECT_EQ(hw.writes[static_cast<std::size_t>(c)].address, 0x30 + c % 4);
    }
}

TEST(Endpoint, DeviceErrorPassesThroughAndSharedLoopStopsThere) {
    TestDevice hw({.channels = 4});
    I2CRegShared shared(&hw, u"x", 0x30, 0, 4);
    hw.failSend(2, VELMORA_ERR_DEVICE_CONTENTION);
    try {
        // send must throw here; FAIL leaves the test at once, since the write count below means
        // nothing without the error.
        shared.send(kAll, 5);
        FAIL() << "expected the device's error";
    } catch (VELMORA_ERRNUM e) {
        EXPECT_EQ(e, VELMORA_ERR_DEVICE_CONTENTION);
    }
    // The writes made before the error are not undone, so after a failure the channels may hold
    // different codes.
    ASSERT_EQ(hw.writes.size(), 2u); // channels 0 and 1 written, 2 failed, 3 never tried

    // The base device has no I2C I/O expander: its error reaches the caller unchanged.
    struct Bare : TestDevice {
        // TestDevice records this operation, so the override goes back to the base class version
        // to get its error.
        void sendI2Cio(int c, int a, int v, const char16_t* l) override {
            Hardware::sendI2Cio(c, a, v, l);
        }
    } bare;
    I2CioReg io(&bare, u"io", 1, 0);
    ::testing::internal::CaptureStderr();
    // EXPECT_THROW checks only the type. The inner try compares the actual error code and rethrows
    // so that the outer check still sees the exception.
    EXPECT_THROW(
        {
            try {
                io.send(0, 1);
            } catch (VELMORA_ERRNUM e) {
                EXPECT_EQ(e, VELMORA_ERR_NOT_IMPLEMENTED);
                throw;
            }
        },
        VELMORA_ERRNUM);
    ::testing::internal::GetCapturedStderr();
}

TEST(Endpoint, SharedCountBelowOneIsRefused) {
    TestDevice hw({.channels = 4});
    ::testing::internal::CaptureStderr();
    // The count is the divisor in the address calculation, so 0 must be stopped in the
    // constructor, before any send can divide by it.
    EXPECT_THROW(I2CRegShared(&hw, u"x", 0x30, 0, 0), VELMORA_ERRNUM);
    ::testing::internal::GetCapturedStderr();
}

} // namespace
