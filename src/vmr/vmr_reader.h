// Reads one recording file: header, metadata and channel table, the frame index (read, or
// rebuilt by walking the frames when the writer never finalised the file), and any range of
// one channel's samples. One decoded frame is kept per channel, so reading a channel in order
// decodes each frame once.
//
// Every field of the file is checked before it is used: a damaged or hostile file gives an
// error code, never a crash, a hang, a read outside the file or an allocation beyond a fixed
// multiple of the file's size, and a frame that does not decode is never handed out. The
// decoded frames kept at once are bounded by a constant (vmr_reader_cache_bytes), however
// many channels a file has and however few bytes its frames take.
//
// A frame is checked against the index the first time it is read: its end-offset table must
// rise to exactly where the index says the frame ends, so a damaged or moved index entry gives
// VELMORA_ERR_BAD_FILE_FORMAT, never samples decoded from the wrong bytes.
//
// Threads: read and load_frame may be called from several threads; they are serialised by a
// lock of the reader's own (read_in_turn leaves that to its caller). The header and the index do
// not change after construction.
#pragma once

#include "velmoraamp.h"
#include "vmr/vmr_file.h"
#include "vmr/vmr_v1.h"
#include "vmu/lock.h"

#include <memory>
#include <string>
#include <vector>

namespace OrvanecAPI {

// Bytes of decoded samples a reader keeps over all channels: two frames of the largest size,
// so that alternating between two channels never evicts either. When a frame would pass it,
// the frames of the channels read longest ago are released (and decoded again when read).
inline constexpr std::size_t vmr_reader_cache_bytes =
    2 * std::size_t{vmr_max_samples_per_frame} * sizeof(std::int16_t);

class vmr_reader {
public:
    // Opens and indexes the file; the outcome is open_error().
    explicit vmr_reader(const char* path);
    // Reads an already opened file (taken over); name is used in messages only.
    vmr_reader(vmu::FileHandle file, const std::string& name);
    ~vmr_reader() = default;

    vmr_reader(const vmr_reader&) = delete;
    vmr_reader& operator=(const vmr_reader&) = delete;

    // VELMORA_ERR_OK; VELMORA_ERR_FILE_DOES_NOT_EXIST when the file cannot be opened;
    // VELMORA_ERR_BAD_FILE_FORMAT when it is not a readable recording (wrong magic, version
    // 2 or above, fields out of range, header cut off, a finished file whose whole index
    // contradicts its header's frame count, channel count or channel table, or a finished file
    // whose index cannot be read and whose frames do not hold its total_samples). Such a
    // reader has no channels.
    VELMORA_ERRNUM open_error() const { return open_error_; }

    // Whether the index was rebuilt by walking the frames.
    bool index_rebuilt() const { return rebuilt_; }

    // Copies count raw samples of a channel from first_sample on. Errors, checked in this
    // order: VELMORA_ERR_INVALID_CHANNEL, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE (range beyond
    // total_samples, also a first sample beyond it with count 0),
    // VELMORA_ERR_RETURN_POINTER_NULL (out null while count is not 0), and
    // VELMORA_ERR_BAD_FILE_FORMAT when a frame of the range does not decode; out is then
    // filled with zeros.
    VELMORA_ERRNUM read(int channel, std::uint64_t first_sample, std::uint32_t count,
                        std::int16_t* out) EXCLUDES(mutex_read_);
    // read() for a caller that keeps this reader's reads to one at a time by a lock of its own
    // instead of mutex_read_: the exported reads, which take the turn of the reader's handle
    // slot in the same step as they find the reader (vmr_api.cpp). A reader is read one way or
    // the other, never both.
    VELMORA_ERRNUM read_in_turn(int channel, std::uint64_t first_sample, std::uint32_t count,
                                std::int16_t* out) NO_THREAD_SAFETY_ANALYSIS;

    // Makes the channel's frame object hold frame f; VELMORA_ERR_BAD_FILE_FORMAT when the
    // frame is not in the index, does not fit where the index puts it, or does not decode.
    VELMORA_ERRNUM load_frame(std::uint32_t f, int channel) EXCLUDES(mutex_read_);

    const vmr_file_header& header() const { return header_; }
    const std::vector<std::uint64_t>& index() const { return index_; }
    // How many frames have been decoded since opening (cache behaviour).
    std::uint64_t decode_count() const EXCLUDES(mutex_read_) {
        const vmu::LockGuard lock(mutex_read_);
        return decodes_;
    }
    // Bytes of decoded samples the channels' frames hold now (at most vmr_reader_cache_bytes).
    std::size_t cached_bytes() const EXCLUDES(mutex_read_) {
        const vmu::LockGuard lock(mutex_read_);
        return cached_bytes_;
    }

private:
    // What the index at index_offset says: agrees (index_ is filled), missing (absent, cut
    // short or damaged: the frames are found by walking them, and in a finished file they must
    // then hold its total_samples exactly), or contradicts_header (the
    // file was finished, its index is whole, and a header field disagrees with it).
    enum class index_state {
        agrees,
        missing,
        contradicts_header
    };
    // Construction runs under the lock too: the helpers below all require it.
    void open(const std::string& name) REQUIRES(mutex_read_);
    index_state read_index() REQUIRES(mutex_read_);
    // The index's offsets become index_ when each lies at or after the channel table's end and
    // the previous frame's end-offset table, with room for its own before the index at `at`.
    index_state accept_index(std::vector<std::uint64_t> index, std::uint64_t at);
    // Whether the frame at p, size bytes long, starts with a table of the header's channel
    // count whose end offsets rise strictly to size.
    bool frame_table_fits(std::uint64_t p, std::uint64_t size) REQUIRES(mutex_read_);
    // Walks the frames from the end of the channel table. finished: the header says the writer
    // finished the file (its index could not be read).
    void rebuild_index(bool finished) REQUIRES(mutex_read_);
    // Whether the walk's frames end at p: at the index a writer was writing, or, in a finished
    // file, also where the rest of the file is exactly the size of the index of the frames found
    // and the trailer (that index itself may be damaged), or nothing.
    bool walk_ends_at(std::uint64_t p, bool finished) REQUIRES(mutex_read_);
    // Whether the walk of a finished file found exactly the frames its header's total_samples
    // needs, ending at their index.
    bool walk_holds_total() const;
    // total_samples after a rebuild: the patched count when it fits the frames found (then
    // true), else whole frames.
    bool settle_total(std::uint64_t patched);
    // What the last frame of a rebuilt index is: not_a_frame when a channel does not decode,
    // in_doubt when it decodes but may be a shorter frame read at the whole length (see
    // open), whole otherwise.
    enum class last_frame {
        whole,
        in_doubt,
        not_a_frame
    };
    last_frame check_last_frame() REQUIRES(mutex_read_);
    // Whether the bytes at p are the index of the frames the walk has found so far, or the
    // part of it that reached the file: the frame count, every frame's offset, the magic.
    bool index_starts_at(std::uint64_t p) REQUIRES(mutex_read_);
    // Copies size bytes at offset. Reads of at most half a window are served from a window of
    // the file kept in memory, so that walking or reading small frames costs one read of the
    // file per window rather than a few per frame; larger ones read the file directly.
    bool read_at(std::uint64_t offset, void* out, std::size_t size) REQUIRES(mutex_read_);
    // One seek and read of the file.
    bool read_file(std::uint64_t offset, void* out, std::size_t size) REQUIRES(mutex_read_);
    // Bounds of channel c's block inside frame f, checked against the file.
    bool block_bounds(std::uint32_t f, int channel, std::uint32_t& start, std::uint32_t& end)
        REQUIRES(mutex_read_);
    std::uint32_t frame_samples(std::uint32_t f) const;
    // Where frame f ends: the next frame's offset, or for the last frame the end of the frames.
    std::uint64_t frame_end(std::uint32_t f) const;
    // Whether frame f's end-offset table fits where the index puts it (checked once a frame).
    bool frame_fits(std::uint32_t f) REQUIRES(mutex_read_);
    bool decode_frame(std::uint32_t f, int channel) REQUIRES(mutex_read_);
    VELMORA_ERRNUM load(std::uint32_t f, int channel) REQUIRES(mutex_read_);
    // read()'s checks of its arguments, in its order.
    VELMORA_ERRNUM check(int channel, std::uint64_t first_sample, std::uint32_t count,
                         const std::int16_t* out) const;
    // The body of read() once its arguments are checked.
    VELMORA_ERRNUM copy(int channel, std::uint64_t first_sample, std::uint32_t count,
                        std::int16_t* out) REQUIRES(mutex_read_);
    // Releases the frames of the channels read longest ago, other than keep, until `more`
    // bytes fit beside the rest within vmr_reader_cache_bytes.
    void make_room(std::size_t more, std::size_t keep) REQUIRES(mutex_read_);
    std::size_t frame_bytes(std::size_t channel) const REQUIRES(mutex_read_);

    static constexpr std::size_t window_bytes = 64 * 1024;

    // Serialises read and load_frame: every member below that a read changes is guarded by it
    // (or, for a reader read through read_in_turn, by its caller's turn). The header, the
    // index and what else construction sets are not changed afterwards.
    mutable vmu::Mutex mutex_read_;
    vmu::FileHandle file_ GUARDED_BY(mutex_read_);
    std::int64_t file_size_ = 0;
    std::uint64_t table_end_ = 0; // end of the channel table, where the frames begin
    vmr_file_header header_;
    VELMORA_ERRNUM open_error_ = VELMORA_ERR_OK;
    bool rebuilt_ = false;
    bool walk_reached_index_ = false; // the walk ended at an index (see rebuild_index)
    std::uint64_t patched_total_ = 0; // total_samples as the file had it, for a rebuild
    std::vector<std::uint64_t> index_;
    std::uint64_t frames_end_ = 0;                            // where the last frame of index_ ends
    std::vector<bool> frame_checked_ GUARDED_BY(mutex_read_); // per frame: frame_fits was true
    std::vector<std::unique_ptr<vmr_frame>> frames_ GUARDED_BY(mutex_read_);
    std::vector<std::uint32_t> frame_numbers_ GUARDED_BY(mutex_read_);
    std::vector<bool> frame_loaded_ GUARDED_BY(mutex_read_);
    std::vector<std::uint8_t> block_ GUARDED_BY(mutex_read_);       // reused buffer of one block
    std::vector<std::uint8_t> table_bytes_ GUARDED_BY(mutex_read_); // one end-offset table
    std::vector<std::uint8_t> window_ GUARDED_BY(mutex_read_); // bytes of the file from window_at_
    std::uint64_t window_at_ GUARDED_BY(mutex_read_) = 0;
    std::unique_ptr<vmr_v1_thread_group> group_; // started at the first large version-1 frame
    std::uint64_t decodes_ GUARDED_BY(mutex_read_) = 0;
    // Per channel: when its frame was last loaded or read.
    std::vector<std::uint64_t> last_use_ GUARDED_BY(mutex_read_);
    std::uint64_t uses_ GUARDED_BY(mutex_read_) = 0;
    std::size_t cached_bytes_ GUARDED_BY(mutex_read_) = 0; // sum of frame_bytes over channels
    // Handed to the frames, which mark themselves decoded under it (vmr_frame::encoded); the
    // reader never waits on it and guards nothing with it.
    vmu::Mutex mutex_;
    vmu::ConditionVariable condition_;
};

} // namespace OrvanecAPI
