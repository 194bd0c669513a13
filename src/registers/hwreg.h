// Hardware register endpoints: where one amplifier register is written (an FPGA register, an
// I2C register of the head stage, an I2C I/O expander, an I2C register shared by groups of
// channels, or nothing at all), at which address, under which label, and with which default
// raw code. An endpoint converts nothing: the code it is handed is the code the device gets.
#pragma once

#include <cstdint>
#include <string>

namespace OrvanecAPI {

class Hardware;

// Channel argument of a register write or read that addresses every channel.
inline constexpr int kAllRegisterChannels = 0x8000;

class HWReg {
public:
    // Stores the four values; sends nothing. hw may be null only for endpoints that never
    // send (NopReg).
    HWReg(Hardware* hw, std::u16string label, unsigned address, int defaultCode);
    virtual ~HWReg() = default;

    HWReg(const HWReg&) = delete;
    HWReg& operator=(const HWReg&) = delete;

    // True when no hardware stands behind the endpoint.
    virtual bool isNop() const = 0;
    // Hands the code for the channel (an index, or 0x8000 for all) to the device's send
    // operation of the endpoint's kind. Checks nothing; errors of the device pass unchanged.
    virtual void send(int channel, int code) = 0;

    Hardware* hw;          // not owned
    std::uint32_t address; // bus address as the register table gives it
    int defaultCode;       // written to every channel by the register's applyDefault
    std::u16string label;  // passed with every write; reported in the register properties
};

// An FPGA register: one Hardware::sendReg per write, 0x8000 passed through.
class FPGAReg final : public HWReg {
public:
    using HWReg::HWReg;
    bool isNop() const override { return false; }
    void send(int channel, int code) override;
};

// An I2C register of the head stage: one Hardware::sendI2C per write, 0x8000 passed through.
class I2CReg final : public HWReg {
public:
    using HWReg::HWReg;
    bool isNop() const override { return false; }
    void send(int channel, int code) override;
};

// The I2C I/O expander: one Hardware::sendI2Cio per write, 0x8000 passed through.
class I2CioReg final : public HWReg {
public:
    using HWReg::HWReg;
    bool isNop() const override { return false; }
    void send(int channel, int code) override;
};

// An I2C register spread over `share` consecutive addresses: channel c is written at
// address + c % share. A write to 0x8000 becomes one write per channel (the channel count is
// asked again before each), so the device never sees 0x8000 from this endpoint; a failure at
// channel i leaves the channels before it written.
class I2CRegShared final : public HWReg {
public:
    // A share count below 1 throws VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE.
    I2CRegShared(Hardware* hw, std::u16string label, unsigned address, int defaultCode, int share);
    bool isNop() const override { return false; }
    void send(int channel, int code) override;

    int share;
};

// No hardware: sends nothing and never touches hw.
class NopReg final : public HWReg {
public:
    using HWReg::HWReg;
    bool isNop() const override { return true; }
    void send(int, int) override {}
};

} // namespace OrvanecAPI
