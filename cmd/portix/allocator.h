#pragma once

// The allocator the service binary runs on (allocator.cc).

namespace portix {

// Starts giving the allocator's free pages back to the system while the service runs, whatever
// thread freed them and whether or not anything is freed later. False when the thread that does
// it could not be started (said on standard error): free pages are then kept for reuse until the
// process ends. Call once, after the shutdown signals are blocked, so that the thread does not
// take them.
bool StartReturningFreeMemory();

}  // namespace portix
