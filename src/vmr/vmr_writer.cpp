#include "vmr/vmr_writer.h"

#include "vmr/vmr_v0.h"
#include "vmr/vmr_v1.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <unistd.h>

namespace OrvanecAPI {

namespace {
// A channel whose queue holds more frames than the queue limit lets its producer go on; when
// every channel holds more, producers wait for the disk. The limit is three frames, or as many
// as hold queue_floor_samples when frames are smaller: frames of a few samples each would
// otherwise hand the producer and the writing thread the lock and a wake-up at every frame.
constexpr std::size_t queue_frames = 3;
constexpr std::size_t queue_floor_samples = 4096;
} // namespace

std::uint64_t vmr_max_frame_size(const vmr_file_header& header) {
    const std::uint64_t block = header.version == 0
                                    ? vmr_v0_max_block_size(header.samples_per_frame)
                                    : vmr_v1_max_block_size(header.samples_per_frame);
    return std::uint64_t{header.channels} * (4 + block);
}

vmr_writer::vmr_writer(std::uint32_t version, const char* path, std::uint16_t channels,
                       std::uint8_t is_interval, double interval_or_rate,
                       std::uint8_t bits_per_sample, std::uint32_t samples_per_frame) {
    header_.version = static_cast<std::uint8_t>(version);
    header_.channels = channels;
    header_.value_is_rate = static_cast<std::uint8_t>(is_interval ^ 1);
    header_.interval_or_rate = interval_or_rate;
    header_.bits_per_sample = bits_per_sample;
    header_.samples_per_frame = samples_per_frame;
    if (samples_per_frame != 0) {
        queue_limit_ = std::max(queue_frames,
                                (queue_floor_samples + samples_per_frame - 1) / samples_per_frame);
    }
    if (version > 1 || path == nullptr || is_interval > 1 || !vmr_header_fields_valid(header_) ||
        vmr_max_frame_size(header_) > vmr_max_frame_bytes) {
        header_ = vmr_file_header();
        init_error_ = VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        return;
    }
    header_.scales.assign(channels, 1.0);
    header_.labels.resize(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        char text[16];
        std::snprintf(text, sizeof text, "Ch%d", static_cast<int>(c + 1));
        header_.labels[c] = text;
    }
    file_.reset(vmu::file_create(path));
    if (!file_) {
        init_error_ = VELMORA_ERR_FILE_DOES_NOT_EXIST;
        return;
    }
    queues_.resize(channels);
    has_open_.assign(channels, 0);
    full_frames_.assign(channels, 0);
    oldest_.resize(channels);
    table_.resize(4 * static_cast<std::size_t>(channels));
    open_.resize(channels);
}

vmr_writer::~vmr_writer() {
    try {
        finalize();
    } catch (...) {
        // Destruction must not throw; the file stays as far as it was written.
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool vmr_writer::set_channel_scale(int channel, double scale) {
    if (channel < 0 || channel >= header_.channels) {
        return false;
    }
    const vmu::LockGuard control(control_mutex_);
    header_.scales[static_cast<std::size_t>(channel)] = scale;
    return true;
}

bool vmr_writer::set_channel_label(int channel, const char* text, int length) {
    if (channel < 0 || channel >= header_.channels || length < 0 ||
        (text == nullptr && length > 0)) {
        return false;
    }
    const vmu::LockGuard control(control_mutex_);
    header_.labels[static_cast<std::size_t>(channel)].assign(text == nullptr ? "" : text,
                                                             static_cast<std::size_t>(length));
    return true;
}

VELMORA_ERRNUM vmr_writer::header_metadata_add(std::uint32_t key, const void* data,
                                               std::uint32_t size) {
    const vmu::LockGuard control(control_mutex_);
    if (key == vmr_reserved_key ||
        (header_.version == 0 && header_.metadata.empty() && size == 0)) {
        return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
    }
    if (data == nullptr && size > 0) {
        return VELMORA_ERR_ARGUMENT_POINTER_NULL;
    }
    header_.metadata.add(key, data, data == nullptr ? 0 : size);
    return VELMORA_ERR_OK;
}

VELMORA_ERRNUM vmr_writer::start_writing_frames() {
    if (init_error_ != VELMORA_ERR_OK) {
        return init_error_;
    }
    const vmu::LockGuard control(control_mutex_);
    if (finalized_) {
        return VELMORA_ERR_NOT_SUPPORTED;
    }
    {
        const vmu::LockGuard lock(mutex_);
        if (started_) {
            return VELMORA_ERR_OK;
        }
    }
    const std::vector<std::uint8_t> bytes = header_.serialize();
    const bool written = vmu::file_write(file_.get(), bytes.data(), bytes.size());
    position_ = static_cast<std::int64_t>(bytes.size());
    thread_ = boost::thread([this] { (*this)(); });
    const vmu::LockGuard lock(mutex_);
    if (!written) {
        fail(VELMORA_ERR_INTERNAL);
    }
    started_ = true;
    note_taking();
    return io_error_;
}

std::unique_ptr<vmr_writer_frame> vmr_writer::new_frame() {
    if (!spare_.empty()) {
        std::unique_ptr<vmr_writer_frame> frame = std::move(spare_.back());
        spare_.pop_back();
        frame->clear();
        return frame;
    }
    return vmr_writer_frame::make(header_);
}

bool vmr_writer::has_room() const {
    // The shortest queue holds the frames of the sets complete but not written, and the open
    // frame; a channel without samples yet holds none. A failed disk still drains the queues,
    // so the wait this serves always ends.
    return finishing_ || refusing_ || open_channels_ < queues_.size() ||
           complete_sets_ - written_sets_ + 1 <= queue_limit_;
}

bool vmr_writer::await_room() {
    while (!has_room()) {
        if (hooks_.on_wait) {
            hooks_.on_wait();
        }
        ++producers_waiting_;
        room_.wait(mutex_);
        --producers_waiting_;
    }
    return finishing_ || refusing_;
}

VELMORA_ERRNUM vmr_writer::wait_for_room(bool& finishing) {
    const vmu::LockGuard lock(mutex_);
    // Before start_writing_frames no samples are taken (and no thread would make room).
    finishing = !started_ || await_room();
    return io_error_;
}

bool vmr_writer::publish(std::size_t channel) {
    std::unique_ptr<vmr_writer_frame>& open = open_[channel];
    bool completed = false;
    {
        const vmu::LockGuard lock(mutex_);
        if (await_room()) {
            return false;
        }
        queues_[channel].push_back(std::move(open));
        open = new_frame();
        // The channel filled frame number full_frames_ (counting from 0); when it was one of
        // the channels holding the least, the least may now have grown.
        const std::uint64_t before = full_frames_[channel]++;
        if (before == complete_sets_ && ++ahead_ == queues_.size()) {
            while (ahead_ == queues_.size()) {
                ++complete_sets_;
                ahead_ = static_cast<std::uint32_t>(std::count_if(
                    full_frames_.begin(), full_frames_.end(),
                    [this](std::uint64_t n) REQUIRES(mutex_) { return n > complete_sets_; }));
            }
            completed = thread_waiting_;
        }
        note_taking();
    }
    if (completed) {
        work_.notify_one();
    }
    return true;
}

VELMORA_ERRNUM vmr_writer::write_samples(int channel, const std::int16_t* samples,
                                         std::uint32_t count) {
    if (init_error_ != VELMORA_ERR_OK) {
        return init_error_;
    }
    if (channel < 0 || channel >= header_.channels) {
        return VELMORA_ERR_INVALID_CHANNEL;
    }
    if (samples == nullptr && count > 0) {
        return VELMORA_ERR_ARGUMENT_POINTER_NULL;
    }
    // Producers take turns from here on. Finalize may begin at any moment; it sets refusing_
    // first, so publish() stops, and takes the open frames under producer_mutex_ (closed_):
    // whichever of the two gets that lock first, the samples taken are those the file holds.
    const vmu::LockGuard producer(producer_mutex_);
    VELMORA_ERRNUM result = VELMORA_ERR_OK;
    if (!taking_.load(std::memory_order_acquire)) {
        bool finishing = false;
        result = wait_for_room(finishing);
        if (finishing) {
            // Not started, finalize has begun, or the writing thread stopped on a failure:
            // the samples are dropped.
            return result != VELMORA_ERR_OK ? result : VELMORA_ERR_NOT_SUPPORTED;
        }
    }
    if (closed_) {
        const vmu::LockGuard lock(mutex_);
        return io_error_ != VELMORA_ERR_OK ? io_error_ : VELMORA_ERR_NOT_SUPPORTED;
    }
    const auto c = static_cast<std::size_t>(channel);
    if (!open_[c]) {
        const vmu::LockGuard lock(mutex_);
        open_[c] = new_frame();
        has_open_[c] = 1;
        ++open_channels_;
        note_taking();
    }
    const std::uint32_t per_frame = header_.samples_per_frame;
    bool published = false;
    while (count > 0) {
        vmr_writer_frame& open = *open_[c];
        const std::uint32_t take = std::min(per_frame - open.size(), count);
        open.append(samples, take);
        samples += take;
        count -= take;
        if (open.size() == per_frame) {
            open.encode();
            if (!publish(c)) {
                // Finalize has begun, or the writing thread stopped: the samples not taken
                // yet are dropped. The full frame stays open, and finalize queues it behind
                // the others: when the call had taken all of its samples, they all reach the
                // file and the call succeeded.
                const vmu::LockGuard lock(mutex_);
                return io_error_ != VELMORA_ERR_OK ? io_error_
                       : count == 0                ? VELMORA_ERR_OK
                                                   : VELMORA_ERR_NOT_SUPPORTED;
            }
            published = true;
        }
    }
    if (published) {
        const vmu::LockGuard lock(mutex_);
        result = io_error_;
    }
    return result;
}

std::size_t vmr_writer::queued_frames(int channel) const {
    const vmu::LockGuard lock(mutex_);
    if (channel < 0 || static_cast<std::size_t>(channel) >= queues_.size()) {
        return 0;
    }
    const auto c = static_cast<std::size_t>(channel);
    return queues_[c].size() + has_open_[c];
}

namespace {
std::atomic<std::uint64_t> wakeups_of_all_writers{0};
} // namespace

std::uint64_t vmr_writer::thread_wakeups() const {
    const vmu::LockGuard lock(mutex_);
    return wakeups_;
}

std::uint64_t vmr_writer::all_thread_wakeups() {
    return wakeups_of_all_writers.load(std::memory_order_relaxed);
}

std::uint32_t vmr_writer::ready_samples() const {
    if (complete_sets_ > written_sets_) {
        return header_.samples_per_frame;
    }
    if (!finishing_ || queues_.empty() || queues_[0].empty()) {
        return 0;
    }
    // Finishing: the open frames were encoded, short ones too; a set is ready while the oldest
    // frames of all channels hold the same number of samples.
    const std::uint32_t n = queues_[0].front()->size();
    for (const auto& queue : queues_) {
        if (queue.empty() || !queue.front()->encoded || queue.front()->size() != n) {
            return 0;
        }
    }
    return static_cast<std::uint32_t>(n);
}

void vmr_writer::fail(VELMORA_ERRNUM code) {
    if (io_error_ == VELMORA_ERR_OK) {
        io_error_ = code;
    }
    note_taking();
}

void vmr_writer::note_taking() {
    taking_.store(started_ && !refusing_ && !finishing_ && io_error_ == VELMORA_ERR_OK &&
                      has_room(),
                  std::memory_order_release);
}

void vmr_writer::write_ready_frames() {
    const std::size_t channels = header_.channels;
    bool wrote = false;
    for (;;) {
        std::uint32_t n = 0;
        bool failed = false;
        {
            // The oldest frame of each channel, taken from the queues under the lock
            // (producers append to the same queues meanwhile). These frames are encoded and
            // only this thread removes them, so their bytes are read without the lock.
            const vmu::LockGuard lock(mutex_);
            n = ready_samples();
            failed = io_error_ != VELMORA_ERR_OK;
            for (std::size_t c = 0; c < channels && n != 0; ++c) {
                oldest_[c] = queues_[c].front().get();
            }
        }
        if (n == 0) {
            break;
        }
        if (hooks_.before_write_set) {
            hooks_.before_write_set();
        }
        bool ok = !failed;
        VELMORA_ERRNUM failure = VELMORA_ERR_INTERNAL;
        std::uint64_t end = 4 * std::uint64_t{channels};
        if (ok) {
            for (std::size_t c = 0; c < channels; ++c) {
                end += oldest_[c]->encoded_size();
                vmr_store_le32(table_.data() + 4 * c, static_cast<std::uint32_t>(end));
            }
            if (end > vmr_max_frame_bytes) {
                // The construction refuses every geometry whose frames can grow this large;
                // should one still, nothing of it is written.
                ok = false;
                failure = VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
            }
        }
        if (ok) {
            frame_offsets_.push_back(static_cast<std::uint64_t>(position_));
            ok = vmu::file_write(file_.get(), table_.data(), table_.size());
            for (std::size_t c = 0; c < channels && ok; ++c) {
                ok = oldest_[c]->write(file_.get());
            }
            position_ += static_cast<std::int64_t>(end);
            header_.total_samples += n;
            wrote = true;
        }
        bool wake = false;
        {
            const vmu::LockGuard lock(mutex_);
            if (!ok) {
                fail(failure);
            }
            for (std::size_t c = 0; c < channels; ++c) {
                spare_.push_back(std::move(queues_[c].front()));
                queues_[c].pop_front();
            }
            if (n == header_.samples_per_frame && complete_sets_ > written_sets_) {
                ++written_sets_;
            }
            note_taking();
            // Waiting producers are woken once the queues have drained to half the limit, so
            // that they go on for several frames rather than one.
            wake = producers_waiting_ != 0 &&
                   (complete_sets_ - written_sets_ <= queue_limit_ / 2 || !ok || finishing_);
        }
        if (wake) {
            room_.notify_all();
        }
    }
    if (wrote && !vmu::file_flush(file_.get())) {
        const vmu::LockGuard lock(mutex_);
        fail(VELMORA_ERR_INTERNAL);
    }
}

void vmr_writer::operator()() {
    try {
        for (;;) {
            bool finish = false;
            {
                const vmu::LockGuard lock(mutex_);
                while (!finishing_ && complete_sets_ == written_sets_) {
                    if (hooks_.on_thread_wait) {
                        hooks_.on_thread_wait();
                    }
                    thread_waiting_ = true;
                    work_.wait(mutex_);
                    thread_waiting_ = false;
                    ++wakeups_;
                    wakeups_of_all_writers.fetch_add(1, std::memory_order_relaxed);
                }
                finish = finishing_;
            }
            write_ready_frames();
            if (finish) {
                return;
            }
        }
    } catch (...) {
        // Out of memory here: no further frame reaches the file; finalize reports it.
        {
            const vmu::LockGuard lock(mutex_);
            fail(VELMORA_ERR_STD_EXCEPTION);
            finishing_ = true;
            note_taking();
            for (auto& queue : queues_) {
                queue.clear();
            }
        }
        room_.notify_all();
    }
}

bool vmr_writer::write_index() {
    std::vector<std::uint8_t> bytes;
    vmr_byte_appender put(bytes);
    put.u32(static_cast<std::uint32_t>(frame_offsets_.size()));
    for (const std::uint64_t offset : frame_offsets_) {
        put.u64(offset);
    }
    put.bytes(vmr_magic, vmr_magic_size);
    header_.index_offset = static_cast<std::uint64_t>(position_);
    return vmu::file_write(file_.get(), bytes.data(), bytes.size());
}

VELMORA_ERRNUM vmr_writer::finalize() {
    // Held throughout: a second finalize, and a start, wait for this one to end.
    const vmu::LockGuard control(control_mutex_);
    if (finalized_) {
        return final_result_;
    }
    finalized_ = true;
    if (init_error_ != VELMORA_ERR_OK) {
        final_result_ = init_error_;
        return final_result_;
    }
    bool started = false;
    {
        // From here on producers take no samples; those waiting for room, before a call or
        // inside one, return.
        const vmu::LockGuard lock(mutex_);
        refusing_ = true;
        note_taking();
        started = started_;
    }
    if (started) {
        room_.notify_all();
        {
            // The open frames, short or empty, are encoded and queued behind the full ones;
            // an empty one is never written (a set of no samples is never ready). A full one
            // was left by a producer that stopped at finalize, already encoded.
            const vmu::LockGuard producer(producer_mutex_);
            closed_ = true;
            for (auto& open : open_) {
                if (open && !open->encoded) {
                    open->encode();
                }
            }
            const vmu::LockGuard lock(mutex_);
            for (std::size_t c = 0; c < open_.size(); ++c) {
                if (open_[c]) {
                    queues_[c].push_back(std::move(open_[c]));
                    has_open_[c] = 0;
                }
            }
            finishing_ = true;
            note_taking();
        }
        work_.notify_one();
        room_.notify_all();
        thread_.join();
    }
    VELMORA_ERRNUM result;
    {
        const vmu::LockGuard lock(mutex_);
        result = io_error_;
    }
    if (!started) {
        // Nothing was ever written: the file is left empty rather than half a recording.
        result = VELMORA_ERR_NOT_SUPPORTED;
    } else if (result == VELMORA_ERR_OK) {
        const bool ok = write_index() &&
                        vmu::file_seek(file_.get(), vmr_total_samples_offset, SEEK_SET) ==
                            vmr_total_samples_offset &&
                        vmu::write_le(file_.get(), header_.total_samples) &&
                        vmu::file_seek(file_.get(), vmr_index_offset_offset, SEEK_SET) ==
                            vmr_index_offset_offset &&
                        vmu::write_le(file_.get(), header_.index_offset) &&
                        vmu::file_flush(file_.get());
        if (!ok) {
            result = VELMORA_ERR_INTERNAL;
        }
    }
    if (!file_.close() && result == VELMORA_ERR_OK) {
        result = VELMORA_ERR_INTERNAL;
    }
    {
        const vmu::LockGuard lock(mutex_);
        for (auto& queue : queues_) {
            queue.clear();
        }
        spare_.clear();
    }
    final_result_ = result;
    return result;
}

} // namespace OrvanecAPI
