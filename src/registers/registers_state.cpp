// The register block of a saved device state.
#include "registers/registers.h"

#include "device/hardware.h"
#include "device/model_traits.h"

#include "vmu/vmu.h"

#include <array>
#include <cstring>

namespace OrvanecAPI {

namespace {

// Saves and restores the caches of a fixed list of registers as one binary block: a 16-bit
// version, then one record per register in list order. Saving builds the whole block in memory
// before writing it, and loading reads every record before changing anything. Loading fills caches
// and does not itself send codes or fire signals. Where the device keeps the gains itself, they
// take the place of the gain register's record in both directions.
constexpr const char* kSource = "registers";
constexpr std::uint16_t kStateVersion = 0;
// Must equal the number of entries in the list below. A larger count would leave null pointers at
// the end, which cacheOf refuses; a smaller one does not compile. The block size depends on it
// too.
constexpr std::size_t kPersistedCount = 72;

// The members whose caches the block holds, in block order. The order is part of the file
// format: never reorder, insert or remove.
std::array<IRegister*, kPersistedCount> persistedRegisters(Registers& r) {
    // Borrowed pointers: the registers stay owned by r, so the array must not outlive them.
    return {
        r.cfast.get(),
        r.cslow_a.get(),
        r.cslow_b.get(),
        r.cslow_c.get(),
        r.cslow_d.get(),
        r.leak.get(),
        r.leak_fine.get(),
        r.chanoff.get(),
        r.rseries.get(),
        r.tau_fine.get(),
        r.jp.get(),
        r.jp_fine.get(),
        r.icmd_adj.get(),
        r.boost_en.get(),
        r.boost_freq.get(),
        r.boost_gain.get(),
        r.bessel.get(),
        r.reserved_double.get(),
        r.bessel_a.get(),
        r.bessel_b.get(),
        r.bessel_c.get(),
        r.bessel_d.get(),
        r.bessel_e.get(),
        r.bessel_f.get(),
        r.hpf.get(),
        r.vclamp_en.get(),
        r.rcomp2_en.get(),
        r.cslow_a_en.get(),
        r.cslow_b_en.get(),
        r.cslow_c_en.get(),
        r.cslow_d_en.get(),
        r.leak_en.get(),
        r.rseries_en.get(),
        r.zap_en.get(),
        r.jp_en.get(),
        r.jp_fine_en.get(),
        r.offset_en.get(),
        r.monitor_addr.get(),
        r.gain0_reg.get(),
        r.gain1_reg.get(),
        r.gain2_reg.get(),
        r.gain3_reg.get(),
        r.gain_reg.get(),
        r.tau_coarse.get(),
        r.p_en.get(),
        r.hwinput_reg.get(),
        r.gain.get(),
        r.gain0.get(),
        r.gain1.get(),
        r.gain2.get(),
        r.gain3.get(),
        r.gain_s1d.get(),
        r.gain_s1n.get(),
        r.gain_s2d.get(),
        r.gain_s2n.get(),
        r.gain_s1d_sel.get(),
        r.gain_s1n_sel.get(),
        r.gain_s2d_sel.get(),
        r.gain_s2n_sel.get(),
        r.source.get(),
        r.source0.get(),
        r.source1.get(),
        r.hwinput0_reg.get(),
        r.hwinput1_reg.get(),
        r.vcmd_select.get(),
        r.vcmd_en.get(),
        r.rs100_en.get(),
        r.iclamp_on.get(),
        r.icmp_en.get(),
        r.vcmd_slew1_en.get(),
        r.vcmd_slew2_en.get(),
        r.oocyte_en.get(),
    };
}

std::shared_ptr<ChannelRegisterCache<int>> cacheOf(IRegister* reg, const char* function) {
    std::shared_ptr<ChannelRegisterCache<int>> cache = reg ? reg->getChannelCache() : nullptr;
    // Throws instead of skipping the register, since a missing record would shift all later ones
    // to the wrong register.
    if (!cache) {
        vmu::raise(kSource, 98, function, VELMORA_ERR_INTERNAL);
    }
    return cache;
}

// Where the table has no gain register, the gain record carries the gains the device keeps
// itself (Hardware::gainsWithoutRegister), one per entry of the stand-in's record, so that they
// travel with the state as a register's codes do; a record of an older file holds zeros.
bool gainKeptByDevice(Registers& r) {
    // The owner is tested first because the model lookup dereferences it.
    return r.owner() != nullptr && r.gain == r.null_int &&
           !modelTraits(r.owner()->identity.model).switchedGainAndSource;
}

std::vector<int> keptGainRecord(Registers& r, std::size_t length) {
    std::vector<int> codes(length, 0);
    Hardware* owner = r.owner();
    // Callers must have checked gainKeptByDevice first, which ensures the owner is not null. The
    // lock covers only the copying.
    const vmu::LockGuard lock(owner->gainsWithoutRegisterMutex);
    for (std::size_t c = 0; c < length && c < owner->gainsWithoutRegister.size(); ++c) {
        codes[c] = owner->gainsWithoutRegister[c];
    }
    return codes;
}

} // namespace

void Registers::saveStateToFile(vmu::file_handle* file) {
    if (file == nullptr) {
        vmu::raise(kSource, 107, "saveStateToFile", VELMORA_ERR_ARGUMENT_POINTER_NULL);
    }
    std::vector<std::uint8_t> block;
    // Low byte first, matching the little-endian read in loadStateFromFile.
    block.push_back(static_cast<std::uint8_t>(kStateVersion & 0xFF));
    block.push_back(static_cast<std::uint8_t>(kStateVersion >> 8));
    for (IRegister* reg : persistedRegisters(*this)) {
        const auto cache = cacheOf(reg, "saveStateToFile");
        if (cache->size() > 0xFFFF) {
            // The count field could not say how long the record is.
            vmu::raise(kSource, 116, "saveStateToFile", VELMORA_ERR_BAD_FILE_FORMAT);
        }
        if (reg == gain.get() && gainKeptByDevice(*this)) {
            ChannelRegisterCache<int> kept(hw, cache->size());
            (void)kept.replace(keptGainRecord(*this, cache->size()));
            kept.appendRecord(block);
            // Without this a second gain record would follow and displace the rest of the block.
            continue;
        }
        cache->appendRecord(block);
    }
    // Reached only when every record has been built, so a refused register leaves the file
    // unwritten.
    if (!vmu::file_write(*file, block.data(), block.size())) {
        vmu::raise(kSource, 121, "saveStateToFile", VELMORA_ERR_BAD_FILE_FORMAT);
    }
}

void Registers::loadStateFromFile(vmu::file_handle* file) {
    if (file == nullptr) {
        vmu::raise(kSource, 127, "loadStateFromFile", VELMORA_ERR_ARGUMENT_POINTER_NULL);
    }
    std::uint16_t version = 0xFFFF;
    if (!vmu::read_le(*file, version) || version != kStateVersion) {
        vmu::raise(kSource, 3932, "loadStateFromFile", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    // The array is fetched once and its index ties together register, cache and record in both
    // loops.
    const auto regs = persistedRegisters(*this);
    std::array<std::shared_ptr<ChannelRegisterCache<int>>, kPersistedCount> caches;
    std::array<std::vector<int>, kPersistedCount> records;
    for (std::size_t k = 0; k < kPersistedCount; ++k) {
        caches[k] = cacheOf(regs[k], "loadStateFromFile");
        // The records follow each other without names, so the reading order alone decides which
        // register gets which codes.
        ChannelRegisterCache<int>::readRecord(*file, caches[k]->size(), records[k]);
    }
    // Every record is whole and valid: only now do the caches change.
    for (std::size_t k = 0; k < kPersistedCount; ++k) {
        // The same test as in saving, so the gains return to where they came from. The device's
        // vector is replaced as a whole and takes the length of the record.
        if (regs[k] == gain.get() && gainKeptByDevice(*this)) {
            const vmu::LockGuard lock(hw->gainsWithoutRegisterMutex);
            hw->gainsWithoutRegister = records[k];
        } else {
            (void)caches[k]->replace(records[k]);
        }
    }
}

std::size_t Registers::stateBlockSize(std::size_t recordLength) {
    // Each record is a 16-bit count followed by four bytes per entry, all records having the same
    // length. For length 4 the block takes 2 + 72 * (2 + 16) = 1298 bytes.
    return sizeof kStateVersion + kPersistedCount * (sizeof(std::uint16_t) + 4 * recordLength);
}

void Registers::checkStateBlock(std::string_view block, std::size_t recordLength) {
    // Starts at a value that is not the accepted version, so a block too short to hold one fails
    // the comparison below.
    std::uint16_t version = 0xFFFF;
    if (block.size() >= sizeof version) {
        // Copied bytewise because the view's data need not be aligned for a 16-bit read.
        std::memcpy(&version, block.data(), sizeof version);
    }
    if (version != kStateVersion) {
        vmu::raise(kSource, 3932, "loadStateFromFile", VELMORA_ERR_BAD_FILE_FORMAT);
    }
    std::size_t at = sizeof version;
    for (std::size_t k = 0; k < kPersistedCount; ++k) {
        // The returned size leads to the start of the next record, so the records must be checked
        // in sequence.
        at += ChannelRegisterCache<int>::checkRecord(block.substr(at), recordLength);
    }
    // Bytes left over after the last record make the block invalid.
    if (at != block.size()) {
        vmu::raise(kSource, 3932, "loadStateFromFile", VELMORA_ERR_BAD_FILE_FORMAT);
    }
}

} // namespace OrvanecAPI
