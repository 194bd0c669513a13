// Exports of the channel settings: gains, source, stimulus, filters, compensation registers
// and their enables, the front-end switches, the digital leak, and the filter value
// conversions.
//
// Each export forwards to one device operation, which checks the channel, the index and the
// result pointer; the setters and getters return the operation's code unreported. The
// conversions check their result pointer themselves, before the handle, and store the
// operation's result only when it succeeds.
#include "api/orvane3000api.h"

#include <fstream>

using namespace velmora;

namespace {

// Location lines of the conversions' result-pointer checks.
constexpr unsigned kLineBesselFreq2ValueNull = 1606;
// The four line numbers differ, so a reported location tells which conversion refused its pointer.
// A further conversion needs a number of its own.
constexpr unsigned kLineBesselValue2FreqNull = 1620;
constexpr unsigned kLineHpfFreq2ValueNull = 1634;
constexpr unsigned kLineHpfValue2FreqNull = 1648;

// The value line velmora_chan_get_pct adds to the trace before its Exit line.
void trace_value(const double* value) {
    std::ofstream& trace = trace_file();
    // A null pointer has to be caught here because velmora_chan_get_pct calls this whatever its
    // operation returned, a refusal of that same null pointer included. Without the test, the
    // output line below would dereference it.
    if (!trace.is_open() || value == nullptr) {
        return;
    }
    // Held over both the write and the flush, so that the line is not mixed with output from
    // another thread that takes the same mutex.
    const vmu::LockGuard lock(vmu::trace_mutex());
    trace << "\t\t value ret = " << *value << '\n';
    // Pushes the line out of the stream's buffer at once, so that it is not lost if the process
    // ends abruptly later.
    trace.flush();
}

} // namespace

extern "C" {

// ---- Gain, source and stimulus ------------------------------------------------------------

VELMORA_API VELMORA_ERRNUM velmora_chan_set_gain(int h, int channel, int g) {
    // The pattern of the exports here: the quoted list names the arguments that follow it, in the
    // same order, so a changed parameter means changing both. The lambda captures by reference and
    // therefore has to run before the export returns.
    return traced(__func__, "h, channel, g", h, channel, g).run(h, [&](Call& call) {
        // The handle is resolved inside the lambda, so a bad one is dealt with under the traced
        // call. Both arguments are int, so swapping channel and gain would still compile.
        return call.device().ChannelSetGain(channel, g);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_set_gain1(int h, int channel, int g) {
    return traced(__func__, "h, channel, g", h, channel, g).run(h, [&](Call& call) {
        return call.device().ChannelSetGain1(channel, g);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_set_gain2(int h, int channel, int g) {
    return traced(__func__, "h, channel, g", h, channel, g).run(h, [&](Call& call) {
        return call.device().ChannelSetGain2(channel, g);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_gain(int h, int chan, int* g) {
    return traced(__func__, "h, chan, g", h, chan, g).run(h, [&](Call& call) {
        // The pointer is handed on untested. A call.require placed ahead of call.device() would
        // let a null pointer win over a bad handle, as it does in the conversions at the end.
        return call.device().ChannelGetGain(chan, g);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_gain1(int h, int chan, int* g) {
    return traced(__func__, "h, chan, g", h, chan, g).run(h, [&](Call& call) {
        return call.device().ChannelGetGain1(chan, g);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_gain2(int h, int chan, int* g) {
    return traced(__func__, "h, chan, g", h, chan, g).run(h, [&](Call& call) {
        return call.device().ChannelGetGain2(chan, g);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_set_source(int h, int chan, int src) {
    return traced(__func__, "h, chan, src", h, chan, src).run(h, [&](Call& call) {
        // The source is a plain int and is not range-checked here; whatever the operation returns
        // for it becomes the export's result.
        return call.device().ChannelSetSource(chan, src);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_source(int h, int chan, int* src) {
    return traced(__func__, "h, chan, src", h, chan, src).run(h, [&](Call& call) {
        return call.device().ChannelGetSource(chan, src);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_set_stimulus(int h, int chan, int index) {
    return traced(__func__, "h, chan, index", h, chan, index).run(h, [&](Call& call) {
        // The index goes through unchanged, with no offset added, so the caller's numbering has to
        // be the device operation's own.
        return call.device().ChannelSetStimulus(chan, index);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_stimulus(int h, int chan, int* index) {
    return traced(__func__, "h, chan, index", h, chan, index).run(h, [&](Call& call) {
        return call.device().ChannelGetStimulus(chan, index);
    });
}

// ---- Front-end switches -------------------------------------------------------------------

VELMORA_API VELMORA_ERRNUM velmora_chan_set_boost_enable(int h, int channel, bool enable) {
    return traced(__func__, "h, channel, enable", h, channel, enable).run(h, [&](Call& call) {
        return call.device().ChannelSetBoostEnable(channel, enable);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_boost_enable(int h, int channel, bool* enable) {
    return traced(__func__, "h, channel, enable", h, channel, enable).run(h, [&](Call& call) {
        return call.device().ChannelGetBoostEnable(channel, enable);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_boost_enable_supported(int h, bool* supported) {
    return traced(__func__, "h, supported", h, supported).run(h, [&](Call& call) {
        // Asked of the device as a whole: no channel is passed, so one answer stands for the
        // device and not for a single channel.
        return call.device().ChannelGetBoostEnableSupported(supported);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_set_iclamp_enable(int h, int channel, bool enable) {
    return traced(__func__, "h, channel, enable", h, channel, enable).run(h, [&](Call& call) {
        // Not the same switch as velmora_chan_set_IclampOn, which calls ChannelSetIclampOn. The
        // names are close and the signatures match, so a mix-up would compile.
        return call.device().ChannelSetIClampEnable(channel, enable);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_iclamp_enable(int h, int channel, bool* enable) {
    return traced(__func__, "h, channel, enable", h, channel, enable).run(h, [&](Call& call) {
        return call.device().ChannelGetIClampEnable(channel, enable);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_set_vcmd_enable(int h, int channel, bool enable) {
    return traced(__func__, "h, channel, enable", h, channel, enable).run(h, [&](Call& call) {
        return call.device().ChannelSetVcmdEnable(channel, enable);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_vcmd_enable(int h, int channel, bool* enable) {
    return traced(__func__, "h, channel, enable", h, channel, enable).run(h, [&](Call& call) {
        return call.device().ChannelGetVcmdEnable(channel, enable);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_set_Rs100_enable(int h, int channel, bool enable) {
    return traced(__func__, "h, channel, enable", h, channel, enable).run(h, [&](Call& call) {
        return call.device().ChannelSetRs100Enable(channel, enable);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_Rs100_enable(int h, int channel, bool* enable) {
    return traced(__func__, "h, channel, enable", h, channel, enable).run(h, [&](Call& call) {
        return call.device().ChannelGetRs100Enable(channel, enable);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_set_IclampOn(int h, int channel, bool enable) {
    return traced(__func__, "h, channel, enable", h, channel, enable).run(h, [&](Call& call) {
        // Pairs with ChannelGetIclampOn, not with ChannelGetIClampEnable. Reading this switch back
        // through the other getter would query a different operation.
        return call.device().ChannelSetIclampOn(channel, enable);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_IclampOn(int h, int channel, bool* enable) {
    return traced(__func__, "h, channel, enable", h, channel, enable).run(h, [&](Call& call) {
        return call.device().ChannelGetIclampOn(channel, enable);
    });
}

// ---- Filters ------------------------------------------------------------------------------

VELMORA_API VELMORA_ERRNUM velmora_chan_set_bessel(int h, int channel, int value) {
    return traced(__func__, "h, channel, value", h, channel, value).run(h, [&](Call& call) {
        // Takes the integer setting, not a frequency: a caller who starts from kHz converts with
        // velmora_bessel_freq2value first. Passing 5 here means setting 5, not 5 kHz.
        return call.device().ChannelSetBessel(channel, value);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_bessel(int h, int channel, int* value) {
    return traced(__func__, "h, channel, value", h, channel, value).run(h, [&](Call& call) {
        return call.device().ChannelGetBessel(channel, value);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_set_hpf(int h, int channel, int value) {
    return traced(__func__, "h, channel, value", h, channel, value).run(h, [&](Call& call) {
        // Again an integer setting, but its conversions, velmora_hpf_freq2value and
        // velmora_hpf_value2freq, work in Hz where the Bessel pair works in kHz.
        return call.device().ChannelSetHPF(channel, value);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_hpf(int h, int channel, int* value) {
    return traced(__func__, "h, channel, value", h, channel, value).run(h, [&](Call& call) {
        return call.device().ChannelGetHPF(channel, value);
    });
}

// ---- Compensation registers ---------------------------------------------------------------

VELMORA_API VELMORA_ERRNUM velmora_chan_set(int h, VELMORA_REGISTER r, int chan, double value) {
    return traced(__func__, "h, r, chan, value", h, r, chan, value).run(h, [&](Call& call) {
        // The closing false marks the value as a plain one, and velmora_chan_set_pct passes true
        // to the same operation. Swapping chan and value would still compile, since int and double
        // convert to each other.
        return call.device().ChannelSetReg(r, chan, value, false);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_set_pct(int h, VELMORA_REGISTER r, int chan, double value) {
    return traced(__func__, "h, r, chan, value", h, r, chan, value).run(h, [&](Call& call) {
        // With true the same number is taken as a percentage, so 50.0 means 50 percent here but
        // 50.0 in the register's own unit through velmora_chan_set.
        return call.device().ChannelSetReg(r, chan, value, true);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get(int h, VELMORA_REGISTER r, int chan, double* value) {
    return traced(__func__, "h, r, chan, value", h, r, chan, value).run(h, [&](Call& call) {
        // The flag has to match the one used for setting if the two numbers are to be compared:
        // false here goes with velmora_chan_set, true with velmora_chan_set_pct.
        return call.device().ChannelGetReg(r, chan, value, false);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_pct(int h, VELMORA_REGISTER r, int chan,
                                                double* value) {
    return traced(__func__, "h, r, chan, value", h, r, chan, value).run(h, [&](Call& call) {
        // Kept in a variable rather than returned at once, because the value can be traced only
        // after the operation has had its chance to write it.
        const VELMORA_ERRNUM code = call.device().ChannelGetReg(r, chan, value, true);
        // Runs whatever the code is. After a failure with a non-null pointer the line shows what
        // the caller's double then holds, so a value line in the trace is no proof of a successful
        // read.
        trace_value(value);
        return code;
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_set_enable(int h, VELMORA_REGISTER r, int chan,
                                                   bool value) {
    return traced(__func__, "h, r, chan, value", h, r, chan, value).run(h, [&](Call& call) {
        // Switches the register's compensation on or off through an operation separate from
        // ChannelSetReg; no register value is passed along.
        return call.device().ChannelSetRegEnable(r, chan, value);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_enable(int h, VELMORA_REGISTER r, int chan,
                                                   bool* value) {
    return traced(__func__, "h, r, chan, value", h, r, chan, value).run(h, [&](Call& call) {
        return call.device().ChannelGetRegEnable(r, chan, value);
    });
}

// ---- Digital leak: always off -------------------------------------------------------------

// The value is not used: the device keeps the digital leak at 0.0, and the trace shows that.
VELMORA_API VELMORA_ERRNUM velmora_chan_set_digital_leak(int h, int channel, double digital_leak) {
    (void)digital_leak;
    // One constant feeds both the trace and the device, so the two cannot disagree: a caller
    // passing 0.3 sees 0 traced and 0.0 sent.
    const double zero = 0.0;
    return traced(__func__, "h, channel, digital_leak", h, channel, zero).run(h, [&](Call& call) {
        // The operation is still called, although the value is fixed, so a bad handle or channel
        // is refused as in the other setters.
        return call.device().ChannelSetDigitalLeak(channel, zero);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_digital_leak(int h, int channel, double* digital_leak) {
    return traced(__func__, "h, channel, digital_leak", h, channel, digital_leak)
        .run(h, [&](Call& call) {
            // Reads from the device instead of answering 0.0 here, which keeps the operation's
            // checks and its return code.
            return call.device().ChannelGetDigitalLeak(channel, digital_leak);
        });
}
// The flag is not used: the device keeps the digital leak switched off, and the trace shows
// that.
VELMORA_API VELMORA_ERRNUM velmora_chan_set_digital_leak_enable(int h, int channel, bool enable) {
    (void)enable;
    const bool off = false;
    return traced(__func__, "h, channel, enable", h, channel, off).run(h, [&](Call& call) {
        // A caller passing true gets the code of switching the leak off, so VELMORA_ERR_OK does
        // not mean that the leak is on.
        return call.device().ChannelSetDigitalLeakEnable(channel, off);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_chan_get_digital_leak_enable(int h, int channel, bool* enable) {
    return traced(__func__, "h, channel, enable", h, channel, enable).run(h, [&](Call& call) {
        return call.device().ChannelGetDigitalLeakEnable(channel, enable);
    });
}

// ---- Filter value conversions -------------------------------------------------------------

VELMORA_API VELMORA_ERRNUM velmora_bessel_freq2value(int h, double kHz, int* value) {
    return traced(__func__, "h, kHz, value", h, kHz, value).run(h, [&](Call& call) {
        // The test has to come first, since the next line writes through the pointer. The device
        // operation returns the converted number rather than a code, so this lambda returns
        // nothing and a failure has to leave it before the assignment.
        call.require(value != nullptr, kLineBesselFreq2ValueNull, VELMORA_ERR_RETURN_POINTER_NULL);
        *value = call.device().besselFreq2Value(kHz);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_bessel_value2freq(int h, int value, double* kHz) {
    return traced(__func__, "h, value, kHz", h, value, kHz).run(h, [&](Call& call) {
        // The reverse direction: the integer setting goes in and kHz comes out, through a double
        // pointer.
        call.require(kHz != nullptr, kLineBesselValue2FreqNull, VELMORA_ERR_RETURN_POINTER_NULL);
        *kHz = call.device().besselValue2Freq(value);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_hpf_freq2value(int h, double Hz, int* value) {
    return traced(__func__, "h, Hz, value", h, Hz, value).run(h, [&](Call& call) {
        // The frequency is in Hz, unlike the Bessel conversion: 300 Hz is passed as 300.0, not as
        // 0.3.
        call.require(value != nullptr, kLineHpfFreq2ValueNull, VELMORA_ERR_RETURN_POINTER_NULL);
        *value = call.device().hpfFreq2Value(Hz);
    });
}
VELMORA_API VELMORA_ERRNUM velmora_hpf_value2freq(int h, int value, double* Hz) {
    return traced(__func__, "h, value, Hz", h, value, Hz).run(h, [&](Call& call) {
        // The result is in Hz and can go back into velmora_hpf_freq2value without scaling. As in
        // the other conversions, the caller's variable stays untouched when the pointer, the
        // handle or the operation fails.
        call.require(Hz != nullptr, kLineHpfValue2FreqNull, VELMORA_ERR_RETURN_POINTER_NULL);
        *Hz = call.device().hpfValue2Freq(value);
    });
}

} // extern "C"
