// The logs of a module keep their most recent entries, numbered from the last clear, however
// long a host runs.
#include <algorithm>
#include <functional>
#include <ostream>

#include "host.h"

using namespace simtest;

namespace {

constexpr const char* kSerial = "LOGS";

// One log of the module (or, with a null serial, of the handles without one).
struct LogCase {
    const char* name;
    const char* serial;
    int bound;
    int (*count)(const char*);
    int (*first)(const char*);
    // Whether entry `index` of the log is there, and (marked) it is the one logged as number
    // `ordinal` of the run; marks that the entry cannot carry are not checked.
    std::function<bool(int index, int ordinal, bool* marked)> entry;
    // Logs `n` entries, numbered 0 .. n - 1 in the order they are logged.
    std::function<void(Host& opened, Host& bare, int n)> log;
};

const std::vector<LogCase>& logCases() {
    static const std::vector<LogCase> cases = {
        {"commands", kSerial, FPSIM_COMMAND_LOG_MAX, fpsim_command_count, fpsim_command_first,
         [](int index, int ordinal, bool* marked) {
             fpsim_command c{};
             const bool there = fpsim_command_get(kSerial, index, &c) == FPSIM_OK;
             *marked = there && c.kind == FPSIM_CMD_REGISTER && c.value == (ordinal & 0xFF);
             return there;
         },
         [](Host& opened, Host&, int n) {
             // Register writes of channel 5, address 10, the value the entry's number.
             constexpr int kPerWrite = 4096;
             for (int done = 0; done < n;) {
                 std::vector<uint8_t> bytes;
                 for (; done < n && bytes.size() < 4 * kPerWrite; ++done)
                     bytes.insert(bytes.end(), {static_cast<uint8_t>(done), 0x00, 0x4A, 0x09});
                 ASSERT_EQ(opened.packets(bytes), static_cast<int>(bytes.size()));
             }
         }},
        {"calls", kSerial, FPSIM_CALL_LOG_MAX, fpsim_call_count, fpsim_call_first,
         [](int index, int ordinal, bool* marked) {
             fpsim_call c{};
             const bool there = fpsim_call_get(kSerial, index, &c) == FPSIM_OK;
             *marked = there && c.kind == FPSIM_CALL_SET_WIRE_IN &&
                       c.value == static_cast<unsigned>(ordinal);
             return there;
         },
         [](Host& opened, Host&, int n) {
             for (int i = 0; i < n; ++i)
                 opened.wire(0x01, static_cast<unsigned>(i), 0xFFFFFFFFu);
         }},
        {"refusals", kSerial, FPSIM_VIOLATION_LOG_MAX, fpsim_violation_count, fpsim_violation_first,
         [](int index, int, bool* marked) {
             fpsim_violation v{};
             *marked = true;
             return fpsim_violation_get(kSerial, index, &v) == FPSIM_OK;
         },
         [](Host& opened, Host&, int n) {
             // A block pipe write in blocks of 3 bytes is refused.
             for (int i = 0; i < n; ++i)
                 ASSERT_LT(opened.block(0x90, 3, {0, 0, 0}), 0);
         }},
        {"refusals without a module", nullptr, FPSIM_VIOLATION_LOG_MAX, fpsim_violation_count,
         fpsim_violation_first,
         [](int index, int, bool* marked) {
             fpsim_violation v{};
             *marked = true;
             return fpsim_violation_get(nullptr, index, &v) == FPSIM_OK;
         },
         [](Host&, Host& bare, int n) {
             for (int i = 0; i < n; ++i)
                 bare.update();
         }},
    };
    return cases;
}

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class Logs : public SimTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(Logs, KeepTheLatestEntriesNumberedFromTheLastClear) {
    const LogCase& c = GetParam();
    attach(kSerial, 3, 1);
    Host opened;
    opened.openConfigured(kSerial, "orvaneplus");
    Host bare; // opens nothing
    fpsim_clear_logs(nullptr);
    ASSERT_EQ(c.count(c.serial), 0);
    ASSERT_EQ(c.first(c.serial), 0);

    const int n = 2 * c.bound + 3;
    c.log(opened, bare, n);
    const int count = c.count(c.serial);
    EXPECT_EQ(count, n) << "every entry is counted, the dropped ones too";
    EXPECT_EQ(c.first(c.serial), count - c.bound) << "the latest entries are kept, and no more";
    bool marked = false;
    EXPECT_FALSE(c.entry(count - c.bound - 1, 0, &marked)) << "a dropped entry is refused";
    EXPECT_FALSE(c.entry(count, 0, &marked)) << "an entry not logged yet is refused";
    // A count taken before the last entries still starts them.
    for (const int back : {c.bound, 10, 1}) {
        EXPECT_TRUE(c.entry(count - back, n - back, &marked)) << back << " from the end";
        EXPECT_TRUE(marked) << back << " from the end is the entry logged then";
    }

    fpsim_clear_logs(nullptr);
    EXPECT_EQ(c.count(c.serial), 0);
    EXPECT_EQ(c.first(c.serial), 0);
    c.log(opened, bare, 1);
    EXPECT_TRUE(c.entry(0, 0, &marked) && marked) << "numbered from 0 again after a clear";
}

INSTANTIATE_TEST_SUITE_P(Module, Logs, ::testing::ValuesIn(logCases()),
                         [](const ::testing::TestParamInfo<LogCase>& tested) {
                             std::string name = tested.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

} // namespace
