// What the export suites share: test devices opened into handle slots with the error callback
// set, the outcome of one export call (code, reports, location lines), and a check table's row.
#pragma once

#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora_test {

// The codes the error callback received.
inline std::vector<VELMORA_ERRNUM>& reported_codes() {
    static std::vector<VELMORA_ERRNUM> codes;
    return codes;
}
inline void record_report(int, VELMORA_ERRNUM code, const char16_t*) {
    reported_codes().push_back(code);
}

// Opens devices into handle slots, each with the recording error callback, and closes them.
class ExportTest : public ::testing::Test {
protected:
    void SetUp() override { reported_codes().clear(); }
    void TearDown() override {
        for (int h : used_) {
            delete velmora::amp(h);
            velmora::setAmp(h, nullptr);
        }
    }
    template <class Device = TestDevice>
    Device& open(DeviceShape shape = {}) {
        int h = -1;
        velmora::hndl_new(&h);
        shape.handle = h;
        auto* device = new Device(shape);
        velmora::setAmp(h, device);
        used_.push_back(h);
        EXPECT_EQ(velmora_error_set_callback(h, record_report), VELMORA_ERR_OK);
        return *device;
    }

    // A slot that holds no device.
    static constexpr int kBadHandle = velmora::kMaxHandles - 1;

    std::vector<int> used_;
};

// What one export call returned, reported and wrote to the standard error stream.
struct Outcome {
    VELMORA_ERRNUM code;
    std::vector<VELMORA_ERRNUM> reports;
    std::vector<std::string> lines;

    // True when one of the lines is the location line of `function` at `line` in the
    // interface layer.
    bool has_location(unsigned line, const char* function) const {
        const std::string tail = location(velmora::kApiSource, line, function);
        for (const std::string& l : lines) {
            if (is_location_line(l, tail)) {
                return true;
            }
        }
        return false;
    }
    // True when a line names `function` (as the export's own location lines do).
    bool names(const std::string& function) const {
        for (const std::string& l : lines) {
            if (l.find(", " + function + ", ") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

inline Outcome outcome_of(const std::function<VELMORA_ERRNUM()>& call) {
    reported_codes().clear();
    StreamCapture err(std::cerr);
    StreamCapture out(std::cout);
    const VELMORA_ERRNUM code = call();
    return {code, reported_codes(), err.lines()};
}

// One row of a check table: the call, the code it returns, the location line of its own that
// it writes (0: none of the export's own; the handle check and the device write theirs), and
// whether it is made with a bad handle (then nothing is reported).
struct CheckRow {
    const char* what;
    std::function<VELMORA_ERRNUM()> call;
    VELMORA_ERRNUM code;
    unsigned line;
    const char* function;
    bool bad_handle;
};

// Runs every row: the code is returned, reported once for a good handle and never for a bad
// one, and the export's own location line is written where the row names one (and no line
// naming the export otherwise).
inline void check_rows(const std::vector<CheckRow>& rows) {
    for (const CheckRow& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome o = outcome_of(row.call);
        EXPECT_EQ(o.code, row.code);
        if (row.bad_handle) {
            EXPECT_TRUE(o.reports.empty()) << ::testing::PrintToString(o.reports);
        } else {
            EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{row.code});
        }
        if (row.line != 0) {
            EXPECT_TRUE(o.has_location(row.line, row.function))
                << ::testing::PrintToString(o.lines);
        } else if (row.function != nullptr) {
            EXPECT_FALSE(o.names(row.function)) << ::testing::PrintToString(o.lines);
        }
    }
}

} // namespace velmora_test
