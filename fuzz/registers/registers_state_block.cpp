// Register block of a saved state: any bytes, read into a device without channels (every
// cache then has 128 entries). A refused block must leave every cache as it was, and the check
// made before a table exists (checkStateBlock) must judge the block as the reader does.
#include "device/hardware.h"
#include "registers/channelregistercache.h"
#include "registers/registers.h"
#include "test_device.h"
#include "vmu/vmu.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string_view>

namespace {

// A device without channels and with three registers of the block.
class Device final : public velmora_test::TestDevice {
public:
    Device() : TestDevice({.channels = 0, .stimuli = 0}) {
        registers.add(
            registers.cfast,
            std::make_unique<OrvanecAPI::RegisterDouble>(
                this, 0, 255, std::make_unique<OrvanecAPI::NopReg>(nullptr, u"", 0, 0), "#", u""));
        registers.add(
            registers.gain_reg,
            std::make_unique<OrvanecAPI::RegisterInt>(
                this, 255, std::make_unique<OrvanecAPI::NopReg>(nullptr, u"", 0, 0), "#", u""));
        registers.add(registers.gain,
                      std::make_unique<OrvanecAPI::RegisterChoice>(this, registers.gain_reg, 0,
                                                                   std::vector<unsigned>{1, 2, 4}));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Location lines of refused blocks go nowhere; the fuzzer's own reports keep stderr.
    static std::ostream nowhere(nullptr);
    vmu::set_trace_stream(&nowhere);
    vmu::FileHandle file(::memfd_create("state", MFD_CLOEXEC));
    if (!file || !vmu::file_write(file.get(), data, size) ||
        vmu::file_seek(file.get(), 0, SEEK_SET) != 0) {
        return 0;
    }
    Device device;
    device.registers.cfast->setValue(0, 7);
    const std::vector<int> before = device.registers.cfast->getChannelCache()->snapshot();
    // The block is the bytes the reader takes; whatever follows them is not the block's.
    const std::size_t length = OrvanecAPI::cacheLengthFor(0);
    const std::size_t blockSize = OrvanecAPI::Registers::stateBlockSize(length);
    bool checked = true;
    try {
        OrvanecAPI::Registers::checkStateBlock(
            std::string_view(reinterpret_cast<const char*>(data), std::min(size, blockSize)),
            length);
    } catch (VELMORA_ERRNUM) {
        checked = false;
    }
    vmu::file_handle h = file.get();
    try {
        device.registers.loadStateFromFile(&h);
    } catch (VELMORA_ERRNUM) {
        if (device.registers.cfast->getChannelCache()->snapshot() != before || checked) {
            __builtin_trap();
        }
        return 0;
    }
    if (!checked) {
        __builtin_trap();
    }
    // An accepted block holds 8-bit entries only; an index beyond the choice's list is
    // refused when it is used, never read past the list.
    try {
        device.registers.gain->refreshChannel(0);
    } catch (VELMORA_ERRNUM) {
    }
    return 0;
}
