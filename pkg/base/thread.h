#pragma once

// Threads of the service: each one starts under a name of its own (what /proc, ps and debuggers
// show for it), and a start that fails (the user's limit on processes and threads, RLIMIT_NPROC,
// is reached, or memory ran out) is an error value naming the thread and that limit, never an
// exception. Thread-safe.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/error.h"

namespace portix {

// Starts `fn` on a detached thread named `name` (at most 15 bytes are shown). Fails, without
// running `fn`, when no thread can be had.
Error StartThread(std::string_view name, std::function<void()> fn);

// The same, joinable: on success `*thread` holds the thread (it must not hold one before).
Error StartThread(std::string_view name, std::function<void()> fn, std::thread* thread);

// What the service does without thread `name`, written as one line to standard error the first
// time a start of that name fails in the process, so a start tried again on every use is named
// once: "<err>: <without>". `err` is what StartThread returned.
void ReportThreadNotStarted(std::string_view name, const Error& err, std::string_view without);

// StartThread, and on failure ReportThreadNotStarted with `without`; true when it started.
bool StartThreadOrReport(std::string_view name, std::function<void()> fn, std::string_view without);

// The limit on the processes and threads of the process's user, as the errors above name it:
// "the processes and threads of user 1000 are limited to 64 (RLIMIT_NPROC)".
std::string ThreadLimitText();

}  // namespace portix
