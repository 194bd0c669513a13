// What the Kovo tests see of the library's link to a device they opened through the C
// interface, apart from the fixture's header: the definitions (kovo_fixture.cpp) bring in the
// system's <usb.h>, which the simulator's control header mirrors.
#pragma once

#include <functional>
#include <memory>

namespace kovo_device_test {

// Bytes the library holds for the Kovo of handle h and has not yet sent: command packets and
// stimulus words (-1 when h is no open Kovo).
int linkHolds(int h);
// Bytes the transport has taken from the Kovo of handle h that its packet parser has not
// consumed yet: what the library has received and not yet parsed (-1 when h is no open Kovo).
long long linkUnparsed(int h);
// True when the USB link of the Kovo of handle h has failed (false for a handle that is no
// open Kovo).
bool linkFailed(int h);

// The command ring of the Kovo of handle h. fillCommandRing queues NOPs until at most 4 bytes
// are free, so that no command packet fits (false when h is no open Kovo); it is meant for a
// link whose transport takes no packets meanwhile (see ParserPause). setCommandRoomWait sets how
// long a command waits for room; commandRoomWaiters counts the callers waiting now (-1 when h
// is no open Kovo).
bool fillCommandRing(int h);
bool setCommandRoomWait(int h, int ms);
int commandRoomWaiters(int h);
// Appends one end word to the stimulus ring of the Kovo of handle h (an idle device drops it).
// While a ParserPause holds the packet-log lock, the transport's next packing step waits for
// that lock before it takes another packet of either ring: the link then takes nothing until
// the pause is released. False when h is no open Kovo.
bool queueStimulusEndWord(int h);

// Hooks into the run control of the Kovo of handle h (false when h is no open Kovo): inStart
// runs on the starting thread inside every acquisition start, after the packet parser's run
// flags are set and before the channels are marked; onWait on the thread of a start or stop
// that must wait for another one; inStimulusStart inside every stimulus start, once it has
// read whether an acquisition runs and before it sends or configures anything. Empty
// functions remove them. Set while no start or stop runs.
bool setRunHooks(int h, std::function<void()> inStart, std::function<void()> onWait,
                 std::function<void()> inStimulusStart = {});
// Whether the packet parser of the Kovo of handle h takes samples for a run.
bool parserAcquiring(int h);
// Whether channel c of the Kovo of handle h is marked acquiring.
bool channelAcquiring(int h, int c);

// Holds the library's packet-log lock from construction to release() or destruction: every
// Kovo packet parser stops before its next packet, as on a machine that gives it no time,
// while the transport goes on reading (it takes the lock only to send stimulus words).
class ParserPause {
public:
    ParserPause();
    ~ParserPause();
    ParserPause(const ParserPause&) = delete;
    ParserPause& operator=(const ParserPause&) = delete;
    void release();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kovo_device_test
