// Calibration block reader: any bytes, on a device whose two user configurations take their
// counts from the first four bytes. The reader either takes the whole block (every value
// finite, both calibrations switched on) or refuses it with VELMORA_ERR_BAD_FILE_FORMAT and
// leaves the tables as they were.
#include "test_device.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

class ShapedDevice : public velmora_test::TestDevice {
public:
    explicit ShapedDevice(const std::uint8_t* counts)
        : TestDevice({.channels = 1 + counts[0] % 4,
                      .stimuli = counts[1] % 3,
                      .gains = 1 + counts[2] % 3}),
          hpfMax(counts[3] % 3 - 1) {
        hwProps.nsources = 2;
        hwProps.user_config_count = 2;
        allocateCalibrationTables();
    }
    VELMORA_ERRNUM getUserConfig(int uc, velmora_hw_props* props,
                                 velmora_hw_props_ex_01* ex) override {
        *props = hwProps;
        props->nchans = hwProps.nchans + uc; // the second configuration has one channel more
        *ex = hwPropsEx01;
        ex->hpf_value_max = hpfMax;
        return VELMORA_ERR_OK;
    }
    int hpfMax;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    ShapedDevice device(data);
    const int fd = ::memfd_create("block", MFD_CLOEXEC);
    if (fd < 0 || !vmu::file_write(fd, data + 4, size - 4) || ::lseek(fd, 0, SEEK_SET) != 0) {
        __builtin_trap();
    }
    const OrvanecAPI::CalibrationTables before = device.calibration;
    vmu::file_handle handle = fd;
    try {
        device.loadCalibrationFromFile(&handle);
        for (int u = 0; u < 2; ++u) {
            for (double v : device.calibration.scaleTables.entry(u).values()) {
                if (!std::isfinite(v)) {
                    __builtin_trap();
                }
            }
        }
        if (!device.autoCalibrateEnabled || !device.autoScaleEnabled) {
            __builtin_trap();
        }
    } catch (VELMORA_ERRNUM code) {
        if (code != VELMORA_ERR_BAD_FILE_FORMAT ||
            !(device.calibration.scaleTables.entry(1) == before.scaleTables.entry(1)) ||
            !(device.calibration.adcOffsetTables.entry(0) == before.adcOffsetTables.entry(0)) ||
            device.autoCalibrateEnabled) {
            __builtin_trap();
        }
    }
    ::close(fd);
    return 0;
}
