// The library's side of the Kovo fixture's settle, apart from the fixture's header: the
// transport's header brings in the system's <usb.h>, which the simulator's control header
// mirrors.
#include "api/orvane3000api.h"
#include "hardware_kovo/hardware_kovo.h"
#include "hardware_kovo/kovo_usb.h"

namespace kovo_device_test {

int linkHolds(int h) {
    auto* kovo = dynamic_cast<OrvanecAPI::HardwareKovo*>(velmora::amp(h));
    if (kovo == nullptr || !kovo->usb) {
        return -1;
    }
    OrvanecAPI::KovoUsb& usb = *kovo->usb;
    const vmu::LockGuard lock(usb.stimulusMutex);
    return static_cast<int>(usb.commandRing.size() + usb.stimulusRing.size());
}

} // namespace kovo_device_test
