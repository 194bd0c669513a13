#include "vmr/vmr_writer_frame.h"

#include "vmr/vmr_v1.h"

#include <algorithm>
#include <cstring>

namespace OrvanecAPI {

namespace {

// Version 0: the samples are kept until the frame is complete, then encoded at once (the
// stream's cuts depend on the differences on both sides of every point).
class v0_frame final : public vmr_writer_frame {
public:
    explicit v0_frame(const vmr_file_header& header) : frame_(&header, nullptr, nullptr) {}

    void append(const std::int16_t* samples, std::uint32_t count) override {
        frame_.samples.insert(frame_.samples.end(), samples, samples + count);
        size_ += count;
    }
    void encode() override {
        frame_.encode();
        encoded = true;
    }
    std::uint32_t encoded_size() const override { return frame_.encoded_size(); }
    bool write(vmu::file_handle file) const override { return frame_.write(file); }
    void append_encoded(std::vector<std::uint8_t>& out) const override {
        frame_.append_encoded(out);
    }
    void clear() override {
        frame_.samples.clear();
        size_ = 0;
        encoded = false;
    }

private:
    vmr_v0_frame frame_;
};

// Version 1: every block of 1024 samples is encoded the moment it is complete, while its
// samples are still in the cache, straight from the caller's memory when a piece holds the
// whole block; only the samples of a block that spans two pieces are copied, into `staging_`.
// The block sizes go into the table at the front of the channel block as the blocks are made.
class v1_frame final : public vmr_writer_frame {
public:
    explicit v1_frame(const vmr_file_header& header)
        : bits_(header.bits_per_sample), blocks_(vmr_v1_block_count(header.samples_per_frame)),
          // Not value-initialised: the pages a frame never fills are never touched.
          bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(
              vmr_v1_max_encoded_size(header.samples_per_frame))),
          at_(2 * std::size_t{blocks_}),
          // A block never holds more samples than the frame, so small frames stay small.
          staging_(std::make_unique_for_overwrite<std::int16_t[]>(
              std::min(header.samples_per_frame, vmr_v1_block_samples))) {}

    void append(const std::int16_t* samples, std::uint32_t count) override {
        size_ += count;
        if (staged_ != 0) {
            const std::uint32_t take = std::min(count, vmr_v1_block_samples - staged_);
            std::copy_n(samples, take, staging_.get() + staged_);
            staged_ += take;
            samples += take;
            count -= take;
            if (staged_ < vmr_v1_block_samples) {
                return;
            }
            put_block(staging_.get(), vmr_v1_block_samples);
            staged_ = 0;
        }
        // Blocks start every 1024 samples from the frame's start, and the frame has room for
        // count samples, so a whole block here is a whole block of the frame.
        for (; count >= vmr_v1_block_samples; count -= vmr_v1_block_samples) {
            put_block(samples, vmr_v1_block_samples);
            samples += vmr_v1_block_samples;
        }
        if (count != 0) {
            std::copy_n(samples, count, staging_.get());
            staged_ = count;
        }
    }

    void encode() override {
        if (staged_ != 0) {
            put_block(staging_.get(), staged_); // the frame's short last block
            staged_ = 0;
        }
        if (done_ < blocks_) {
            // A short frame: its table has one entry per block it has.
            const std::size_t table = 2 * std::size_t{blocks_};
            std::memmove(bytes_.get() + 2 * std::size_t{done_}, bytes_.get() + table, at_ - table);
            at_ -= table - 2 * std::size_t{done_};
        }
        encoded = true;
    }

    std::uint32_t encoded_size() const override { return static_cast<std::uint32_t>(at_); }
    bool write(vmu::file_handle file) const override {
        return vmu::file_write(file, bytes_.get(), at_);
    }
    void append_encoded(std::vector<std::uint8_t>& out) const override {
        out.insert(out.end(), bytes_.get(), bytes_.get() + at_);
    }
    void clear() override {
        size_ = 0;
        encoded = false;
        staged_ = 0;
        done_ = 0;
        at_ = 2 * std::size_t{blocks_};
    }

private:
    void put_block(const std::int16_t* samples, std::uint32_t m) {
        const std::size_t size = vmr_v1_encode_block(bits_, samples, m, bytes_.get() + at_);
        vmr_store_be16(bytes_.get() + 2 * std::size_t{done_}, static_cast<std::uint16_t>(size));
        at_ += size;
        ++done_;
    }

    unsigned bits_;
    std::uint32_t blocks_;                    // blocks of a full frame
    std::unique_ptr<std::uint8_t[]> bytes_;   // size table, blocks, then room
    std::size_t at_;                          // end of the blocks made so far
    std::uint32_t done_ = 0;                  // blocks made so far
    std::unique_ptr<std::int16_t[]> staging_; // min(samples per frame, a block)
    std::uint32_t staged_ = 0;                // samples of the next block in staging_
};

} // namespace

std::unique_ptr<vmr_writer_frame> vmr_writer_frame::make(const vmr_file_header& header) {
    if (header.version == 0) {
        return std::make_unique<v0_frame>(header);
    }
    return std::make_unique<v1_frame>(header);
}

} // namespace OrvanecAPI
