// The description, label and debug exports through the C interface, on test devices in handle
// slots: records are copied whole and written only on success, null result pointers are
// refused (some before the handle), the register description is marked unsupported before
// anything can fail, labels are the device's own texts, and the raw writes reach the device's
// send operations with the label "User" after a channel check. One table of cases.
#include "fpga_exports_fixture.h"
#include "trace_capture.h"

#include <cstring>

namespace {

using namespace velmora_test;
using namespace fpga_exports_test;

// Returned by the register description below. The row expects exactly this number back with no
// report, so an export that replaced the device's code with one of its own, or reported it, would
// fail.
constexpr auto kUnnamedCode = static_cast<VELMORA_ERRNUM>(1034);

// Records with recognisable bytes everywhere, gain and stage labels, a hardware version, slew
// labels for two indexes, and a register description that records how it was asked.
class DescribedDevice : public TestDevice {
public:
    // Fills both records with patterns that differ from each other and from the 0xEE refill in the
    // loop, then sets the counts that decide which label indexes are in range.
    explicit DescribedDevice(const DeviceShape& shape) : TestDevice(shape) {
        // Copied before the fill, because the memset below also overwrites the model, channel and
        // stimulus counts that the base constructor left here. The channel count must survive for
        // the channel checks: channel 3 is accepted and 4 refused.
        const velmora_hw_props counts = hwProps;
        // Sets padding as well as fields, since the copy is later compared byte by byte.
        std::memset(&hwProps, 0x3C, sizeof hwProps);
        hwProps.hw_model = counts.hw_model;
        hwProps.nchans = counts.nchans;
        hwProps.nstimuli = counts.nstimuli;
        // Matches the four gain labels below, so index 3 is the last one accepted and index 4 the
        // first one refused.
        hwProps.ngains = 4;
        // Makes source 2 the last valid index and 3 the first refused.
        hwProps.nsources = 3;
        std::memset(&hwPropsEx01, 0xC3, sizeof hwPropsEx01);
        // With no first-stage gains even index 0 is out of range, which is how the first-stage row
        // gets its invalid choice.
        hwPropsEx01.ngains1 = 0;
        hwPropsEx01.ngains2 = 2;
        labels.gainLabels = {u"10M", u"100M", u"1G", u"5G"};
        labels.gain2Labels = {u"x1", u"x10"};
        // The amplifier configuration row expects this number back through its int result.
        identity.hwVersion = 137;
    }

    // Notes the register and the state of the flag at the moment of the call, then fails. Because
    // it leaves the record alone, whatever the caller finds there afterwards was put there before
    // or after this call by the export.
    VELMORA_ERRNUM GetRegProps(VELMORA_REGISTER reg, velmora_reg_props* props) override {
        regPropsAsked.push_back(static_cast<int>(reg));
        // The loop sets the flag to true before the export runs, so false here means the export
        // cleared it before asking the device. A null description also gives false, without being
        // dereferenced.
        supportedOnEntry = props != nullptr && props->supported;
        return kUnnamedCode;
    }
    const char16_t* getSlewLabel(int slew) override {
        return slew >= 0 && slew < 2 ? kSlews[slew] : u"??F";
    }

    static constexpr const char16_t* kSlews[] = {u" 0.01uF", u" 0.33uF"};
    std::vector<int> regPropsAsked;
    // Starts as true so that the check for false cannot pass unless GetRegProps ran. The loop does
    // not reset it; the first register row is the one that reads it.
    bool supportedOnEntry = true;
};

// A device whose amplifier-register write is the interface's default.
class NoAmpRegisterDevice : public TestDevice {
public:
    explicit NoAmpRegisterDevice(const DeviceShape& shape) : TestDevice(shape) {}
    // The qualified call skips the TestDevice version and runs the Hardware one directly. Its
    // refusal is what the last row of the table expects as VELMORA_ERR_NOT_IMPLEMENTED.
    void sendAmpReg(int address, int value, const char16_t* label) override {
        Hardware::sendAmpReg(address, value, label);
    }
};

// Looks at the whole object, padding included, so a single stray byte written into a refused
// record is enough to fail. Reading through unsigned char is allowed for an object of any type.
template <class T>
bool bytes_are(const T& record, unsigned char value) {
    const auto* p = reinterpret_cast<const unsigned char*>(&record);
    return std::all_of(p, p + sizeof record, [&](unsigned char b) { return b == value; });
}

// Compares padding too, so it suits plain records that were filled with memset and copied as a
// block. Two records with equal fields but different padding count as different.
template <class T>
bool same_bytes(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class PropsExportTest : public ExportTest {};

// The rows share three open devices and one set of result variables, so the loop at the end puts
// the state they check back before each call. Their lambdas hold references to these locals and
// must not outlive the test body.
TEST_F(PropsExportTest, EveryExportAnswersAsItsCaseSays) {
    DescribedDevice& d = open<DescribedDevice>();
    TestDevice& plain = open<TestDevice>();
    NoAmpRegisterDevice& noAmp = open<NoAmpRegisterDevice>();
    const int h = d.handle;
    const int bad = kBadHandle;

    // Result storage, refilled before every case.
    velmora_hw_props hw;
    velmora_hw_props_ex_01 ex;
    velmora_reg_props reg;
    // Compared by address, not by text. An export that stored any other pointer would be noticed,
    // even one to an equal string.
    const char16_t* const kUnset = u"unset";
    const char16_t* label = kUnset;
    // Differs from the 137 a successful query returns, so a bad handle that leaves it at -1 is
    // told apart from a write.
    int config = -1;

    // Filled by position, so the order of the members is the order of the values in the table. The
    // expected code serves twice: as the return value and, when reported is set, as the one code
    // the callback must have received.
    struct Row {
        const char* what;
        std::function<VELMORA_ERRNUM()> call;
        VELMORA_ERRNUM code;
        bool reported;        // once, to the device's callback; else not at all
        unsigned line;        // the export's own location line; 0: none naming it
        const char* function; // the export
        // Extra checks after the call; nullptr in a row makes this an empty function, which the
        // loop skips.
        std::function<void()> then;
    };
    const auto untouched_label = [&] { EXPECT_EQ(label, kUnset); };
    // Looks at the first device alone, which is the one the refused writes are aimed at.
    const auto no_writes = [&] { EXPECT_TRUE(d.writes.empty()) << d.writes.size(); };
    // Builds a check that exactly one write happened, since the whole list is compared: a second
    // write, or one split per channel, fails. That is why the row for kAll expects a single entry
    // carrying kAll itself. The amplifier row gives -1 as its channel, as that export takes none.
    const auto wrote = [&](Bus bus, int channel, int address, int value) {
        // The arguments are captured by value because they end when the outer lambda returns, long
        // before the check runs. The device outlives the table and is held by reference.
        return [&d, bus, channel, address, value] {
            EXPECT_EQ(d.writes, (std::vector<Write>{{bus, channel, address, value, u"User"}}));
        };
    };
    // Compares the text, because the expected literal is a different object from the device's own
    // string. The label is captured by reference so that the check sees what the export stored,
    // not the value at the time the table was built.
    const auto label_is = [&](const char16_t* expected) {
        return [&label, expected] {
            // Must come first, as building a string from a null pointer is undefined. ASSERT
            // leaves just this lambda, and the loop goes on with the next row.
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(std::u16string(label), std::u16string(expected));
        };
    };
    // Nothing is called while the table is built; both lambdas of a row run in the loop, after the
    // storage is refilled. Rows that pass a null result and a bad handle together expect the null
    // code, which fixes the order of the two checks. They expect no report, while the same null
    // with a good handle is reported once, through the device that the handle names.
    const std::vector<Row> rows = {
        // ---- Description records ----
        {"hw props: copied whole", [&] { return velmora_get_hw_props(h, &hw); }, VELMORA_ERR_OK,
         false, 0, "velmora_get_hw_props", [&] { EXPECT_TRUE(same_bytes(hw, d.hwProps)); }},
        {"hw props: null record", [&] { return velmora_get_hw_props(h, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, true, 0, "velmora_get_hw_props", nullptr},
        {"hw props: null record before a bad handle",
         [&] { return velmora_get_hw_props(bad, nullptr); }, VELMORA_ERR_RETURN_POINTER_NULL, false,
         0, "velmora_get_hw_props", nullptr},
        {"hw props: bad handle", [&] { return velmora_get_hw_props(bad, &hw); },
         VELMORA_ERR_BAD_HANDLE, false, 0, "velmora_get_hw_props",
         [&] { EXPECT_TRUE(bytes_are(hw, 0xEE)); }},
        {"ex props: copied whole", [&] { return velmora_get_hw_props_ex_01(h, &ex); },
         VELMORA_ERR_OK, false, 0, "velmora_get_hw_props_ex_01",
         [&] { EXPECT_TRUE(same_bytes(ex, d.hwPropsEx01)); }},
        {"ex props: null record", [&] { return velmora_get_hw_props_ex_01(h, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, true, 0, "velmora_get_hw_props_ex_01", nullptr},
        {"ex props: null record before a bad handle",
         [&] { return velmora_get_hw_props_ex_01(bad, nullptr); }, VELMORA_ERR_RETURN_POINTER_NULL,
         false, 0, "velmora_get_hw_props_ex_01", nullptr},
        {"ex props: bad handle", [&] { return velmora_get_hw_props_ex_01(bad, &ex); },
         VELMORA_ERR_BAD_HANDLE, false, 0, "velmora_get_hw_props_ex_01",
         [&] { EXPECT_TRUE(bytes_are(ex, 0xEE)); }},

        // ---- Register description ----
        {"reg props: the device's code, unreported, after supported is cleared",
         [&] { return velmora_get_reg_props(h, VELMORA_REG_LEAK, &reg); }, kUnnamedCode, false, 0,
         "velmora_get_reg_props",
         [&] {
             // One entry means the device was asked once, with the register number passed on
             // unchanged.
             EXPECT_EQ(d.regPropsAsked, std::vector<int>{VELMORA_REG_LEAK});
             EXPECT_FALSE(d.supportedOnEntry);
         }},
        {"reg props: a bad handle leaves the register unsupported",
         [&] { return velmora_get_reg_props(bad, VELMORA_REG_CFAST, &reg); },
         VELMORA_ERR_BAD_HANDLE, false, 0, "velmora_get_reg_props",
         [&] { EXPECT_FALSE(reg.supported); }},
        {"reg props: null description, refused by the device",
         [&] { return velmora_get_reg_props(plain.handle, VELMORA_REG_CFAST, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, true, 0, "velmora_get_reg_props", nullptr},

        // ---- Labels ----
        {"gain label", [&] { return velmora_get_gain_label(h, 3, &label); }, VELMORA_ERR_OK, false,
         0, "velmora_get_gain_label",
         [&] { EXPECT_EQ(label, d.labels.gainLabels[3].c_str()) << "the device's own text"; }},
        {"gain label: index = ngains", [&] { return velmora_get_gain_label(h, 4, &label); },
         VELMORA_ERR_INVALID_CHOICE, true, 0, "velmora_get_gain_label", untouched_label},
        {"gain label: negative index", [&] { return velmora_get_gain_label(h, -1, &label); },
         VELMORA_ERR_INVALID_CHOICE, true, 0, "velmora_get_gain_label", untouched_label},
        {"gain label: null result", [&] { return velmora_get_gain_label(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, true, 968, "velmora_get_gain_label", nullptr},
        {"gain label: null result before a bad handle",
         [&] { return velmora_get_gain_label(bad, 0, nullptr); }, VELMORA_ERR_RETURN_POINTER_NULL,
         false, 968, "velmora_get_gain_label", nullptr},
        {"gain label: bad handle", [&] { return velmora_get_gain_label(bad, 0, &label); },
         VELMORA_ERR_BAD_HANDLE, false, 0, "velmora_get_gain_label", untouched_label},
        {"first-stage label: the device has no first stage",
         [&] { return velmora_get_gain1_label(h, 0, &label); }, VELMORA_ERR_INVALID_CHOICE, true, 0,
         "velmora_get_gain1_label", untouched_label},
        {"first-stage label: null result", [&] { return velmora_get_gain1_label(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, true, 986, "velmora_get_gain1_label", nullptr},
        {"second-stage label", [&] { return velmora_get_gain2_label(h, 1, &label); },
         VELMORA_ERR_OK, false, 0, "velmora_get_gain2_label", label_is(u"x10")},
        {"second-stage label: index = ngains2",
         [&] { return velmora_get_gain2_label(h, 2, &label); }, VELMORA_ERR_INVALID_CHOICE, true, 0,
         "velmora_get_gain2_label", untouched_label},
        {"second-stage label: null result", [&] { return velmora_get_gain2_label(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, true, 1004, "velmora_get_gain2_label", nullptr},
        {"source label: the last source", [&] { return velmora_get_source_label(h, 2, &label); },
         VELMORA_ERR_OK, false, 0, "velmora_get_source_label",
         [&] { EXPECT_EQ(label, d.getSourceLabel(2)); }},
        {"source label: index = nsources", [&] { return velmora_get_source_label(h, 3, &label); },
         VELMORA_ERR_INVALID_CHOICE, true, 0, "velmora_get_source_label", untouched_label},
        {"source label: null result", [&] { return velmora_get_source_label(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, true, 1024, "velmora_get_source_label", nullptr},
        {"slew label", [&] { return velmora_get_slew_label(h, 1, &label); }, VELMORA_ERR_OK, false,
         0, "velmora_get_slew_label", label_is(u" 0.33uF")},
        {"slew label: an index without a label",
         [&] { return velmora_get_slew_label(h, 7, &label); }, VELMORA_ERR_OK, false, 0,
         "velmora_get_slew_label", label_is(u"??F")},
        {"slew label: a device without slew labels",
         [&] { return velmora_get_slew_label(plain.handle, 0, &label); },
         VELMORA_ERR_NOT_IMPLEMENTED, true, 0, "velmora_get_slew_label", untouched_label},
        {"slew label: null result", [&] { return velmora_get_slew_label(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, true, 1041, "velmora_get_slew_label", nullptr},

        // ---- Service access ----
        {"amp config", [&] { return velmora_debug_get_amp_config(h, &config); }, VELMORA_ERR_OK,
         false, 0, "velmora_debug_get_amp_config", [&] { EXPECT_EQ(config, 137); }},
        {"amp config: null result", [&] { return velmora_debug_get_amp_config(h, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, true, 1058, "velmora_debug_get_amp_config", nullptr},
        {"amp config: bad handle", [&] { return velmora_debug_get_amp_config(bad, &config); },
         VELMORA_ERR_BAD_HANDLE, false, 0, "velmora_debug_get_amp_config",
         [&] { EXPECT_EQ(config, -1); }},
        {"device register", [&] { return velmora_debug_write_hw(h, 2, 0x1F, -5); }, VELMORA_ERR_OK,
         false, 0, "velmora_debug_write_hw", wrote(Bus::fpga, 2, 0x1F, -5)},
        {"device register, every channel",
         [&] { return velmora_debug_write_hw(h, kAll, 0x18, 0x1234); }, VELMORA_ERR_OK, false, 0,
         "velmora_debug_write_hw", wrote(Bus::fpga, kAll, 0x18, 0x1234)},
        {"device register: channel = nchans", [&] { return velmora_debug_write_hw(h, 4, 1, 1); },
         VELMORA_ERR_INVALID_CHANNEL, true, 0, "velmora_debug_write_hw", no_writes},
        {"device register: negative channel", [&] { return velmora_debug_write_hw(h, -1, 1, 1); },
         VELMORA_ERR_INVALID_CHANNEL, true, 0, "velmora_debug_write_hw", no_writes},
        {"device register: bad handle", [&] { return velmora_debug_write_hw(bad, 0, 1, 1); },
         VELMORA_ERR_BAD_HANDLE, false, 0, "velmora_debug_write_hw", no_writes},
        {"head-stage register", [&] { return velmora_debug_write_i2c(h, 3, 0x33, 200); },
         VELMORA_ERR_OK, false, 0, "velmora_debug_write_i2c", wrote(Bus::i2c, 3, 0x33, 200)},
        {"head-stage register: channel past the device",
         [&] { return velmora_debug_write_i2c(h, 4096, 0x33, 200); }, VELMORA_ERR_INVALID_CHANNEL,
         true, 0, "velmora_debug_write_i2c", no_writes},
        {"amplifier register", [&] { return velmora_debug_write_amp(h, 9, 77); }, VELMORA_ERR_OK,
         false, 0, "velmora_debug_write_amp", wrote(Bus::amp, -1, 9, 77)},
        {"amplifier register: a device without them",
         [&] { return velmora_debug_write_amp(noAmp.handle, 9, 77); }, VELMORA_ERR_NOT_IMPLEMENTED,
         true, 0, "velmora_debug_write_amp", nullptr},
    };

    // Each row is independent of the ones before it: refill, call, then compare code, reports,
    // location and side effects. The checks here are EXPECTs, so one failing row does not hide the
    // rest.
    for (const Row& row : rows) {
        // Adds the row's name to failures raised in this pass, including those inside the check
        // lambdas, which would otherwise point at a shared line.
        SCOPED_TRACE(row.what);
        // 0xEE is neither of the device's fill bytes, 0x3C and 0xC3, so a copied record cannot be
        // mistaken for an untouched one.
        std::memset(&hw, 0xEE, sizeof hw);
        std::memset(&ex, 0xEE, sizeof ex);
        std::memset(&reg, 0xEE, sizeof reg);
        // Has to follow the memset, which leaves 0xEE in the flag. Starting from true makes the
        // clearing visible even when the handle is bad and no device is reached.
        reg.supported = true;
        label = kUnset;
        config = -1;
        // The device is shared by the rows and its list would keep growing. Without this the
        // second write row would find two entries where it expects one.
        d.writes.clear();
        d.regPropsAsked.clear();

        const Outcome o = outcome_of(row.call);
        EXPECT_EQ(o.code, row.code);
        // Compares the full list, so a code reported twice fails as well as one not reported. For
        // example, gain index 4 expects a list holding just VELMORA_ERR_INVALID_CHOICE, and a bad
        // handle expects an empty one.
        EXPECT_EQ(o.reports, row.reported ? std::vector<VELMORA_ERRNUM>{row.code}
                                          : std::vector<VELMORA_ERRNUM>{});
        if (row.line != 0) {
            EXPECT_TRUE(o.has_location(row.line, row.function))
                << ::testing::PrintToString(o.lines);
        } else {
            EXPECT_FALSE(o.names(row.function)) << ::testing::PrintToString(o.lines);
        }
        // Calling an empty std::function throws std::bad_function_call.
        if (row.then) {
            row.then();
        }
    }
}

// Runs the four service calls first and requires an empty trace, then makes one label query and
// requires its enter and exit lines. In this order the two lines can only come from the query.
TEST_F(PropsExportTest, OnlyTheQueriesWriteTraceLines) {
    DescribedDevice& d = open<DescribedDevice>();
    const int h = d.handle;
    // Set up after the device is open, so the empty check below is about the service calls and not
    // about opening.
    TraceCapture trace;
    int config = 0;
    // ASSERT, so that the trace is judged only after calls that succeeded.
    ASSERT_EQ(velmora_debug_get_amp_config(h, &config), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_debug_write_hw(h, 0, 1, 2), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_debug_write_i2c(h, 0, 1, 2), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_debug_write_amp(h, 1, 2), VELMORA_ERR_OK);
    EXPECT_TRUE(trace.lines().empty()) << ::testing::PrintToString(trace.lines());

    const char16_t* label = nullptr;
    ASSERT_EQ(velmora_get_gain_label(h, 0, &label), VELMORA_ERR_OK);
    // Kept as one copy, so the count and the two indexed lines below refer to the same state.
    const std::vector<std::string> lines = trace.lines();
    // Stops the test before lines[0] and lines[1] are read from a shorter list.
    ASSERT_EQ(lines.size(), 2U) << ::testing::PrintToString(lines);
    // The match ends at "label=" because a pointer value follows, which differs from run to run.
    // find also allows for text in front of "Enter:".
    EXPECT_NE(lines[0].find("Enter: velmora_get_gain_label(h=" + std::to_string(h) +
                            ", gain_index=0, label="),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("Exit:  velmora_get_gain_label("), std::string::npos) << lines[1];
}

} // namespace
