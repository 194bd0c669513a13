// The library's side of the Kovo fixture's settle, apart from the fixture's header: the
// transport's header brings in the system's <usb.h>, which the simulator's control header
// mirrors.
#include "kovo_link_probe.h"

#include "api/orvane3000api.h"
#include "hardware_kovo/hardware_kovo.h"
#include "hardware_kovo/hardware_kovo_stream.h"
#include "hardware_kovo/kovo_sample_parser.h"
#include "hardware_kovo/kovo_usb.h"
#include "hardware_kovo/usb_debug_log.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace kovo_device_test {

namespace {

OrvanecAPI::HardwareKovo* kovoOf(int h) {
    return dynamic_cast<OrvanecAPI::HardwareKovo*>(velmora::amp(h));
}

OrvanecAPI::KovoUsb* linkOf(int h) {
    OrvanecAPI::HardwareKovo* kovo = kovoOf(h);
    return kovo == nullptr ? nullptr : kovo->usb.get();
}

} // namespace

int linkHolds(int h) {
    OrvanecAPI::KovoUsb* usb = linkOf(h);
    if (usb == nullptr) {
        return -1;
    }
    const vmu::LockGuard lock(usb->stimulusMutex);
    return static_cast<int>(usb->commandRing.size() + usb->stimulusRing.size());
}

long long linkUnparsed(int h) {
    const OrvanecAPI::KovoUsb* usb = linkOf(h);
    return usb == nullptr ? -1 : static_cast<long long>(usb->receiveRing.size());
}

bool linkFailed(int h) {
    const OrvanecAPI::KovoUsb* usb = linkOf(h);
    return usb != nullptr && usb->linkFailed();
}

bool fillCommandRing(int h) {
    OrvanecAPI::KovoUsb* usb = linkOf(h);
    if (usb == nullptr) {
        return false;
    }
    // A block of `free - 2` bytes always fits; a packet the transport takes meanwhile only
    // makes room for the next round.
    for (std::size_t free = 0;
         (free = OrvanecAPI::KovoUsb::commandRingBytes - usb->commandRing.size()) > 4;) {
        usb->queueNopPackets(static_cast<int>((free - 2) / 2));
    }
    return true;
}

bool setCommandRoomWait(int h, int ms) {
    OrvanecAPI::KovoUsb* usb = linkOf(h);
    if (usb == nullptr) {
        return false;
    }
    usb->setCommandRoomWait(std::chrono::milliseconds(ms));
    return true;
}

int commandRoomWaiters(int h) {
    const OrvanecAPI::KovoUsb* usb = linkOf(h);
    return usb == nullptr ? -1 : usb->commandRoomWaiters();
}

bool queueStimulusEndWord(int h) {
    OrvanecAPI::KovoUsb* usb = linkOf(h);
    if (usb == nullptr) {
        return false;
    }
    std::vector<std::uint8_t> word;
    OrvanecAPI::kovo_append_word(word, OrvanecAPI::kKovoEndWord);
    const vmu::LockGuard lock(usb->stimulusMutex);
    return usb->appendStimulus(word.data(), word.size());
}

bool setRunHooks(int h, std::function<void()> inStart, std::function<void()> onWait,
                 std::function<void()> inStimulusStart) {
    OrvanecAPI::HardwareKovo* kovo = kovoOf(h);
    if (kovo == nullptr) {
        return false;
    }
    kovo->parser->beginAcquisitionHook = std::move(inStart);
    kovo->runControlWaitHook = std::move(onWait);
    kovo->startStimulusHook = std::move(inStimulusStart);
    return true;
}

bool parserAcquiring(int h) {
    OrvanecAPI::HardwareKovo* kovo = kovoOf(h);
    return kovo != nullptr && kovo->parser->acquiring.load();
}

bool channelAcquiring(int h, int c) {
    OrvanecAPI::HardwareKovo* kovo = kovoOf(h);
    if (kovo == nullptr) {
        return false;
    }
    OrvanecAPI::AcquisitionChannel* channel = kovo->getQueue(c);
    const vmu::LockGuard lock(channel->lock);
    return channel->acquiring;
}

// The lock is taken and given back on a thread of the pause's own, so that it is held across
// the test's calls without leaving a function with a lock held.
struct ParserPause::State {
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::thread holder;
};

ParserPause::ParserPause() : state_(std::make_unique<State>()) {
    state_->holder = std::thread([s = state_.get()] {
        const vmu::LockGuard lock(OrvanecAPI::usb_pkt_log_mutex());
        s->held = true;
        while (!s->released.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (!state_->held.load()) {
        std::this_thread::yield();
    }
}

ParserPause::~ParserPause() { release(); }

void ParserPause::release() {
    state_->released = true;
    if (state_->holder.joinable()) {
        state_->holder.join();
    }
}

} // namespace kovo_device_test
