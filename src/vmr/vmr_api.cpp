// The exported recording functions and their two handle tables. They run outside the device
// export frame: no trace lines, no error callback; every one catches what is thrown and
// returns a plain int.
#include "vmr.h"

#include "vmr/vmr_handles.h"
#include "vmr/vmr_reader.h"
#include "vmr/vmr_writer.h"
#include "vmu/lock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>

using OrvanecAPI::vmr_reader;
using OrvanecAPI::vmr_writer;

namespace {

constexpr int invalid_handle_result = 1;
constexpr std::size_t table_slots = 0x20000;

// How a call holds the object of its handle.
enum class hold_kind {
    call, // beside any other call
    turn, // one at a time with the other `turn` calls on the object (a reader's reads)
    take, // and makes the handle invalid (finalize, close)
};

// Slots of objects, with no lock on a call's way. A slot's state word says whether the slot
// holds an object (held_bit), whether calls may begin on it (open_bit), whether a `turn` call
// runs on it (turn_bit) and whether one waits for that (wait_bit), and how many other calls on
// it are in flight (the rest, in units of one_call). A call counts itself in with one
// compare-and-swap, refused when the slot is not open, and out with one read-modify-write.
// Finalising or closing clears open_bit in the same step as it counts itself in, so calls
// beginning later find no object while those in flight keep theirs, and whichever of them ends
// last destroys the object and empties the slot. A `turn` call sets turn_bit instead of counting
// itself in when the bit is clear; otherwise it counts itself in, and under the slot's
// turn_mutex sets wait_bit and sleeps on turn_free until it can change its count into
// turn_bit. A `turn` call ending clears both bits, and when wait_bit was set wakes one sleeper,
// which sets wait_bit again when others still sleep. Slots lie in chunks of chunk_slots made
// when first needed and kept for the life of the process (a sleeper may be woken after the
// object is gone), each slot on cache lines of its own: calls on different handles share no
// lock and no line.
template <class T>
class handle_table {
    static constexpr std::uint32_t open_bit = 1;
    static constexpr std::uint32_t held_bit = 2;
    static constexpr std::uint32_t turn_bit = 4;
    static constexpr std::uint32_t wait_bit = 8;
    static constexpr std::uint32_t one_call = 16;
    static constexpr std::size_t chunk_slots = 1024;
    static_assert(table_slots % chunk_slots == 0);

    struct alignas(64) slot {
        std::atomic<std::uint32_t> state{0};
        // Written while the slot is held but not open, by add() and by the last call out;
        // read by calls counted in, which the state word orders after add().
        T* object = nullptr;
        // Only `turn` calls that find the turn taken, and the `turn` call that wakes one.
        vmu::Mutex turn_mutex;
        vmu::ConditionVariable turn_free;
        std::uint32_t sleepers GUARDED_BY(turn_mutex) = 0;
    };
    struct chunk {
        std::array<slot, chunk_slots> slots;
    };

public:
    // A call's hold on a slot's object: the object lives at least until the hold ends.
    class hold {
    public:
        hold() = default;
        hold(const hold&) = delete;
        hold& operator=(const hold&) = delete;
        ~hold() {
            if (slot_ != nullptr) {
                leave(*slot_, turn_);
            }
        }
        T* get() const { return slot_ != nullptr ? slot_->object : nullptr; }

    private:
        friend class handle_table;
        slot* slot_ = nullptr;
        bool turn_ = false; // holds turn_bit rather than one_call
    };

    handle_table() = default;
    handle_table(const handle_table&) = delete;
    handle_table& operator=(const handle_table&) = delete;

    // The lowest empty slot's index, or -1 when every slot is taken (the object is then
    // destroyed).
    int add(std::unique_ptr<T> object) {
        const int index = reserve();
        if (index >= 0) {
            publish(index, std::move(object));
        }
        return index;
    }

    // Takes the lowest empty slot for an object made afterwards, and gives its index, or -1
    // when every slot is taken. No call finds an object in the slot until publish; unreserve
    // gives the slot back.
    int reserve() {
        const std::size_t slots = slots_.load(std::memory_order_relaxed);
        for (std::size_t k = 0; k * chunk_slots < slots; ++k) {
            chunk& c = chunk_made(k);
            for (std::size_t i = 0; i < chunk_slots && k * chunk_slots + i < slots; ++i) {
                slot& s = c.slots[i];
                std::uint32_t empty = 0;
                if (s.state.load(std::memory_order_relaxed) == 0 &&
                    s.state.compare_exchange_strong(empty, held_bit, std::memory_order_acquire,
                                                    std::memory_order_relaxed)) {
                    return static_cast<int>(k * chunk_slots + i);
                }
            }
        }
        return -1;
    }
    void publish(int index, std::unique_ptr<T> object) {
        slot& s = *find(index);
        s.object = object.release();
        s.state.store(held_bit | open_bit, std::memory_order_release);
    }
    void unreserve(int index) { find(index)->state.store(0, std::memory_order_release); }

    // Registration takes only slots below n (at most table_slots): the test hook of a full table.
    void limit_slots(std::size_t n) {
        slots_.store(std::min(n, table_slots), std::memory_order_relaxed);
    }

    // Holds the object of the slot as `kind` says; of two threads taking one handle only one
    // gets the object. The hold is empty when the handle is not valid.
    void enter(int handle, hold_kind kind, hold& h) {
        slot* s = find(handle);
        if (s == nullptr) {
            return;
        }
        std::uint32_t state = s->state.load(std::memory_order_relaxed);
        bool turn = false;
        std::uint32_t next = 0;
        do {
            if ((state & open_bit) == 0) {
                return;
            }
            turn = kind == hold_kind::turn && (state & turn_bit) == 0;
            next = (kind == hold_kind::take ? state & ~open_bit : state) +
                   (turn ? turn_bit : one_call);
        } while (!s->state.compare_exchange_weak(state, next, std::memory_order_acquire,
                                                 std::memory_order_relaxed));
        h.slot_ = s;
        h.turn_ = turn;
        if (kind == hold_kind::turn && !turn) {
            // Counted in while another call has the turn. The slot may close meanwhile; this
            // call still reads its object once its turn comes.
            wait_for_turn(*s);
            h.turn_ = true;
        }
    }

private:
    slot* find(int handle) const {
        const auto index = static_cast<unsigned>(handle);
        if (index >= table_slots) {
            return nullptr;
        }
        chunk* c = chunks_[index / chunk_slots].load(std::memory_order_acquire);
        return c != nullptr ? &c->slots[index % chunk_slots] : nullptr;
    }

    chunk& chunk_made(std::size_t k) {
        chunk* c = chunks_[k].load(std::memory_order_acquire);
        if (c == nullptr) {
            auto fresh = std::make_unique<chunk>();
            if (chunks_[k].compare_exchange_strong(c, fresh.get(), std::memory_order_acq_rel,
                                                   std::memory_order_acquire)) {
                c = fresh.release();
            }
        }
        return *c;
    }

    // Changes the calling call's count into turn_bit once the turn is free, sleeping on the
    // slot's turn_free meanwhile.
    static void wait_for_turn(slot& s) {
        const vmu::LockGuard lock(s.turn_mutex);
        std::uint32_t state = s.state.load(std::memory_order_relaxed);
        for (;;) {
            if ((state & turn_bit) == 0) {
                const std::uint32_t taken =
                    (state - one_call) | turn_bit | (s.sleepers != 0 ? wait_bit : std::uint32_t{0});
                if (s.state.compare_exchange_weak(state, taken, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                    return;
                }
            } else if ((state & wait_bit) == 0) {
                s.state.compare_exchange_weak(state, state | wait_bit, std::memory_order_relaxed,
                                              std::memory_order_relaxed);
            } else {
                // The call with the turn clears wait_bit and then takes turn_mutex before it
                // notifies, so it cannot notify between this look and the sleep.
                ++s.sleepers;
                s.turn_free.wait(s.turn_mutex);
                --s.sleepers;
                state = s.state.load(std::memory_order_relaxed);
            }
        }
    }

    // Takes a call's share out of the word. The last call out of a slot no longer open destroys
    // its object; a `turn` call ending wakes one sleeper when one may sleep.
    static void leave(slot& s, bool turn) {
        std::uint32_t after = 0;
        bool wake = false;
        if (turn) {
            const std::uint32_t before =
                s.state.fetch_and(~(turn_bit | wait_bit), std::memory_order_acq_rel);
            after = before & ~(turn_bit | wait_bit);
            wake = (before & wait_bit) != 0;
        } else {
            after = s.state.fetch_sub(one_call, std::memory_order_acq_rel) - one_call;
        }
        if (after == held_bit) {
            T* object = s.object;
            s.object = nullptr;
            s.state.store(0, std::memory_order_release);
            delete object;
        }
        if (wake) {
            { const vmu::LockGuard lock(s.turn_mutex); }
            s.turn_free.notify_one();
        }
    }

    std::array<std::atomic<chunk*>, table_slots / chunk_slots> chunks_{};
    std::atomic<std::size_t> slots_{table_slots};
};

// The tables live as long as the process: writers still open at exit are neither finalised
// nor closed, so an unfinished recording stays readable through index rebuilding.
handle_table<vmr_writer>& writers() {
    static auto* table = new handle_table<vmr_writer>();
    return *table;
}
handle_table<vmr_reader>& readers() {
    static auto* table = new handle_table<vmr_reader>();
    return *table;
}

// The test hook: one load on a call's way while none is set.
std::atomic<const std::function<void()>*>& call_hook() {
    static std::atomic<const std::function<void()>*> hook{nullptr};
    return hook;
}

void at_call_hook() {
    if (const std::function<void()>* hook = call_hook().load(std::memory_order_acquire)) {
        (*hook)();
    }
}

template <class Body>
int guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (VELMORA_ERRNUM code) {
        return static_cast<int>(code);
    } catch (const std::exception&) {
        return VELMORA_ERR_STD_EXCEPTION;
    } catch (...) {
        return VELMORA_ERRO_UNKNOWN_EXCEPTION;
    }
}

// Runs body on the object of a handle, which the call holds as `kind` says until body returns;
// with hold_kind::take the handle becomes invalid first (finalize, close).
template <class T, class Body>
int with_object(handle_table<T>& table, int handle, hold_kind kind, Body&& body) noexcept {
    return guarded([&]() -> int {
        typename handle_table<T>::hold hold;
        table.enter(handle, kind, hold);
        T* object = hold.get();
        if (object == nullptr) {
            return invalid_handle_result;
        }
        at_call_hook();
        return body(*object);
    });
}

template <class Body>
int with_writer(int handle, Body&& body) noexcept {
    return with_object(writers(), handle, hold_kind::call, body);
}

template <class Body>
int with_reader(int handle, Body&& body) noexcept {
    return with_object(readers(), handle, hold_kind::call, body);
}

// A reader's reads take turns: on the reader's slot, held from the moment they find it.
template <class Body>
int with_reader_turn(int handle, Body&& body) noexcept {
    return with_object(readers(), handle, hold_kind::turn, body);
}

int scaled_read(int handle, int channel, std::uint64_t first, std::uint32_t count, auto* out) {
    return with_reader_turn(handle, [&](vmr_reader& reader) -> int {
        // Checked in vmr_reader::read's order, so that the three reads answer alike.
        if (channel < 0 || channel >= reader.header().channels) {
            return VELMORA_ERR_INVALID_CHANNEL;
        }
        const std::uint64_t total = reader.header().total_samples;
        if (first > total || count > total - first) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        if (count != 0 && out == nullptr) {
            return VELMORA_ERR_RETURN_POINTER_NULL;
        }
        const double scale = reader.header().scales[static_cast<std::size_t>(channel)];
        // Converted in pieces through a fixed buffer, whatever count the caller asks for; the
        // buffer is left uninitialised (a read fills what it returns), as 8 KiB of zeros would
        // cost a small read more than the read itself.
        std::array<std::int16_t, 4096> raw;
        std::uint32_t done = 0;
        while (done < count) {
            const auto n = std::min<std::uint32_t>(raw.size(), count - done);
            const VELMORA_ERRNUM error = reader.read_in_turn(channel, first + done, n, raw.data());
            if (error != VELMORA_ERR_OK) {
                std::fill(out, out + count, 0);
                return error;
            }
            for (std::uint32_t i = 0; i < n; ++i) {
                const double value = raw[i] * scale;
                out[done + i] = static_cast<std::remove_reference_t<decltype(*out)>>(value);
            }
            done += n;
        }
        return VELMORA_ERR_OK;
    });
}

std::optional<OrvanecAPI::vmr_metadata::item> metadata_item(const vmr_reader& reader,
                                                            std::uint32_t item) {
    const auto& items = reader.header().metadata;
    if (item >= items.size()) {
        return std::nullopt;
    }
    return items.at(item);
}

} // namespace

namespace OrvanecAPI {

void vmr_limit_writer_slots(std::size_t n) { writers().limit_slots(n); }

void vmr_set_call_hook(std::function<void()> hook) {
    const std::function<void()>* fresh =
        hook ? new std::function<void()>(std::move(hook)) : nullptr;
    delete call_hook().exchange(fresh, std::memory_order_acq_rel);
}

} // namespace OrvanecAPI

extern "C" {

// ---- Writing ------------------------------------------------------------------------------

int vmrw_initialize_old(int* handle, uint32_t version, const char* path, uint16_t channels,
                        uint8_t is_interval, double interval_or_rate, uint8_t bits_per_sample,
                        uint32_t samples_per_frame) {
    return guarded([&]() -> int {
        if (handle == nullptr) {
            return VELMORA_ERR_RETURN_POINTER_NULL;
        }
        *handle = -1;
        if (path == nullptr) {
            return VELMORA_ERR_ARGUMENT_POINTER_NULL;
        }
        // The slot first: the writer creates (empties) its file, which a call refused for a
        // full table must leave as it was.
        const int slot = writers().reserve();
        if (slot < 0) {
            return VELMORA_ERR_BAD_HANDLE;
        }
        std::unique_ptr<vmr_writer> writer;
        try {
            writer =
                std::make_unique<vmr_writer>(version, path, channels, is_interval, interval_or_rate,
                                             bits_per_sample, samples_per_frame);
        } catch (...) {
            writers().unreserve(slot);
            throw;
        }
        if (writer->init_error() != VELMORA_ERR_OK) {
            writers().unreserve(slot);
            return writer->init_error();
        }
        writers().publish(slot, std::move(writer));
        *handle = slot;
        return VELMORA_ERR_OK;
    });
}

int vmrw_initialize(int* handle, const char* path, uint16_t channels, uint8_t is_interval,
                    double interval_or_rate, uint8_t bits_per_sample, uint32_t samples_per_frame) {
    return vmrw_initialize_old(handle, 1, path, channels, is_interval, interval_or_rate,
                               bits_per_sample, samples_per_frame);
}

int vmrw_set_channel_scale(int handle, int channel, double scale) {
    return with_writer(handle, [&](vmr_writer& writer) -> int {
        return writer.set_channel_scale(channel, scale) ? VELMORA_ERR_OK
                                                        : VELMORA_ERR_INVALID_CHANNEL;
    });
}

int vmrw_set_channel_label(int handle, int channel, const char* label, int length) {
    return with_writer(handle, [&](vmr_writer& writer) -> int {
        if (channel < 0 || channel >= writer.file_header().channels) {
            return VELMORA_ERR_INVALID_CHANNEL;
        }
        if (length < 0) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        return writer.set_channel_label(channel, label, length) ? VELMORA_ERR_OK
                                                                : VELMORA_ERR_ARGUMENT_POINTER_NULL;
    });
}

int vmrw_header_metadata_add(int handle, uint32_t key, const void* data, uint32_t size) {
    return with_writer(handle, [&](vmr_writer& writer) -> int {
        return writer.header_metadata_add(key, data, size);
    });
}

int vmrw_start_writing_frames(int handle) {
    return with_writer(handle,
                       [&](vmr_writer& writer) -> int { return writer.start_writing_frames(); });
}

int vmrw_write_samples(int handle, int channel, const int16_t* samples, uint32_t count) {
    return with_writer(handle, [&](vmr_writer& writer) -> int {
        return writer.write_samples(channel, samples, count);
    });
}

int vmrw_finalize(int handle) {
    // Out of the table first: the handle is invalid from here on, also when finalising fails;
    // calls still running on the writer keep it until they end.
    return with_object(writers(), handle, hold_kind::take,
                       [](vmr_writer& writer) -> int { return writer.finalize(); });
}

// ---- Reading ------------------------------------------------------------------------------

int vmrr_open(int* handle, const char* path) {
    return guarded([&]() -> int {
        if (handle == nullptr) {
            return VELMORA_ERR_RETURN_POINTER_NULL;
        }
        *handle = -1;
        if (path == nullptr) {
            return VELMORA_ERR_ARGUMENT_POINTER_NULL;
        }
        auto reader = std::make_unique<vmr_reader>(path);
        if (reader->open_error() != VELMORA_ERR_OK) {
            return reader->open_error();
        }
        const int slot = readers().add(std::move(reader));
        if (slot < 0) {
            return VELMORA_ERR_BAD_HANDLE;
        }
        *handle = slot;
        return VELMORA_ERR_OK;
    });
}

int vmrr_close(int handle) {
    return with_object(readers(), handle, hold_kind::take,
                       [](vmr_reader&) -> int { return VELMORA_ERR_OK; });
}

int vmrr_get_info(int handle, vmr_file_info* info) {
    return with_reader(handle, [&](vmr_reader& reader) -> int {
        if (info == nullptr) {
            return VELMORA_ERR_RETURN_POINTER_NULL;
        }
        const auto& h = reader.header();
        // Field by field: the alignment gaps of the caller's record are left as they are.
        info->version = h.version;
        info->channels = h.channels;
        info->bits_per_sample = h.bits_per_sample;
        info->total_samples = h.total_samples;
        info->samples_per_frame = h.samples_per_frame;
        info->index_offset = h.index_offset;
        if (h.value_is_rate != 0) {
            info->is_interval = 0;
            info->is_rate = 1;
            info->sample_rate = h.interval_or_rate;
            info->sample_interval = 1.0 / h.interval_or_rate;
        } else {
            info->is_interval = 1;
            info->is_rate = 0;
            info->sample_interval = h.interval_or_rate;
            info->sample_rate = 1.0 / h.interval_or_rate;
        }
        return VELMORA_ERR_OK;
    });
}

int vmrr_header_metadata_get_count(int handle, int* count) {
    return with_reader(handle, [&](vmr_reader& reader) -> int {
        if (count == nullptr) {
            return VELMORA_ERR_RETURN_POINTER_NULL;
        }
        *count = static_cast<int>(reader.header().metadata.size());
        return VELMORA_ERR_OK;
    });
}

int vmrr_header_metadata_get_info(int handle, uint32_t item, int* key, int* size) {
    return with_reader(handle, [&](vmr_reader& reader) -> int {
        if (key == nullptr || size == nullptr) {
            return VELMORA_ERR_RETURN_POINTER_NULL;
        }
        const auto entry = metadata_item(reader, item);
        if (!entry) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        *key = static_cast<int>(entry->key);
        *size = static_cast<int>(entry->size);
        return VELMORA_ERR_OK;
    });
}

int vmrr_header_metadata_get(int handle, uint32_t item, void* buffer, uint32_t size) {
    return with_reader(handle, [&](vmr_reader& reader) -> int {
        const auto entry = metadata_item(reader, item);
        if (!entry) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        const std::size_t n = std::min<std::size_t>(entry->size, size);
        if (n != 0 && buffer == nullptr) {
            return VELMORA_ERR_RETURN_POINTER_NULL;
        }
        if (n != 0) {
            std::memcpy(buffer, entry->data, n);
        }
        return VELMORA_ERR_OK;
    });
}

int vmrr_header_metadata_get_cstr(int handle, uint32_t item, char* buffer, uint32_t size) {
    return with_reader(handle, [&](vmr_reader& reader) -> int {
        const auto entry = metadata_item(reader, item);
        if (!entry) {
            return VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE;
        }
        if (size == 0) {
            return VELMORA_ERR_OK;
        }
        if (buffer == nullptr) {
            return VELMORA_ERR_RETURN_POINTER_NULL;
        }
        const std::size_t n = std::min<std::size_t>(entry->size, size - 1);
        if (n != 0) {
            std::memcpy(buffer, entry->data, n);
        }
        buffer[n] = '\0';
        return VELMORA_ERR_OK;
    });
}

int vmrr_get_channel_scale(int handle, int channel, double* scale) {
    return with_reader(handle, [&](vmr_reader& reader) -> int {
        if (scale == nullptr) {
            return VELMORA_ERR_RETURN_POINTER_NULL;
        }
        if (channel < 0 || channel >= reader.header().channels) {
            return VELMORA_ERR_INVALID_CHANNEL;
        }
        *scale = reader.header().scales[static_cast<std::size_t>(channel)];
        return VELMORA_ERR_OK;
    });
}

int vmrr_get_channel_label_length(int handle, int channel, int* length) {
    return with_reader(handle, [&](vmr_reader& reader) -> int {
        if (length == nullptr) {
            return VELMORA_ERR_RETURN_POINTER_NULL;
        }
        if (channel < 0 || channel >= reader.header().channels) {
            return VELMORA_ERR_INVALID_CHANNEL;
        }
        *length =
            static_cast<int>(reader.header().labels[static_cast<std::size_t>(channel)].size());
        return VELMORA_ERR_OK;
    });
}

int vmrr_get_channel_label(int handle, int channel, char* buffer, uint32_t size) {
    return with_reader(handle, [&](vmr_reader& reader) -> int {
        if (channel < 0 || channel >= reader.header().channels) {
            return VELMORA_ERR_INVALID_CHANNEL;
        }
        if (size == 0) {
            return VELMORA_ERR_OK;
        }
        if (buffer == nullptr) {
            return VELMORA_ERR_RETURN_POINTER_NULL;
        }
        const std::string& label = reader.header().labels[static_cast<std::size_t>(channel)];
        const std::size_t n = std::min<std::size_t>(label.size(), size - 1);
        // Like strncpy: stops at a zero byte and fills the rest of the n bytes with zeros.
        const std::size_t text = std::min(n, std::strlen(label.c_str()));
        std::memcpy(buffer, label.data(), text);
        std::memset(buffer + text, 0, n - text + 1);
        return VELMORA_ERR_OK;
    });
}

int vmrr_read_i(int handle, int channel, uint64_t first_sample, uint32_t count, int16_t* out) {
    return with_reader_turn(handle, [&](vmr_reader& reader) -> int {
        return reader.read_in_turn(channel, first_sample, count, out);
    });
}

int vmrr_read_d(int handle, int channel, uint64_t first_sample, uint32_t count, double* out) {
    return scaled_read(handle, channel, first_sample, count, out);
}

int vmrr_read_f(int handle, int channel, uint64_t first_sample, uint32_t count, float* out) {
    return scaled_read(handle, channel, first_sample, count, out);
}

} // extern "C"
