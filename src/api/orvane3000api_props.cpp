// Exports of the property, label and debug family: the device's description records, its
// register descriptions and setting labels, the library's version, and raw register writes
// for service tools.
//
// Results are written only on success. A null record pointer of velmora_get_hw_props and
// velmora_get_hw_props_ex_01 is reported before the handle is looked at, without a location
// line; the label exports refuse a null result pointer before the handle too, with one. The
// debug exports write no trace lines.
#include "api/orvane3000api.h"

using namespace velmora;

namespace {

constexpr int kVersionMajor = 106;
constexpr int kVersionMinor = 119;
constexpr int kVersionDot = 8;

// Location lines of the refusals.
constexpr unsigned kLineLibPropsNull = 898;
constexpr unsigned kLineGainLabelNull = 968;
constexpr unsigned kLineGain1LabelNull = 986;
constexpr unsigned kLineGain2LabelNull = 1004;
constexpr unsigned kLineSourceLabelNull = 1024;
constexpr unsigned kLineSlewLabelNull = 1041;
constexpr unsigned kLineAmpConfigNull = 1058;

// The label the debug writes hand the device with each write.
constexpr const char16_t* kDebugLabel = u"User";

} // namespace

extern "C" {

// ---- Description records -------------------------------------------------------------------

VELMORA_API VELMORA_ERRNUM velmora_get_hw_props(int h, velmora_hw_props* hwprops) {
    return traced(__func__, "h, hwprops", h, hwprops).run(h, [&](Call& call) -> VELMORA_ERRNUM {
        if (hwprops == nullptr) {
            return call.report(VELMORA_ERR_RETURN_POINTER_NULL);
        }
        *hwprops = call.device().hwProps;
        return VELMORA_ERR_OK;
    });
}

VELMORA_API VELMORA_ERRNUM velmora_get_hw_props_ex_01(int h,
                                                      velmora_hw_props_ex_01* hwprops_ex_01) {
    return traced(__func__, "h, hwprops_ex_01", h, hwprops_ex_01)
        .run(h, [&](Call& call) -> VELMORA_ERRNUM {
            if (hwprops_ex_01 == nullptr) {
                return call.report(VELMORA_ERR_RETURN_POINTER_NULL);
            }
            *hwprops_ex_01 = call.device().hwPropsEx01;
            return VELMORA_ERR_OK;
        });
}

// The register is marked unsupported before anything can fail, a bad handle included.
VELMORA_API VELMORA_ERRNUM velmora_get_reg_props(int h, VELMORA_REGISTER r,
                                                 velmora_reg_props* regprops) {
    return traced(__func__, "h, r, regprops", h, r, regprops).run(h, [&](Call& call) {
        if (regprops != nullptr) {
            regprops->supported = false;
        }
        return call.device().GetRegProps(r, regprops);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_get_lib_props(velmora_lib_props* props) {
    return traced(__func__, "props", props).run(kNoHandle, [&](Call& call) {
        call.require(props != nullptr, kLineLibPropsNull, VELMORA_ERR_RETURN_POINTER_NULL);
        props->v_maj = kVersionMajor;
        props->v_min = kVersionMinor;
        props->v_dot = kVersionDot;
    });
}

// ---- Labels --------------------------------------------------------------------------------

VELMORA_API VELMORA_ERRNUM velmora_get_gain_label(int h, int gain_index, const char16_t** label) {
    return traced(__func__, "h, gain_index, label", h, gain_index, label).run(h, [&](Call& call) {
        call.require(label != nullptr, kLineGainLabelNull, VELMORA_ERR_RETURN_POINTER_NULL);
        const char16_t* text = call.device().getGainLabel(gain_index);
        *label = text;
    });
}

VELMORA_API VELMORA_ERRNUM velmora_get_gain1_label(int h, int gain_index, const char16_t** label) {
    return traced(__func__, "h, gain_index, label", h, gain_index, label).run(h, [&](Call& call) {
        call.require(label != nullptr, kLineGain1LabelNull, VELMORA_ERR_RETURN_POINTER_NULL);
        const char16_t* text = call.device().getGain1Label(gain_index);
        *label = text;
    });
}

VELMORA_API VELMORA_ERRNUM velmora_get_gain2_label(int h, int gain_index, const char16_t** label) {
    return traced(__func__, "h, gain_index, label", h, gain_index, label).run(h, [&](Call& call) {
        call.require(label != nullptr, kLineGain2LabelNull, VELMORA_ERR_RETURN_POINTER_NULL);
        const char16_t* text = call.device().getGain2Label(gain_index);
        *label = text;
    });
}

VELMORA_API VELMORA_ERRNUM velmora_get_source_label(int h, int source_index,
                                                    const char16_t** label) {
    return traced(__func__, "h, source_index, label", h, source_index, label)
        .run(h, [&](Call& call) {
            call.require(label != nullptr, kLineSourceLabelNull, VELMORA_ERR_RETURN_POINTER_NULL);
            const char16_t* text = call.device().getSourceLabel(source_index);
            *label = text;
        });
}

VELMORA_API VELMORA_ERRNUM velmora_get_slew_label(int h, int slew_index, const char16_t** label) {
    return traced(__func__, "h, slew_index, label", h, slew_index, label).run(h, [&](Call& call) {
        call.require(label != nullptr, kLineSlewLabelNull, VELMORA_ERR_RETURN_POINTER_NULL);
        const char16_t* text = call.device().getSlewLabel(slew_index);
        *label = text;
    });
}

// ---- Debugging -----------------------------------------------------------------------------

// The trace file is never opened: both are accepted and do nothing, with no frame.
VELMORA_API VELMORA_ERRNUM velmora_debug(const char* /*filename*/) { return VELMORA_ERR_OK; }

VELMORA_API VELMORA_ERRNUM velmora_debug_default(void) {
    return velmora_debug("velmora_debug.txt");
}

VELMORA_API VELMORA_ERRNUM velmora_debug_get_amp_config(int h, int* config) {
    return untraced(__func__, h).run([&](Call& call) {
        Hardware& device = call.device();
        call.require(config != nullptr, kLineAmpConfigNull, VELMORA_ERR_RETURN_POINTER_NULL);
        *config = device.identity.hwVersion;
    });
}

// The raw writes take address and value unchecked, as a service tool gives them; the channel
// is checked, since the back ends look it up in their channel tables.
VELMORA_API VELMORA_ERRNUM velmora_debug_write_i2c(int h, int channel, int address, int value) {
    return untraced(__func__, h).run([&](Call& call) {
        Hardware& device = call.device();
        device.checkChannel(channel, true);
        device.sendI2C(channel, address, value, kDebugLabel);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_debug_write_hw(int h, int channel, int address, int value) {
    return untraced(__func__, h).run([&](Call& call) {
        Hardware& device = call.device();
        device.checkChannel(channel, true);
        device.sendReg(channel, address, value, kDebugLabel);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_debug_write_amp(int h, int address, int value) {
    return untraced(__func__, h).run([&](Call& call) {
        call.device().sendAmpReg(address, value, kDebugLabel);
    });
}

} // extern "C"
