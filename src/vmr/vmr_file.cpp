/*
 * Turns the start of a recording (magic, fixed fields, metadata block, channel table) into bytes
 * and back. For output, serialize lays everything out in one vector through vmr_byte_appender and
 * write hands it over in a single call. For input, read follows the same order through
 * bounded_reader. It passes the metadata block to read_metadata and picks up again from the file
 * position left there, so the handle's position is state shared between these steps. vmr_metadata
 * keeps its items in file form, so both directions copy them without converting.
 */
#include "vmr/vmr_file.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace OrvanecAPI {

// ---- Byte helpers ---------------------------------------------------------------------

void vmr_byte_appender::bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
}

// Shifts the value rather than copying its memory, so the low byte comes first on any host: 0x0102
// with width 2 gives 02 01.
void vmr_byte_appender::le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
        out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

void vmr_byte_appender::f64(double v) {
    std::uint64_t bits = 0;
    // Copies the bit pattern; a cast would convert the number instead. 1.0 is 0x3FF0000000000000,
    // so six zero bytes go out, then F0 and 3F.
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

// ---- Header writing -----------------------------------------------------------------------

// ---- Metadata -------------------------------------------------------------------------

void vmr_metadata::clear() {
    bytes_.clear();
    bytes_.shrink_to_fit();
    checkpoints_.clear();
    count_ = 0;
    // The stride must go back to 1 together with the checkpoints, because at() divides by it to
    // pick one.
    stride_ = 1;
}

void vmr_metadata::add(std::uint32_t key, const void* data, std::uint32_t size) {
    std::uint8_t* out = append(key, size, 0);
    // An empty item may come with a null pointer, which memcpy must not be given even for zero
    // bytes. Otherwise data must lie outside this object's storage, which append may just have
    // moved.
    if (size != 0) {
        std::memcpy(out, data, size);
    }
}

std::uint8_t* vmr_metadata::add_uninitialized(std::uint32_t key, std::uint32_t size,
                                              std::size_t capacity_limit) {
    return append(key, size, capacity_limit);
}

std::uint8_t* vmr_metadata::append(std::uint32_t key, std::uint32_t size,
                                   std::size_t capacity_limit) {
    const std::size_t offset = bytes_.size();
    const std::size_t needed = offset + 8 + std::size_t{size};
    if (needed > bytes_.capacity()) {
        // Grow geometrically, but within the limit when the caller gives one.
        std::size_t want = std::max(needed, bytes_.capacity() * 2);
        // A limit of 0 means none. With capacity 100 and 120 bytes needed, doubling asks for 200;
        // a limit of 150 lowers that to 150, while a limit of 110 still yields the 120 needed.
        if (capacity_limit != 0) {
            want = std::max(needed, std::min(want, capacity_limit));
        }
        bytes_.reserve(want);
    }
    // Items whose number is a multiple of stride_ get a checkpoint. Item 4096 finds the table full
    // at stride 1: it shrinks to 2048 entries, the stride becomes 2, and the new entry lands at
    // index 2048, which is 4096 / 2.
    if (count_ % stride_ == 0) {
        if (checkpoints_.size() == max_checkpoints) {
            // Keep every other checkpoint: the index stays the same size.
            for (std::size_t k = 0; k < max_checkpoints / 2; ++k) {
                // Copying upwards in place works because the source index 2k is never below the
                // target k.
                checkpoints_[k] = checkpoints_[2 * k];
            }
            checkpoints_.resize(max_checkpoints / 2);
            stride_ *= 2;
        }
        if (count_ % stride_ == 0) {
            checkpoints_.push_back(offset);
        }
    }
    // The reserve above already made the room. The new bytes are zero until the caller fills them,
    // and pointers are taken only after this step because growth can move the storage.
    bytes_.resize(needed);
    vmr_store_le32(bytes_.data() + offset, key);
    vmr_store_le32(bytes_.data() + offset + 4, size);
    ++count_;
    return bytes_.data() + offset + 8;
}

// Jumps to the nearest checkpoint at or before item i, then hops over fewer than stride_ items by
// their lengths. At stride 2, item 5 starts from checkpoint 2 (item 4) and skips once. The data
// pointer returned lasts until the metadata next changes.
vmr_metadata::item vmr_metadata::at(std::size_t i) const {
    std::size_t offset = checkpoints_[i / stride_];
    for (std::size_t skip = i % stride_; skip > 0; --skip) {
        offset += 8 + vmr_load_le32(bytes_.data() + offset + 4);
    }
    const std::uint8_t* head = bytes_.data() + offset;
    return item{vmr_load_le32(head), head + 8, vmr_load_le32(head + 4)};
}

std::vector<std::uint8_t> vmr_file_header::serialize() const {
    std::vector<std::uint8_t> out;
    vmr_byte_appender put(out);
    // The order and widths of these puts are the format: they add up to 39 bytes and place
    // total_samples at 19 and index_offset at 31, where they are patched later and where read
    // looks for them.
    put.bytes(vmr_magic, vmr_magic_size);
    put.u8(version);
    put.u16(channels);
    put.u8(value_is_rate);
    put.f64(interval_or_rate);
    put.u8(bits_per_sample);
    put.u64(total_samples);
    put.u32(samples_per_frame);
    put.u64(index_offset);

    if (version == 0) {
        // One untyped blob: the first item's bytes; later items are not kept.
        if (metadata.empty()) {
            put.u32(0);
        } else {
            const vmr_metadata::item first = metadata.at(0);
            put.u32(first.size);
            put.bytes(first.data, first.size);
        }
    } else {
        std::uint32_t total = 0;
        if (!metadata.empty()) {
            // The size field covers the item count word as well as the items: one item of 5 bytes
            // is stored as 13, so the total is 17. Without items the total is 0 and no count word
            // follows.
            total = 4 + static_cast<std::uint32_t>(metadata.stored_bytes().size());
        }
        put.u32(total);
        if (total != 0) {
            put.u32(static_cast<std::uint32_t>(metadata.size()));
            put.bytes(metadata.stored_bytes().data(), metadata.stored_bytes().size());
        }
    }

    // Runs over channels, not over the vectors, so the table has an entry for each channel even
    // when scales or labels are short: the gaps become 1.0 and an empty label.
    for (std::size_t c = 0; c < channels; ++c) {
        put.f64(c < scales.size() ? scales[c] : 1.0);
        const std::string label = c < labels.size() ? labels[c] : std::string();
        // The length has to fit in one byte, so a longer label is cut at 255 bytes, wherever that
        // falls within a multi-byte character.
        const std::size_t n = std::min(label.size(), vmr_max_label_bytes);
        put.u8(static_cast<std::uint8_t>(n));
        put.bytes(label.data(), n);
    }
    return out;
}

bool vmr_file_header::write(vmu::file_handle file) const {
    const std::vector<std::uint8_t> bytes = serialize();
    return vmu::file_write(file, bytes.data(), bytes.size());
}

// Covers only what can be judged from the field itself. total_samples and index_offset pass
// unchecked here, since they need the index or the file size. samples_per_frame must not be 0
// because vmr_reader divides by it.
bool vmr_header_fields_valid(const vmr_file_header& header) {
    return header.version <= 1 && header.channels >= 1 &&
           header.bits_per_sample >= vmr_min_bits_per_sample &&
           header.bits_per_sample <= vmr_max_bits_per_sample && header.samples_per_frame >= 1 &&
           header.samples_per_frame <= vmr_max_samples_per_frame;
}

// ---- Header reading -----------------------------------------------------------------------

namespace {

// Sequential reads that know how many bytes the file still holds, so that no length from
// the file is trusted before it is checked.
class bounded_reader {
public:
    // position must already be the file's real position: this class counts bytes but never seeks.
    bounded_reader(vmu::file_handle file, std::int64_t position, std::int64_t size)
        : file_(file), position_(position), size_(size) {}

    // Clamped at 0, so the unsigned comparison in read cannot turn a negative remainder into a
    // huge one.
    std::int64_t remaining() const { return size_ > position_ ? size_ - position_ : 0; }
    std::int64_t position() const { return position_; }

    // Reads exactly n bytes; sets status and returns false when they are not there.
    bool read(void* out, std::size_t n, vmr_header_status& status) {
        if (static_cast<std::uint64_t>(remaining()) < n) {
            status = vmr_header_status::truncated;
            return false;
        }
        const std::ptrdiff_t got = vmu::file_read(file_, out, n);
        if (got < 0) {
            status = vmr_header_status::io_error;
            return false;
        }
        // A short read despite the size check means the file holds less than the size given at the
        // start. position_ moves only after a full read, so it no longer matches the file after a
        // failure.
        if (static_cast<std::size_t>(got) != n) {
            status = vmr_header_status::truncated;
            return false;
        }
        position_ += static_cast<std::int64_t>(n);
        return true;
    }

    bool u32(std::uint32_t& v, vmr_header_status& status) {
        std::uint8_t b[4];
        if (!read(b, 4, status)) {
            return false;
        }
        v = vmr_load_le32(b);
        return true;
    }

private:
    vmu::file_handle file_;
    std::int64_t position_;
    std::int64_t size_;
};

} // namespace

vmr_header_status vmr_file_header::read(vmu::file_handle file, std::int64_t file_size) {
    *this = vmr_file_header();
    if (file_size < 0 || vmu::file_seek(file, 0, SEEK_SET) != 0) {
        return vmr_header_status::io_error;
    }
    bounded_reader in(file, 0, file_size);
    vmr_header_status status = vmr_header_status::ok;

    std::uint8_t fixed[vmr_fixed_header_size];
    if (!in.read(fixed, vmr_magic_size, status)) {
        // A file too short for the magic counts as not a recording rather than a truncated one; a
        // failed read is still reported as io_error.
        return status == vmr_header_status::truncated ? vmr_header_status::bad_magic : status;
    }
    if (std::memcmp(fixed, vmr_magic, vmr_magic_size) != 0) {
        return vmr_header_status::bad_magic;
    }
    // The version is read on its own, so an unsupported one is reported as bad_version even when
    // fewer than 39 bytes exist.
    if (!in.read(fixed + vmr_magic_size, 1, status)) {
        return status;
    }
    // Stored before it is judged: vmr_reader::open keeps this byte when the header is refused.
    version = fixed[6];
    if (version >= 2) {
        return vmr_header_status::bad_version;
    }
    if (!in.read(fixed + 7, vmr_fixed_header_size - 7, status)) {
        return status;
    }
    channels = static_cast<std::uint16_t>(fixed[7] | (fixed[8] << 8));
    value_is_rate = fixed[9];
    const std::uint64_t interval_bits = vmr_load_le64(fixed + 10);
    std::memcpy(&interval_or_rate, &interval_bits, sizeof interval_or_rate);
    bits_per_sample = fixed[18];
    total_samples = vmr_load_le64(fixed + 19);
    samples_per_frame = vmr_load_le32(fixed + 27);
    index_offset = vmr_load_le64(fixed + 31);
    if (!vmr_header_fields_valid(*this)) {
        return vmr_header_status::bad_field;
    }

    // The result is ignored on purpose. False with status still ok means only that the size field
    // disagreed with the items, which does not stop the reading.
    read_metadata(file, file_size, status);
    if (status != vmr_header_status::ok) {
        return status;
    }

    // The channel table: 9 bytes at least per channel.
    const std::int64_t table_start = vmu::file_seek(file, 0, SEEK_CUR);
    if (table_start < 0) {
        return vmr_header_status::io_error;
    }
    // A new reader is needed because read_metadata moved the file on, leaving the count in `in`
    // behind.
    bounded_reader table(file, table_start, file_size);
    // Checked before the vectors grow: each entry is an 8-byte scale and a label length byte, so 2
    // channels need at least 18 bytes. Label bytes are checked later, one label at a time.
    if (table.remaining() < 9 * static_cast<std::int64_t>(channels)) {
        return vmr_header_status::truncated;
    }
    scales.resize(channels);
    labels.resize(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        std::uint8_t entry[9];
        if (!table.read(entry, sizeof entry, status)) {
            return status;
        }
        const std::uint64_t scale_bits = vmr_load_le64(entry);
        std::memcpy(&scales[c], &scale_bits, sizeof(double));
        labels[c].resize(entry[8]);
        if (entry[8] != 0 && !table.read(labels[c].data(), entry[8], status)) {
            return status;
        }
    }
    return vmr_header_status::ok;
}

bool vmr_file_header::read_metadata(vmu::file_handle file, std::int64_t file_size,
                                    vmr_header_status& status) {
    const std::int64_t start = vmu::file_seek(file, 0, SEEK_CUR);
    if (start < 0) {
        status = vmr_header_status::io_error;
        return false;
    }
    bounded_reader in(file, start, file_size);
    metadata.clear();

    std::uint32_t declared = 0;
    if (!in.u32(declared, status)) {
        return false;
    }
    if (version == 0) {
        if (declared != 0) {
            if (static_cast<std::uint64_t>(in.remaining()) < declared) {
                status = vmr_header_status::truncated;
                return false;
            }
            std::uint8_t* blob =
                metadata.add_uninitialized(vmr_reserved_key, declared, 8 + std::size_t{declared});
            if (!in.read(blob, declared, status)) {
                metadata.clear();
                return false;
            }
        }
        return true;
    }
    if (declared == 0) {
        return true;
    }
    std::uint32_t count = 0;
    if (!in.u32(count, status)) {
        return false;
    }
    // The items take what the block declares when it is honest, and never more room than the
    // bytes between here and the end of the file.
    const std::size_t room = static_cast<std::size_t>(std::max<std::int64_t>(in.remaining(), 0));
    // The declared size includes the 4-byte count. Below 4 the unsigned subtraction would wrap, 3
    // - 4 giving 4294967295, so nothing is reserved then.
    metadata.reserve(std::min<std::size_t>(declared >= 4 ? declared - 4 : 0, room));
    // Starts at 4 for the count word and is 64 bits wide, so a long run of items cannot wrap round
    // to the declared value. Items of 5 and 0 bytes give 4 + 13 + 8 = 25.
    std::uint64_t bytes_read = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t head[8];
        // Every item takes 8 bytes at least, so a false count ends with the file.
        if (!in.read(head, sizeof head, status)) {
            metadata.clear();
            return false;
        }
        const std::uint32_t key = vmr_load_le32(head);
        const std::uint32_t length = vmr_load_le32(head + 4);
        if (static_cast<std::uint64_t>(in.remaining()) < length) {
            status = vmr_header_status::truncated;
            metadata.clear();
            return false;
        }
        // Filled before the next round, since appending another item may move the storage.
        std::uint8_t* data = metadata.add_uninitialized(key, length, room);
        if (length != 0 && !in.read(data, length, status)) {
            metadata.clear();
            return false;
        }
        bytes_read += 8 + static_cast<std::uint64_t>(length);
    }
    // The items stay and status stays ok. The file position is after the last item read, not where
    // the declared size would end, and the channel table is read from there.
    if (bytes_read != declared) {
        std::cout << "WARN: bytes_read != total_metadata_size" << std::endl;
        return false;
    }
    return true;
}

// ---- Frame ------------------------------------------------------------------------------

void vmr_frame::mark_encoded() {
    // Set before the wake-up so that a woken waiter finds it true. All waiters are woken because
    // the condition belongs to the owner, not to this frame, and may have waiters for other
    // frames. A null condition just skips the wake-up.
    encoded = true;
    if (condition != nullptr) {
        condition->notify_all();
    }
}

} // namespace OrvanecAPI
