// What a process made by fork() inherits from a bridge, and what it must leave alone.
//
// fork() copies a process's memory but only the thread that called it: a child
// inherits the parent's bridge objects with their sockets, but not their worker
// threads nor the NATS client's threads. Such a bridge belongs to the parent;
// the child must not join, close or send anything for it.
#pragma once

#include <sys/types.h>

namespace bridge {

// The id of this process, kept current across fork() (one atomic load).
pid_t currentProcessId() noexcept;

// initNATS calls this before the NATS client is first used in this process.
void noteNatsClientUsed() noexcept;

// True when the NATS client was set up in a process this one was forked from:
// its library threads (timers, which send the client's keep-alive pings, and
// asynchronous callbacks) did not come along, so a connection made here would
// not notice a server that went away silently.
bool natsClientInheritedThroughFork() noexcept;

}  // namespace bridge
