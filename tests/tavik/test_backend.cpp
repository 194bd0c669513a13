// The Tavik device object on the simulated Tavik: the variant of each product id, acquisitions
// that bring the device's samples into the channels, stopping and restarting, the faults of
// the link, two devices on one bus and destruction while an acquisition runs.
#include "stm32_support.h"

#include "support/thread_count.h"

#include <functional>
#include <memory>

namespace {

using OrvanecAPI::HardwareSTM32;
using stm32_test::Attached;
using stm32_test::kMs;
using stm32_test::outBytes;
using stm32_test::queuedSamples;
using stm32_test::withWaitingReadsEnded;
using velmora_test::eventually;

VELMORA_ERRNUM codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (VELMORA_ERRNUM code) {
        return code;
    }
    return VELMORA_ERR_OK;
}

// Starts a stimulus-free acquisition as the library's callers do (multiplier 1, not
// continuous, caller's queue).
VELMORA_ERRNUM start(HardwareSTM32& hw, int multiplier = 1) {
    VELMORA_ERRNUM result = VELMORA_ERR_INTERNAL;
    const VELMORA_ERRNUM thrown =
        codeOf([&] { result = hw.startAcquire(multiplier, false, false, false, false, false); });
    return thrown != VELMORA_ERR_OK ? thrown : result;
}

bool allChannelsHold(HardwareSTM32& hw, const std::vector<std::size_t>& counts) {
    for (int c = 0; c < hw.getChannelCount(); ++c) {
        if (hw.getSamplesAvailable(c) < counts[static_cast<std::size_t>(c)]) {
            return false;
        }
    }
    return true;
}

using Backend = stm32_test::TavikBus;

struct VariantCase {
    int product;
    int hwVersion;
    int channels;
    int bits;
    double period;
    int zeroCode;
    double scale;
    std::vector<int> channelOfPosition;
};

TEST_F(Backend, EachProductIdGivesItsVariant) {
    const VariantCase cases[] = {
        {0, 0, 8, 16, 8.333333333333333e-05, 0x8000, 1.0, {0, 1, 2, 3, 7, 6, 5, 4}},
        {1, 1, 6, 12, 6.25e-05, 2048, 4.8828125e-07, {0, 1, 2, 3, 4, 5}},
        {2, 2, 6, 12, 6.25e-05, 2048, 4.8828125e-07, {0, 1, 2, 3, 4, 5}},
    };
    for (const VariantCase& c : cases) {
        SCOPED_TRACE(c.product);
        attach({{"t", c.product}});
        HardwareSTM32 hw(3);
        ASSERT_EQ(hw.initError, VELMORA_ERR_OK);
        EXPECT_EQ(hw.identity.model, VELMORA_HW_MODEL_TAVIK);
        EXPECT_EQ(hw.hwProps.hw_model, VELMORA_HW_MODEL_TAVIK);
        EXPECT_EQ(std::u16string(hw.hwProps.device_name), u"Velmora Tavik");
        EXPECT_EQ(std::u16string(hw.hwProps.serial_number), u"0");
        EXPECT_EQ(hw.identity.hwVersion, c.hwVersion);
        EXPECT_EQ(hw.hwProps.nchans, c.channels);
        EXPECT_EQ(hw.getChannelCount(), c.channels);
        EXPECT_EQ(hw.hwProps.bits_per_sample, c.bits);
        EXPECT_DOUBLE_EQ(hw.hwProps.sample_period_min, c.period);
        EXPECT_DOUBLE_EQ(hw.hwProps.sample_period_max, c.period);
        EXPECT_EQ(hw.hwProps.nstimuli, 1);
        EXPECT_DOUBLE_EQ(hw.hwProps.stimulus_segment_duration_max, 6.5535);
        ASSERT_EQ(hw.channels.size(), static_cast<std::size_t>(c.channels));
        for (int ch = 0; ch < c.channels; ++ch) {
            EXPECT_DOUBLE_EQ(hw.getI2DScale(ch), c.scale);
            OrvanecAPI::AcquisitionChannel& q = *hw.getQueue(ch);
            const vmu::LockGuard lock(q.lock);
            EXPECT_EQ(q.zeroCode, c.zeroCode);
            EXPECT_TRUE(q.signedRange);
            EXPECT_EQ(q.channelIndex, ch);
        }
        std::vector<int> map;
        for (int p = 0; p < c.channels; ++p) {
            map.push_back(hw.mapChannel(p));
        }
        EXPECT_EQ(map, c.channelOfPosition);
        EXPECT_EQ(codeOf([&] { hw.getI2DScale(c.channels); }), VELMORA_ERR_INVALID_CHANNEL);
        EXPECT_EQ(codeOf([&] { hw.getAcquireError(c.channels); }), VELMORA_ERR_INVALID_CHANNEL);
        EXPECT_FALSE(hw.isAcquiring());
    }
}

TEST_F(Backend, WithoutATavikTheDeviceHasNoChannelAndRefusesToStart) {
    attach({{"k", 3}});
    HardwareSTM32 hw(0);
    EXPECT_EQ(hw.initError, VELMORA_ERR_DEVICE_OPEN_FAILED);
    EXPECT_EQ(hw.identity.hwVersion, 255);
    EXPECT_EQ(hw.getChannelCount(), 0);
    EXPECT_TRUE(hw.channels.empty());
    EXPECT_EQ(start(hw), VELMORA_ERR_DEVICE_INIT_FAILED) << "no device: no acknowledgement";
    EXPECT_FALSE(hw.isAcquiring());
    EXPECT_NO_THROW(hw.stopAcquire());
}

struct StreamCase {
    int product;
    long long advance; // simulated time the device streams
    std::vector<std::size_t> counts;
    // The sample at queue index k of channel ch.
    std::function<std::int16_t(int ch, std::size_t k)> sample;
};

// Product 0: position p of frame n carries (p * 1000 + n) around zero code 0x8000, positions
// 4-7 on channels 7-4. Product 2: (p * 100 + n) mod 4096 around 2048. Product 1: 256-sample
// blocks per channel, (c * 100 + k) mod 4096 around 2048; a channel's blocks reach it at the
// next channel marker, so the last channel of the last frame is still waiting.
const StreamCase kStreams[] = {
    {0, 10 * kMs, std::vector<std::size_t>(8, 120),
     [](int ch, std::size_t k) {
         const int p = ch < 4 ? ch : 11 - ch;
         return static_cast<std::int16_t>(((p * 1000 + static_cast<int>(k)) & 0xFFFF) - 0x8000);
     }},
    {2, 10 * kMs, std::vector<std::size_t>(6, 160),
     [](int ch, std::size_t k) {
         return static_cast<std::int16_t>(((ch * 100 + static_cast<int>(k)) & 0xFFF) - 2048);
     }},
    {1,
     48 * kMs,
     {768, 768, 768, 768, 768, 512},
     [](int ch, std::size_t k) {
         return static_cast<std::int16_t>(((ch * 100 + static_cast<int>(k)) & 0xFFF) - 2048);
     }},
};

TEST_F(Backend, AnAcquisitionBringsEveryStreamedSampleIntoItsChannel) {
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.product);
        attach({{"t", c.product}});
        usbsim_calls_clear();
        HardwareSTM32 hw(0);
        ASSERT_EQ(hw.initError, VELMORA_ERR_OK);
        hw.samplePeriodMultiplier = 7;
        ASSERT_EQ(start(hw, 0), VELMORA_ERR_OK);
        EXPECT_EQ(hw.samplePeriodMultiplier, 1) << "a multiplier below 1 counts as 1";
        EXPECT_TRUE(hw.isAcquiring());
        EXPECT_FALSE(hw.isContinuous());
        EXPECT_EQ(usbsim_tavik_running("t"), 1) << "started before startAcquire returned";
        EXPECT_EQ(outBytes("t"), (std::vector<unsigned char>{0x81, 0x00}));

        usbsim_clock_advance_ns(c.advance);
        ASSERT_TRUE(eventually([&] { return allChannelsHold(hw, c.counts); }));
        withWaitingReadsEnded("t", [&] { hw.stopAcquire(); });
        EXPECT_FALSE(hw.isAcquiring());
        EXPECT_EQ(usbsim_tavik_running("t"), 0);
        EXPECT_EQ(outBytes("t"), (std::vector<unsigned char>{0x81, 0x00, 0x80, 0x00}));
        EXPECT_EQ(hw.usb.receiveRing.size(), 0u);

        for (int ch = 0; ch < hw.getChannelCount(); ++ch) {
            SCOPED_TRACE(ch);
            const std::vector<std::int16_t> got = queuedSamples(hw, ch);
            const std::size_t want = c.counts[static_cast<std::size_t>(ch)];
            ASSERT_EQ(got.size(), want);
            for (std::size_t k = 0; k < want; ++k) {
                ASSERT_EQ(got[k], c.sample(ch, k)) << "sample " << k;
            }
            EXPECT_EQ(hw.getAcquireError(ch), VELMORA_ERR_OK);
        }
        EXPECT_EQ(usbsim_refusal_count(), 0);
    }
}

// A new acquisition starts from the device's first frame with nothing of the last one: after a
// stop, and when started over a running acquisition (which is stopped first). On the block
// stream (product 1) that includes the blocks the last run's last channel still held.
TEST_F(Backend, ARestartSeesNothingOfTheEarlierAcquisition) {
    for (const StreamCase* c : {&kStreams[0], &kStreams[2]}) {
        for (const bool stopFirst : {true, false}) {
            SCOPED_TRACE(c->product);
            SCOPED_TRACE(stopFirst ? "stop, then start" : "start over a running acquisition");
            attach({{"t", c->product}});
            HardwareSTM32 hw(0);
            ASSERT_EQ(hw.initError, VELMORA_ERR_OK);
            ASSERT_EQ(start(hw), VELMORA_ERR_OK);
            ASSERT_TRUE(velmora_test::advanceUntil(
                "t", 10 * kMs, [&] { return hw.usb.receiveRing.size(); },
                [&] { return hw.getSamplesAvailable(1) >= 4000; }));
            // The device is streaming: a stretch it sent is still on its way to the host.
            usbsim_clock_advance_ns(10 * kMs);
            if (stopFirst) {
                withWaitingReadsEnded("t", [&] { hw.stopAcquire(); });
            }
            VELMORA_ERRNUM restarted = VELMORA_ERR_INTERNAL;
            withWaitingReadsEnded("t", [&] { restarted = start(hw); });
            ASSERT_EQ(restarted, VELMORA_ERR_OK);
            EXPECT_EQ(hw.getAcquireError(0), VELMORA_ERR_OK);
            usbsim_clock_advance_ns(c->advance);
            ASSERT_TRUE(eventually([&] { return allChannelsHold(hw, c->counts); }));
            withWaitingReadsEnded("t", [&] { hw.stopAcquire(); });
            for (int ch = 0; ch < hw.getChannelCount(); ++ch) {
                SCOPED_TRACE(ch);
                const std::vector<std::int16_t> got = queuedSamples(hw, ch);
                ASSERT_EQ(got.size(), c->counts[static_cast<std::size_t>(ch)]);
                for (std::size_t k = 0; k < got.size(); ++k) {
                    ASSERT_EQ(got[k], c->sample(ch, k)) << "sample " << k;
                }
            }
        }
    }
}

// A channel whose queue is past its limit keeps what it had and reports the overflow once a
// read has taken that, on the frame stream and on the block stream alike.
TEST_F(Backend, AFullChannelQueueIsReportedAfterTheSamplesItKept) {
    constexpr unsigned kLimit = 100;
    for (const StreamCase* c : {&kStreams[0], &kStreams[2]}) {
        SCOPED_TRACE(c->product);
        attach({{"t", c->product}});
        HardwareSTM32 hw(0);
        ASSERT_EQ(hw.initError, VELMORA_ERR_OK);
        hw.setAcquireBufferSize(kLimit);
        ASSERT_EQ(start(hw), VELMORA_ERR_OK);
        usbsim_clock_advance_ns(c->advance); // more samples than the limit on every channel
        const int ch = 1;
        ASSERT_TRUE(eventually([&] { return hw.getAcquireError(ch) != VELMORA_ERR_OK; }));
        EXPECT_EQ(hw.getAcquireError(ch), VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW);
        std::vector<std::int16_t> buffer(4096);
        std::uint64_t first = 0;
        bool last = false;
        const unsigned got = hw.read(ch, buffer.data(), 4096, &first, &last);
        EXPECT_GE(got, kLimit);
        EXPECT_LE(got, kLimit + 1);
        for (unsigned k = 0; k < got; ++k) {
            ASSERT_EQ(buffer[k], c->sample(ch, k)) << "sample " << k;
        }
        EXPECT_EQ(codeOf([&] { (void)hw.read(ch, buffer.data(), 4096, &first, &last); }),
                  VELMORA_ERR_CHANNEL_BUFFER_OVERFLOW);
        withWaitingReadsEnded("t", [&] { hw.stopAcquire(); });
    }
}

// The sixth flag of a start marks the library's own acquisitions: their samples go to the
// channels' internal queues, which the automatic procedures read.
TEST_F(Backend, AnInternalAcquisitionFillsTheInternalQueues) {
    attach({{"t", 2}});
    HardwareSTM32 hw(0);
    ASSERT_EQ(hw.initError, VELMORA_ERR_OK);
    ASSERT_EQ(hw.startAcquire(1, true, false, false, false, true), VELMORA_ERR_OK);
    EXPECT_TRUE(hw.isContinuous());
    usbsim_clock_advance_ns(10 * kMs);
    const auto internalCount = [&](int ch) {
        OrvanecAPI::AcquisitionChannel& q = *hw.getQueue(ch);
        const vmu::LockGuard lock(q.lock);
        return q.internalQueue.size();
    };
    ASSERT_TRUE(eventually([&] {
        for (int ch = 0; ch < 6; ++ch) {
            if (internalCount(ch) < 160) {
                return false;
            }
        }
        return true;
    }));
    withWaitingReadsEnded("t", [&] { hw.stopAcquire(); });
    for (int ch = 0; ch < 6; ++ch) {
        EXPECT_EQ(internalCount(ch), 160u);
        EXPECT_EQ(hw.getSamplesAvailable(ch), 0u);
    }
}

TEST_F(Backend, AReadErrorMidAcquisitionIsReportedAfterTheSamplesBeforeIt) {
    attach({{"t", 0}});
    HardwareSTM32 hw(0);
    ASSERT_EQ(hw.initError, VELMORA_ERR_OK);
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0), USBSIM_OK);
    ASSERT_EQ(start(hw), VELMORA_ERR_OK);
    ASSERT_TRUE(eventually([&] { return hw.getSamplesAvailable(0) >= 100; }));
    ASSERT_EQ(usbsim_inject_fault("t", USBSIM_FAULT_TIMEOUT, 0x81, 1), USBSIM_OK);
    ASSERT_TRUE(eventually([&] { return hw.getAcquireError(0) != VELMORA_ERR_OK; }));
    EXPECT_EQ(hw.getAcquireError(0), VELMORA_ERR_HW_BUFFER_OVERFLOW);
    EXPECT_FALSE(hw.usb.linkFailed.load());
    // Everything the transport had read is decoded (the parse thread consumes a stretch only
    // once its samples are in the channels).
    ASSERT_TRUE(eventually(
        [&] { return !hw.usb.acquireRunning.load() && hw.usb.receiveRing.size() == 0; }));

    // The samples that came before the error are read first, then the error.
    std::vector<std::int16_t> buffer(1 << 20);
    std::uint64_t first = 0;
    bool last = false;
    const unsigned got =
        hw.read(0, buffer.data(), static_cast<std::int64_t>(buffer.size()), &first, &last);
    EXPECT_GE(got, 100u);
    for (unsigned k = 0; k < got; ++k) {
        ASSERT_EQ(buffer[k], kStreams[0].sample(0, k)) << "sample " << k;
    }
    EXPECT_EQ(codeOf([&] {
                  (void)hw.read(0, buffer.data(), static_cast<std::int64_t>(buffer.size()), &first,
                                &last);
              }),
              VELMORA_ERR_HW_BUFFER_OVERFLOW);

    // The transport lives on: stop and start again, and samples flow with no error left.
    hw.stopAcquire();
    ASSERT_EQ(start(hw), VELMORA_ERR_OK);
    EXPECT_EQ(hw.getAcquireError(0), VELMORA_ERR_OK);
    ASSERT_TRUE(eventually([&] { return hw.getSamplesAvailable(0) >= 100; }));
    hw.stopAcquire();
    EXPECT_EQ(hw.getAcquireError(0), VELMORA_ERR_OK);
}

TEST_F(Backend, ASilentDeviceEndsTheAcquisitionAndAWaitingReadLearnsIt) {
    attach({{"t", 2}});
    HardwareSTM32 hw(0);
    ASSERT_EQ(hw.initError, VELMORA_ERR_OK);
    ASSERT_EQ(start(hw), VELMORA_ERR_OK); // the clock never moves: the device sends nothing
    std::int16_t buffer[16];
    std::uint64_t first = 0;
    bool last = false;
    // The read waits for samples until the transport gives the run up.
    EXPECT_EQ(codeOf([&] { (void)hw.read(3, buffer, 16, &first, &last); }),
              VELMORA_ERR_HW_BUFFER_OVERFLOW);
    EXPECT_TRUE(last);
    EXPECT_FALSE(hw.usb.acquireRequested.load());
    hw.stopAcquire();
    EXPECT_EQ(usbsim_tavik_running("t"), 0);
}

TEST_F(Backend, AFailedWriteLeavesEveryLaterStartRefused) {
    for (const bool duringRun : {false, true}) {
        SCOPED_TRACE(duringRun ? "the stop command fails" : "the start command fails");
        attach({{"t", 0}});
        HardwareSTM32 hw(0);
        ASSERT_EQ(hw.initError, VELMORA_ERR_OK);
        if (duringRun) {
            ASSERT_EQ(start(hw), VELMORA_ERR_OK);
            usbsim_clock_advance_ns(5 * kMs);
            ASSERT_TRUE(eventually([&] { return hw.getSamplesAvailable(0) >= 60; }));
            ASSERT_EQ(usbsim_inject_fault("t", USBSIM_FAULT_SHORT, 0x02, 1), USBSIM_OK);
            withWaitingReadsEnded("t", [&] { hw.stopAcquire(); });
        } else {
            ASSERT_EQ(usbsim_inject_fault("t", USBSIM_FAULT_SHORT, 0x02, 1), USBSIM_OK);
            EXPECT_EQ(start(hw), VELMORA_ERR_DEVICE_INIT_FAILED);
        }
        EXPECT_FALSE(hw.isAcquiring());
        ASSERT_TRUE(eventually([&] { return hw.usb.linkFailed.load(); }));
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(start(hw), VELMORA_ERR_DEVICE_INIT_FAILED);
            EXPECT_FALSE(hw.isAcquiring());
        }
    }
}

TEST_F(Backend, OfTwoTaviksTheSecondDeviceObjectFindsTheFirstTaken) {
    attach({{"a", 0}, {"b", 2}});
    HardwareSTM32 first(0);
    ASSERT_EQ(first.initError, VELMORA_ERR_OK);
    EXPECT_EQ(first.usb.productId, 0);
    {
        HardwareSTM32 second(1);
        EXPECT_EQ(second.initError, VELMORA_ERR_DEVICE_INIT_FAILED);
        EXPECT_EQ(second.getChannelCount(), 0);
        EXPECT_EQ(usbsim_is_open("b"), 0) << "the second Tavik is never considered";
    }
    // The first device works on, untouched by the failed opening.
    EXPECT_EQ(usbsim_is_claimed("a"), 1);
    ASSERT_EQ(start(first), VELMORA_ERR_OK);
    usbsim_clock_advance_ns(10 * kMs);
    ASSERT_TRUE(
        eventually([&] { return allChannelsHold(first, std::vector<std::size_t>(8, 120)); }));
    withWaitingReadsEnded("a", [&] { first.stopAcquire(); });
    EXPECT_EQ(queuedSamples(first, 7)[5], kStreams[0].sample(7, 5));
}

TEST_F(Backend, DestructionWhileAcquiringStopsTheDeviceAndLeavesNoThread) {
    attach({{"t", 0}});
    const std::size_t baseline = velmora_test::threadCountSteady();
    ASSERT_EQ(usbsim_clock_set_pacing(USBSIM_PACING_REAL_TIME, 1.0), USBSIM_OK);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        usbsim_calls_clear();
        auto hw = std::make_unique<HardwareSTM32>(0);
        ASSERT_EQ(hw->initError, VELMORA_ERR_OK);
        ASSERT_EQ(start(*hw), VELMORA_ERR_OK);
        ASSERT_TRUE(eventually([&] { return hw->getSamplesAvailable(0) >= 200; }));
        hw.reset(); // still acquiring, samples arriving
        EXPECT_EQ(usbsim_tavik_running("t"), 0) << "the device was stopped";
        const std::vector<unsigned char> sent = outBytes("t");
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[sent.size() - 2], 0x80);
        EXPECT_EQ(usbsim_is_open("t"), 0);
        EXPECT_EQ(usbsim_is_claimed("t"), 0);
        EXPECT_EQ(velmora_test::threadCountSettledAt(baseline), baseline);
    }
}

} // namespace
