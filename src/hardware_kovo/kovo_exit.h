// The threads of the Kovo links at process exit.
//
// A program that ends without closing its devices (it returns from main, calls exit(), or is
// stopped early) leaves the transport and parser threads running while the exit destroys the
// static objects of this library and of the libraries it uses: the packet log and its lock,
// the state of the USB library. A thread still using one of them then crashes the exit. So
// every running link thread is listed here, and a handler registered with std::atexit ends
// them (a stop request and a join, nothing sent to the device, nothing closed) before the
// exit reaches those objects.
//
// Order: the handler runs before the destruction of every static object that existed when
// it was registered (exit runs handlers and destructors in the reverse order of their
// registration). It is registered once, by armExitStops, which the transport calls once the
// USB library has been used and after it has built the packet log; an unload of the library
// runs it too, before the library's own objects go.
//
// A child process made by fork() has none of its parent's threads: its exit ends only the
// threads it started itself.
//
// Threads and locks: one lock of its own, held while the list changes and while the handler
// ends the threads; a thread being ended must not take it (none of the link threads does). A
// link that stops its own thread removes itself first, so that the handler and the link never
// join one thread at once.
#pragma once

#include <functional>

namespace OrvanecAPI {

// Lists a running thread under `owner` (its object); `stop` asks it to end and joins it,
// unless it is the calling thread (a program may call exit() from anywhere).
void addExitStop(const void* owner, std::function<void()> stop);
// Takes the owner's entry off the list; waits while the exit handler is ending threads. An
// owner that is not listed is nothing.
void removeExitStop(const void* owner);
// Registers the exit handler, the first time only.
void armExitStops();

} // namespace OrvanecAPI
