// Closing through the C interface, on test devices in handle slots: a closed handle is free for
// the next opening, a handle that holds no device is refused with the handle check's lines, a
// member of an open pair stays open, and velmora_finalize_to_file closes a device only once its
// state has been written.
#include "fpga_exports_fixture.h"
#include "trace_capture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>

namespace {

using namespace velmora_test;
using namespace fpga_exports_test;

// A test device that counts the instances alive (a close must delete its device) and answers
// saveHardwareToFile as the test says.
class ClosingDevice : public TestDevice {
public:
    enum class Save {
        writes,  // records the file name, returns 0
        returns, // returns saveCode without throwing
        throws,  // throws saveCode after a location line
        refuses  // the interface's default
    };

    explicit ClosingDevice(const DeviceShape& shape) : TestDevice(shape) { ++alive(); }
    ~ClosingDevice() override { --alive(); }
    ClosingDevice(const ClosingDevice&) = delete;
    ClosingDevice& operator=(const ClosingDevice&) = delete;

    static int& alive() {
        static int count = 0;
        return count;
    }

    VELMORA_ERRNUM saveHardwareToFile(const char* filename) override {
        switch (save) {
        case Save::writes: saved.emplace_back(filename); return VELMORA_ERR_OK;
        case Save::returns: return saveCode;
        case Save::throws: vmu::raise("test_close_exports", 1, "saveHardwareToFile", saveCode);
        case Save::refuses: return Hardware::saveHardwareToFile(filename);
        }
        return VELMORA_ERR_INTERNAL;
    }

    Save save = Save::writes;
    VELMORA_ERRNUM saveCode = VELMORA_ERR_OK;
    std::vector<std::string> saved;
};

class CloseTest : public ExportTest {
protected:
    ClosingDevice& openDevice() { return open<ClosingDevice>(); }

    // The handle was closed by an export: the fixture must not delete what a later opening
    // puts into the slot.
    void closedByExport(int h) {
        used_.erase(std::remove(used_.begin(), used_.end(), h), used_.end());
    }
};

TEST_F(CloseTest, AClosedHandleIsTheNextOneOpened) {
    ClosingDevice& a = openDevice();
    ClosingDevice& b = openDevice();
    const int ha = a.handle;
    const int hb = b.handle;
    ASSERT_LT(ha, hb);
    const int alive = ClosingDevice::alive();

    EXPECT_EQ(velmora_finalize(ha), VELMORA_ERR_OK);
    closedByExport(ha);
    EXPECT_EQ(ClosingDevice::alive(), alive - 1) << "the device is deleted";
    EXPECT_EQ(velmora::amp(ha), nullptr);
    EXPECT_EQ(velmora::amp(hb), &b) << "the other handle is untouched";
    EXPECT_EQ(next_free_handle(), ha) << "the lowest free slot is opened next";

    ClosingDevice& c = openDevice();
    EXPECT_EQ(c.handle, ha);
}

TEST_F(CloseTest, AHandleWithoutADeviceIsRefusedByTheHandleCheck) {
    ClosingDevice& a = openDevice();
    const int h = a.handle;
    ASSERT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
    closedByExport(h);

    struct Row {
        const char* what;
        std::function<VELMORA_ERRNUM()> call;
        unsigned line;
    };
    const std::vector<Row> rows = {
        {"closed twice", [&] { return velmora_finalize(h); }, 339},
        {"closed twice, to a file", [&] { return velmora_finalize_to_file(h, "state.vst"); }, 339},
        {"negative", [] { return velmora_finalize(-5); }, 336},
        {"past the table", [] { return velmora_finalize(velmora::kMaxHandles); }, 336},
        {"past the table, to a file",
         [] { return velmora_finalize_to_file(velmora::kMaxHandles, "state.vst"); }, 336},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome o = outcome_of(row.call);
        EXPECT_EQ(o.code, VELMORA_ERR_BAD_HANDLE);
        EXPECT_TRUE(o.reports.empty());
        // The export's handle check and the reporter's.
        const std::string tail = location(velmora::kApiSource, row.line, "checkHandle");
        EXPECT_EQ(std::count_if(o.lines.begin(), o.lines.end(),
                                [&](const std::string& l) { return is_location_line(l, tail); }),
                  2)
            << ::testing::PrintToString(o.lines);
    }
}

// The library's trace stream for the life of the object. It holds the first thread other than the
// creator's that writes the location line of `function` inside that write, until release(): the
// call stands between its failure and its report.
class HeldLocationLine : private std::streambuf, public std::ostream {
public:
    explicit HeldLocationLine(std::string function)
        : std::ostream(this), function_(std::move(function)), creator_(std::this_thread::get_id()) {
        vmu::set_trace_stream(this);
    }
    ~HeldLocationLine() override {
        release();
        vmu::set_trace_stream(nullptr);
    }
    HeldLocationLine(const HeldLocationLine&) = delete;
    HeldLocationLine& operator=(const HeldLocationLine&) = delete;

    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_for(lock, std::chrono::minutes(1), [this] { return held_; });
    }
    void release() {
        const std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        condition_.notify_all();
    }

private:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        const std::string piece(text, static_cast<std::size_t>(count));
        line_ += piece;
        if (piece == ", throwing from here") {
            const bool target = line_.find(", " + function_ + ",") != std::string::npos &&
                                std::this_thread::get_id() != creator_;
            line_.clear();
            std::unique_lock<std::mutex> lock(mutex_);
            if (target && !held_) {
                held_ = true;
                condition_.notify_all();
                // Only a hang reaches the bound.
                condition_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
            }
        }
        return count;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            line_.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }

    const std::string function_;
    const std::thread::id creator_;
    std::string line_; // written under the library's trace lock
    std::mutex mutex_;
    std::condition_variable condition_;
    bool held_ = false;
    bool released_ = false;
};

// A call on a closed handle fails with VELMORA_ERR_BAD_HANDLE; a device opened into the slot
// after that failure but before its report does not receive it: a bad-handle failure reaches no
// device's error callback.
TEST_F(CloseTest, ABadHandleFailureReachesNoDeviceOpenedIntoItsSlotMeanwhile) {
    ClosingDevice& first = openDevice();
    const int h = first.handle;
    ASSERT_EQ(velmora_finalize(h), VELMORA_ERR_OK);
    closedByExport(h);
    reported_codes().clear();

    HeldLocationLine held("checkHandle");
    auto failing = std::async(std::launch::async, [h] {
        int gain = -1;
        return velmora_chan_get_gain(h, 0, &gain);
    });
    ASSERT_TRUE(held.waitHeld());
    ClosingDevice& next = openDevice();
    ASSERT_EQ(next.handle, h) << "the next opening takes the slot the close left";
    held.release();
    EXPECT_EQ(failing.get(), VELMORA_ERR_BAD_HANDLE);
    EXPECT_TRUE(reported_codes().empty()) << ::testing::PrintToString(reported_codes());
}

TEST_F(CloseTest, AMemberOfAnOpenPairStaysOpenUntilThePairIsClosed) {
    ClosingDevice& a = openDevice();
    ClosingDevice& b = openDevice();
    const int ha = a.handle;
    const int hb = b.handle;
    int hp = -1;
    ASSERT_EQ(velmora_initialize_pair(&hp, ha, hb), VELMORA_ERR_OK);

    EXPECT_EQ(velmora_finalize(ha), VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_EQ(velmora::amp(ha), &a);
    const Outcome o = outcome_of([&] { return velmora_finalize_to_file(hb, "b.vst"); });
    EXPECT_EQ(o.code, VELMORA_ERR_DEVICE_CONTENTION);
    EXPECT_TRUE(o.has_location(693, "velmora_finalize_to_file"))
        << ::testing::PrintToString(o.lines);
    EXPECT_TRUE(b.saved.empty()) << "refused before the state is written";
    EXPECT_EQ(velmora::amp(hb), &b);

    // The pair's own save is refused; the pair stays open.
    EXPECT_EQ(velmora_finalize_to_file(hp, "pair.vst"), VELMORA_ERR_NOT_IMPLEMENTED);
    ASSERT_NE(velmora::amp(hp), nullptr);

    EXPECT_EQ(velmora_finalize(hp), VELMORA_ERR_OK);
    EXPECT_EQ(velmora_finalize(ha), VELMORA_ERR_OK);
    closedByExport(ha);
}

TEST_F(CloseTest, FinalizeToFileClosesOnlyAfterTheStateIsWritten) {
    using Save = ClosingDevice::Save;
    struct Row {
        const char* what;
        Save save;
        VELMORA_ERRNUM saveCode;
        const char* filename;
        VELMORA_ERRNUM code;
        bool reported;
        bool closes;
    };
    const auto unnamed = static_cast<VELMORA_ERRNUM>(1034);
    const std::vector<Row> rows = {
        {"written", Save::writes, VELMORA_ERR_OK, "a.vst", VELMORA_ERR_OK, false, true},
        {"the save returns a code", Save::returns, unnamed, "a.vst", unnamed, false, false},
        {"the save throws", Save::throws, VELMORA_ERR_FILE_DOES_NOT_EXIST, "a.vst",
         VELMORA_ERR_FILE_DOES_NOT_EXIST, true, false},
        {"a device that cannot save", Save::refuses, VELMORA_ERR_OK, "a.vst",
         VELMORA_ERR_NOT_IMPLEMENTED, true, false},
        {"no file name", Save::writes, VELMORA_ERR_OK, nullptr, VELMORA_ERR_ARGUMENT_POINTER_NULL,
         true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ClosingDevice& d = openDevice();
        d.save = row.save;
        d.saveCode = row.saveCode;
        const int h = d.handle;
        const int alive = ClosingDevice::alive();

        const Outcome o = outcome_of([&] { return velmora_finalize_to_file(h, row.filename); });
        EXPECT_EQ(o.code, row.code);
        EXPECT_EQ(o.reports, row.reported ? std::vector<VELMORA_ERRNUM>{row.code}
                                          : std::vector<VELMORA_ERRNUM>{});
        if (row.closes) {
            closedByExport(h);
            EXPECT_EQ(velmora::amp(h), nullptr);
            EXPECT_EQ(ClosingDevice::alive(), alive - 1);
        } else {
            EXPECT_EQ(velmora::amp(h), &d) << "the device stays open";
            EXPECT_EQ(ClosingDevice::alive(), alive);
            EXPECT_TRUE(d.saved.empty());
        }
        if (row.filename == nullptr) {
            EXPECT_TRUE(o.has_location(691, "velmora_finalize_to_file"))
                << ::testing::PrintToString(o.lines);
        }
    }
}

TEST_F(CloseTest, FinalizeToFileTracesTheHandleOnly) {
    ClosingDevice& d = openDevice();
    const int h = d.handle;
    TraceCapture trace;
    ASSERT_EQ(velmora_finalize_to_file(h, "secret-name.vst"), VELMORA_ERR_OK);
    closedByExport(h);
    const std::vector<std::string> lines = trace.lines();
    ASSERT_EQ(lines.size(), 2U) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("Enter: velmora_finalize_to_file(h=" + std::to_string(h) + ");"),
              std::string::npos)
        << lines[0];
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("secret-name"), std::string::npos) << l;
    }
}

} // namespace
