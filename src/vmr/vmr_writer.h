// Writes one recording file. Samples arrive per channel in any interleaving; a channel's frame
// is compressed in the caller's thread the moment it is full, and a writing thread owned by
// the writer puts complete frame sets on disk in file order. Callers wait only when every
// channel already holds more than three frames the disk has not taken yet (of small frames, as
// many as hold 4096 samples); they look before
// each frame they complete, so one call of any size stays within that bound.
//
// The writing thread is woken only when a frame set becomes complete (every channel has filled
// the frame at that position) and at finalize; calls that complete no frame set do not disturb
// it. Samples are copied once, from the caller into the channel's open frame, and that frame
// is compressed outside the lock the writing thread takes, so the two rarely meet.
//
// Calling order: construct; set_channel_scale / set_channel_label / header_metadata_add;
// start_writing_frames once; write_samples any number of times; finalize; destroy. Every
// operation but destruction may be called from any thread at any time: a call that finalize
// meets ends with its result (see each), and one that comes after it takes nothing.
#pragma once

#include "velmoraamp.h"
#include "vmr/vmr_file.h"
#include "vmr/vmr_writer_frame.h"

#include "vmu/lock.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace OrvanecAPI {

// A frame's end-offset table holds 32-bit offsets from the frame's start, so no frame may be
// larger than this.
inline constexpr std::uint64_t vmr_max_frame_bytes = 0xFFFFFFFFu;

// The most bytes one frame of the header's version, channel count and samples per frame can
// take, whatever the samples: the end-offset table and every channel block at its largest.
std::uint64_t vmr_max_frame_size(const vmr_file_header& header);

class vmr_writer {
public:
    // Checks the parameters (version 0 or 1, at least one channel, is_interval 0 or 1, 1 to
    // 16 bits per sample, 1 to 2^24 samples per frame, vmr_max_frame_size within
    // vmr_max_frame_bytes) and creates the file, replacing an existing one. A failure is kept
    // in init_error(); such a writer has no file and refuses samples.
    vmr_writer(std::uint32_t version, const char* path, std::uint16_t channels,
               std::uint8_t is_interval, double interval_or_rate, std::uint8_t bits_per_sample,
               std::uint32_t samples_per_frame);
    // Finalises when not yet done; frames still queued are discarded.
    ~vmr_writer();

    vmr_writer(const vmr_writer&) = delete;
    vmr_writer& operator=(const vmr_writer&) = delete;

    // VELMORA_ERR_OK, VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE (a parameter), or
    // VELMORA_ERR_FILE_DOES_NOT_EXIST (the file could not be created).
    VELMORA_ERRNUM init_error() const { return init_error_; }

    // False and no effect for a channel outside 0 .. channels - 1. Values given after
    // start_writing_frames (or finalize) do not reach the file (the header is written by then).
    bool set_channel_scale(int channel, double scale) EXCLUDES(control_mutex_);
    // The label becomes the first `length` bytes of text (false for a negative length or a
    // null text with a positive length).
    bool set_channel_label(int channel, const char* text, int length) EXCLUDES(control_mutex_);
    // VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE for the reserved key 0xFFFF, and in version 0 for an
    // empty first item (that file keeps only the first item's bytes, and no bytes read back as
    // no item: refused, a later item becomes the first); VELMORA_ERR_ARGUMENT_POINTER_NULL for
    // null data with a positive size. No effect unless VELMORA_ERR_OK.
    VELMORA_ERRNUM header_metadata_add(std::uint32_t key, const void* data, std::uint32_t size)
        EXCLUDES(control_mutex_);

    // Writes the header at offset 0 and starts the writing thread. A second call does
    // nothing. Returns the first error (a failed header write, a thread that could not
    // start); VELMORA_ERR_NOT_SUPPORTED, doing nothing, once finalize has begun.
    VELMORA_ERRNUM start_writing_frames() EXCLUDES(control_mutex_, mutex_);

    // Takes count samples of a channel. Errors: VELMORA_ERR_INVALID_CHANNEL,
    // VELMORA_ERR_ARGUMENT_POINTER_NULL, VELMORA_ERR_NOT_SUPPORTED (before
    // start_writing_frames or once finalize has begun; the samples are dropped; a call that
    // finalize meets waiting for room, before it or inside it, drops the samples it had not
    // taken; one that had taken them all returns VELMORA_ERR_OK: its last frame, full, is left
    // open, and finalize writes it), and the writer's first write failure (VELMORA_ERR_INTERNAL) once one happened.
    VELMORA_ERRNUM write_samples(int channel, const std::int16_t* samples, std::uint32_t count)
        EXCLUDES(producer_mutex_, mutex_);

    // Writes what is left, the index and the trailer, patches total_samples and
    // index_offset, and closes the file. Returns VELMORA_ERR_INTERNAL when any write, seek,
    // flush or close of the file failed since construction; VELMORA_ERR_NOT_SUPPORTED when
    // start_writing_frames never ran (the file is left empty). It does not wait for producers
    // waiting for room: they return. A second call, also from another thread meanwhile, waits
    // for the first and returns the same result.
    VELMORA_ERRNUM finalize() EXCLUDES(control_mutex_, producer_mutex_, mutex_);

    const vmr_file_header& file_header() const { return header_; }

    // Points where a test can hold the writer still; set before start_writing_frames.
    // before_write_set: called by the writing thread, without the writer's lock, before it
    // writes each ready frame set. on_wait: called by a producer, with the writer's lock
    // held, each time it is about to wait for room. on_thread_wait: called by the writing
    // thread, with the writer's lock held, each time it is about to wait for work.
    struct test_hooks {
        std::function<void()> before_write_set;
        std::function<void()> on_wait;
        std::function<void()> on_thread_wait;
    };
    void set_test_hooks(test_hooks hooks) { hooks_ = std::move(hooks); }

    // Complete frame sets not yet written beyond which producers wait: three, or as many as
    // hold 4096 samples when frames are smaller.
    std::size_t queue_limit() const { return queue_limit_; }

    // Frames a channel's queue holds now, the open one included (0 for a bad channel).
    std::size_t queued_frames(int channel) const EXCLUDES(mutex_);

    // How often this writer's thread has woken from its wait for work so far.
    std::uint64_t thread_wakeups() const EXCLUDES(mutex_);
    // The same summed over every writer of the process (for benchmarks that write through the
    // exported functions, which give no access to the writer itself).
    static std::uint64_t all_thread_wakeups();

    // Body of the writing thread.
    void operator()() EXCLUDES(mutex_);

private:
    std::unique_ptr<vmr_writer_frame> new_frame() REQUIRES(mutex_);
    bool has_room() const REQUIRES(mutex_);
    // Waits while there is no room; true once finalize has begun or the writing thread has
    // stopped, when no more samples are taken.
    bool await_room() REQUIRES(mutex_);
    // await_room under the lock; returns the first I/O failure so far, and in `finishing`
    // whether no more samples are taken.
    VELMORA_ERRNUM wait_for_room(bool& finishing) EXCLUDES(mutex_);
    // Waits for room, then queues a channel's open frame, now full and encoded, and gives the
    // channel a fresh one; wakes the writing thread when that completes a frame set. Waiting
    // here, once per frame, keeps one large call within the queue limit. False, with the
    // frame left open, when no more samples are taken.
    bool publish(std::size_t channel) REQUIRES(producer_mutex_) EXCLUDES(mutex_);
    std::uint32_t ready_samples() const REQUIRES(mutex_);
    void write_ready_frames() EXCLUDES(mutex_);
    bool write_index();
    void fail(VELMORA_ERRNUM code) REQUIRES(mutex_); // records the first I/O failure
    // Sets taking_ from the state under mutex_; called wherever that state changes.
    void note_taking() REQUIRES(mutex_);

    // Held by the operations that change what the writer is (the header's scales, labels and
    // metadata, starting, finalising), so that callers on several threads meet in order; taken
    // before producer_mutex_ and mutex_. Producers do not take it: finalize, which holds it
    // throughout, sends them away through refusing_.
    vmu::Mutex control_mutex_ ACQUIRED_BEFORE(producer_mutex_, mutex_);

    vmu::FileHandle file_;   // written by start_writing_frames, then only by
                             // the writing thread, then by finalize
    vmr_file_header header_; // total_samples: writing thread, then finalize
    VELMORA_ERRNUM init_error_ = VELMORA_ERR_OK;

    // Producers: held by write_samples throughout (its waits for room too), so callers on
    // several threads are served one at a time; taken before mutex_ where both are held.
    vmu::Mutex producer_mutex_ ACQUIRED_BEFORE(mutex_);
    // Each channel's open frame (null before the channel's first samples): only producers
    // touch it until it is full and encoded.
    std::vector<std::unique_ptr<vmr_writer_frame>> open_ GUARDED_BY(producer_mutex_);
    bool closed_ GUARDED_BY(producer_mutex_) = false; // finalize took the open frames

    // Between producers and the writing thread. A frame is filled and encoded while only its
    // producer can see it, then queued.
    mutable vmu::Mutex mutex_;
    vmu::ConditionVariable work_; // the writing thread: a frame set completed, or finishing
    vmu::ConditionVariable room_; // producers: frame sets left the queues, or finishing
    // Encoded frames of each channel not yet on disk, oldest first.
    std::vector<std::deque<std::unique_ptr<vmr_writer_frame>>> queues_ GUARDED_BY(mutex_);
    std::vector<std::unique_ptr<vmr_writer_frame>> spare_ GUARDED_BY(mutex_);
    // Whether each channel has an open frame (it counts in queued_frames).
    std::vector<std::uint8_t> has_open_ GUARDED_BY(mutex_);
    std::uint32_t open_channels_ GUARDED_BY(mutex_) = 0;
    // Room and readiness without looking at every queue: full_frames_[c] counts the full
    // frames channel c has queued so far; complete_sets_ is the least of them (frame
    // positions every channel has filled), ahead_ the channels past it; written_sets_ the full
    // frame sets taken off the queues.
    std::vector<std::uint64_t> full_frames_ GUARDED_BY(mutex_);
    std::uint64_t complete_sets_ GUARDED_BY(mutex_) = 0;
    std::uint32_t ahead_ GUARDED_BY(mutex_) = 0;
    std::uint64_t written_sets_ GUARDED_BY(mutex_) = 0;
    bool thread_waiting_ GUARDED_BY(mutex_) = false;
    std::uint32_t producers_waiting_ GUARDED_BY(mutex_) = 0;
    std::size_t queue_limit_ = 3; // set at construction
    std::uint64_t wakeups_ GUARDED_BY(mutex_) = 0;
    bool finishing_ GUARDED_BY(mutex_) = false;
    // Finalize has begun: producers take no more samples, also in the middle of a call, so a
    // producer waiting for room while it holds producer_mutex_ lets finalize have it.
    bool refusing_ GUARDED_BY(mutex_) = false;
    VELMORA_ERRNUM io_error_ GUARDED_BY(mutex_) = VELMORA_ERR_OK;
    // Written under mutex_, read by producers under producer_mutex_: true while the writer is
    // started, finalize has not begun, the writing thread runs, no write failed and there is
    // room, so that a producer takes samples without looking under mutex_. Only producers
    // (publish(), a channel's first frame) take room away, and they hold producer_mutex_: a
    // producer that reads true may take samples until its next frame is full.
    std::atomic<bool> taking_{false};

    // Writing thread only.
    std::vector<const vmr_writer_frame*> oldest_; // the frame set being written
    std::vector<std::uint8_t> table_;             // its end-offset table
    std::vector<std::uint64_t> frame_offsets_;    // writing thread, then finalize
    std::int64_t position_ = 0;                   // file position; writing thread
    boost::thread thread_;
    // start_writing_frames ran: the header is written and the writing thread started.
    bool started_ GUARDED_BY(mutex_) = false;
    bool finalized_ GUARDED_BY(control_mutex_) = false;
    VELMORA_ERRNUM final_result_ GUARDED_BY(control_mutex_) = VELMORA_ERR_OK;
    test_hooks hooks_; // set before the writing thread starts, then only read
};

} // namespace OrvanecAPI
