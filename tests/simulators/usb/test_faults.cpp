// Faults injected through the control interface, as the host sees them through the entries.
#include <cerrno>
#include <thread>
#include <vector>

#include "host.h"

namespace {

using usbhost::kIn;
using usbhost::kOut;

// Each test starts with h_ open, configured and claimed on the product 8 device, which the control
// calls name "kovo8". The helpers go through h_ alone, so a test that needs another handle has to
// call the bulk entries itself.
class FaultTest : public usbhost::BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        h_ = openClaimedTracked(usbhost::find(8));
        ASSERT_NE(h_, nullptr);
    }
    // buffer_ is refilled with zeros to the size asked for, not the size received: compare it
    // whole only after a full read, otherwise resize it or index into it. It holds at least one
    // byte, so data() is valid even for size 0. A timeout of 0 would wait without limit on an
    // empty endpoint.
    int read(int size, int timeout = 50) {
        buffer_.assign(static_cast<std::size_t>(size > 0 ? size : 1), 0);
        return usb_bulk_read(h_, kIn, reinterpret_cast<char*>(buffer_.data()), size, timeout);
    }
    // The zero bytes reach a Kovo as two-byte NOP packets, so write(6) sends three.
    int write(int size) {
        std::vector<char> bytes(static_cast<std::size_t>(size), 0);
        return usb_bulk_write(h_, kOut, bytes.data(), size, 1000);
    }
    // A failed assertion here leaves only this helper; the test itself runs on.
    void queue(std::vector<unsigned char> bytes) {
        ASSERT_EQ(usbsim_queue_in("kovo8", bytes.data(), static_cast<int>(bytes.size())),
                  USBSIM_OK);
    }
    usb_dev_handle* h_ = nullptr;
    std::vector<unsigned char> buffer_;
};

TEST_F(FaultTest, ReadReturnsQueuedBytesUpToTheSizeAndTimesOutWhenEmpty) {
    EXPECT_EQ(read(2), -ETIMEDOUT);
    queue({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(read(4), 4);
    EXPECT_EQ(buffer_, (std::vector<unsigned char>{1, 2, 3, 4}));
    // Six queued less four read leaves two, and a larger read returns them without waiting to be
    // filled.
    EXPECT_EQ(read(32768), 2);
    EXPECT_EQ(buffer_[0], 5);
    EXPECT_EQ(usbsim_in_pending("kovo8"), 0);
}

TEST_F(FaultTest, TimeOutFailsTheNextTransfersThenTheEndpointWorksAgain) {
    queue({7, 8});
    // The counts are kept per endpoint: two reads fail and the third gets both bytes, while a
    // single write fails.
    ASSERT_EQ(usbsim_inject_fault("kovo8", USBSIM_FAULT_TIMEOUT, kIn, 2), USBSIM_OK);
    ASSERT_EQ(usbsim_inject_fault("kovo8", USBSIM_FAULT_TIMEOUT, kOut, 1), USBSIM_OK);
    EXPECT_EQ(read(2), -ETIMEDOUT);
    EXPECT_EQ(read(2), -ETIMEDOUT);
    EXPECT_EQ(read(2), 2); // nothing was lost
    EXPECT_EQ(write(2), -ETIMEDOUT);
    EXPECT_EQ(write(2), 2);
    EXPECT_EQ(usbhost::outBytes("kovo8").size(), 2u);
    EXPECT_STRNE(usb_strerror(), "");
}

TEST_F(FaultTest, StallHoldsTheEndpointUntilClearHalt) {
    queue({1, 2});
    // A stall takes a count of 0, since it lasts until the halt is cleared and not for a number of
    // transfers.
    ASSERT_EQ(usbsim_inject_fault("kovo8", USBSIM_FAULT_STALL, kIn, 0), USBSIM_OK);
    EXPECT_EQ(read(2), -EPIPE);
    EXPECT_EQ(read(2), -EPIPE);
    EXPECT_EQ(write(2), 2); // the other endpoint is not halted
    EXPECT_EQ(usb_clear_halt(h_, kIn), 0);
    EXPECT_EQ(read(2), 2);
    ASSERT_EQ(usbsim_inject_fault("kovo8", USBSIM_FAULT_STALL, kOut, 0), USBSIM_OK);
    EXPECT_EQ(write(2), -EPIPE);
    EXPECT_EQ(usb_clear_halt(h_, kOut), 0);
    EXPECT_EQ(write(2), 2);
}

TEST_F(FaultTest, ShortTransfersMoveHalfAndKeepTheRest) {
    queue({1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(usbsim_inject_fault("kovo8", USBSIM_FAULT_SHORT, kIn, 1), USBSIM_OK);
    ASSERT_EQ(usbsim_inject_fault("kovo8", USBSIM_FAULT_SHORT, kOut, 1), USBSIM_OK);
    EXPECT_EQ(read(8), 4);
    EXPECT_EQ(read(8), 4);
    EXPECT_EQ(buffer_[0], 5);
    // Half of 6 goes out, so 3 + 6 = 9 bytes arrive in all.
    EXPECT_EQ(write(6), 3);
    EXPECT_EQ(write(6), 6);
    EXPECT_EQ(usbhost::outBytes("kovo8").size(), 9u);
}

TEST_F(FaultTest, MalformedPacketArrivesAfterWhatWasQueued) {
    queue({0x00, 0x01}); // a well-formed Reset Ack
    ASSERT_EQ(usbsim_inject_fault("kovo8", USBSIM_FAULT_MALFORMED, 0, 0), USBSIM_OK);
    // Two queued bytes plus the four of the malformed packet, whose header announces one payload
    // word for type 0x03.
    ASSERT_EQ(read(64), 6);
    buffer_.resize(6);
    EXPECT_EQ(buffer_, (std::vector<unsigned char>{0x00, 0x01, 0x01, 0x03, 0x05, 0x00}));
}

TEST_F(FaultTest, BadFaultRequestsAreRejected) {
    EXPECT_EQ(usbsim_inject_fault("nobody", USBSIM_FAULT_STALL, kIn, 0), USBSIM_E_NOT_FOUND);
    EXPECT_EQ(usbsim_inject_fault("kovo8", USBSIM_FAULT_STALL, 0x83, 0), USBSIM_E_INVALID_ARGUMENT);
    // Unlike a stall, a time-out needs a count of at least 1.
    EXPECT_EQ(usbsim_inject_fault("kovo8", USBSIM_FAULT_TIMEOUT, kIn, 0),
              USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_inject_fault("kovo8", 99, kIn, 1), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_queue_in("kovo8", nullptr, 2), USBSIM_E_INVALID_ARGUMENT);
    // A stored stall would give -EPIPE here.
    EXPECT_EQ(read(2), -ETIMEDOUT); // nothing of the above reached the device
}

TEST_F(FaultTest, UnplugFailsEveryTransferHidesTheDeviceAndReplugBringsANewOne) {
    queue({1, 2});
    ASSERT_EQ(usbsim_inject_fault("kovo8", USBSIM_FAULT_UNPLUG, 0, 0), USBSIM_OK);
    EXPECT_EQ(read(2), -ENODEV);
    EXPECT_EQ(write(2), -ENODEV);
    EXPECT_EQ(usbsim_refusal_count(), 0); // a dead device is not a rule broken
    EXPECT_EQ(usbhost::scan().size(), 5u);
    EXPECT_EQ(usbhost::find(8), nullptr);

    ASSERT_EQ(usbsim_replug("kovo8"), USBSIM_OK);
    EXPECT_EQ(read(2), -ENODEV); // the old handle stays dead
    EXPECT_EQ(usbhost::scan().size(), 6u);
    usb_dev_handle* fresh = openClaimedTracked(usbhost::find(8));
    ASSERT_NE(fresh, nullptr);
    char bytes[2] = {0, 0};
    // Called directly, because write() would still use the dead h_.
    EXPECT_EQ(usb_bulk_write(fresh, kOut, bytes, 2, 100), 2);
    EXPECT_EQ(usb_bulk_read(fresh, kIn, bytes, 2, 10), -ETIMEDOUT); // queued bytes went with it
}

// A read waits for data (or the device's end) without a time limit when asked to.
TEST_F(FaultTest, BlockedReadWakesForDataAndForUnplug) {
    int result = 0;
    std::vector<unsigned char> got(4, 0);
    // The outcome is the same whether the read starts before or after the bytes are queued: three
    // bytes end it, though four were asked for. result may be looked at only after the join.
    std::thread reader(
        [&] { result = usb_bulk_read(h_, kIn, reinterpret_cast<char*>(got.data()), 4, 0); });
    queue({9, 8, 7});
    reader.join();
    EXPECT_EQ(result, 3);
    EXPECT_EQ(got[0], 9);

    std::thread waiting(
        [&] { result = usb_bulk_read(h_, kIn, reinterpret_cast<char*>(got.data()), 4, 0); });
    ASSERT_EQ(usbsim_unplug("kovo8"), USBSIM_OK);
    waiting.join();
    EXPECT_EQ(result, -ENODEV);
}

} // namespace

namespace {

// A port reset drops the configuration, the claim and what the device had queued.
TEST_F(FaultTest, PortResetForgetsConfigurationClaimAndQueuedBytes) {
    queue({1, 2});
    ASSERT_EQ(usb_reset(h_), 0);
    EXPECT_EQ(usbsim_is_claimed("kovo8"), 0);
    EXPECT_EQ(usbsim_in_pending("kovo8"), 0);
    EXPECT_EQ(read(2), -EPERM);
    // The handle survives a port reset, but configuration has to come before the claim, as at
    // first set-up.
    ASSERT_EQ(usb_set_configuration(h_, 1), 0);
    ASSERT_EQ(usb_claim_interface(h_, 0), 0);
    // A time-out instead of two bytes shows that setting up again does not bring the queue back.
    EXPECT_EQ(read(2), -ETIMEDOUT);
}

} // namespace
