// Data of the Orvane Plus register table that callers outside the table may need.
#pragma once

#include <array>
#include <string_view>

namespace OrvanecAPI {

// FPGA module serial numbers (whole text, case-sensitive) of the Orvane Plus variant-128
// units whose Leak register spans 0..2 MOhm-1; every other unit spans 0..0.5. The deployed
// serials are not known to this library yet: the placeholders hold characters that no module
// serial contains (serials are letters and digits), so no unit matches until the real numbers
// are entered here.
inline constexpr std::array<std::string_view, 2> wideLeakModuleSerials = {"----------",
                                                                          "---------+"};

} // namespace OrvanecAPI
