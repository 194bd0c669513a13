// The channel-setting and filter-conversion exports through the C interface: each forwards its
// arguments to its one device operation and returns that operation's code unreported; the
// device's checks come back with their codes and location lines; the conversions refuse a null
// result pointer before the handle; the digital-leak setters hand the device 0.0 and false
// whatever they are given; velmora_chan_get_pct adds its value line to the trace.
#include "export_fixture.h"
#include "trace_capture.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace velmora_test;

namespace {

using OrvanecAPI::Hardware;

// An unnamed code that a device operation returns without throwing: the exports hand it back
// unreported.
constexpr auto kOpCode = static_cast<VELMORA_ERRNUM>(1034);

// Records every forwarded operation with its arguments and fills the getters' results with
// recognisable values.
class ForwardDevice : public TestDevice {
public:
    // The overrides never consult the shape, so the tests can pass channel 9 or 0x8000 and see the
    // number arrive unchanged instead of refused.
    explicit ForwardDevice(const DeviceShape& shape) : TestDevice(shape) {}

    // One entry for each operation that runs, in call order: its name, then its arguments
    // separated by spaces. Tests compare whole entries, so a change to the names or their
    // formatting has to be repeated in the expected strings.
    std::vector<std::string> log;

    // The setters check nothing and answer kOpCode, so a value such as -4 for a gain reaches the
    // log as it was given.
    VELMORA_ERRNUM ChannelSetGain(int c, int g) override { return note("SetGain", c, g); }
    VELMORA_ERRNUM ChannelSetGain1(int c, int g) override { return note("SetGain1", c, g); }
    VELMORA_ERRNUM ChannelSetGain2(int c, int g) override { return note("SetGain2", c, g); }
    // The int getters store consecutive numbers from 11 to 17, a different one for each, so an
    // export wired to a neighbouring getter returns a visibly wrong value. Only the channel is
    // logged; the address of the result would differ from run to run.
    VELMORA_ERRNUM ChannelGetGain(int c, int* g) override { return out("GetGain", c, g, 11); }
    VELMORA_ERRNUM ChannelGetGain1(int c, int* g) override { return out("GetGain1", c, g, 12); }
    VELMORA_ERRNUM ChannelGetGain2(int c, int* g) override { return out("GetGain2", c, g, 13); }
    VELMORA_ERRNUM ChannelSetSource(int c, int s) override { return note("SetSource", c, s); }
    VELMORA_ERRNUM ChannelGetSource(int c, int* s) override { return out("GetSource", c, s, 14); }
    VELMORA_ERRNUM ChannelSetStimulus(int c, int s) override { return note("SetStimulus", c, s); }
    VELMORA_ERRNUM ChannelGetStimulus(int c, int* s) override {
        return out("GetStimulus", c, s, 15);
    }
    // A bool is logged as 0 or 1 because the stream keeps its default format: channel 0 with true
    // gives "SetIClampEnable 0 1".
    VELMORA_ERRNUM ChannelSetIClampEnable(int c, bool e) override {
        return note("SetIClampEnable", c, e);
    }
    VELMORA_ERRNUM ChannelGetIClampEnable(int c, bool* e) override {
        return out("GetIClampEnable", c, e, true);
    }
    VELMORA_ERRNUM ChannelSetVcmdEnable(int c, bool e) override {
        return note("SetVcmdEnable", c, e);
    }
    VELMORA_ERRNUM ChannelGetVcmdEnable(int c, bool* e) override {
        return out("GetVcmdEnable", c, e, true);
    }
    VELMORA_ERRNUM ChannelSetRs100Enable(int c, bool e) override {
        return note("SetRs100Enable", c, e);
    }
    VELMORA_ERRNUM ChannelGetRs100Enable(int c, bool* e) override {
        return out("GetRs100Enable", c, e, true);
    }
    VELMORA_ERRNUM ChannelSetIclampOn(int c, bool e) override { return note("SetIclampOn", c, e); }
    VELMORA_ERRNUM ChannelGetIclampOn(int c, bool* e) override {
        return out("GetIclampOn", c, e, true);
    }
    VELMORA_ERRNUM ChannelSetBoostEnable(int c, bool e) override {
        return note("SetBoostEnable", c, e);
    }
    VELMORA_ERRNUM ChannelGetBoostEnable(int c, bool* e) override {
        return out("GetBoostEnable", c, e, true);
    }
    // The operation takes no channel, yet out() needs one to log, so -1 fills the place and the
    // expected entry is "GetBoostEnableSupported -1".
    VELMORA_ERRNUM ChannelGetBoostEnableSupported(bool* s) override {
        return out("GetBoostEnableSupported", -1, s, true);
    }
    VELMORA_ERRNUM ChannelSetBessel(int c, int v) override { return note("SetBessel", c, v); }
    VELMORA_ERRNUM ChannelGetBessel(int c, int* v) override { return out("GetBessel", c, v, 16); }
    VELMORA_ERRNUM ChannelSetHPF(int c, int v) override { return note("SetHPF", c, v); }
    VELMORA_ERRNUM ChannelGetHPF(int c, int* v) override { return out("GetHPF", c, v, 17); }
    // The register's number becomes part of the name and the mode flag ends the entry. Register 6,
    // channel 2, value 12.5 in value mode reads "SetReg 6 2 12.5 0"; a final 1 marks percent mode.
    VELMORA_ERRNUM ChannelSetReg(VELMORA_REGISTER r, int c, double v, bool pct) override {
        return note("SetReg " + std::to_string(r), c, v, pct);
    }
    // Does its own storing instead of using out(), which logs nothing after the channel and could
    // not record the mode. The stored number depends on the mode too: 42.5 for percent, -3.25 for
    // value, so a flipped flag shows in the result as well as in the log.
    VELMORA_ERRNUM ChannelGetReg(VELMORA_REGISTER r, int c, double* v, bool pct) override {
        note("GetReg " + std::to_string(r), c, pct);
        // As in out(), a null result pointer is skipped, and the call is still logged and answered
        // with kOpCode.
        if (v != nullptr) {
            *v = pct ? 42.5 : -3.25;
        }
        return kOpCode;
    }
    // Joining the register to the name lets the setter and the getter below share note() and
    // out(), whose first logged argument is the channel: register 7, channel 1, true gives
    // "SetRegEnable 7 1 1".
    VELMORA_ERRNUM ChannelSetRegEnable(VELMORA_REGISTER r, int c, bool e) override {
        return note("SetRegEnable " + std::to_string(r), c, e);
    }
    VELMORA_ERRNUM ChannelGetRegEnable(VELMORA_REGISTER r, int c, bool* e) override {
        return out("GetRegEnable " + std::to_string(r), c, e, true);
    }
    // Logs the value the export really handed over. 0.0 prints as "0", so a call made with 0.5 for
    // channel 3 has to appear as "SetDigitalLeak 3 0".
    VELMORA_ERRNUM ChannelSetDigitalLeak(int c, double v) override {
        return note("SetDigitalLeak", c, v);
    }
    VELMORA_ERRNUM ChannelGetDigitalLeak(int c, double* v) override {
        return out("GetDigitalLeak", c, v, 0.0);
    }
    VELMORA_ERRNUM ChannelSetDigitalLeakEnable(int c, bool e) override {
        return note("SetDigitalLeakEnable", c, e);
    }
    // Stores false, unlike the other bool getters, which store true.
    VELMORA_ERRNUM ChannelGetDigitalLeakEnable(int c, bool* e) override {
        return out("GetDigitalLeakEnable", c, e, false);
    }
    // The four conversions return a number and no error code, so the code note() returns is
    // dropped and the export has to supply its own. The result follows the argument: 4 gives 6.0,
    // exact in binary, so the test can compare with plain equality.
    double besselValue2Freq(int v) override {
        note("besselValue2Freq", v);
        return 1.5 * v;
    }
    // The same 77 for any frequency; the argument is verified through the log instead. It differs
    // from the 3 of hpfFreq2Value so that the two cannot be confused.
    int besselFreq2Value(double khz) override {
        note("besselFreq2Value", khz);
        return 77;
    }
    // A factor other than the Bessel one keeps the two value-to-frequency conversions apart: 2
    // gives 0.5 here but 3.0 there.
    double hpfValue2Freq(int v) override {
        note("hpfValue2Freq", v);
        return 0.25 * v;
    }
    int hpfFreq2Value(double hz) override {
        note("hpfFreq2Value", hz);
        return 3;
    }

private:
    // Builds one log entry. The fold over the comma operator writes the arguments from left to
    // right, each after a space. Default stream formatting applies, so 50.0 becomes "50", 12.5
    // stays "12.5" and true becomes "1". Returning kOpCode lets a setter log and answer in one
    // expression.
    template <class... A>
    VELMORA_ERRNUM note(const std::string& name, A... args) {
        std::ostringstream text;
        text << name;
        ((text << ' ' << args), ...);
        log.push_back(text.str());
        return kOpCode;
    }
    // Logs the call first, then stores the value, so even a call with a null pointer leaves its
    // entry. T is deduced from both the pointer and the value, which must agree exactly: a double
    // result needs 0.0, as a plain 0 would not compile.
    template <class T>
    VELMORA_ERRNUM out(const std::string& name, int c, T* p, T value) {
        note(name, c);
        if (p != nullptr) {
            *p = value;
        }
        return kOpCode;
    }
};

using ChanExports = ExportTest;

// One forwarding row: the call, the operation it must reach with its arguments, and a check
// of what the export handed back through its pointer.
struct ForwardRow {
    // Label given to SCOPED_TRACE, so that a failure inside the shared loop names its row.
    const char* what;
    // Takes the handle as a parameter, which check_forwarding fills in. The getter rows capture
    // the test's local variables by reference, so the rows must not outlive the test body that
    // built them.
    std::function<VELMORA_ERRNUM(int)> call;
    // The complete log entry, name and arguments. What a getter stored is not part of the row; the
    // tests look at a few results after the loop.
    std::string expected;
};

// Runs each row against one device and compares the code, the reports and the log. The code is a
// parameter because the channel exports hand back kOpCode, while the conversions answer
// VELMORA_ERR_OK.
void check_forwarding(ForwardDevice& d, const std::vector<ForwardRow>& rows, VELMORA_ERRNUM code) {
    for (const ForwardRow& row : rows) {
        SCOPED_TRACE(row.what);
        // Emptied before each call so that the log holds this row's entries alone; without it the
        // one-element comparison below would fail from the second row on.
        d.log.clear();
        const Outcome o = outcome_of([&] { return row.call(d.handle); });
        EXPECT_EQ(o.code, code);
        // With kOpCode this shows that a failing code which an operation returns, rather than
        // throws, goes to the caller without a report.
        EXPECT_TRUE(o.reports.empty()) << ::testing::PrintToString(o.reports);
        // Comparing the whole vector also catches an export that reaches no operation, or calls
        // one twice or a second one besides.
        EXPECT_EQ(d.log, std::vector<std::string>{row.expected});
    }
}

// ---- Forwarding ---------------------------------------------------------------------------

// The 25 exports of the first family: the operation's own code comes back unreported.
TEST_F(ChanExports, ChannelSettingsForwardTheirArguments) {
    // The result variables are declared ahead of the rows because the getter lambdas hold
    // references to them. Several rows write the same variable in turn, so after the loop each
    // holds whatever its last writer stored.
    ForwardDevice& d = open<ForwardDevice>();
    int i = 0;
    bool b = false;
    double v = 0;
    // Channel and value differ where the order of arguments matters: swapping them in the first
    // row would log "SetGain 2 3" instead of "SetGain 3 2". The channel 0x8000 must pass through
    // untouched and prints in decimal as 32768.
    const std::vector<ForwardRow> rows = {
        {"set gain", [](int h) { return velmora_chan_set_gain(h, 3, 2); }, "SetGain 3 2"},
        {"set gain1", [](int h) { return velmora_chan_set_gain1(h, 0x8000, 1); },
         "SetGain1 32768 1"},
        {"set gain2", [](int h) { return velmora_chan_set_gain2(h, 1, -4); }, "SetGain2 1 -4"},
        {"get gain", [&](int h) { return velmora_chan_get_gain(h, 2, &i); }, "GetGain 2"},
        {"get gain1", [&](int h) { return velmora_chan_get_gain1(h, 1, &i); }, "GetGain1 1"},
        {"get gain2", [&](int h) { return velmora_chan_get_gain2(h, 0, &i); }, "GetGain2 0"},
        {"set source", [](int h) { return velmora_chan_set_source(h, 2, 3); }, "SetSource 2 3"},
        {"get source", [&](int h) { return velmora_chan_get_source(h, 3, &i); }, "GetSource 3"},
        {"set stimulus", [](int h) { return velmora_chan_set_stimulus(h, 1, 5); },
         "SetStimulus 1 5"},
        {"get stimulus", [&](int h) { return velmora_chan_get_stimulus(h, 9, &i); },
         "GetStimulus 9"},
        {"set bessel", [](int h) { return velmora_chan_set_bessel(h, 2, 200); }, "SetBessel 2 200"},
        {"get bessel", [&](int h) { return velmora_chan_get_bessel(h, 2, &i); }, "GetBessel 2"},
        {"set hpf", [](int h) { return velmora_chan_set_hpf(h, 0, 3); }, "SetHPF 0 3"},
        {"get hpf", [&](int h) { return velmora_chan_get_hpf(h, 1, &i); }, "GetHPF 1"},
        {"set IclampOn", [](int h) { return velmora_chan_set_IclampOn(h, 1, true); },
         "SetIclampOn 1 1"},
        {"get IclampOn", [&](int h) { return velmora_chan_get_IclampOn(h, 1, &b); },
         "GetIclampOn 1"},
        {"set Rs100", [](int h) { return velmora_chan_set_Rs100_enable(h, 2, true); },
         "SetRs100Enable 2 1"},
        {"set vcmd enable", [](int h) { return velmora_chan_set_vcmd_enable(h, 3, false); },
         "SetVcmdEnable 3 0"},
        {"set iclamp enable", [](int h) { return velmora_chan_set_iclamp_enable(h, 0, true); },
         "SetIClampEnable 0 1"},
        {"set boost", [](int h) { return velmora_chan_set_boost_enable(h, 0x8000, true); },
         "SetBoostEnable 32768 1"},
        {"set value mode", [](int h) { return velmora_chan_set(h, VELMORA_REG_LEAK, 2, 12.5); },
         "SetReg 6 2 12.5 0"},
        {"get percent mode", [&](int h) { return velmora_chan_get_pct(h, VELMORA_REG_JP, 1, &v); },
         "GetReg 7 1 1"},
        {"get enable",
         [&](int h) { return velmora_chan_get_enable(h, VELMORA_REG_RSERIES, 3, &b); },
         "GetRegEnable 5 3"},
        {"get digital leak enable",
         [&](int h) { return velmora_chan_get_digital_leak_enable(h, 2, &b); },
         "GetDigitalLeakEnable 2"},
        // the flag is not passed on: the device is always told false
        {"set digital leak enable true",
         [](int h) { return velmora_chan_set_digital_leak_enable(h, 2, true); },
         "SetDigitalLeakEnable 2 0"},
    };
    check_forwarding(d, rows, kOpCode);

    // the values the operations stored come back through the pointers
    ASSERT_EQ(velmora_chan_get_gain2(d.handle, 0, &i), kOpCode);
    // The last row to write i was the high-pass getter with 17, so 13 can only come from the call
    // just made.
    EXPECT_EQ(i, 13);
    ASSERT_EQ(velmora_chan_get_pct(d.handle, VELMORA_REG_JP, 0, &v), kOpCode);
    // 42.5 is the percent-mode number; had the export asked for value mode, -3.25 would be here.
    EXPECT_EQ(v, 42.5);
    ASSERT_EQ(velmora_chan_get_IclampOn(d.handle, 0, &b), kOpCode);
    // The digital-leak enable row wrote b last and left it false, so true is the result of this
    // call.
    EXPECT_TRUE(b);
}

// The ten exports of the second family.
TEST_F(ChanExports, RegisterAndSwitchReadoutsForwardTheirArguments) {
    ForwardDevice& d = open<ForwardDevice>();
    bool b = false;
    double v = 0;
    // These rows use the register modes that the previous test leaves out: writing in percent and
    // reading in value mode. In "SetReg 0 32768 55.5 1" the final 1 is the percent flag; in
    // "GetReg 9 2 0" the final 0 says value mode.
    const std::vector<ForwardRow> rows = {
        {"set enable", [](int h) { return velmora_chan_set_enable(h, VELMORA_REG_JP, 1, true); },
         "SetRegEnable 7 1 1"},
        {"set percent mode",
         [](int h) { return velmora_chan_set_pct(h, VELMORA_REG_CFAST, 0x8000, 55.5); },
         "SetReg 0 32768 55.5 1"},
        {"get value mode", [&](int h) { return velmora_chan_get(h, VELMORA_REG_LEAK_FINE, 2, &v); },
         "GetReg 9 2 0"},
        // the value is not passed on: the device is always given 0.0
        {"set digital leak 0.5", [](int h) { return velmora_chan_set_digital_leak(h, 3, 0.5); },
         "SetDigitalLeak 3 0"},
        {"get digital leak", [&](int h) { return velmora_chan_get_digital_leak(h, 3, &v); },
         "GetDigitalLeak 3"},
        {"boost supported", [&](int h) { return velmora_chan_get_boost_enable_supported(h, &b); },
         "GetBoostEnableSupported -1"},
        {"get boost", [&](int h) { return velmora_chan_get_boost_enable(h, 1, &b); },
         "GetBoostEnable 1"},
        {"get Rs100", [&](int h) { return velmora_chan_get_Rs100_enable(h, 2, &b); },
         "GetRs100Enable 2"},
        {"get vcmd enable", [&](int h) { return velmora_chan_get_vcmd_enable(h, 0, &b); },
         "GetVcmdEnable 0"},
        {"get iclamp enable", [&](int h) { return velmora_chan_get_iclamp_enable(h, 0, &b); },
         "GetIClampEnable 0"},
    };
    check_forwarding(d, rows, kOpCode);
    ASSERT_EQ(velmora_chan_get(d.handle, VELMORA_REG_LEAK, 0, &v), kOpCode);
    // The digital-leak row left 0.0 in v, so -3.25 is newly stored, and it proves that value mode
    // was requested.
    EXPECT_EQ(v, -3.25);
}

// The conversions return 0 and store the operation's result.
TEST_F(ChanExports, ConversionsStoreTheOperationsResult) {
    ForwardDevice& d = open<ForwardDevice>();
    int i = 0;
    double v = 0;
    // Here the log shows only the argument sent to the conversion, for example 50.0 as "50"; the
    // converted numbers are checked after the loop.
    const std::vector<ForwardRow> rows = {
        {"bessel freq2value", [&](int h) { return velmora_bessel_freq2value(h, 2.5, &i); },
         "besselFreq2Value 2.5"},
        {"bessel value2freq", [&](int h) { return velmora_bessel_value2freq(h, 8, &v); },
         "besselValue2Freq 8"},
        {"hpf value2freq", [&](int h) { return velmora_hpf_value2freq(h, 2, &v); },
         "hpfValue2Freq 2"},
        {"hpf freq2value", [&](int h) { return velmora_hpf_freq2value(h, 50.0, &i); },
         "hpfFreq2Value 50"},
    };
    // An operation that returns a number has no code to pass on, so success has to come back as
    // VELMORA_ERR_OK and not as kOpCode.
    check_forwarding(d, rows, VELMORA_ERR_OK);
    ASSERT_EQ(velmora_bessel_freq2value(d.handle, 1.0, &i), VELMORA_ERR_OK);
    // The last row left 3 in i, so 77 shows that this call stored its result.
    EXPECT_EQ(i, 77);
    ASSERT_EQ(velmora_bessel_value2freq(d.handle, 4, &v), VELMORA_ERR_OK);
    // 1.5 * 4; the high-pass factor would have given 1.0.
    EXPECT_EQ(v, 6.0);
    ASSERT_EQ(velmora_hpf_freq2value(d.handle, 1.0, &i), VELMORA_ERR_OK);
    // Replaces the 77 of the Bessel conversion above.
    EXPECT_EQ(i, 3);
}

// ---- Checks of the first family -----------------------------------------------------------

// A row whose code comes from the device's check at `line` of `function` in the device
// interface ("hardware", or "./hardware" for the shared channel check).
struct DeviceRow {
    // Label for SCOPED_TRACE; several rows share the same code and location, and only this tells
    // them apart in a failure.
    const char* what;
    // Takes no handle, unlike ForwardRow: each lambda captures the handle it needs, by reference,
    // together with the result variables.
    std::function<VELMORA_ERRNUM()> call;
    VELMORA_ERRNUM code;
    // First part of the expected location, passed to location() with the line and the function.
    const char* unit;
    // Pins an exact source line, so moving a check in the device interface means updating each row
    // that names it.
    unsigned line;
    const char* function;
};

// Complements check_forwarding: here the refusal comes from the device itself, so the code must be
// reported and its location must appear among the captured lines.
void check_device_rows(const std::vector<DeviceRow>& rows) {
    for (const DeviceRow& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome o = outcome_of(row.call);
        EXPECT_EQ(o.code, row.code);
        // A vector of exactly one element, so a refusal reported twice fails just as an unreported
        // one does.
        EXPECT_EQ(o.reports, std::vector<VELMORA_ERRNUM>{row.code});
        const std::string tail = location(row.unit, row.line, row.function);
        bool found = false;
        // Any captured line may match; the position of the location line and the number of other
        // lines are left open.
        for (const std::string& l : o.lines) {
            found = found || is_location_line(l, tail);
        }
        EXPECT_TRUE(found) << tail << " in " << ::testing::PrintToString(o.lines);
    }
}

// Every export of the family on a bad handle: 3, nothing reported, no operation reached; then
// the device's refusals with their codes and lines, reported once.
TEST_F(ChanExports, ChannelSettingChecks) {
    // A recording device is open during the bad-handle calls so that its log can prove that none
    // of them reached an operation.
    ForwardDevice& fwd = open<ForwardDevice>();
    const int bad = kBadHandle;
    int i = 0;
    bool b = false;
    double v = 0;
    // The calls pass a real result pointer wherever one is needed, leaving the handle as the only
    // reason to refuse. velmora_hpf_freq2value is here because ConversionChecks tries only the
    // other three conversions with a bad handle and a usable pointer.
    const std::vector<std::function<VELMORA_ERRNUM()>> badHandle = {
        [&] { return velmora_chan_set_gain(bad, 0, 0); },
        [&] { return velmora_chan_set_gain1(bad, 0, 0); },
        [&] { return velmora_chan_set_gain2(bad, 0, 0); },
        [&] { return velmora_chan_get_gain(bad, 0, &i); },
        [&] { return velmora_chan_get_gain1(bad, 0, &i); },
        [&] { return velmora_chan_get_gain2(bad, 0, &i); },
        [&] { return velmora_chan_set_source(bad, 0, 0); },
        [&] { return velmora_chan_get_source(bad, 0, &i); },
        [&] { return velmora_chan_set_stimulus(bad, 0, 0); },
        [&] { return velmora_chan_get_stimulus(bad, 0, &i); },
        [&] { return velmora_chan_set_bessel(bad, 0, 0); },
        [&] { return velmora_chan_get_bessel(bad, 0, &i); },
        [&] { return velmora_chan_set_hpf(bad, 0, 0); },
        [&] { return velmora_chan_get_hpf(bad, 0, &i); },
        [&] { return velmora_chan_set_IclampOn(bad, 0, true); },
        [&] { return velmora_chan_get_IclampOn(bad, 0, &b); },
        [&] { return velmora_chan_set_Rs100_enable(bad, 0, true); },
        [&] { return velmora_chan_set_vcmd_enable(bad, 0, true); },
        [&] { return velmora_chan_set_iclamp_enable(bad, 0, true); },
        [&] { return velmora_chan_set_boost_enable(bad, 0, true); },
        [&] { return velmora_chan_set(bad, VELMORA_REG_CFAST, 0, 1.0); },
        [&] { return velmora_chan_get_pct(bad, VELMORA_REG_CFAST, 0, &v); },
        [&] { return velmora_chan_get_enable(bad, VELMORA_REG_JP, 0, &b); },
        [&] { return velmora_chan_set_digital_leak_enable(bad, 0, true); },
        [&] { return velmora_chan_get_digital_leak_enable(bad, 0, &b); },
        [&] { return velmora_hpf_freq2value(bad, 1.0, &i); },
    };
    // These calls carry no label, so the index identifies them: "export 0" is
    // velmora_chan_set_gain, and the numbering follows the order of the list.
    for (std::size_t k = 0; k < badHandle.size(); ++k) {
        SCOPED_TRACE("export " + std::to_string(k));
        const Outcome o = outcome_of(badHandle[k]);
        EXPECT_EQ(o.code, VELMORA_ERR_BAD_HANDLE);
        EXPECT_TRUE(o.reports.empty());
    }
    // Checked once after the loop, because a single forwarded call among all of them would leave
    // an entry.
    EXPECT_TRUE(fwd.log.empty());

    // the device's own checks, on a plain device of 4 channels and 2 stimuli
    TestDevice& d = open();
    // From here on the calls go to the plain device, whose operations carry out their real checks,
    // and no longer to the recording one.
    const int h = d.handle;
    // H is the unit for checks written inside an operation, C the unit for the shared
    // checkChannel.
    const char* H = "hardware";
    const char* C = "./hardware";
    check_device_rows({
        {"set gain channel 4", [&] { return velmora_chan_set_gain(h, 4, 0); },
         VELMORA_ERR_INVALID_CHANNEL, C, 208, "checkChannel"},
        {"set gain 4", [&] { return velmora_chan_set_gain(h, 0, 4); }, VELMORA_ERR_INVALID_CHOICE,
         H, 332, "ChannelSetGain"},
        {"get gain null", [&] { return velmora_chan_get_gain(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 377, "ChannelGetGain"},
        {"get gain1 null", [&] { return velmora_chan_get_gain1(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 411, "ChannelGetGain1"},
        {"get gain2 null", [&] { return velmora_chan_get_gain2(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 423, "ChannelGetGain2"},
        {"set source -1", [&] { return velmora_chan_set_source(h, 0, -1); },
         VELMORA_ERR_INVALID_CHOICE, H, 436, "ChannelSetSource"},
        {"get source null", [&] { return velmora_chan_get_source(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 448, "ChannelGetSource"},
        {"set stimulus 2", [&] { return velmora_chan_set_stimulus(h, 0, 2); },
         VELMORA_ERR_INVALID_STIMULUS, H, 477, "ChannelSetStimulus"},
        {"get stimulus null", [&] { return velmora_chan_get_stimulus(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 490, "ChannelGetStimulus"},
        {"set bessel 256", [&] { return velmora_chan_set_bessel(h, 0, 256); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, H, 626, "ChannelSetBessel"},
        {"get bessel null", [&] { return velmora_chan_get_bessel(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 641, "ChannelGetBessel"},
        {"set hpf -1", [&] { return velmora_chan_set_hpf(h, 0, -1); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, H, 656, "ChannelSetHPF"},
        {"get hpf null", [&] { return velmora_chan_get_hpf(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 670, "ChannelGetHPF"},
        {"get IclampOn null", [&] { return velmora_chan_get_IclampOn(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 613, "ChannelGetIclampOn"},
        {"set IclampOn channel -1", [&] { return velmora_chan_set_IclampOn(h, -1, true); },
         VELMORA_ERR_INVALID_CHANNEL, C, 208, "checkChannel"},
        {"set Rs100 channel 4", [&] { return velmora_chan_set_Rs100_enable(h, 4, true); },
         VELMORA_ERR_INVALID_CHANNEL, C, 208, "checkChannel"},
        {"set vcmd channel 4", [&] { return velmora_chan_set_vcmd_enable(h, 4, true); },
         VELMORA_ERR_INVALID_CHANNEL, C, 208, "checkChannel"},
        {"set iclamp channel 4", [&] { return velmora_chan_set_iclamp_enable(h, 4, true); },
         VELMORA_ERR_INVALID_CHANNEL, C, 208, "checkChannel"},
        {"set boost channel 4", [&] { return velmora_chan_set_boost_enable(h, 4, true); },
         VELMORA_ERR_INVALID_CHANNEL, C, 208, "checkChannel"},
        {"set register 13",
         [&] { return velmora_chan_set(h, static_cast<VELMORA_REGISTER>(13), 0, 0.0); },
         static_cast<VELMORA_ERRNUM>(1025), H, 713, "ChannelSetReg"},
        {"set value out of range", [&] { return velmora_chan_set(h, VELMORA_REG_CFAST, 0, 2.0); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, H, 720, "ChannelSetReg"},
        {"get pct null", [&] { return velmora_chan_get_pct(h, VELMORA_REG_JP, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 806, "ChannelGetReg"},
        {"get pct register 13",
         [&] { return velmora_chan_get_pct(h, static_cast<VELMORA_REGISTER>(13), 0, &v); },
         static_cast<VELMORA_ERRNUM>(1026), H, 813, "ChannelGetReg"},
        {"get enable of CFast",
         [&] { return velmora_chan_get_enable(h, VELMORA_REG_CFAST, 0, &b); },
         static_cast<VELMORA_ERRNUM>(1028), H, 869, "ChannelGetRegEnable"},
        {"set digital leak enable channel 4",
         [&] { return velmora_chan_set_digital_leak_enable(h, 4, false); },
         VELMORA_ERR_INVALID_CHANNEL, H, 966, "ChannelSetDigitalLeakEnable"},
        {"get digital leak enable all channels",
         [&] { return velmora_chan_get_digital_leak_enable(h, 0x8000, &b); },
         VELMORA_ERR_INVALID_CHANNEL, H, 991, "ChannelGetDigitalLeakEnable"},
    });
}

// ---- Checks of the second family ----------------------------------------------------------

TEST_F(ChanExports, RegisterAndSwitchReadoutChecks) {
    // Same two stages as the test above: first the recording device with a bad handle, then the
    // refusals of a plain device.
    ForwardDevice& fwd = open<ForwardDevice>();
    const int bad = kBadHandle;
    bool b = false;
    double v = 0;
    // The arguments besides the handle are ordinary ones, such as 50.0 percent and channel 0, so
    // nothing else can explain the refusal.
    const std::vector<std::function<VELMORA_ERRNUM()>> badHandle = {
        [&] { return velmora_chan_set_enable(bad, VELMORA_REG_JP, 0, true); },
        [&] { return velmora_chan_set_pct(bad, VELMORA_REG_JP, 0, 50.0); },
        [&] { return velmora_chan_get(bad, VELMORA_REG_JP, 0, &v); },
        [&] { return velmora_chan_set_digital_leak(bad, 0, 0.0); },
        [&] { return velmora_chan_get_digital_leak(bad, 0, &v); },
        [&] { return velmora_chan_get_boost_enable_supported(bad, &b); },
        [&] { return velmora_chan_get_boost_enable(bad, 0, &b); },
        [&] { return velmora_chan_get_Rs100_enable(bad, 0, &b); },
        [&] { return velmora_chan_get_vcmd_enable(bad, 0, &b); },
        [&] { return velmora_chan_get_iclamp_enable(bad, 0, &b); },
    };
    for (std::size_t k = 0; k < badHandle.size(); ++k) {
        SCOPED_TRACE("export " + std::to_string(k));
        const Outcome o = outcome_of(badHandle[k]);
        EXPECT_EQ(o.code, VELMORA_ERR_BAD_HANDLE);
        EXPECT_TRUE(o.reports.empty());
    }
    // Neither the setters nor the getters got as far as the device.
    EXPECT_TRUE(fwd.log.empty());

    TestDevice& d = open();
    const int h = d.handle;
    const char* H = "hardware";
    const char* C = "./hardware";
    check_device_rows({
        {"set enable of CFast",
         [&] { return velmora_chan_set_enable(h, VELMORA_REG_CFAST, 0, true); },
         static_cast<VELMORA_ERRNUM>(1027), H, 840, "ChannelSetRegEnable"},
        {"set enable channel 4",
         [&] { return velmora_chan_set_enable(h, VELMORA_REG_JP, 4, true); },
         VELMORA_ERR_INVALID_CHANNEL, H, 834, "ChannelSetRegEnable"},
        {"set pct 101", [&] { return velmora_chan_set_pct(h, VELMORA_REG_JP, 0, 101.0); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, H, 720, "ChannelSetReg"},
        {"set pct channel 4", [&] { return velmora_chan_set_pct(h, VELMORA_REG_JP, 4, 50.0); },
         VELMORA_ERR_INVALID_CHANNEL, H, 705, "ChannelSetReg"},
        {"get null", [&] { return velmora_chan_get(h, VELMORA_REG_JP, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 806, "ChannelGetReg"},
        {"get register 14",
         [&] { return velmora_chan_get(h, static_cast<VELMORA_REGISTER>(14), 0, &v); },
         static_cast<VELMORA_ERRNUM>(1026), H, 813, "ChannelGetReg"},
        {"set digital leak channel 4", [&] { return velmora_chan_set_digital_leak(h, 4, 1.0); },
         VELMORA_ERR_INVALID_CHANNEL, H, 926, "ChannelSetDigitalLeak"},
        {"get digital leak null", [&] { return velmora_chan_get_digital_leak(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 948, "ChannelGetDigitalLeak"},
        {"get digital leak all channels",
         [&] { return velmora_chan_get_digital_leak(h, 0x8000, &v); }, VELMORA_ERR_INVALID_CHANNEL,
         H, 951, "ChannelGetDigitalLeak"},
        {"boost supported null",
         [&] { return velmora_chan_get_boost_enable_supported(h, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 522, "ChannelGetBoostEnableSupported"},
        {"get boost null", [&] { return velmora_chan_get_boost_enable(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 511, "ChannelGetBoostEnable"},
        {"get Rs100 null", [&] { return velmora_chan_get_Rs100_enable(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 590, "ChannelGetRs100Enable"},
        {"get vcmd null", [&] { return velmora_chan_get_vcmd_enable(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 567, "ChannelGetVcmdEnable"},
        {"get iclamp null", [&] { return velmora_chan_get_iclamp_enable(h, 0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, H, 545, "ChannelGetIClampEnable"},
        {"get boost channel 4", [&] { return velmora_chan_get_boost_enable(h, 4, &b); },
         VELMORA_ERR_INVALID_CHANNEL, C, 208, "checkChannel"},
    });
    // a register the device lacks answers with the text of code 1027
    EXPECT_EQ(std::u16string(velmora_error_message(static_cast<VELMORA_ERRNUM>(1027))),
              u"The request is not supported by the hardware 03.");
}

// ---- Checks of the conversions ------------------------------------------------------------

// The result pointer first (even before the handle), then the handle, then the conversion;
// a refused conversion leaves the caller's value alone.
TEST_F(ChanExports, ConversionChecks) {
    // This model is chosen because it refuses both high-pass conversions, with 1030 and 1031,
    // while its Bessel conversions still check their ranges.
    TestDevice& d = open({.model = VELMORA_HW_MODEL_SKIV});
    const int h = d.handle;
    const int bad = kBadHandle;
    // The first four rows break both rules at once, a null pointer and a bad handle, and expect
    // the pointer's code; this fixes the order of the two checks. The next four repeat the null
    // pointer with a good handle. The lines are those of the exports' own checks, and the last
    // field is true just in the rows that pass the bad handle.
    const std::vector<CheckRow> own = {
        {"bessel freq2value null, bad handle",
         [&] { return velmora_bessel_freq2value(bad, 1.0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, 1606, "velmora_bessel_freq2value", true},
        {"bessel value2freq null, bad handle",
         [&] { return velmora_bessel_value2freq(bad, 1, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, 1620, "velmora_bessel_value2freq", true},
        {"hpf value2freq null, bad handle", [&] { return velmora_hpf_value2freq(bad, 1, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, 1648, "velmora_hpf_value2freq", true},
        {"hpf freq2value null, bad handle",
         [&] { return velmora_hpf_freq2value(bad, 1.0, nullptr); }, VELMORA_ERR_RETURN_POINTER_NULL,
         1634, "velmora_hpf_freq2value", true},
        {"bessel freq2value null", [&] { return velmora_bessel_freq2value(h, 1.0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, 1606, "velmora_bessel_freq2value", false},
        {"bessel value2freq null", [&] { return velmora_bessel_value2freq(h, 1, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, 1620, "velmora_bessel_value2freq", false},
        {"hpf value2freq null", [&] { return velmora_hpf_value2freq(h, 1, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, 1648, "velmora_hpf_value2freq", false},
        {"hpf freq2value null", [&] { return velmora_hpf_freq2value(h, 1.0, nullptr); },
         VELMORA_ERR_RETURN_POINTER_NULL, 1634, "velmora_hpf_freq2value", false},
    };
    check_rows(own);

    // Both start at -7, which is neither a Bessel setting nor a plausible frequency, so a refused
    // call that still wrote its result would show.
    int i = -7;
    double v = -7.0;
    // Here each pointer is valid, so the next check decides. The first three rows fail on the
    // handle and name the export; the rest fail in the conversion and give neither line nor
    // function. 256 and -1 lie just outside the Bessel settings 0 to 255, and 0 kHz is refused as
    // a cutoff.
    const std::vector<CheckRow> others = {
        {"bessel freq2value bad handle", [&] { return velmora_bessel_freq2value(bad, 1.0, &i); },
         VELMORA_ERR_BAD_HANDLE, 0, "velmora_bessel_freq2value", true},
        {"bessel value2freq bad handle", [&] { return velmora_bessel_value2freq(bad, 1, &v); },
         VELMORA_ERR_BAD_HANDLE, 0, "velmora_bessel_value2freq", true},
        {"hpf value2freq bad handle", [&] { return velmora_hpf_value2freq(bad, 1, &v); },
         VELMORA_ERR_BAD_HANDLE, 0, "velmora_hpf_value2freq", true},
        {"bessel value2freq 256", [&] { return velmora_bessel_value2freq(h, 256, &v); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 0, nullptr, false},
        {"bessel value2freq -1", [&] { return velmora_bessel_value2freq(h, -1, &v); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 0, nullptr, false},
        {"bessel freq2value 0 kHz", [&] { return velmora_bessel_freq2value(h, 0.0, &i); },
         VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE, 0, nullptr, false},
        {"hpf value2freq on model 3", [&] { return velmora_hpf_value2freq(h, 1, &v); },
         static_cast<VELMORA_ERRNUM>(1030), 0, nullptr, false},
        {"hpf freq2value on model 3", [&] { return velmora_hpf_freq2value(h, 1.0, &i); },
         static_cast<VELMORA_ERRNUM>(1031), 0, nullptr, false},
    };
    check_rows(others);
    // One look after all the rows is enough, since the rows share i and v and a write by any of
    // them would remain visible.
    EXPECT_EQ(i, -7);
    EXPECT_EQ(v, -7.0);
}

// On the Lorimel the high-pass selectors 0..3 are 0.1, 1, 10 and 100 Hz, any other 0.0; every
// Bessel value comes back from its own cutoff.
TEST_F(ChanExports, ConversionsOnRealTables) {
    // Uses the device's own conversions instead of the fixed numbers of ForwardDevice. The version
    // is set and the registers are built before the first conversion.
    TestDevice& lorimel = open({.model = VELMORA_HW_MODEL_LORIMEL});
    lorimel.identity.hwVersion = 1;
    lorimel.registers.build();
    const int h = lorimel.handle;
    // Indexed by the selector, so the order of the entries matters.
    const double expected[] = {0.1, 1.0, 10.0, 100.0};
    // Runs one past the last entry on purpose: selector 4 has no corner frequency, yet it succeeds
    // and stores 0.0.
    for (int s = 0; s <= 4; ++s) {
        // Reset on each pass, so that the 0.0 expected for selector 4 must have been stored by the
        // call.
        double hz = -1.0;
        ASSERT_EQ(velmora_hpf_value2freq(h, s, &hz), VELMORA_ERR_OK) << s;
        // The condition also keeps expected[4] from being read, as the array ends at index 3.
        EXPECT_DOUBLE_EQ(hz, s <= 3 ? expected[s] : 0.0) << s;
    }
    // A setting outside 0..255 has no corner.
    double unset = -1.0;
    // Contrast with selector 4 above: that one is inside 0 to 255 and succeeds with 0.0, while -1
    // is refused and the result stays as it was.
    EXPECT_EQ(velmora_hpf_value2freq(h, -1, &unset), VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    EXPECT_EQ(unset, -1.0);
    // The round trip can only hold if no two settings share a cutoff, because the way back gives
    // one setting per frequency. The cutoff is passed on as the unrounded double.
    for (int code = 0; code <= 255; ++code) {
        double khz = 0.0;
        // -1 is no setting, so a conversion that stored nothing could not pass for setting 0.
        int back = -1;
        ASSERT_EQ(velmora_bessel_value2freq(h, code, &khz), VELMORA_ERR_OK);
        ASSERT_EQ(velmora_bessel_freq2value(h, khz, &back), VELMORA_ERR_OK);
        EXPECT_EQ(back, code);
    }
}

// ---- Special cases ------------------------------------------------------------------------

// Whatever the caller passes, the channel's digital leak stays 0.0 and off.
TEST_F(ChanExports, DigitalLeakStaysOff) {
    TestDevice& d = open();
    const int h = d.handle;
    // Both setters answer VELMORA_ERR_OK although 0.5 and true are not applied; a caller learns
    // the real state only by reading it back.
    ASSERT_EQ(velmora_chan_set_digital_leak(h, 2, 0.5), VELMORA_ERR_OK);
    // 0x8000 addresses all channels at once; the flag is then read back from channel 2 alone,
    // since the getter does not accept 0x8000.
    ASSERT_EQ(velmora_chan_set_digital_leak_enable(h, 0x8000, true), VELMORA_ERR_OK);
    // Both start at the opposite of what is expected, so a getter that succeeded without storing
    // anything would fail the test.
    double v = -1.0;
    bool on = true;
    ASSERT_EQ(velmora_chan_get_digital_leak(h, 2, &v), VELMORA_ERR_OK);
    ASSERT_EQ(velmora_chan_get_digital_leak_enable(h, 2, &on), VELMORA_ERR_OK);
    EXPECT_EQ(v, 0.0);
    EXPECT_FALSE(on);
}

// Opens the trace file at a temporary path for one test.
class TracedChanExports : public ExportTest {
protected:
    // Valid only between SetUp and TearDown, as capture_ is null outside them.
    std::vector<std::string> lines() const { return capture_->lines(); }

    // Opened in SetUp, after the devices of the fixture.
    std::unique_ptr<velmora_test::TraceCapture> capture_;

    // The capture starts last, so whatever the base fixture does while setting up stays out of the
    // trace whose lines the test counts.
    void SetUp() override {
        ExportTest::SetUp();
        capture_ = std::make_unique<velmora_test::TraceCapture>();
    }
    // The reverse of SetUp. Without the explicit reset the capture would live until the fixture
    // object is destroyed, which is after ExportTest::TearDown has run.
    void TearDown() override {
        capture_.reset();
        ExportTest::TearDown();
    }
};

// The percent read adds its value line between its Enter and Exit lines; the digital-leak
// setters trace the value they pass on, not the one they were given.
TEST_F(TracedChanExports, PercentReadTracesItsValueAndLeakSettersTraceZero) {
    // The recording device supplies a known number to trace, 42.5 for a percent read.
    ForwardDevice& d = open<ForwardDevice>();
    const int h = d.handle;
    double v = 0;
    ASSERT_EQ(velmora_chan_get_pct(h, VELMORA_REG_JP, 1, &v), kOpCode);
    std::vector<std::string> traced = lines();
    // Enter, value and Exit. The count also shows that opening the device left no line in the
    // trace, and ASSERT stops the test before a missing line could be indexed.
    ASSERT_EQ(traced.size(), 3u) << ::testing::PrintToString(traced);
    EXPECT_NE(traced[0].find("Enter: velmora_chan_get_pct("), std::string::npos) << traced[0];
    // Compared as a whole, two leading tabs included, whereas the Enter and Exit lines are only
    // searched for their fixed part.
    EXPECT_EQ(traced[1], "\t\t value ret = 42.5");
    EXPECT_NE(traced[2].find("Exit:  velmora_chan_get_pct("), std::string::npos) << traced[2];

    // Begins a new count, so the three lines above are not part of the six expected below.
    capture_->restart();
    ASSERT_EQ(velmora_chan_set_digital_leak(h, 2, 0.5), kOpCode);
    ASSERT_EQ(velmora_chan_set_digital_leak_enable(h, 2, true), kOpCode);
    // A read in value mode, added for contrast: it stores a result as the percent read does but
    // must not trace it.
    ASSERT_EQ(velmora_chan_get(h, VELMORA_REG_JP, 1, &v), kOpCode);
    traced = lines();
    // Three calls with an Enter and an Exit line each, so the setters' Enter lines are at index 0
    // and 2.
    ASSERT_EQ(traced.size(), 6u) << ::testing::PrintToString(traced);
    // The line's time stamp may hold "0.5" too: the value is looked for with its name.
    EXPECT_NE(traced[0].find("digital_leak=0)"), std::string::npos) << traced[0];
    // The closing bracket in the search above already rules out 0.5, since "digital_leak=0" alone
    // would match both; this states the forbidden value outright.
    EXPECT_EQ(traced[0].find("digital_leak=0.5"), std::string::npos) << traced[0];
    // The call passed true, so a 0 here shows that the trace gives the flag the device received.
    EXPECT_NE(traced[2].find("enable=0)"), std::string::npos) << traced[2];
    // only the percent read writes a value line
    for (const std::string& line : traced) {
        // Covers all six lines, the value-mode read included.
        EXPECT_EQ(line.find("value ret"), std::string::npos) << line;
    }
}

} // namespace
