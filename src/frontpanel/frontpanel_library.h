// The FrontPanel library, loaded at run time, and the two classes of it that the FPGA back end
// uses: the device (`okCUsbFrontPanel`) and the clock-configuration object (`okPLL22150`).
//
// The library is never linked: `loadFrontPanelLibrary` opens it with the system loader and binds
// every entry by name ("okUsbFrontPanel_" and "okPLL22150_" followed by the operation). Each
// operation of the classes calls its entry with the object's handle; without a bound entry (no
// library loaded) it returns a neutral value instead: `kFrontPanelNeutralError` (-15) where an
// error code is returned, 0 for counts, values and lengths, false for tests, an empty text for
// texts, nothing otherwise.
//
// Threads: the library is loaded and unloaded only while no device object exists (the device
// enumeration does it under its lock). The device operations themselves take no lock; the wrapper
// of frontpanel_debug.h serialises the transfers.
#pragma once

#include <string>

// The library's own handle types: opaque to us, passed back to the library unchanged. The tags are
// those of the simulated library's entry shapes, so that calls through the bound entries have
// exactly the entries' types (the sanitizers check the type of every indirect call).
extern "C" {
struct fpsim_device_handle;
struct fpsim_pll_handle;
}
using FrontPanelDeviceHandle = fpsim_device_handle*;
using FrontPanelPllHandle = fpsim_pll_handle*;

// What an operation returns in place of an error code when its entry is not bound.
inline constexpr int kFrontPanelNeutralError = -15;

// The library file name used when the caller names none.
inline constexpr const char16_t* kFrontPanelLibraryName = u"okFrontPanel.dll";

// Loads the named FrontPanel library (a ".dll" name stands for the system's shared-object name:
// "okFrontPanel.dll" is "libokFrontPanel.so", found on the library's run path) and binds every
// entry. Returns true when a FrontPanel library is loaded, at once when one already was.
//
// A library that lacks any entry is refused: the line "Failed to load %s. Error code %d\n" goes
// to the standard output for each missing entry, the library is unloaded again, nothing stays
// bound and the result is false. Running a module through a library that silently drops, say,
// every pipe write would report success for transfers that never happen.
bool loadFrontPanelLibrary(const std::u16string& name = kFrontPanelLibraryName);

// Unbinds every entry and unloads the library, if one is loaded.
void unloadFrontPanelLibrary();

// True while a FrontPanel library is loaded and bound.
bool frontPanelLibraryLoaded();

// The folder the loaded library came from (no trailing '/'); empty when none is loaded.
std::string frontPanelLibraryFolder();

// Raises VELMORA_ERR_OKLIB_NOT_FOUND (256), after its location line, unless a FrontPanel
// library is loaded. For the operations that cannot do without the library (opening a module).
void requireFrontPanelLibrary();

// The number of entries the loader binds (device and clock-configuration entries together), and
// the name of entry i, for 0 <= i < that number.
int frontPanelEntryCount();
const char* frontPanelEntryName(int index);

// The module's clock-configuration object (a PLL22150). Not copied or moved.
class okPLL22150 {
public:
    okPLL22150();
    ~okPLL22150();
    okPLL22150(const okPLL22150&) = delete;
    okPLL22150& operator=(const okPLL22150&) = delete;

    bool SetVCOParameters(int p, int q);
    bool SetOutputSource(int output, int source);
    bool SetOutputEnable(int output, bool enable);

    FrontPanelPllHandle handle() const { return handle_; }

private:
    FrontPanelPllHandle handle_ = nullptr;
};

// One device object of the library; it opens at most one module (`OpenBySerial`) and closes it
// when destroyed. The operations pass the library's results on unchanged. Not copied or moved.
// Texts come back as narrow strings cut at their first zero byte.
class okCUsbFrontPanel {
public:
    okCUsbFrontPanel();
    ~okCUsbFrontPanel();
    okCUsbFrontPanel(const okCUsbFrontPanel&) = delete;
    okCUsbFrontPanel& operator=(const okCUsbFrontPanel&) = delete;

    int GetDeviceCount();
    std::string GetDeviceListSerial(int index);
    int OpenBySerial(const std::string& serial);
    std::string GetSerialNumber();
    // Byte 0 the device type, byte 1 the hardware version, then any further bytes.
    std::string GetDeviceID();
    int GetPLL22150Configuration(okPLL22150& pll);
    int SetPLL22150Configuration(okPLL22150& pll);
    int ConfigureFPGA(const std::string& bitFile);
    int ResetFPGA();

    void UpdateWireIns();
    int SetWireInValue(int ep, unsigned int value, unsigned int mask);
    void UpdateWireOuts();
    unsigned int GetWireOutValue(int ep);
    int ActivateTriggerIn(int ep, int bit);
    void UpdateTriggerOuts();
    int WriteToPipeIn(int ep, int length, const unsigned char* data);
    int WriteToBlockPipeIn(int ep, int blockSize, int length, const unsigned char* data);
    int ReadFromPipeOut(int ep, int length, unsigned char* data);
    int ReadFromBlockPipeOut(int ep, int blockSize, int length, unsigned char* data);

private:
    FrontPanelDeviceHandle handle_ = nullptr;
};
