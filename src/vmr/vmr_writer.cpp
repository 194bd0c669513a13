#include "vmr/vmr_writer.h"

#include "vmr/vmr_v0.h"
#include "vmr/vmr_v1.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <unistd.h>

namespace OrvanecAPI {

namespace {
// A channel whose queue holds more frames than this lets its producer go on; when every
// channel holds more, producers wait for the disk.
constexpr std::size_t queue_limit = 3;
} // namespace

vmr_writer::vmr_writer(std::uint32_t version, const char* path, std::uint16_t channels,
                       std::uint8_t is_interval, double interval_or_rate,
                       std::uint8_t bits_per_sample, std::uint32_t samples_per_frame) {
    header_.version = static_cast<std::uint8_t>(version);
    header_.channels = channels;
    header_.value_is_rate = static_cast<std::uint8_t>(is_interval ^ 1);
    header_.interval_or_rate = interval_or_rate;
    header_.bits_per_sample = bits_per_sample;
    header_.samples_per_frame = samples_per_frame;
    if (version > 1 || path == nullptr || !vmr_header_fields_valid(header_)) {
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
    header_.scales[static_cast<std::size_t>(channel)] = scale;
    return true;
}

bool vmr_writer::set_channel_label(int channel, const char* text, int length) {
    if (channel < 0 || channel >= header_.channels || length < 0 ||
        (text == nullptr && length > 0)) {
        return false;
    }
    header_.labels[static_cast<std::size_t>(channel)].assign(text == nullptr ? "" : text,
                                                             static_cast<std::size_t>(length));
    return true;
}

bool vmr_writer::header_metadata_add(std::uint32_t key, const void* data, std::uint32_t size) {
    if (key == vmr_reserved_key || (data == nullptr && size > 0)) {
        return false;
    }
    header_.metadata.add(key, data, data == nullptr ? 0 : size);
    return true;
}

VELMORA_ERRNUM vmr_writer::start_writing_frames() {
    if (init_error_ != VELMORA_ERR_OK) {
        return init_error_;
    }
    if (started_) {
        return VELMORA_ERR_OK;
    }
    const std::vector<std::uint8_t> bytes = header_.serialize();
    if (!vmu::file_write(file_.get(), bytes.data(), bytes.size())) {
        const vmu::LockGuard lock(mutex_);
        fail(VELMORA_ERR_INTERNAL);
    }
    position_ = static_cast<std::int64_t>(bytes.size());
    thread_ = boost::thread([this] { (*this)(); });
    started_ = true;
    const vmu::LockGuard lock(mutex_);
    return io_error_;
}

std::unique_ptr<vmr_frame> vmr_writer::new_frame() {
    if (!spare_.empty()) {
        std::unique_ptr<vmr_frame> frame = std::move(spare_.back());
        spare_.pop_back();
        frame->samples.clear();
        frame->encoded = false;
        return frame;
    }
    std::unique_ptr<vmr_frame> frame;
    if (header_.version == 0) {
        frame = std::make_unique<vmr_v0_frame>(&header_, &mutex_, &condition_);
    } else {
        frame = std::make_unique<vmr_v1_frame>(&header_, &mutex_, &condition_);
    }
    frame->samples.reserve(header_.samples_per_frame);
    return frame;
}

void vmr_writer::wait_for_room(std::size_t limit) {
    const vmu::LockGuard lock(mutex_);
    for (;;) {
        // A failed disk still drains the queues, so this wait always ends.
        std::size_t shortest = queues_.empty() ? 0 : queues_[0].size();
        for (const auto& queue : queues_) {
            shortest = std::min(shortest, queue.size());
        }
        if (shortest <= limit || finishing_) {
            return;
        }
        if (hooks_.on_wait) {
            hooks_.on_wait();
        }
        condition_.wait(mutex_);
    }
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
    if (!started_ || finalized_) {
        return VELMORA_ERR_NOT_SUPPORTED;
    }
    wait_for_room(queue_limit);
    {
        const vmu::LockGuard lock(mutex_);
        if (finishing_) {
            return io_error_ != VELMORA_ERR_OK ? io_error_ : VELMORA_ERR_NOT_SUPPORTED;
        }
        auto& queue = queues_[static_cast<std::size_t>(channel)];
        if (queue.empty()) {
            queue.push_back(new_frame());
        }
        const std::uint32_t per_frame = header_.samples_per_frame;
        while (count > 0) {
            vmr_frame& open = *queue.back();
            const auto room = static_cast<std::uint32_t>(per_frame - open.samples.size());
            const std::uint32_t take = std::min(room, count);
            open.samples.insert(open.samples.end(), samples, samples + take);
            samples += take;
            count -= take;
            if (open.samples.size() == per_frame) {
                open.encode();
                queue.push_back(new_frame());
            }
        }
    }
    condition_.notify_all();
    const vmu::LockGuard lock(mutex_);
    return io_error_;
}

std::size_t vmr_writer::queued_frames(int channel) const {
    const vmu::LockGuard lock(mutex_);
    if (channel < 0 || static_cast<std::size_t>(channel) >= queues_.size()) {
        return 0;
    }
    return queues_[static_cast<std::size_t>(channel)].size();
}

std::uint32_t vmr_writer::ready_samples() const {
    if (queues_.empty() || queues_[0].empty()) {
        return 0;
    }
    const std::size_t n = queues_[0].front()->samples.size();
    for (const auto& queue : queues_) {
        if (queue.empty() || !queue.front()->encoded || queue.front()->samples.size() != n) {
            return 0;
        }
    }
    return static_cast<std::uint32_t>(n);
}

void vmr_writer::fail(VELMORA_ERRNUM code) {
    if (io_error_ == VELMORA_ERR_OK) {
        io_error_ = code;
    }
}

void vmr_writer::write_ready_frames() {
    const std::size_t channels = header_.channels;
    std::vector<std::uint8_t> table(4 * channels);
    // The oldest frame of each channel, taken from the queues under the lock (producers
    // append to the same queues meanwhile). These frames are encoded and only this thread
    // removes them, so their bytes are read without the lock.
    std::vector<const vmr_frame*> oldest(channels);
    bool wrote = false;
    for (;;) {
        std::uint32_t n = 0;
        bool failed = false;
        {
            const vmu::LockGuard lock(mutex_);
            n = ready_samples();
            failed = io_error_ != VELMORA_ERR_OK;
            for (std::size_t c = 0; c < channels && n != 0; ++c) {
                oldest[c] = queues_[c].front().get();
            }
        }
        if (n == 0) {
            break;
        }
        if (hooks_.before_write_set) {
            hooks_.before_write_set();
        }
        bool ok = !failed;
        if (ok) {
            frame_offsets_.push_back(static_cast<std::uint64_t>(position_));
            std::uint32_t end = static_cast<std::uint32_t>(4 * channels);
            for (std::size_t c = 0; c < channels; ++c) {
                end += oldest[c]->encoded_size();
                for (int i = 0; i < 4; ++i) {
                    table[4 * c + static_cast<std::size_t>(i)] =
                        static_cast<std::uint8_t>(end >> (8 * i));
                }
            }
            ok = vmu::file_write(file_.get(), table.data(), table.size());
            for (std::size_t c = 0; c < channels && ok; ++c) {
                ok = oldest[c]->write(file_.get());
            }
            position_ += end;
            header_.total_samples += n;
            wrote = true;
        }
        for (std::size_t c = 0; c < channels; ++c) {
            {
                const vmu::LockGuard lock(mutex_);
                if (!ok) {
                    fail(VELMORA_ERR_INTERNAL);
                }
                spare_.push_back(std::move(queues_[c].front()));
                queues_[c].pop_front();
            }
            condition_.notify_all();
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
                while (!finishing_ && ready_samples() != header_.samples_per_frame) {
                    condition_.wait(mutex_);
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
            for (auto& queue : queues_) {
                queue.clear();
            }
        }
        condition_.notify_all();
    }
}

void vmr_writer::flush_frames(bool finish) {
    if (finish) {
        const vmu::LockGuard lock(mutex_);
        for (auto& queue : queues_) {
            if (!queue.empty() && !queue.back()->encoded &&
                queue.back()->samples.size() < header_.samples_per_frame) {
                queue.back()->encode();
            }
        }
        finishing_ = true;
    }
    condition_.notify_all();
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
    if (finalized_) {
        return final_result_;
    }
    finalized_ = true;
    if (init_error_ != VELMORA_ERR_OK) {
        final_result_ = init_error_;
        return final_result_;
    }
    if (started_) {
        flush_frames(true);
        thread_.join();
    }
    VELMORA_ERRNUM result;
    {
        const vmu::LockGuard lock(mutex_);
        result = io_error_;
    }
    if (!started_) {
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
