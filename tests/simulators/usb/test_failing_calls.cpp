// Calls that fail on request (usbsim_fail_next): set-up calls, the write that carries a Kovo
// Reset, and empty reads, as the host sees them through the entries.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "host.h"

namespace {

using usbhost::kIn;
using usbhost::kOut;

class FailingCallTest : public usbhost::BusTest {
protected:
    // A fresh default set, scanned; the device of that product id opened (not configured).
    usb_dev_handle* openFresh(int product) {
        usbsim_attach_defaults();
        usbhost::scan();
        return open(usbhost::find(product));
    }
    static int write(usb_dev_handle* h, std::vector<unsigned char> bytes) {
        return usb_bulk_write(h, kOut, reinterpret_cast<char*>(bytes.data()),
                              static_cast<int>(bytes.size()), 1000);
    }
    static bool resetLogged(const char* name) {
        for (int i = 0; i < usbsim_kovo_packet_count(name); ++i) {
            usbsim_kovo_packet p{};
            if (usbsim_kovo_packet_get(name, i, &p) == USBSIM_OK && p.type == 0x80)
                return true;
        }
        return false;
    }
};

struct SetupCase {
    const char* label;
    const char* name;
    int product;
    int kind;
    int error;
};

// Each failing set-up call changes nothing and is not a refusal; a call the bus refuses uses up
// nothing; once the pending count is used up the call goes ahead.
TEST_F(FailingCallTest, SetConfigurationAndClaimFailAsOftenAsAskedThenGoAhead) {
    const SetupCase cases[] = {
        {"Kovo configuration", "kovo10", 10, USBSIM_FAIL_SET_CONFIGURATION, EIO},
        {"Kovo claim", "kovo10", 10, USBSIM_FAIL_CLAIM, EBUSY},
        {"Tavik configuration", "tavik0", 0, USBSIM_FAIL_SET_CONFIGURATION, EBUSY},
        {"Tavik claim", "tavik0", 0, USBSIM_FAIL_CLAIM, EIO},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.label);
        usb_dev_handle* h = openFresh(c.product);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(usbsim_fail_next(c.name, c.kind, c.error, 2), USBSIM_OK);
        const int refusals = usbsim_refusal_count();
        const bool claim = c.kind == USBSIM_FAIL_CLAIM;
        if (claim) {
            EXPECT_EQ(usb_claim_interface(h, 0), -EPERM) << "refused before configuration";
            EXPECT_EQ(usbsim_fail_pending(c.name, c.kind), 2);
            ASSERT_EQ(usb_set_configuration(h, 1), 0);
        }
        const auto step = [&] {
            return claim ? usb_claim_interface(h, 0) : usb_set_configuration(h, 1);
        };
        EXPECT_EQ(step(), -c.error);
        EXPECT_STREQ(usb_strerror(), std::strerror(c.error));
        EXPECT_EQ(step(), -c.error);
        EXPECT_EQ(usbsim_fail_pending(c.name, c.kind), 0);
        EXPECT_EQ(usbsim_is_claimed(c.name), 0);
        if (!claim) {
            EXPECT_EQ(usb_claim_interface(h, 0), -EPERM) << "nothing was configured";
        }
        EXPECT_EQ(usbsim_refusal_count() - refusals, 1)
            << "only the claim made too early: a failure on request is no refusal";
        EXPECT_EQ(step(), 0);
        if (!claim) {
            EXPECT_EQ(usb_claim_interface(h, 0), 0);
        }
        EXPECT_EQ(usbsim_is_claimed(c.name), 1);
    }
}

struct ResetCase {
    const char* label;
    std::vector<std::vector<unsigned char>> writes;
    int failing; // index of the write that fails, -1 for none
};

// The write that fails is the one holding the type byte of a Reset header, wherever the packets
// of the stream put it; a 0x80 inside a payload is no Reset. The failed write reaches the device
// not at all, and the same write made again goes through and resets the device.
TEST_F(FailingCallTest, TheWriteCarryingAKovoResetFailsAndTheDeviceReceivesNothingOfIt) {
    const ResetCase cases[] = {
        {"a Reset alone", {{0x00, 0x00}, {0x00, 0x80}}, 1},
        {"after a NOP in the same write", {{0x00, 0x00, 0x00, 0x80}}, 0},
        {"header cut between writes", {{0x00, 0x00, 0x00}, {0x80}}, 1},
        {"after a packet cut between writes",
         {{0x02, 0x82, 0x10}, {0x00, 0x23, 0x81, 0x00, 0x80}},
         1},
        {"0x80 only inside a payload", {{0x02, 0x82, 0x00, 0x80, 0x00, 0x80}}, -1},
    };
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.label);
        usb_dev_handle* h = openFresh(10);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(usb_set_configuration(h, 1), 0);
        ASSERT_EQ(usb_claim_interface(h, 0), 0);
        ASSERT_EQ(usbsim_fail_next("kovo10", USBSIM_FAIL_KOVO_RESET, EPIPE, 1), USBSIM_OK);
        std::size_t received = 0;
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            const int size = static_cast<int>(c.writes[i].size());
            const bool fails = static_cast<int>(i) == c.failing;
            EXPECT_EQ(write(h, c.writes[i]), fails ? -EPIPE : size) << "write " << i;
            received += fails ? 0 : c.writes[i].size();
        }
        EXPECT_EQ(usbhost::outBytes("kovo10").size(), received);
        EXPECT_FALSE(resetLogged("kovo10"));
        EXPECT_EQ(usbsim_fail_pending("kovo10", USBSIM_FAIL_KOVO_RESET), c.failing < 0 ? 1 : 0);
        if (c.failing >= 0) {
            char ack[2] = {0, 0};
            EXPECT_EQ(usb_bulk_read(h, kIn, ack, 2, 10), -ETIMEDOUT) << "no Reset Ack";
            const auto& again = c.writes[static_cast<std::size_t>(c.failing)];
            EXPECT_EQ(write(h, again), static_cast<int>(again.size()));
            EXPECT_TRUE(resetLogged("kovo10"));
            ASSERT_EQ(usb_bulk_read(h, kIn, ack, 2, 1000), 2);
            EXPECT_EQ(ack[1], 0x01);
        }
    }
}

// An empty read returns at once, even when asked to wait without limit, and leaves the queued
// bytes for the next read.
TEST_F(FailingCallTest, EmptyReadsReturnZeroAndKeepWhatIsQueued) {
    for (const int product : {10, 0}) {
        SCOPED_TRACE(product);
        const char* name = product == 10 ? "kovo10" : "tavik0";
        usb_dev_handle* h = openFresh(product);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(usb_set_configuration(h, 1), 0);
        ASSERT_EQ(usb_claim_interface(h, 0), 0);
        ASSERT_EQ(usbsim_fail_next(name, USBSIM_FAIL_EMPTY_READ, 0, 2), USBSIM_OK);
        char bytes[8] = {};
        EXPECT_EQ(usb_bulk_read(h, kIn, bytes, 8, 0), 0);
        const unsigned char queued[] = {5, 6, 7};
        ASSERT_EQ(usbsim_queue_in(name, queued, 3), USBSIM_OK);
        EXPECT_EQ(usb_bulk_read(h, kIn, bytes, 8, 1000), 0);
        EXPECT_EQ(usbsim_in_pending(name), 3);
        EXPECT_EQ(usb_bulk_read(h, kIn, bytes, 8, 1000), 3);
        EXPECT_EQ(bytes[0], 5);
        EXPECT_EQ(usbsim_fail_pending(name, USBSIM_FAIL_EMPTY_READ), 0);
    }
}

// A read that already waits, with nothing queued and the clock standing still, ends with the
// empty read asked for meanwhile instead of waiting out its time-out: a test stops a streaming
// device's reader that way without moving the clock.
TEST_F(FailingCallTest, AWaitingReadEndsWithAnEmptyReadAskedForMeanwhile) {
    for (const int product : {10, 0}) {
        SCOPED_TRACE(product);
        const char* name = product == 10 ? "kovo10" : "tavik0";
        usb_dev_handle* h = openFresh(product);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(usb_set_configuration(h, 1), 0);
        ASSERT_EQ(usb_claim_interface(h, 0), 0);
        if (product == 10) {
            ASSERT_EQ(usbsim_kovo_set_keepalive(name, 0), USBSIM_OK);
        }
        std::atomic<bool> reading{false};
        int result = -1;
        std::thread reader([&] {
            char bytes[8] = {};
            reading.store(true);
            result = usb_bulk_read(h, kIn, bytes, 8, 60000);
        });
        while (!reading.load()) {
            std::this_thread::yield();
        }
        ASSERT_EQ(usbsim_fail_next(name, USBSIM_FAIL_EMPTY_READ, 0, 1), USBSIM_OK);
        reader.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(usbsim_fail_pending(name, USBSIM_FAIL_EMPTY_READ), 0);
    }
}

TEST_F(FailingCallTest, PendingFailuresEndWithTheDeviceAndOnRequest) {
    ASSERT_EQ(usbsim_fail_next("kovo10", USBSIM_FAIL_CLAIM, EIO, 3), USBSIM_OK);
    ASSERT_EQ(usbsim_fail_next("kovo10", USBSIM_FAIL_CLAIM, EBUSY, 2), USBSIM_OK);
    EXPECT_EQ(usbsim_fail_pending("kovo10", USBSIM_FAIL_CLAIM), 5);
    ASSERT_EQ(usbsim_fail_next("kovo10", USBSIM_FAIL_CLAIM, 0, 0), USBSIM_OK);
    EXPECT_EQ(usbsim_fail_pending("kovo10", USBSIM_FAIL_CLAIM), 0);

    ASSERT_EQ(usbsim_fail_next("kovo10", USBSIM_FAIL_SET_CONFIGURATION, EIO, 1), USBSIM_OK);
    ASSERT_EQ(usbsim_fail_next("kovo8", USBSIM_FAIL_SET_CONFIGURATION, EIO, 1), USBSIM_OK);
    ASSERT_EQ(usbsim_detach("kovo10"), USBSIM_OK);
    usbsim_device_config c;
    usbsim_config_init(&c, "kovo10", 10, "KV10-0001");
    ASSERT_EQ(usbsim_attach(&c), USBSIM_OK);
    EXPECT_EQ(usbsim_fail_pending("kovo10", USBSIM_FAIL_SET_CONFIGURATION), 0);
    EXPECT_EQ(usbsim_fail_pending("kovo8", USBSIM_FAIL_SET_CONFIGURATION), 1) << "other devices";
    usbsim_attach_defaults();
    EXPECT_EQ(usbsim_fail_pending("kovo8", USBSIM_FAIL_SET_CONFIGURATION), 0);
}

TEST_F(FailingCallTest, BadRequestsAreRejected) {
    EXPECT_EQ(usbsim_fail_next("nobody", USBSIM_FAIL_CLAIM, EIO, 1), USBSIM_E_NOT_FOUND);
    EXPECT_EQ(usbsim_fail_next(nullptr, USBSIM_FAIL_CLAIM, EIO, 1), USBSIM_E_NOT_FOUND);
    EXPECT_EQ(usbsim_fail_pending("nobody", USBSIM_FAIL_CLAIM), USBSIM_E_NOT_FOUND);
    EXPECT_EQ(usbsim_fail_next("kovo10", 4, EIO, 1), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_fail_next("kovo10", -1, EIO, 1), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_fail_next("kovo10", USBSIM_FAIL_CLAIM, EIO, -1), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_fail_next("kovo10", USBSIM_FAIL_CLAIM, 0, 1), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_fail_next("kovo10", USBSIM_FAIL_CLAIM, 4096, 1), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_fail_next("tavik0", USBSIM_FAIL_KOVO_RESET, EIO, 1),
              USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_fail_pending("tavik0", USBSIM_FAIL_KOVO_RESET), USBSIM_E_INVALID_ARGUMENT);
    EXPECT_EQ(usbsim_fail_pending("kovo10", USBSIM_FAIL_CLAIM), 0) << "nothing was stored";
    // The error does not matter for an empty read.
    EXPECT_EQ(usbsim_fail_next("tavik0", USBSIM_FAIL_EMPTY_READ, 0, 1), USBSIM_OK);
}

} // namespace
