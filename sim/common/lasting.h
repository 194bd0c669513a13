// State a simulator keeps for the process's life: made on the heap at first use and never
// destroyed, so that a host thread still calling while the process exits finds it. A simulator
// that is unloaded and loaded again (a host that swaps FrontPanel libraries) leaves the old state
// behind; the leak checker is told to ignore it and to keep seeing what it points to.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_SIM_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_SIM_LSAN 1
#endif
#endif

#ifdef VELMORA_SIM_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace velmora_sim {

template <class T>
T& lasting() {
    T* state = new T();
#ifdef VELMORA_SIM_LSAN
    __lsan_ignore_object(state);
#endif
    return *state;
}

} // namespace velmora_sim
