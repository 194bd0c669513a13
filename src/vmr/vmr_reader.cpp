#include "vmr/vmr_reader.h"

#include "vmr/vmr_v0.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace OrvanecAPI {

namespace {
// Frames of at least this many samples are decoded on the reader's thread group.
constexpr std::uint32_t group_min_samples = vmr_v1_min_group_blocks * vmr_v1_block_samples;
} // namespace

vmr_reader::vmr_reader(const char* path) {
    file_.reset(vmu::file_open_read(path));
    if (!file_) {
        open_error_ = VELMORA_ERR_FILE_DOES_NOT_EXIST;
        return;
    }
    const vmu::LockGuard lock(mutex_read_);
    open(path);
}

vmr_reader::vmr_reader(vmu::FileHandle file, const std::string& name) : file_(std::move(file)) {
    if (!file_) {
        open_error_ = VELMORA_ERR_FILE_DOES_NOT_EXIST;
        return;
    }
    const vmu::LockGuard lock(mutex_read_);
    open(name);
}

void vmr_reader::open(const std::string& name) {
    file_size_ = vmu::file_size(file_.get());
    if (file_size_ < 0 || header_.read(file_.get(), file_size_) != vmr_header_status::ok) {
        // Only the version byte, when one was read, survives a refused header.
        const std::uint8_t version = header_.version;
        header_ = vmr_file_header();
        header_.version = version;
        open_error_ = VELMORA_ERR_BAD_FILE_FORMAT;
        return;
    }
    const std::int64_t table_end = vmu::file_seek(file_.get(), 0, SEEK_CUR);
    if (table_end < 0) {
        header_ = vmr_file_header();
        open_error_ = VELMORA_ERR_BAD_FILE_FORMAT;
        return;
    }
    table_end_ = static_cast<std::uint64_t>(table_end);

    const auto refuse = [this] {
        const std::uint8_t version = header_.version;
        header_ = vmr_file_header();
        header_.version = version;
        index_.clear();
        open_error_ = VELMORA_ERR_BAD_FILE_FORMAT;
    };
    // The writer sets index_offset last of all, once index and trailer are on disk.
    const bool finished = header_.index_offset != 0;
    const index_state state = finished ? read_index() : index_state::missing;
    if (state == index_state::contradicts_header) {
        // A finished file whose header the index refutes: reading it as an unfinished one
        // would cut its frames by the damaged field.
        refuse();
        return;
    }
    if (state == index_state::missing) {
        std::cout << "VMR file " << name << " not finalized properly.  Rebuilding index."
                  << std::endl;
        rebuild_index(finished);
        if (finished && !walk_holds_total()) {
            // A finished file whose index cannot be read (a damaged index_offset, a byte
            // inserted or lost before the index, a file cut short) is read by walking only
            // when its frames hold exactly the count its header gives: anything else would
            // hand out a shorter recording as if it were the whole one.
            refuse();
            return;
        }
    }
    frame_checked_.assign(index_.size(), false);
    frames_.resize(header_.channels);
    frame_numbers_.assign(header_.channels, 0);
    frame_loaded_.assign(header_.channels, false);
    last_use_.assign(header_.channels, 0);
    if (header_.version == 1 && header_.samples_per_frame >= group_min_samples) {
        group_ = std::make_unique<vmr_v1_thread_group>();
    }
    if (rebuilt_ && !finished) {
        // The walk accepts a frame whose end-offset table is whole and whose bytes are all in
        // the file, and stops at an index that was being written. Only the walk's last frame
        // can be shorter than a whole one (the recording's short last frame, written when
        // finalising began): it goes when its length cannot be told, or when it does not
        // decode at the whole length. Every frame before it is followed by another, so it is
        // whole; of those, trailing ones that do not decode (damage) go as well.
        bool last_of_walk = true;
        while (!index_.empty()) {
            const last_frame last = check_last_frame();
            if (last == last_frame::whole || (last == last_frame::in_doubt && !last_of_walk)) {
                break;
            }
            frames_end_ = index_.back();
            index_.pop_back();
            settle_total(patched_total_);
            if (last == last_frame::in_doubt) {
                break;
            }
            last_of_walk = false;
        }
    }
}

vmr_reader::last_frame vmr_reader::check_last_frame() {
    const auto last = static_cast<std::uint32_t>(index_.size() - 1);
    const std::uint64_t spf = header_.samples_per_frame;
    // Its length is known when the patched count fits the frames found, or goes beyond them
    // (the recording went on, so every frame found is whole). Otherwise it is taken as whole,
    // which a version-0 frame proves by decoding (its sub-frames count the samples they hold,
    // so a shorter frame runs out of bits first) but a version-1 frame only when its layout
    // fixes the count or its last two samples differ on some channel: a short frame repeats
    // its last sample up to the end of its last group.
    const bool known = settle_total(patched_total_) || patched_total_ > index_.size() * spf ||
                       header_.version == 0 || vmr_v1_layout_fixes_count(header_.samples_per_frame);
    bool full = known;
    for (int c = 0; c < header_.channels; ++c) {
        if (load(last, c) != VELMORA_ERR_OK) {
            return last_frame::not_a_frame;
        }
        const auto& samples = frames_[static_cast<std::size_t>(c)]->samples;
        full = full || samples[spf - 1] != samples[spf - 2];
    }
    return full ? last_frame::whole : last_frame::in_doubt;
}

bool vmr_reader::index_starts_at(std::uint64_t p) {
    // The index of the frames found so far is the frame count, their offsets and the magic;
    // a writer stopped while writing it left a part of it, at least the count. A frame can
    // begin with the same bytes (in a one-channel file a frame's first word is its own size,
    // which can equal the count, and its samples can look like the first offset), so every
    // byte up to the end of the index, or of the file, must be the index's.
    const auto size = static_cast<std::uint64_t>(file_size_);
    if (index_.empty() || p >= size || size - p < 4) {
        return false;
    }
    const std::uint64_t offsets_end = 4 + 8 * std::uint64_t{index_.size()};
    const std::uint64_t have = std::min(offsets_end + vmr_magic_size, size - p);
    const auto expected = [&](std::uint64_t i) -> std::uint8_t {
        if (i < 4) {
            return static_cast<std::uint8_t>(index_.size() >> (8 * i));
        }
        if (i < offsets_end) {
            return static_cast<std::uint8_t>(index_[(i - 4) / 8] >> (8 * ((i - 4) % 8)));
        }
        return static_cast<std::uint8_t>(vmr_magic[i - offsets_end]);
    };
    // In growing pieces: a frame that is not the index differs within its first few bytes,
    // the index itself is read in a few large ones.
    std::array<std::uint8_t, 4096> piece;
    std::size_t piece_size = 16;
    for (std::uint64_t done = 0; done < have; piece_size = std::min(2 * piece_size, piece.size())) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, have - done));
        if (!read_at(p + done, piece.data(), n)) {
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (piece[i] != expected(done + i)) {
                return false;
            }
        }
        done += n;
    }
    return true;
}

bool vmr_reader::read_at(std::uint64_t offset, void* out, std::size_t size) {
    const auto file_size = static_cast<std::uint64_t>(file_size_);
    if (offset > file_size || size > file_size - offset) {
        return false;
    }
    if (size > window_bytes / 2) {
        return read_file(offset, out, size);
    }
    if (offset < window_at_ || offset + size > window_at_ + window_.size()) {
        // The window starts at the half-window boundary at or below offset, so that it holds
        // the bytes asked for and a walk in either direction finds the next ones in it too.
        const std::uint64_t at = offset - offset % (window_bytes / 2);
        window_.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(window_bytes, file_size - at)));
        if (!read_file(at, window_.data(), window_.size())) {
            window_.clear();
            return false;
        }
        window_at_ = at;
    }
    std::memcpy(out, window_.data() + (offset - window_at_), size);
    return true;
}

bool vmr_reader::read_file(std::uint64_t offset, void* out, std::size_t size) {
    return vmu::file_seek(file_.get(), static_cast<std::int64_t>(offset), SEEK_SET) ==
               static_cast<std::int64_t>(offset) &&
           vmu::file_read_exact(file_.get(), out, size);
}

bool vmr_reader::frame_table_fits(std::uint64_t p, std::uint64_t size) {
    const std::uint64_t table = 4 * std::uint64_t{header_.channels};
    if (table >= size) {
        return false;
    }
    std::vector<std::uint8_t>& ends = table_bytes_;
    ends.resize(static_cast<std::size_t>(table));
    if (!read_at(p, ends.data(), ends.size())) {
        return false;
    }
    // Every channel block holds one byte at least, so the ends rise strictly.
    std::uint64_t previous = table;
    for (std::size_t c = 0; c < header_.channels; ++c) {
        const std::uint32_t end = vmr_load_le32(ends.data() + 4 * c);
        if (end <= previous) {
            return false;
        }
        previous = end;
    }
    return previous == size;
}

vmr_reader::index_state vmr_reader::read_index() {
    const std::uint64_t at = header_.index_offset;
    const auto size = static_cast<std::uint64_t>(file_size_);
    std::uint8_t head[4];
    if (at < vmr_fixed_header_size || !read_at(at, head, sizeof head)) {
        return index_state::missing;
    }
    const std::uint32_t count = vmr_load_le32(head);
    if (8 * std::uint64_t{count} > size - at - 4) {
        return index_state::missing;
    }
    std::vector<std::uint8_t> bytes(8 * static_cast<std::size_t>(count));
    if (count != 0 && !read_at(at + 4, bytes.data(), bytes.size())) {
        return index_state::missing;
    }
    std::vector<std::uint64_t> index(count);
    bool rising = true;
    for (std::uint32_t f = 0; f < count; ++f) {
        index[f] = vmr_load_le64(bytes.data() + 8 * std::size_t{f});
        rising = rising && index[f] >= (f == 0 ? vmr_fixed_header_size : index[f - 1] + 1) &&
                 index[f] < at;
    }
    // The index is whole when its frame count puts the trailer exactly at the end of the file
    // and its frames lie in order before it: the finished file's own account of its frames,
    // which no header field entered. The header must then agree with it.
    std::uint8_t trailer[vmr_magic_size];
    const bool whole = rising && size - at - 4 - 8 * std::uint64_t{count} == vmr_magic_size &&
                       read_at(size - vmr_magic_size, trailer, sizeof trailer) &&
                       std::memcmp(trailer, vmr_magic, vmr_magic_size) == 0;
    const std::uint64_t spf = header_.samples_per_frame;
    const bool counts_agree = (header_.total_samples + spf - 1) / spf == count &&
                              header_.total_samples <= std::uint64_t{count} * spf;
    if (whole) {
        if (!counts_agree) {
            return index_state::contradicts_header; // samples_per_frame or total_samples
        }
        if (count == 0) {
            return at == table_end_ ? accept_index(std::move(index), at)
                                    : index_state::contradicts_header;
        }
        // Every frame starts with its channels' end offsets, rising strictly to its own size.
        // Under any other channel count than the writer's, no whole frame shows such a table:
        // fewer channels stop at an end below the size, more would need an end beyond it. A
        // frame whose table fits while the channel table ends elsewhere refutes the header's
        // channel table (its metadata or label lengths); a channel count under which no frame of
        // the index fits refutes the count. A frame or index entry damaged on its own leaves
        // the others fitting.
        const auto end_of = [&](std::uint32_t f) { return f + 1 < count ? index[f + 1] : at; };
        if (frame_table_fits(index[0], end_of(0) - index[0])) {
            if (index[0] != table_end_) {
                return index_state::contradicts_header;
            }
        } else {
            std::uint32_t f = 1;
            while (f < count && !frame_table_fits(index[f], end_of(f) - index[f])) {
                ++f;
            }
            if (f == count) {
                return index_state::contradicts_header;
            }
        }
    } else if (!counts_agree) {
        return index_state::missing;
    }
    return accept_index(std::move(index), at);
}

vmr_reader::index_state vmr_reader::accept_index(std::vector<std::uint64_t> index,
                                                 std::uint64_t at) {
    if (at < table_end_) {
        return index_state::missing;
    }
    const std::uint64_t table = 4 * std::uint64_t{header_.channels};
    std::uint64_t previous = table_end_;
    for (const std::uint64_t offset : index) {
        if (offset < previous || offset > at || table > at - offset) {
            return index_state::missing;
        }
        previous = offset + table;
    }
    index_ = std::move(index);
    frames_end_ = at;
    return index_state::agrees;
}

void vmr_reader::rebuild_index(bool finished) {
    rebuilt_ = true;
    index_.clear();
    const std::uint64_t channels = header_.channels;
    const std::uint64_t table = 4 * channels;
    const auto limit = static_cast<std::uint64_t>(file_size_);
    std::vector<std::uint8_t> ends(static_cast<std::size_t>(table));
    std::uint64_t p = table_end_;
    while (p <= limit && table <= limit - p) {
        if (!read_at(p, ends.data(), ends.size())) {
            break;
        }
        // Every channel block holds one byte at least, so the ends rise strictly. The walk ends
        // at the index a writer stopped while finalising began to write (then the frame
        // before it may be the recording's short last one).
        std::uint64_t previous = table;
        bool valid = true;
        for (std::size_t c = 0; c < channels && valid; ++c) {
            const std::uint32_t end = vmr_load_le32(ends.data() + 4 * c);
            valid = end > previous;
            previous = end;
        }
        if (!valid || previous > limit - p || walk_ends_at(p, finished)) {
            break;
        }
        index_.push_back(p);
        p += previous;
    }
    frames_end_ = p;
    walk_reached_index_ = walk_ends_at(p, finished);
    patched_total_ = header_.total_samples;
    settle_total(patched_total_);
    header_.index_offset = 0;
}

bool vmr_reader::walk_ends_at(std::uint64_t p, bool finished) {
    // A frame takes 8 bytes at least, as much as its index entry, so in a whole file no frame
    // boundary before the index has the rest of the file that size. A finished file may also
    // end with its frames: its writer's index and trailer were lost to the disk (they reach it
    // after the frames).
    const auto size = static_cast<std::uint64_t>(file_size_);
    return index_starts_at(p) ||
           (finished && p <= size &&
            (size == p || size - p == 4 + 8 * std::uint64_t{index_.size()} + vmr_magic_size));
}

bool vmr_reader::walk_holds_total() const {
    const std::uint64_t spf = header_.samples_per_frame;
    return walk_reached_index_ && index_.size() == (patched_total_ + spf - 1) / spf &&
           header_.total_samples == patched_total_;
}

bool vmr_reader::settle_total(std::uint64_t patched) {
    const std::uint64_t spf = header_.samples_per_frame;
    const std::uint64_t count = index_.size();
    // A writer stopped between patching total_samples and index_offset left the true count,
    // which also tells the size of a short last frame.
    if (count != 0 && patched > (count - 1) * spf && patched <= count * spf) {
        header_.total_samples = patched;
        return true;
    }
    header_.total_samples = count * spf;
    return false;
}

std::uint32_t vmr_reader::frame_samples(std::uint32_t f) const {
    const std::uint64_t spf = header_.samples_per_frame;
    const std::uint64_t first = std::uint64_t{f} * spf;
    if (first >= header_.total_samples) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::min(spf, header_.total_samples - first));
}

bool vmr_reader::block_bounds(std::uint32_t f, int channel, std::uint32_t& start,
                              std::uint32_t& end) {
    const std::uint64_t p = index_[f];
    const auto c = static_cast<std::uint64_t>(channel);
    const std::uint64_t table = 4 * std::uint64_t{header_.channels};
    std::uint8_t bytes[8];
    if (c == 0) {
        if (!read_at(p, bytes + 4, 4)) {
            return false;
        }
        start = static_cast<std::uint32_t>(table);
    } else {
        if (!read_at(p + 4 * (c - 1), bytes, 8)) {
            return false;
        }
        start = vmr_load_le32(bytes);
    }
    end = vmr_load_le32(bytes + 4);
    return start >= table && start <= end && end <= static_cast<std::uint64_t>(file_size_) - p;
}

std::size_t vmr_reader::frame_bytes(std::size_t channel) const {
    const auto& frame = frames_[channel];
    return frame ? frame->samples.capacity() * sizeof(std::int16_t) : 0;
}

void vmr_reader::make_room(std::size_t more, std::size_t keep) {
    while (cached_bytes_ - frame_bytes(keep) + more > vmr_reader_cache_bytes) {
        // The channel read longest ago that still holds a frame.
        std::size_t oldest = frames_.size();
        for (std::size_t c = 0; c < frames_.size(); ++c) {
            if (c != keep && frames_[c] && frame_bytes(c) != 0 &&
                (oldest == frames_.size() || last_use_[c] < last_use_[oldest])) {
                oldest = c;
            }
        }
        if (oldest == frames_.size()) {
            return; // only keep's frame is left, and one frame always fits
        }
        cached_bytes_ -= frame_bytes(oldest);
        frames_[oldest].reset();
        frame_loaded_[oldest] = false;
    }
}

std::uint64_t vmr_reader::frame_end(std::uint32_t f) const {
    return std::size_t{f} + 1 < index_.size() ? index_[f + 1] : frames_end_;
}

bool vmr_reader::frame_fits(std::uint32_t f) {
    if (!frame_checked_[f]) {
        // A frame whose table does not end where the next frame begins was found through a
        // damaged index entry (its own or the next one's): its bytes are not that frame's.
        const std::uint64_t end = frame_end(f);
        if (end < index_[f] || !frame_table_fits(index_[f], end - index_[f])) {
            return false;
        }
        frame_checked_[f] = true;
    }
    return true;
}

bool vmr_reader::decode_frame(std::uint32_t f, int channel) {
    const std::uint32_t n = frame_samples(f);
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (n == 0 || !frame_fits(f) || !block_bounds(f, channel, start, end)) {
        return false;
    }
    block_.resize(end - start);
    if (!read_at(index_[f] + start, block_.data(), block_.size())) {
        return false;
    }
    const auto c = static_cast<std::size_t>(channel);
    auto& frame = frames_[c];
    // What the channel's frame will hold: a buffer only grows, and a new version-0 frame
    // reserves a whole frame.
    std::size_t after = std::max(std::size_t{n} * sizeof(std::int16_t), frame_bytes(c));
    if (!frame && header_.version == 0) {
        after = std::max(after, std::size_t{header_.samples_per_frame} * sizeof(std::int16_t));
    }
    make_room(after, c);
    if (!frame) {
        if (header_.version == 0) {
            frame = std::make_unique<vmr_v0_frame>(&header_, &mutex_, &condition_);
        } else {
            frame = std::make_unique<vmr_v1_frame>(&header_, &mutex_, &condition_, group_.get());
        }
    }
    ++decodes_;
    const std::size_t before = frame_bytes(c);
    const bool ok = frame->decode(block_.data(), block_.size(), n) && frame->samples.size() == n;
    cached_bytes_ = cached_bytes_ - before + frame_bytes(c);
    return ok;
}

VELMORA_ERRNUM vmr_reader::load_frame(std::uint32_t f, int channel) {
    const vmu::LockGuard lock(mutex_read_);
    return load(f, channel);
}

VELMORA_ERRNUM vmr_reader::load(std::uint32_t f, int channel) {
    if (channel < 0 || channel >= header_.channels) {
        return VELMORA_ERR_INVALID_CHANNEL;
    }
    const auto c = static_cast<std::size_t>(channel);
    last_use_[c] = ++uses_;
    if (frame_loaded_[c] && frame_numbers_[c] == f) {
        return VELMORA_ERR_OK;
    }
    frame_loaded_[c] = false;
    if (f >= index_.size() || !decode_frame(f, channel)) {
        return VELMORA_ERR_BAD_FILE_FORMAT;
    }
    frame_numbers_[c] = f;
    frame_loaded_[c] = true;
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM vmr_reader::check(int channel, std::uint64_t first_sample, std::uint32_t count,
                                 const std::int16_t* out) const {
    if (channel < 0 || channel >= header_.channels) {
        return VELMORA_ERR_INVALID_CHANNEL;
    }
    // The range first: a first sample beyond the end is refused whatever the count.
    if (first_sample > header_.total_samples || count > header_.total_samples - first_sample) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    if (count != 0 && out == nullptr) {
        return VELMORA_ERR_RETURN_POINTER_NULL;
    }
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM vmr_reader::read(int channel, std::uint64_t first_sample, std::uint32_t count,
                                std::int16_t* out) {
    const VELMORA_ERRNUM refused = check(channel, first_sample, count, out);
    if (refused != VELMORA_ERR_OK || count == 0) {
        return refused;
    }
    const vmu::LockGuard lock(mutex_read_);
    return copy(channel, first_sample, count, out);
}

VELMORA_ERRNUM vmr_reader::read_in_turn(int channel, std::uint64_t first_sample,
                                        std::uint32_t count, std::int16_t* out) {
    const VELMORA_ERRNUM refused = check(channel, first_sample, count, out);
    if (refused != VELMORA_ERR_OK || count == 0) {
        return refused;
    }
    return copy(channel, first_sample, count, out);
}

VELMORA_ERRNUM vmr_reader::copy(int channel, std::uint64_t first_sample, std::uint32_t count,
                                std::int16_t* out) {
    const std::uint64_t spf = header_.samples_per_frame;
    std::uint64_t f = first_sample / spf;
    std::uint64_t j = first_sample % spf;
    std::uint32_t done = 0;
    while (done < count) {
        const VELMORA_ERRNUM error = load(static_cast<std::uint32_t>(f), channel);
        if (error != VELMORA_ERR_OK) {
            std::fill(out, out + count, std::int16_t{0});
            return error;
        }
        const auto& samples = frames_[static_cast<std::size_t>(channel)]->samples;
        const auto take =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(samples.size() - j, count - done));
        std::memcpy(out + done, samples.data() + j, take * sizeof(std::int16_t));
        done += take;
        ++f;
        j = 0;
    }
    return VELMORA_ERR_OK;
}

} // namespace OrvanecAPI
