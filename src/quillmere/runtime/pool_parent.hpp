// Pool workers that end with the process that started them.
//
// The worker pools of describe, preview and validate start each worker as a
// fresh interpreter.  When the parent is killed, nothing stops its pool: a
// worker must end by itself, at whatever moment of its start the kill
// lands.  The parent names itself in the environment its workers inherit,
// and the package's init, the first code of ours that a worker runs (it
// imports the package to read the pool's objects), ties the worker to it.
#pragma once

namespace qm {

// Environment variable holding the process id of a process that is starting
// pool workers, set by that process while its pool runs.
inline constexpr const char POOL_PARENT_VARIABLE[] = "QUILLMERE_POOL_PARENT";

// In a worker that multiprocessing spawned while POOL_PARENT_VARIABLE was set:
// on Linux the worker is killed when its parent ends, and it ends at once
// when the parent is no longer the one that started it (it ended before).
// The worker takes the variable out of its environment, so that its own
// child processes do not act on it.  Any other process leaves it alone.
void end_with_pool_parent();

}  // namespace qm
