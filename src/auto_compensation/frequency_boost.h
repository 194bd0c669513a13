// The frequency-boost filter estimate's arithmetic, apart from the device: the kernel that turns
// one step response into another.
#pragma once

#include <vector>

namespace OrvanecAPI {

// Taps of the boost kernel, and its length as the channel's filter takes it.
inline constexpr int kBoostTaps = 50;
inline constexpr int kBoostKernelLength = 2 * kBoostTaps;

// The causal kernel k of kBoostTaps taps with to = k convolved with from over the first
// kBoostTaps samples (recursive deconvolution), laid out for the channel's filter: the taps in
// reverse order, k[49] first, then kBoostTaps zeros. Refused with VELMORA_ERR_INTERNAL after a
// location line, rather than giving taps that are not finite numbers: responses shorter than
// kBoostTaps, a first sample of `from` that is 0, or any tap that comes out infinite or undefined.
std::vector<double> frequencyBoostKernel(const std::vector<double>& from,
                                         const std::vector<double>& to);

} // namespace OrvanecAPI
