// Exports that list, open and close devices: the device list (velmora_enumerate,
// velmora_enumerate_get), opening a listed device (velmora_initialize) and closing one
// (velmora_finalize, velmora_finalize_to_file).
//
// The list and every opening run under the enumeration lock, held from the choice of the list
// entry to the filling of the slot reserved for it, device construction included (an opening
// that finds no list makes it under the same hold, enumerateLocked); closing does not take the
// enumeration lock: it takes its device's gate and waits for the calls in flight on the device
// (closeAmp). Exports that take
// no handle report their errors under no handle: the code is returned, and no error callback
// or console line follows.
#include "api/orvane3000api.h"
#include "device/device_gate.h"
#include "device/model_traits.h"
#include "frontpanel/frontpanel_debug.h"
#include "frontpanel/frontpanel_library.h"
#include "hardware_kovo/hardware_kovo.h"
#include "hardware_kovo/kovo_discovery.h"
#include "hardware_kovo/usb_debug_log.h"
#include "hardware_opal_kelly/hardware_opal_kelly.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

using namespace velmora;
using OrvanecAPI::HardwareOpalKelly;

namespace velmora {

std::vector<velmora_hw_props>& g_devices = *new std::vector<velmora_hw_props>;
bool g_frontPanelDevicesSeen = false;

} // namespace velmora

namespace {

// Location lines of the refusals.
constexpr unsigned kLineEnumerateCountNull = 571;
constexpr unsigned kLineEnumerateGetIndex = 613;
constexpr unsigned kLineEnumerateGetNull = 615;
constexpr unsigned kLineInitializeNoDevice = 650;
constexpr unsigned kLineInitializeIndex = 654;
constexpr unsigned kLineInitializeNull = 662;
constexpr unsigned kLineInitializeRefused = 680;
constexpr unsigned kLineFinalizeFileName = 691;
constexpr unsigned kLineFinalizePairMember = 693;

// The FrontPanel library names, tried in this order.
constexpr const char16_t* kFrontPanelName = u"okFrontPanel.dll";
constexpr const char16_t* kFrontPanelName64 = u"okFrontPanel_64.dll";

// Log name of the FrontPanel device objects that only list modules; they never log.
constexpr const char* kListLogName = "hw_log.txt";

// The number of modules the loaded FrontPanel library lists.
int frontPanelModuleCount() {
    okCUsbFrontPanelDebug list(kListLogName, false);
    return list.GetDeviceCount();
}

// Appends the description of every module the FrontPanel library lists and a probe can
// identify, in the library's order. Each probe opens its module, reads its description and
// closes it again; a module that cannot be opened or identified now is left out.
void appendFrontPanelModules() REQUIRES(g_enumerationMutex) {
    okCUsbFrontPanelDebug list(kListLogName, false);
    const int count = list.GetDeviceCount();
    for (int i = 0; i < count; ++i) {
        const auto probe =
            std::make_unique<HardwareOpalKelly>(list.GetDeviceListSerial(i), 0, true);
        if (probe->initError == VELMORA_ERR_OK &&
            probe->hwProps.hw_model != VELMORA_HW_MODEL_AUTO_DETECT) {
            g_devices.push_back(probe->hwProps);
        }
    }
}

// The serial number of a listed device as the FrontPanel library takes it: at most 31
// characters, each cut to its low byte. The record's field need not hold a terminator.
std::string narrowSerial(const velmora_hw_props& entry) {
    char16_t wide[std::extent_v<decltype(velmora_hw_props::serial_number)> + 1] = {};
    std::copy(std::begin(entry.serial_number), std::end(entry.serial_number), wide);
    char narrow[32] = {};
    vmu::narrow_copy(wide, narrow, static_cast<int>(sizeof narrow));
    return narrow;
}

// The FPGA back end's device for the module with this serial number, built for handle h.
// Without a FrontPanel library no module can be reached: VELMORA_ERR_OKLIB_NOT_FOUND. A device
// whose module could not be opened comes back with initError VELMORA_ERR_DEVICE_OPEN_FAILED;
// that is the failure after which the Kovo back end is tried.
std::unique_ptr<Hardware> openFpgaDevice(const std::string& serial, int h) {
    requireFrontPanelLibrary();
    return std::make_unique<HardwareOpalKelly>(serial, h, false);
}

// The serial number of a listed device as the Kovo back end takes it: the record's text up to
// its terminator (at most 32 characters).
std::u16string wideSerial(const velmora_hw_props& entry) {
    std::u16string serial;
    for (const char16_t c : entry.serial_number) {
        if (c == u'\0') {
            break;
        }
        serial.push_back(c);
    }
    return serial;
}

// Opens a listed device: the FPGA back end first, whatever the device is; when no module of
// that serial number answers (VELMORA_ERR_DEVICE_OPEN_FAILED), the Kovo back end. A Kovo entry
// needs no FrontPanel library: without one loaded there is no FPGA attempt to make, and the
// Kovo is opened at once, with nothing to report. A device that cannot be opened throws its
// code; nothing stays open then.
std::unique_ptr<Hardware> openListedDevice(const velmora_hw_props& entry, int h) {
    std::unique_ptr<Hardware> device;
    if (OrvanecAPI::modelTraits(entry.hw_model).backEnd != OrvanecAPI::ModelBackEnd::Kovo ||
        frontPanelLibraryLoaded()) {
        device = openFpgaDevice(narrowSerial(entry), h);
    }
    if (device && device->initError != VELMORA_ERR_DEVICE_OPEN_FAILED) {
        return device;
    }
    device.reset(); // closes whatever the FPGA attempt had opened
    return std::make_unique<OrvanecAPI::HardwareKovo>(h, wideSerial(entry));
}

// velmora_enumerate's work, for a caller that holds the enumeration lock: the list replaced
// by the modules of the FrontPanel library, then the Kovos, and its length in *device_count
// (0 until the list is complete).
void enumerateLocked(int* device_count) REQUIRES(g_enumerationMutex) {
    *device_count = 0;
    g_devices.clear();
    if (probeFrontPanel()) {
        appendFrontPanelModules();
    } else if (std::ostream* trace = vmu::trace_stream()) {
        const vmu::LockGuard traceLock(vmu::trace_mutex());
        *trace << "Warning: could not load OpalKelly DLL.";
    }
    OrvanecAPI::kovo_enumerate_devices(g_devices);
    *device_count = static_cast<int>(g_devices.size());
}

} // namespace

namespace velmora {

bool probeFrontPanel() {
    if (g_frontPanelDevicesSeen && frontPanelLibraryLoaded()) {
        return true;
    }
    if (loadFrontPanelLibrary(kFrontPanelName) && frontPanelModuleCount() > 0) {
        g_frontPanelDevicesSeen = true;
        return true;
    }
    // Devices of the loaded library must not lose it: keep whatever is loaded.
    if (anySlotTaken()) {
        return frontPanelLibraryLoaded();
    }
    unloadFrontPanelLibrary();
    if (!loadFrontPanelLibrary(kFrontPanelName64)) {
        return false;
    }
    if (frontPanelModuleCount() > 0) {
        g_frontPanelDevicesSeen = true;
    }
    return true;
}

} // namespace velmora

extern "C" {

VELMORA_API VELMORA_ERRNUM velmora_enumerate(int* device_count) {
    return traced(__func__, "device_count", device_count).run(kNoHandle, [&](Call& call) {
        call.require(device_count != nullptr, kLineEnumerateCountNull,
                     VELMORA_ERR_RETURN_POINTER_NULL);
        const vmu::LockGuard lock(g_enumerationMutex);
        enumerateLocked(device_count);
    });
}

VELMORA_API VELMORA_ERRNUM velmora_enumerate_get(int device_index, velmora_hw_props* description) {
    return traced(__func__, "device_index, description", device_index, description)
        .run(kNoHandle, [&](Call& call) {
            const vmu::LockGuard lock(g_enumerationMutex);
            call.require(device_index >= 0 &&
                             static_cast<std::size_t>(device_index) < g_devices.size(),
                         kLineEnumerateGetIndex, VELMORA_ERR_INVALID_DEVICE_INDEX);
            call.require(description != nullptr, kLineEnumerateGetNull,
                         VELMORA_ERR_RETURN_POINTER_NULL);
            *description = g_devices[static_cast<std::size_t>(device_index)];
        });
}

VELMORA_API VELMORA_ERRNUM velmora_initialize(int* ph, int device_index) {
    // The USB link's debug logs are opened before the tracer, at every call (only while a
    // trace stream is set).
    OrvanecAPI::open_usb_debug_logs();
    return traced(__func__, "ph, device_index", ph, device_index)
        .run(kNoHandle, [&](Call& call) -> VELMORA_ERRNUM {
            const vmu::LockGuard lock(g_enumerationMutex);
            // Without a list, the devices are listed first, under the same hold: an opening
            // never sees a list that another thread's enumeration has half rebuilt.
            if (g_devices.empty()) {
                int count = 0;
                enumerateLocked(&count);
            }
            call.require(!g_devices.empty(), kLineInitializeNoDevice,
                         VELMORA_ERR_DEVICE_OPEN_FAILED);
            call.require(device_index >= 0 &&
                             static_cast<std::size_t>(device_index) < g_devices.size(),
                         kLineInitializeIndex, VELMORA_ERR_INVALID_DEVICE_INDEX);
            const velmora_hw_props entry = g_devices[static_cast<std::size_t>(device_index)];
            call.require(ph != nullptr, kLineInitializeNull, VELMORA_ERR_RETURN_POINTER_NULL);
            SlotReservation slot;
            const int h = slot.handle();
            // When neither back end can open it, the USB back end's refusal (with its own
            // location line) is the answer.
            std::unique_ptr<Hardware> device = openListedDevice(entry, h);
            const VELMORA_ERRNUM initError = device->initError;
            if (initError != VELMORA_ERR_OK) {
                device.reset(); // closes whatever the device had opened
                call.fail(kLineInitializeRefused, initError);
            }
            slot.fill(device.release());
            *ph = h;
            return VELMORA_ERR_OK;
        });
}

VELMORA_API VELMORA_ERRNUM velmora_finalize(int h) {
    return traced(__func__, "h", h).run(h, [&](Call&) { closeAmp(h); });
}

// The file name is not traced.
VELMORA_API VELMORA_ERRNUM velmora_finalize_to_file(int h, const char* filename) {
    return traced(__func__, "h", h).run(h, [&](Call& call) -> VELMORA_ERRNUM {
        Hardware& device = call.device();
        call.require(filename != nullptr, kLineFinalizeFileName, VELMORA_ERR_ARGUMENT_POINTER_NULL);
        // A member of an open pair cannot be closed: refused before its state is written.
        call.require(OrvanecAPI::pairUsers(h) == 0, kLineFinalizePairMember,
                     VELMORA_ERR_DEVICE_CONTENTION);
        const VELMORA_ERRNUM saved = device.saveHardwareToFile(filename);
        if (saved != VELMORA_ERR_OK) {
            return saved; // the device stays open: its state is not in the file
        }
        closeAmp(h);
        return VELMORA_ERR_OK;
    });
}

} // extern "C"
