// Names and messages of the public enumerations, as traces and error reports print them.
#pragma once

#include "velmoraamp.h"

#include <cstdint>
#include <iosfwd>
#include <string>

// "0x" and the value in lower-case hexadecimal without leading zeros (0 gives "0x0").
std::string hex_text(std::uint32_t value);

// The constant's name, or "VELMORA_ERR_(0x...)" for a value without one (1025-1034 too).
std::string errnum_name(VELMORA_ERRNUM code);

// The constant message of a code, or null for a code without one. The table is constant,
// so lookups need no lock and the same code always gives the same pointer.
const char16_t* error_message(VELMORA_ERRNUM code);

// The constant's name for 0-10, otherwise "VELMORA_REG_(0x...)".
std::string register_name(VELMORA_REGISTER value);

// The constant's name for 0-10, otherwise "VELMORA_HW_MODEL_(0x...)".
std::string hw_model_name(VELMORA_HW_MODEL value);

std::ostream& operator<<(std::ostream& os, VELMORA_ERRNUM code);
std::ostream& operator<<(std::ostream& os, VELMORA_REGISTER value);
std::ostream& operator<<(std::ostream& os, VELMORA_HW_MODEL value);
