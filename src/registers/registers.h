// The register set of one device: every amplifier register under a fixed name, the list of
// registers a table built (in build order), the hw_mode map consulted by I2C writes, the slots
// that turn register changes into device actions, the per-model text files, the register
// block of the saved state, and the filter value conversions.
//
// A member that the device's model does not have holds one of the two absent-register
// stand-ins (null_double, null_int): writes to them reach no device and are not remembered
// (every such member reads 0 whatever was written through another), their change signal still
// fires, and their properties report the register as not supported.
//
// Registers takes no lock: it is built while the device is opened (or its user configuration
// changes) and is then used by the thread that drives the device.
#pragma once

#include "registers/registers_classes.h"
#include "registers/registers_files.h"
#include "velmoraamp.h"
#include "vmu/lock.h"
#include "vmu/platform.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace OrvanecAPI {

class Hardware;

// The lock of register-table builds: Registers::build holds it throughout, so that builds of
// all devices run one at a time (the builders share compLimits and the working directory's
// files).
vmu::Mutex& tableBuildMutex();

// The process-wide compensation limits (see CompLimits). Register tables write the fields
// they use and then read their limit file.
extern CompLimits compLimits GUARDED_BY(tableBuildMutex());

// True when a file or folder of that name exists.
bool file_exists(const char* path);

// The named members, in declaration order (also the order of the saved register block, which
// leaves some out). D: a double register, reset to null_double by resetToNull; I: an integer
// register, reset to null_int; U: an integer register that resetToNull leaves alone (empty
// until a table fills it).
// clang-format off
#define VELMORA_REGISTERS_MEMBERS(D, I, U)                                                      \
    D(cfast) D(cslow_a) D(cslow_b) D(cslow_c) D(cslow_d) D(leak) D(leak_fine) D(follower)       \
    D(chanoff) D(rseries) D(tau_fine) D(jp) D(jp_fine) D(icmd_adj) I(boost_en) D(boost_lpf)     \
    D(boost_freq) D(boost_gain) U(gain_sel_gain) U(gain_sel_boost_en) U(gain_sel_boost_freq)    \
    U(gain_sel_boost_gain) U(gain_pair_a) U(gain_pair_b) D(bessel) D(reserved_double)          \
    D(bessel_a) D(bessel_b) D(bessel_c) D(bessel_d) D(bessel_e) D(bessel_f) I(hpf)             \
    I(vclamp_en) I(rcomp2_en) I(cslow_a_en) I(cslow_b_en) I(cslow_c_en) I(cslow_d_en)          \
    I(leak_en) I(rseries_en) I(zap_en) I(jp_en) I(jp_fine_en) I(offset_en) I(monitor_addr)     \
    I(gain0_reg) I(gain1_reg) I(gain2_reg) I(gain3_reg) I(gain_reg) I(tau_coarse) I(p_en)      \
    I(hwinput_reg) I(gain) I(gain0) I(gain1) I(gain2) I(gain3) D(gain_s1d) D(gain_s1n)         \
    D(gain_s2d) D(gain_s2n) I(gain_s1d_sel) I(gain_s1n_sel) I(gain_s2d_sel) I(gain_s2n_sel)    \
    U(gain_s1_pair) U(gain_s2_pair) I(source) I(source0) I(source1) I(hwinput0_reg)            \
    I(hwinput1_reg) I(reserved_int) U(source_sel_a) U(source_sel_b) I(vcmd_select) I(vcmd_en)  \
    I(rs100_en) I(iclamp_on) I(icmp_en) I(iclamp_en) I(vcmd_slew1_en) I(vcmd_slew2_en)         \
    I(oocyte_en) I(force_divider) I(vcmd_gain) I(iclamp_range) I(force_impedance)              \
    I(oscope_15v) U(imodel_on) I(hpf10x_en)
// clang-format on

class Registers {
public:
    // Remembers the owning device and points every member but the ones resetToNull leaves
    // alone at the absent-register stand-ins, so no member a caller reaches is ever empty.
    // Touches no device.
    explicit Registers(Hardware* owner);
    ~Registers() = default;

    Registers(const Registers&) = delete;
    Registers& operator=(const Registers&) = delete;

    Hardware* owner() const { return hw; }

    // ---- Building -----------------------------------------------------------------------

    // Makes two new absent-register stand-ins (sized for the device's current channel count)
    // and points every reset member at them. objects, hw_mode and the members that resetToNull
    // leaves alone are not touched; nothing is sent.
    void resetToNull();

    // Gives the device the register table of its model (identity.model of the device) and
    // variant (identity.hwVersion, on some models identity.propsUserConfig): the previous table
    // is dropped whole (objects and hw_mode emptied, the members that only some tables fill
    // emptied, its registers released), every reset member is pointed at new absent-register
    // stand-ins, the model's builder fills the members, and notifyChannelOffsets is connected
    // to the change signals of the registers then held by leak, leak_fine, jp, jp_fine and
    // source, in that order. A model without a table (Tavik, or an unknown code) keeps only
    // the stand-ins. Sends nothing: the caller
    // writes the defaults with applyDefaults. Builders read the model's gain, limit and boost
    // files from the working directory and write compLimits: builds of all devices take one
    // process-wide lock, so they run one at a time. An exception passes through with the
    // members built so far in place.
    void build() EXCLUDES(tableBuildMutex());

    // The model builders called by build (one per model; Tavik has none). Each assumes
    // resetToNull has just run.
    void buildOrvane() REQUIRES(tableBuildMutex());
    void buildOrvanePlus() REQUIRES(tableBuildMutex());
    void buildSkiv() REQUIRES(tableBuildMutex());
    void buildDelvar() REQUIRES(tableBuildMutex());
    void buildNimbra() REQUIRES(tableBuildMutex());
    void buildCastra() REQUIRES(tableBuildMutex());
    void buildKelvo() REQUIRES(tableBuildMutex());
    void buildLorimel() REQUIRES(tableBuildMutex());
    void buildKovo() REQUIRES(tableBuildMutex());

    // The member takes ownership of a newly made register of full class T (releasing what it
    // held), and the register is appended to objects. Handing over none throws
    // VELMORA_ERR_INTERNAL; so does handing over the register the member already holds (a
    // fault of the caller's ownership), which is then left to the member and not deleted.
    template <class T, class M>
    void add(std::shared_ptr<M>& member, std::unique_ptr<T> object);

    // applyDefault on every entry of objects, in build order (the length read again before
    // each step). The stand-ins of absent registers are not in the list and never written.
    void applyDefaults();

    // ---- Lookups ---------------------------------------------------------------------------

    // The double register of a VELMORA_REGISTER index (0..12); null for any other index.
    IRegisterDouble* getRegister(int index);
    // The enable register of a VELMORA_REGISTER index (1..8); null for any other index.
    IRegisterInt* getRegisterEnable(int index);

    // Points the member at the absent-register stand-in: the register then reads as absent.
    // The register it held stays in objects and still receives its default.
    void disableRegister(std::shared_ptr<IRegisterDouble>& member);
    void disableIntRegister(std::shared_ptr<IRegisterInt>& member);

    // The hw_mode value that accompanies an I2C write: the value, for the channel (channel 0
    // for 0x8000), of the register mapped at key (address >> 4) & 0xF; 0 without one.
    int getHwMode(int address, int channel);
    // Whether that register holds the same value on every channel; false without one.
    bool isHwModeUniform(int address);

    // ---- Slots bound to change signals --------------------------------------------------

    // Hardware::applyChannelOffsets(channel), 0x8000 included.
    void notifyChannelOffsets(int channel);
    // Hardware::updateTelegraphs(); the channel is not used.
    void notifyTelegraphs(int channel);
    // The Lorimel table's slot, written with that table (register_tables/lorimel.cpp):
    // recomputes the acquisition scale of the channel (every channel of the properties record
    // for 0x8000) from the four stage registers held by cfast, cslow_a, cslow_b and cslow_c
    // by the formula of the device's hardware version (variants 1 and 2; other variants
    // change nothing). A zero base gain is first written as 1.0.
    void updateChannelScale(int channel);
    // Keeps cslow_b at 3 or above: a value whose whole part is 2 or less is rewritten as 3.0.
    void enforceCslowBMinimum(int channel);
    // Writes rseries' code of channel 0 to channel 0 again, whatever the channel.
    void refreshRseries(int channel);

    // ---- Per-model text files (in the working directory) ------------------------------------

    // "<base>_<index>.cfg" into the device's gain labels (labels.gainLabels) and feedback
    // resistances. A missing file changes nothing.
    void loadGainTable(const char* baseName, int index);
    // "<base>_0.comp" into compLimits. A missing file changes nothing.
    static void loadCompLimits(const char* baseName) REQUIRES(tableBuildMutex());
    // "<base>_<index>.boost" into the device's boost table (boostTable). A missing file changes
    // nothing and replaces "log_out.txt" with the line "Couldn't open <file name>".
    void loadBoostTable(const char* baseName, int index);

    // ---- Saved register state ---------------------------------------------------------------

    // Writes the register block (version 0, then the channel caches of 72 members) at the
    // file's current position in one write. A failed or short write throws
    // VELMORA_ERR_BAD_FILE_FORMAT.
    void saveStateToFile(vmu::file_handle* file);
    // Reads the register block from the file's current position into the channel caches of
    // the current registers. The whole block is read and checked before any cache changes: a
    // version other than 0, a record whose count differs from its cache's length, a block cut
    // short or a code outside 0..255 throws VELMORA_ERR_BAD_FILE_FORMAT and leaves every
    // register as it was. Sends nothing and fires no signal.
    void loadStateFromFile(vmu::file_handle* file);
    // The bytes of a register block whose records hold `recordLength` codes each (the caches'
    // length, cacheLengthFor).
    static std::size_t stateBlockSize(std::size_t recordLength);
    // Refuses with VELMORA_ERR_BAD_FILE_FORMAT what loadStateFromFile would refuse of `block`,
    // which holds the bytes of a register block and nothing after it, for a table whose caches
    // have `recordLength` entries; reads no register, so a file can be checked before the
    // table it will be read into is built.
    static void checkStateBlock(std::string_view block, std::size_t recordLength);

    // ---- Filter value conversions -----------------------------------------------------------

    // Bessel cutoff in kHz of a code 0..255 (any other code, negative ones included, throws
    // VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE). The filter capacitance depends on whether bessel_f
    // has hardware behind it.
    double besselValue2Freq(int code);
    // The Bessel code whose resistance step is nearest to a cutoff in kHz; not clamped (a
    // very low cutoff gives a value above 255). A cutoff that is not a positive finite number,
    // or so low that the value leaves the int range, throws VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE.
    int besselFreq2Value(double khz);
    // High-pass corner in Hz of a selector 0..3 (0.0 for selectors 4..255; any other throws
    // VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE). Lorimel only: other models throw 1030.
    double hpfValue2Freq(int selector);
    // The selector of a corner in Hz (a frequency equal to a threshold takes the higher one).
    // Lorimel only: other models throw 1031; a corner that is not above 0 (NaN included)
    // throws VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE.
    int hpfFreq2Value(double hz);

    // ---- Members ------------------------------------------------------------------------------

    std::shared_ptr<IRegisterDouble> null_double;
    std::shared_ptr<IRegisterInt> null_int;
    Hardware* hw; // not owned

#define VELMORA_DECLARE_DOUBLE(name) std::shared_ptr<IRegisterDouble> name;
#define VELMORA_DECLARE_INT(name) std::shared_ptr<IRegisterInt> name;
    VELMORA_REGISTERS_MEMBERS(VELMORA_DECLARE_DOUBLE, VELMORA_DECLARE_INT, VELMORA_DECLARE_INT)
#undef VELMORA_DECLARE_DOUBLE
#undef VELMORA_DECLARE_INT

    // Every register a table entry built, in build order.
    std::vector<std::shared_ptr<IRegister>> objects;
    // Registers whose value accompanies I2C writes, keyed by bits 4 to 7 of the I2C address.
    std::map<int, std::shared_ptr<IRegisterInt>> hw_mode;

private:
    [[noreturn]] static void refuseAdd();
};

template <class T, class M>
void Registers::add(std::shared_ptr<M>& member, std::unique_ptr<T> object) {
    if (object == nullptr) {
        refuseAdd();
    }
    if (static_cast<M*>(object.get()) == member.get()) {
        (void)object.release(); // the member owns it already
        refuseAdd();
    }
    member = std::shared_ptr<T>(std::move(object));
    objects.push_back(member);
}

} // namespace OrvanecAPI
