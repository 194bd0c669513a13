// The library's threads at process exit.
//
// A program that ends without closing its devices (it returns from main, calls exit(), or is
// stopped early) leaves the library's threads running while the exit destroys the static
// objects of this library and of the libraries it uses: the packet log and its lock, the state
// of the USB library, the state of the FrontPanel library. A thread still using one of them
// then crashes the exit. So every running thread that uses them is listed here (the Kovo
// link's transport and parser, an FPGA module's acquisition chain and its device wrapper's
// worker), and a handler registered with std::atexit ends them (a stop request and a join,
// nothing sent to the device, nothing closed) before the exit reaches those objects.
//
// Order: the handler runs before the destruction of every static object that existed when
// it was registered (exit runs handlers and destructors in the reverse order of their
// registration). armExitStops registers it, once for each tag it is called with: each user
// calls it once the library it uses has been used (the USB library, an FPGA module opened
// through the FrontPanel library), so that the latest registration, which runs first, comes
// after every such library's state was built. An unload of this library runs the handler too,
// before the library's own objects go.
//
// A thread that calls exit() itself is not joined: an entry's stop skips the calling thread,
// and exitThread() names it, so that a thread being ended does not wait for it either (the
// parse thread does not join the notification thread that runs a callback calling exit()).
//
// A child process made by fork() has none of its parent's threads: its exit ends only the
// threads it started itself.
//
// Threads and locks: one lock of its own, held while the list changes, never while the handler
// ends an owner's threads (it takes the entries off the list one at a time), so that a thread
// being ended may take another owner's entry off the list (a callback that closes a device). An
// owner that stops its own thread removes itself first, and waits only while the handler is
// ending that owner's threads, so that the handler and the owner never join one thread at once.
#pragma once

#include <functional>
#include <thread>

namespace vmu {

// Lists a running thread under `owner` (its object); `stop` asks it to end and joins it,
// unless it is the calling thread (a program may call exit() from anywhere).
void addExitStop(const void* owner, std::function<void()> stop);
// Takes the owner's entry off the list; waits while the exit handler is ending this owner's
// threads. An owner that is not listed is nothing.
void removeExitStop(const void* owner);
// Registers the exit handler, the first time it is called with this tag only (a tag is the
// address of an object of the caller's, one per place that arms).
void armExitStops(const void* tag);
// The thread that runs the exit handler, from the handler's start; no thread before.
std::thread::id exitThread();
// Whether the exit handler has begun.
inline bool exitBegun() { return exitThread() != std::thread::id(); }

} // namespace vmu
