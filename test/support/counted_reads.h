#pragma once

// Socket reads that find nothing, counted: an executable that links this library gets a recv and
// a recvmsg of its own, which the dynamic linker finds before the C library's and which count
// every call that fails with EAGAIN (the socket had nothing to read) before returning.

#include <cstdint>

namespace portix::test {

// Reads of the process that found their socket empty, since it started.
uint64_t EmptyReads();

}  // namespace portix::test
