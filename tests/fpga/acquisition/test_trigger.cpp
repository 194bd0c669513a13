// Starts on the external trigger: the start returns once the trigger has made data flow, holds
// no lock other commands need while it waits, and a stop, an unplug or a close ends the wait.
#include "fpga_acquisition_support.h"

#include <future>

namespace fpga_acquisition_test {
namespace {

class Trigger : public SimFixture, public ::testing::WithParamInterface<ModuleCase> {
protected:
    // Starts a continuous acquisition on the trigger on a thread of its own, and waits until
    // the module waits for the trigger.
    void startWaiting() {
        const int h = dev.h;
        dev.driveClock();
        start = std::async(std::launch::async,
                           [h] { return velmora_acquire_start(h, 1, true, false, true, true); });
        ASSERT_TRUE(eventually([&] {
            return acquisitionInfo(dev.serial).waiting_for_trigger == 1;
        })) << "the module never waited for its trigger";
        EXPECT_NE(start.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "the start returned before the trigger";
        EXPECT_FALSE(dev.device->isAcquiring());
    }
    // The start's result; a start that does not return within a minute is a hang.
    VELMORA_ERRNUM startResult() {
        if (start.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            ADD_FAILURE() << "the start did not return";
            std::abort();
        }
        return start.get();
    }

    OpenDevice dev;
    std::future<VELMORA_ERRNUM> start;
};

TEST_P(Trigger, DataFlowsOnceTheTriggerComes) {
    ASSERT_TRUE(dev.open(GetParam().serial));
    startWaiting();
    // Commands go through while the start waits.
    auto write = std::async(std::launch::async, [d = dev.device] { d->sendReg(0, 1, 0, u""); });
    ASSERT_EQ(write.wait_for(std::chrono::minutes(1)), std::future_status::ready)
        << "a register write waited for the trigger";
    write.get();

    ASSERT_EQ(SIM(fpsim_fire_trigger)(dev.serial.c_str()), FPSIM_OK);
    ASSERT_EQ(startResult(), VELMORA_ERR_OK);
    EXPECT_TRUE(dev.device->isAcquiring());
    const Drained d = drain(dev.h, 0, 2000);
    ASSERT_EQ(d.error, VELMORA_ERR_OK);
    ASSERT_EQ(d.values.size(), 2000U);
    const auto words = rawWords(dev.h, 0, d.values);
    EXPECT_EQ(firstBreak(words), words.size());
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
    EXPECT_EQ(acquisitionInfo(dev.serial).running, 0);
}

TEST_P(Trigger, StopEndsTheWait) {
    ASSERT_TRUE(dev.open(GetParam().serial));
    startWaiting();
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
    // The start returns with nothing acquired, and the module was told to stop.
    EXPECT_EQ(startResult(), VELMORA_ERR_OK);
    EXPECT_FALSE(dev.device->isAcquiring());
    const fpsim_acquisition_info info = acquisitionInfo(dev.serial);
    EXPECT_EQ(info.running, 0);
    EXPECT_EQ(info.bytes_sent, 0);
    const Drained none = drain(dev.h, 0);
    EXPECT_EQ(none.error, VELMORA_ERR_OK);
    EXPECT_TRUE(none.values.empty());
    EXPECT_EQ(dev.device->getAcquireError(0), VELMORA_ERR_OK);

    // Nothing of the stopped start refuses the next one.
    ASSERT_EQ(velmora_acquire_start(dev.h, 1, true, false, true, false), VELMORA_ERR_OK);
    const Drained d = drain(dev.h, 0, 1000);
    EXPECT_EQ(d.error, VELMORA_ERR_OK);
    EXPECT_EQ(d.values.size(), 1000U);
    ASSERT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
}

TEST_P(Trigger, UnplugEndsTheWaitWithAnError) {
    ASSERT_TRUE(dev.open(GetParam().serial));
    startWaiting();
    ASSERT_EQ(SIM(fpsim_unplug)(dev.serial.c_str()), FPSIM_OK);
    EXPECT_EQ(startResult(), VELMORA_ERR_HW_BUFFER_OVERFLOW);
    EXPECT_FALSE(dev.device->isAcquiring());
    EXPECT_EQ(velmora_acquire_stop(dev.h), VELMORA_ERR_OK);
    dev.close();
    EXPECT_EQ(SIM(fpsim_is_open)(GetParam().serial), 0);
}

TEST_P(Trigger, CloseEndsTheWait) {
    ASSERT_TRUE(dev.open(GetParam().serial));
    startWaiting();
    dev.close();
    EXPECT_EQ(startResult(), VELMORA_ERR_OK);
    EXPECT_EQ(SIM(fpsim_is_open)(GetParam().serial), 0);
    EXPECT_EQ(acquisitionInfo(GetParam().serial).running, 0);
}

INSTANTIATE_TEST_SUITE_P(DefaultSet, Trigger, ::testing::ValuesIn(defaultModules()), caseName);

} // namespace
} // namespace fpga_acquisition_test
