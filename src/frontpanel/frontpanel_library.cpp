/*
 * Resolves the FrontPanel library's C entry points by name into one table of function pointers,
 * and forwards the methods of the two wrapper classes through it. Two macro lists drive
 * everything: the table's fields, the name array and the binding calls are expanded from them, so
 * an entry is added in one place. Loading and unloading run under a mutex and end by publishing or
 * withdrawing a pointer to the table. Operations read that pointer without the mutex, so the
 * library must stay loaded while an object may still call it. An object takes its handle at
 * construction, which makes loading first a precondition for useful objects.
 */
#include "frontpanel/frontpanel_library.h"

#include "vmu/lock.h"
#include "vmu/platform.h"
#include "vmu/vmu.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <type_traits>
#include <vector>

namespace {

// The source named by this file's location lines, short as every other one is.
constexpr const char* kFrontPanelLibrarySource = "src/frontpanel/frontpanel_library";

// One line per entry: the member of the table, the entry's name after its prefix, its shape.
// The shapes are the library's: 32-bit integers, booleans as int, texts written zero-terminated
// into a buffer of the length passed.
#define FRONTPANEL_DEVICE_ENTRIES(X)                                                               \
    X(Construct, FrontPanelDeviceHandle (*)())                                                     \
    X(Destruct, void (*)(FrontPanelDeviceHandle))                                                  \
    X(GetDeviceCount, int (*)(FrontPanelDeviceHandle))                                             \
    X(GetDeviceListSerial, void (*)(FrontPanelDeviceHandle, int, char*, int))                      \
    X(OpenBySerial, int (*)(FrontPanelDeviceHandle, const char*))                                  \
    X(GetSerialNumber, void (*)(FrontPanelDeviceHandle, char*, int))                               \
    X(GetDeviceID, void (*)(FrontPanelDeviceHandle, char*, int))                                   \
    X(GetPLL22150Configuration, int (*)(FrontPanelDeviceHandle, FrontPanelPllHandle))              \
    X(SetPLL22150Configuration, int (*)(FrontPanelDeviceHandle, FrontPanelPllHandle))              \
    X(ConfigureFPGA, int (*)(FrontPanelDeviceHandle, const char*))                                 \
    X(ResetFPGA, int (*)(FrontPanelDeviceHandle))                                                  \
    X(UpdateWireIns, void (*)(FrontPanelDeviceHandle))                                             \
    X(SetWireInValue, int (*)(FrontPanelDeviceHandle, int, unsigned int, unsigned int))            \
    X(UpdateWireOuts, void (*)(FrontPanelDeviceHandle))                                            \
    X(GetWireOutValue, unsigned int (*)(FrontPanelDeviceHandle, int))                              \
    X(ActivateTriggerIn, int (*)(FrontPanelDeviceHandle, int, int))                                \
    X(UpdateTriggerOuts, void (*)(FrontPanelDeviceHandle))                                         \
    X(WriteToPipeIn, int (*)(FrontPanelDeviceHandle, int, int, const unsigned char*))              \
    X(WriteToBlockPipeIn, int (*)(FrontPanelDeviceHandle, int, int, int, const unsigned char*))    \
    X(ReadFromPipeOut, int (*)(FrontPanelDeviceHandle, int, int, unsigned char*))                  \
    X(ReadFromBlockPipeOut, int (*)(FrontPanelDeviceHandle, int, int, int, unsigned char*))

// These entries follow the 21 device entries in the name array, so the first one here has index
// 21. Reordering either list renumbers what frontPanelEntryName returns.
#define FRONTPANEL_PLL_ENTRIES(X)                                                                  \
    X(Construct, FrontPanelPllHandle (*)())                                                        \
    X(Destruct, void (*)(FrontPanelPllHandle))                                                     \
    X(SetVCOParameters, int (*)(FrontPanelPllHandle, int, int))                                    \
    X(SetOutputSource, int (*)(FrontPanelPllHandle, int, int))                                     \
    X(SetOutputEnable, int (*)(FrontPanelPllHandle, int, int))

// The two groups are separate structs because both lists contain Construct and Destruct, which
// would clash as members of a single one.
struct EntryTable {
// A function pointer type such as "void (*)(H)" cannot simply be followed by a member name;
// wrapping it in type_identity_t turns it into an ordinary type that can.
#define DECLARE_ENTRY(name, type) std::type_identity_t<type> name = nullptr;
    struct {
        FRONTPANEL_DEVICE_ENTRIES(DECLARE_ENTRY)
    } device;
    struct {
        FRONTPANEL_PLL_ENTRIES(DECLARE_ENTRY)
    } pll;
#undef DECLARE_ENTRY
};

// Stringises the entry and joins it to the prefix as adjacent literals: "okPLL22150_" with
// Destruct gives "okPLL22150_Destruct". The type argument is ignored.
#define ENTRY_NAME(prefix, name, type) prefix #name,
constexpr const char* kEntryNames[] = {
#define DEVICE_NAME(name, type) ENTRY_NAME("okUsbFrontPanel_", name, type)
#define PLL_NAME(name, type) ENTRY_NAME("okPLL22150_", name, type)
    FRONTPANEL_DEVICE_ENTRIES(DEVICE_NAME) FRONTPANEL_PLL_ENTRIES(PLL_NAME)
#undef DEVICE_NAME
#undef PLL_NAME
};
#undef ENTRY_NAME

// Guards the loaded library and the table while they change.
// Kept for the process's life, as every lock a thread of the library may take while the
// process's exit runs the static destructors.
vmu::Mutex& loader_mutex() {
    // The static is a reference to a heap object that is not deleted, so no destructor is
    // registered for it. The language makes the first initialisation thread-safe.
    static vmu::Mutex& mutex = *new vmu::Mutex;
    return mutex;
}

// Never destroyed (its destruction would unload the library): a thread of the caller's may still
// call a module while the process exits.
vmu::DynamicLibrary& g_library = *new vmu::DynamicLibrary; // GUARDED_BY(loader_mutex())
EntryTable g_table; // GUARDED_BY(loader_mutex()); complete while published
// The table, published only when every entry is bound; null otherwise. The operations read it
// without the loader's lock.
std::atomic<const EntryTable*> g_bound{nullptr};

// The acquire load pairs with the release store in loadFrontPanelLibrary: a thread that sees the
// non-null pointer also sees the slots written before it.
const EntryTable* bound() { return g_bound.load(std::memory_order_acquire); }

// Binds one entry; false (and the failure line) when the library lacks it.
template <class F>
bool bind_entry(F& slot, const char* name, std::vector<std::string>& missing) {
    // The cast takes the slot's declared type on faith, since a symbol carries no signature. A
    // wrong shape in the entry lists would compile and bind, then fail at the call.
    slot = reinterpret_cast<F>(g_library.symbol(name));
    if (slot == nullptr) {
        // The name is collected rather than ending the binding, so that one load attempt reports
        // all the missing entries together.
        missing.emplace_back(name);
        return false;
    }
    return true;
}

// The string is built with the buffer's explicit size, so a buffer the library filled without a
// terminator is returned whole instead of being read past its end.
std::string text_from(const std::vector<char>& buffer) {
    std::string text(buffer.data(), buffer.size());
    const auto zero = text.find('\0');
    return zero == std::string::npos ? text : text.substr(0, zero);
}

} // namespace

bool loadFrontPanelLibrary(const std::u16string& name) {
    vmu::LockGuard<vmu::Mutex> lock(loader_mutex());
    // Tested under the lock, so two threads loading at once cannot both open the library. A later
    // call succeeds whatever name it passes; the first library stays.
    if (bound() != nullptr) {
        return true;
    }
    const std::string file = vmu::platform_library_name(vmu::narrow(name));
    if (!g_library.open(file)) {
        return false;
    }
    // Slots start out null, so nothing from an earlier load can pass for a bound entry.
    g_table = EntryTable{};
    std::vector<std::string> missing;
// The prefixes here must match those used for kEntryNames, or the names reported to callers would
// differ from the ones looked up.
#define BIND_DEVICE(entry, type)                                                                   \
    bind_entry(g_table.device.entry, "okUsbFrontPanel_" #entry, missing);
#define BIND_PLL(entry, type) bind_entry(g_table.pll.entry, "okPLL22150_" #entry, missing);
    FRONTPANEL_DEVICE_ENTRIES(BIND_DEVICE)
    FRONTPANEL_PLL_ENTRIES(BIND_PLL)
#undef BIND_DEVICE
#undef BIND_PLL
    if (!missing.empty()) {
        // The system loader has no error number for a missing symbol; ENOENT stands for it.
        for (const auto& entry : missing) {
            std::printf("Failed to load %s. Error code %d\n", entry.c_str(), ENOENT);
        }
        // Pushes the lines out now, as standard output may be buffered when it goes to a file or
        // pipe.
        std::fflush(stdout);
        // Cleared before the close, so the table holds no addresses of code that is about to be
        // unmapped.
        g_table = EntryTable{};
        g_library.close();
        return false;
    }
    // Must stay the last step: from here on other threads may call through any slot without
    // checking it for null.
    g_bound.store(&g_table, std::memory_order_release);
    return true;
}

// The pointer is withdrawn first, then the table cleared, then the code unloaded, so an operation
// starting later finds null and returns its neutral value. An operation that already fetched the
// pointer is not waited for. Objects should be gone by now, because their destructors skip
// Destruct once nothing is bound.
void unloadFrontPanelLibrary() {
    vmu::LockGuard<vmu::Mutex> lock(loader_mutex());
    g_bound.store(nullptr, std::memory_order_release);
    g_table = EntryTable{};
    g_library.close();
}

bool frontPanelLibraryLoaded() { return bound() != nullptr; }

// Takes the lock, unlike the plain loaded test, because it reads g_library itself and not just the
// published pointer.
std::string frontPanelLibraryFolder() {
    vmu::LockGuard<vmu::Mutex> lock(loader_mutex());
    return bound() != nullptr ? g_library.folder() : std::string{};
}

void requireFrontPanelLibrary() {
    if (bound() == nullptr) {
        vmu::raise(kFrontPanelLibrarySource, __LINE__, "requireFrontPanelLibrary",
                   VELMORA_ERR_OKLIB_NOT_FOUND);
    }
}

// Derived from the array, so it follows the lists: 21 device and 5 clock entries give 26.
int frontPanelEntryCount() { return static_cast<int>(std::size(kEntryNames)); }

// An index outside the range, such as -1 or 26, yields an empty text instead of reading beyond the
// array.
const char* frontPanelEntryName(int index) {
    return index >= 0 && index < frontPanelEntryCount() ? kEntryNames[index] : "";
}

// ---- okPLL22150 ---------------------------------------------------------------------------------

okPLL22150::okPLL22150() {
    if (const EntryTable* t = bound()) {
        handle_ = t->pll.Construct();
    }
}

okPLL22150::~okPLL22150() {
    const EntryTable* t = bound();
    if (t != nullptr && handle_ != nullptr) {
        t->pll.Destruct(handle_);
    }
}

// The tests short-circuit, so the entry is called only with a table and a handle. A false result
// can mean either a refusal by the library or no library at all.
bool okPLL22150::SetVCOParameters(int p, int q) {
    const EntryTable* t = bound();
    return t != nullptr && handle_ != nullptr && t->pll.SetVCOParameters(handle_, p, q) != 0;
}

bool okPLL22150::SetOutputSource(int output, int source) {
    const EntryTable* t = bound();
    return t != nullptr && handle_ != nullptr &&
           t->pll.SetOutputSource(handle_, output, source) != 0;
}

bool okPLL22150::SetOutputEnable(int output, bool enable) {
    const EntryTable* t = bound();
    return t != nullptr && handle_ != nullptr &&
           t->pll.SetOutputEnable(handle_, output, enable ? 1 : 0) != 0;
}

// ---- okCUsbFrontPanel ---------------------------------------------------------------------------

// Calls the device entry with the handle, or yields the neutral value without a bound entry.
#define CALL_DEVICE(neutral, entry, ...)                                                           \
    do {                                                                                           \
        const EntryTable* t = bound();                                                             \
        if (t == nullptr || handle_ == nullptr) {                                                  \
            return neutral;                                                                        \
        }                                                                                          \
        return t->device.entry(handle_ __VA_OPT__(, ) __VA_ARGS__);                                \
    } while (false)

// As with the clock object, the handle is fetched once here, so the library has to be loaded
// before the device object is created.
okCUsbFrontPanel::okCUsbFrontPanel() {
    if (const EntryTable* t = bound()) {
        handle_ = t->device.Construct();
    }
}

okCUsbFrontPanel::~okCUsbFrontPanel() {
    const EntryTable* t = bound();
    if (t != nullptr && handle_ != nullptr) {
        t->device.Destruct(handle_);
    }
}

// The macro itself returns from the method on both paths, so it has to be the last thing in a
// body.
int okCUsbFrontPanel::GetDeviceCount() { CALL_DEVICE(0, GetDeviceCount); }

std::string okCUsbFrontPanel::GetDeviceListSerial(int index) {
    const EntryTable* t = bound();
    if (t == nullptr || handle_ == nullptr) {
        return {};
    }
    // The size passed includes room for the terminator, which leaves 31 characters of text.
    std::vector<char> buffer(32, '\0');
    t->device.GetDeviceListSerial(handle_, index, buffer.data(), static_cast<int>(buffer.size()));
    return text_from(buffer);
}

int okCUsbFrontPanel::OpenBySerial(const std::string& serial) {
    CALL_DEVICE(kFrontPanelNeutralError, OpenBySerial, serial.c_str());
}

std::string okCUsbFrontPanel::GetSerialNumber() {
    const EntryTable* t = bound();
    if (t == nullptr || handle_ == nullptr) {
        return {};
    }
    std::vector<char> buffer(33, '\0');
    t->device.GetSerialNumber(handle_, buffer.data(), static_cast<int>(buffer.size()));
    return text_from(buffer);
}

std::string okCUsbFrontPanel::GetDeviceID() {
    const EntryTable* t = bound();
    if (t == nullptr || handle_ == nullptr) {
        return {};
    }
    std::vector<char> buffer(64, '\0');
    t->device.GetDeviceID(handle_, buffer.data(), static_cast<int>(buffer.size()));
    return text_from(buffer);
}

// Only the device's own handle is tested; pll must have been constructed while the library was
// loaded for its handle to be meaningful.
int okCUsbFrontPanel::GetPLL22150Configuration(okPLL22150& pll) {
    CALL_DEVICE(kFrontPanelNeutralError, GetPLL22150Configuration, pll.handle());
}

int okCUsbFrontPanel::SetPLL22150Configuration(okPLL22150& pll) {
    CALL_DEVICE(kFrontPanelNeutralError, SetPLL22150Configuration, pll.handle());
}

int okCUsbFrontPanel::ConfigureFPGA(const std::string& bitFile) {
    CALL_DEVICE(kFrontPanelNeutralError, ConfigureFPGA, bitFile.c_str());
}

int okCUsbFrontPanel::ResetFPGA() { CALL_DEVICE(kFrontPanelNeutralError, ResetFPGA); }

// The empty first argument makes the early exit a plain "return;". Returning the entry's void
// result is also legal in a void method.
void okCUsbFrontPanel::UpdateWireIns() { CALL_DEVICE(, UpdateWireIns); }

int okCUsbFrontPanel::SetWireInValue(int ep, unsigned int value, unsigned int mask) {
    CALL_DEVICE(kFrontPanelNeutralError, SetWireInValue, ep, value, mask);
}

void okCUsbFrontPanel::UpdateWireOuts() { CALL_DEVICE(, UpdateWireOuts); }

// A 0 is also a possible wire value, so the result alone does not show whether the library was
// bound.
unsigned int okCUsbFrontPanel::GetWireOutValue(int ep) { CALL_DEVICE(0U, GetWireOutValue, ep); }

int okCUsbFrontPanel::ActivateTriggerIn(int ep, int bit) {
    CALL_DEVICE(kFrontPanelNeutralError, ActivateTriggerIn, ep, bit);
}

void okCUsbFrontPanel::UpdateTriggerOuts() { CALL_DEVICE(, UpdateTriggerOuts); }

// Without a library this gives 0, not the negative neutral error, so a caller should compare the
// result with the length it asked for.
int okCUsbFrontPanel::WriteToPipeIn(int ep, int length, const unsigned char* data) {
    CALL_DEVICE(0, WriteToPipeIn, ep, length, data);
}

int okCUsbFrontPanel::WriteToBlockPipeIn(int ep, int blockSize, int length,
                                         const unsigned char* data) {
    CALL_DEVICE(0, WriteToBlockPipeIn, ep, blockSize, length, data);
}

int okCUsbFrontPanel::ReadFromPipeOut(int ep, int length, unsigned char* data) {
    CALL_DEVICE(0, ReadFromPipeOut, ep, length, data);
}

// The block size comes before the length; both are int, so swapped arguments would compile
// unnoticed.
int okCUsbFrontPanel::ReadFromBlockPipeOut(int ep, int blockSize, int length, unsigned char* data) {
    CALL_DEVICE(0, ReadFromBlockPipeOut, ep, blockSize, length, data);
}

#undef CALL_DEVICE
