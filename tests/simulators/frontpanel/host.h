// A small stand-in for the FPGA back end: drives the simulated FrontPanel library through its C
// entries the way the library does, so the tests see the module from the host side.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fpsim.h"

namespace simtest {

// Path of a simulated bit file beside the library.
std::string bitFile(const std::string& design);

// Attaches a module of that device type and version under the serial, with its usual boards.
void attach(const std::string& serial, int deviceType, int hwVersion);

std::vector<fpsim_command> commands(const std::string& serial);
std::vector<fpsim_violation> violations(const std::string& serial);
std::vector<fpsim_call> calls(const std::string& serial);

class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    okUsbFrontPanel_HANDLE handle() const { return h_; }
    int open(const std::string& serial);
    // Opens and configures with the design's bit file; fails the test on error.
    void openConfigured(const std::string& serial, const std::string& design);
    int configure(const std::string& path);

    void wire(int ep, unsigned value, unsigned mask = 0xFFFF);
    void update();
    unsigned wireOut(int ep);
    int trigger(int ep, int bit);
    int packet(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
    int packets(const std::vector<uint8_t>& bytes);
    int block(int ep, int blockSize, const std::vector<uint8_t>& bytes);
    // Reads length bytes from a block pipe-out; the result code is returned, the bytes in `out`.
    // With block size 2, more than 1024 bytes are read in two transfers as the acquisition
    // thread does (whole blocks of 1024, then the rest in blocks of 2): the module refuses other
    // read shapes.
    int read(int ep, int blockSize, int length, std::vector<uint8_t>& out);

private:
    okUsbFrontPanel_HANDLE h_;
};

// Host-side stimulus encoding, written for the tests from the device format.
struct TestSegment {
    int kind = 1; // 1 step, 2 ramp up, 3 ramp down
    int code = 2048;
    int ticks = 0;
    int rampSteps = 0;
    int rampStepCode = 0;
    int deltaCode = 0;
    int deltaTicks = 0;
    int digitalOut = 0;
    int slew = 0;
};
std::vector<uint8_t> segmentImage(const std::vector<TestSegment>& segments);
std::vector<uint8_t> extensionImage(const std::vector<TestSegment>& segments);

// Resets the simulator to a known state: no modules, unpaced, reads never wait, logs empty.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// A little-endian 16-bit word of a byte vector.
inline uint16_t word(const std::vector<uint8_t>& b, std::size_t index) {
    return static_cast<uint16_t>(b[2 * index] | (b[2 * index + 1] << 8));
}

} // namespace simtest
