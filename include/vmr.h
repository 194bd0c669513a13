/*
 * VelmoraAmp recording files ("VMRave"): the C interface that writes and reads them.
 *
 * A recording holds the 16-bit samples of one or more channels at one common sample interval,
 * compressed frame by frame, with free-form metadata items and a scale and label per channel.
 * Writers and readers are addressed by handles, slot indices of two tables of 131072 slots.
 *
 * Results: every function returns an int.
 *   0                                   success
 *   1                                   the handle is not a valid writer or reader handle
 *                                       (also from the moment vmrw_finalize or vmrr_close
 *                                       of it was called)
 *   VELMORA_ERR_INVALID_CHANNEL (4)     channel outside 0 .. channels - 1
 *   VELMORA_ERR_RETURN_POINTER_NULL (8) a pointer for a result is null
 *   VELMORA_ERR_ARGUMENT_POINTER_NULL (9) an input pointer is null while its size is not 0
 *   VELMORA_ERR_VALUE_OUTSIDE_OF_RANGE (10) a parameter out of range (version, channel count,
 *                                       bits per sample, samples per frame, a frame that could
 *                                       outgrow its 32-bit offsets, is_interval, reserved
 *                                       metadata key 0xFFFF, an empty first version-0 item,
 *                                       negative length, metadata item index, sample range
 *                                       beyond the recording)
 *   VELMORA_ERR_NOT_SUPPORTED (2)       samples given before vmrw_start_writing_frames;
 *                                       vmrw_finalize of a writer never started (its file
 *                                       stays empty); vmrw_write_samples and
 *                                       vmrw_start_writing_frames calls that vmrw_finalize
 *                                       meets (below)
 *   VELMORA_ERR_BAD_HANDLE (3)          every slot of the table is taken
 *   VELMORA_ERR_INTERNAL (13)           writing the file failed (disk full, I/O error)
 *   VELMORA_ERR_FILE_DOES_NOT_EXIST (14) the file could not be created or opened
 *   VELMORA_ERR_BAD_FILE_FORMAT (15)    not a recording, or a part of it does not decode
 *   VELMORA_ERR_STD_EXCEPTION (16)      out of memory or a thread could not be started
 *
 * A writer's failed write is kept: every later vmrw_write_samples and vmrw_finalize of that
 * writer report it, so a recording is never reported complete when it is not.
 *
 * Threads: every function may be called from any thread, and a handle stays good for a call until
 * the call returns. A reader's reading calls from several threads take turns on a lock of that
 * reader's own, as one writer's vmrw_write_samples calls do on the writer's (below); calls on
 * different readers do not wait for each other. vmrw_finalize and vmrr_close make the handle
 * invalid at once, so that calls beginning later return 1 (also a second vmrw_finalize or
 * vmrr_close, from whatever thread), while calls that began before end on the writer or reader,
 * which is released when the last of them returns. Of those, vmrw_write_samples and
 * vmrw_start_writing_frames take nothing more once vmrw_finalize has begun and return
 * VELMORA_ERR_NOT_SUPPORTED (a vmrw_write_samples that had taken all of its samples returns 0, also
 * one met while it waits for room to queue its last frame; the file holds what the calls took), the
 * scale, label and metadata setters return as before with nothing reaching the file, and reading
 * calls read as before. A released handle's number is given again to a writer or reader opened
 * later, so a call made with it after the release may reach that one.
 */
#ifndef VELMORA_VMR_H
#define VELMORA_VMR_H

#include "velmoraamp.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Description of an opened recording (56 bytes, natural alignment). */
typedef struct vmr_file_info {
    uint8_t version;         /* format version, 0 or 1 */
    uint16_t channels;       /* channel count */
    uint8_t is_interval;     /* 1 when the file stores a sample interval, else 0 */
    uint8_t is_rate;         /* 1 when the file stores a sample rate, else 0 */
    double sample_interval;  /* the stored interval, or 1 / the stored rate */
    double sample_rate;      /* the stored rate, or 1 / the stored interval */
    uint8_t bits_per_sample; /* significant bits of a sample, 1 to 16 */
    uint64_t total_samples;  /* samples per channel */
    uint32_t samples_per_frame;
    uint64_t index_offset; /* file offset of the frame index; 0 when it was rebuilt */
} vmr_file_info;

/* ---- Writing --------------------------------------------------------------------------
 * Order: vmrw_initialize; scales, labels and metadata; vmrw_start_writing_frames;
 * vmrw_write_samples as often as needed, channels in any interleaving; vmrw_finalize.
 * Compression runs in the calling thread; a writing thread per writer puts frames on disk. */

/* Creates the file at path (replacing it) and a writer of format version 0 or 1. On failure
 * *handle is -1 and no writer exists; a call refused because every slot of the writer table is
 * taken (3), or for a parameter out of range (10), leaves the file at path as it was. samples_per_frame: 1 to 16777216; channels: at least 1.
 * is_interval 1 stores interval_or_rate as the sample interval, 0 as the sample rate; any other
 * value is refused (10).
 * bits_per_sample (1 to 16) is the width the differences are coded at: with 16 every sample
 * comes back exactly; with fewer, samples come back exactly when they and the differences
 * between them fit that many bits as signed numbers.
 * A frame's end offsets are 32 bits wide, so channels and samples_per_frame are refused (10)
 * when channels * (4 + B) > 4294967295, B being the largest channel block of samples_per_frame
 * samples: 2309 * ceil(samples_per_frame / 1024) bytes in version 1, (19 * samples_per_frame
 * + 71) / 8 bytes (rounded down) in version 0. At 2^24 samples per frame that allows 113
 * channels in version 1 and 107 in version 0; at 65535 channels, 28672 and 27589 samples per
 * frame. */
VELMORA_API int vmrw_initialize_old(int* handle, uint32_t version, const char* path,
                                    uint16_t channels, uint8_t is_interval, double interval_or_rate,
                                    uint8_t bits_per_sample, uint32_t samples_per_frame);
/* vmrw_initialize_old with version 1. */
VELMORA_API int vmrw_initialize(int* handle, const char* path, uint16_t channels,
                                uint8_t is_interval, double interval_or_rate,
                                uint8_t bits_per_sample, uint32_t samples_per_frame);
/* Factor from raw sample to engineering value (default 1.0). */
VELMORA_API int vmrw_set_channel_scale(int handle, int channel, double scale);
/* The first length bytes of label (the file keeps at most 255); default "Ch1", "Ch2", ... */
VELMORA_API int vmrw_set_channel_label(int handle, int channel, const char* label, int length);
/* Appends a metadata item; key 0xFFFF is reserved. A version-0 file keeps only the bytes of
 * the first item, and an empty first item is refused (10): it would read back as no item. */
VELMORA_API int vmrw_header_metadata_add(int handle, uint32_t key, const void* data, uint32_t size);
/* Writes the header (scales, labels and metadata set later do not reach the file) and starts
 * the writing thread. */
VELMORA_API int vmrw_start_writing_frames(int handle);
/* Appends count samples to a channel. Waits, before the call and before each frame it
 * completes, while every channel holds more than three frames the disk has not taken yet, or of
 * frames smaller than 1366 samples more than hold 4096 samples (a
 * channel that runs ahead of another keeps its frames until that one has filled them too).
 * Calls from several threads on one writer are serialised. vmrw_finalize does not wait for
 * a call to end: a call it meets, waiting for room or not, takes no more samples and returns
 * VELMORA_ERR_NOT_SUPPORTED unless it had taken them all; the samples it had not taken are
 * dropped. */
VELMORA_API int vmrw_write_samples(int handle, int channel, const int16_t* samples, uint32_t count);
/* Writes what is left (frame positions where the channels' sample counts differ and all
 * after them are dropped), the index and the trailer, closes the file and releases the
 * writer: the handle is invalid from the moment of the call, also when an error is returned.
 * A writer never started leaves its file empty and gives VELMORA_ERR_NOT_SUPPORTED. */
VELMORA_API int vmrw_finalize(int handle);

/* ---- Reading --------------------------------------------------------------------------
 * A file that was never finalised is read by walking its frames: every
 * complete frame is found; the one being written when the writer stopped may be lost. Only
 * the last frame found is in doubt, since every frame followed by another is whole: it is
 * kept only when its length is known (from a patched total_samples, or shown by the frame),
 * so no sample that was never written is returned: a version-1 frame whose last sample
 * repeats the one before it on every channel may be a shorter one and is dropped. The walk
 * stops at an index the writer was writing, and takes frames for one only when every byte
 * from them to the end of the file is that index's: a few one-channel files, cut right after
 * their last frames, are then the very bytes of a recording of fewer samples stopped while
 * writing its index, and those last frames are not returned. The reading
 * functions of one reader may be called from several threads at once: its reads take turns
 * (see Threads above), and vmrr_close may come from another thread at any moment.
 * A finished file (its header's index_offset set) whose index cannot be read there (a damaged
 * index_offset or index, a byte inserted or lost before the index, a file cut short) is read by
 * walking its frames only when they hold exactly the header's total_samples and end at their
 * index, or at the end of the file; otherwise vmrr_open refuses it with
 * VELMORA_ERR_BAD_FILE_FORMAT, so a finished file cut short within its frames is refused.
 * A frame is checked against the index when it is first read: one that does not end where the
 * index says it ends gives VELMORA_ERR_BAD_FILE_FORMAT, and so does a channel block that does
 * not hold exactly the frame's sample count: a version-0 block must end with its last sample
 * (only the zero low bits of its last byte may follow), a version-1 block must have the block
 * count and, in every block, the groups of eight that the count gives.
 * What the format cannot tell: no checksum covers the samples or the header's values, so damage
 * that leaves the layout whole (a changed sample, scale or sample interval) reads back as it is.
 * A version-1 block shows how many samples it holds only to within its last group of eight, and
 * the bits past the last difference of that group are padding no reader interprets: a finished
 * version-1 file whose total_samples was raised within its last frame's last group reads the
 * extra samples as copies of the last one, one whose total_samples was lowered within that group
 * reads short with 0, and one whose samples_per_frame was changed by a few so that every frame
 * keeps its blocks and groups (and the frame count stays) decodes every frame at the other length
 * with 0, its samples placed at the wrong positions. Version 0 refuses all three (the frame in
 * question gives VELMORA_ERR_BAD_FILE_FORMAT). */

/* Opens a recording. On failure *handle is -1 and no reader exists. */
VELMORA_API int vmrr_open(int* handle, const char* path);
VELMORA_API int vmrr_close(int handle);
VELMORA_API int vmrr_get_info(int handle, vmr_file_info* info);
VELMORA_API int vmrr_header_metadata_get_count(int handle, int* count);
/* Key and byte size of item `item` (0 .. count - 1). A version-0 blob has key 0xFFFF. */
VELMORA_API int vmrr_header_metadata_get_info(int handle, uint32_t item, int* key, int* size);
/* Copies min(item size, size) bytes of the item. */
VELMORA_API int vmrr_header_metadata_get(int handle, uint32_t item, void* buffer, uint32_t size);
/* Copies min(item size, size - 1) bytes and a terminating zero; size 0 writes nothing. */
VELMORA_API int vmrr_header_metadata_get_cstr(int handle, uint32_t item, char* buffer,
                                              uint32_t size);
VELMORA_API int vmrr_get_channel_scale(int handle, int channel, double* scale);
VELMORA_API int vmrr_get_channel_label_length(int handle, int channel, int* length);
/* Copies min(label length, size - 1) bytes of the label, stopping at a zero byte and filling
 * the rest of them with zeros, then a terminating zero; size 0 writes nothing. */
VELMORA_API int vmrr_get_channel_label(int handle, int channel, char* buffer, uint32_t size);
/* count raw samples of a channel from first_sample on. A range beyond the recording is
 * refused (10), also a first_sample beyond its end with count 0; out may be null only when
 * count is 0. The three reads check channel, range and out in this order and answer alike.
 * When a frame of the range does not decode, VELMORA_ERR_BAD_FILE_FORMAT is returned and out
 * holds zeros. */
VELMORA_API int vmrr_read_i(int handle, int channel, uint64_t first_sample, uint32_t count,
                            int16_t* out);
/* The same samples times the channel's scale. */
VELMORA_API int vmrr_read_d(int handle, int channel, uint64_t first_sample, uint32_t count,
                            double* out);
VELMORA_API int vmrr_read_f(int handle, int channel, uint64_t first_sample, uint32_t count,
                            float* out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELMORA_VMR_H */
