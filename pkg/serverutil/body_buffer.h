#pragma once

// The bytes of one request body as they arrive.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace portix::serverutil {

// Holds a request body. One of up to 32 KiB lives on the heap. A larger one lives in a block of
// body memory: a mapping of a power-of-two size from 64 KiB to 32 MiB, taken from a process-wide
// cache of released blocks when one of its size is there, so that a body reuses pages that are
// already resident (no page faults, no zeroing, no unmapping with its TLB shoot-downs). The cache
// keeps at most kKeptBodyMemory bytes; a block released past that goes back to the system. A body
// declared larger than 32 MiB (the size past which the C library too maps every allocation for
// itself) lives in a mapping of its own from its first byte: it takes no block from the cache and
// leaves none there, however much of it has arrived when it is released. A body of unknown length
// goes from block to block as it grows; once past 32 MiB, its block becomes a mapping of its own
// and leaves the cache with it. A mapping of its own grows by mremap (pages move, not copied) and
// goes back to the system when released. Freed body memory is therefore bounded by the cache, not
// spread over the allocator's arenas. Room made ahead of the bytes (for a declared length) is
// address space until the bytes are written into it, unless a released block of the whole
// body's size is there to reuse. One body is not thread-safe, but bodies on different threads
// may be used at the same time (the cache has a lock of its own). Movable, not copyable.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  ~BodyBuffer() { Release(); }
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  const char* data() const { return size_ == 0 ? "" : data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  operator std::string_view() const { return {data(), size_}; }  // NOLINT: a view of the bytes

  // The body will have `total` bytes in all (its declared length): room grows toward it. A small
  // body gets all its room at once, as does one for which the cache holds a block; any other a
  // first part of it.
  void Expect(uint64_t total);
  // Room for the next bytes at the end: at least one byte and at most `most` (> 0); `room` is set
  // to how many. Grows the buffer when it is full. Throws std::bad_alloc when no memory is left,
  // or growing would leave less than kHeadroom (the buffer then holds what it held).
  char* Room(size_t most, size_t& room);
  // `n` bytes were written into the room Room gave.
  void Commit(size_t n) { size_ += n; }
  // Appends `n` bytes.
  void Append(const char* p, size_t n);
  // Gives the memory back; the buffer is then empty.
  void Release();

  // The most bytes of released body memory the process keeps for reuse.
  static constexpr size_t kKeptBodyMemory = size_t{64} << 20;
  // Bytes of released body memory kept for reuse now.
  static size_t KeptBodyMemory();
  // The room body memory leaves under each limit the process runs with on what it may map
  // (RLIMIT_AS, RLIMIT_DATA): growing a body into it throws std::bad_alloc instead, so that its
  // request fails while the rest of the process still has memory to serve on.
  static constexpr size_t kHeadroom = size_t{64} << 20;

 private:
  // Where the bytes live.
  enum class Home : uint8_t {
    kHeap,   // malloc'ed (or nothing yet)
    kBlock,  // a block of body memory, given back to the cache when released
    kOwn,    // a mapping of its own, unmapped when released
  };

  // Makes the capacity at least `need`.
  void Grow(size_t need);
  // Moves the bytes from the heap into the mapping of `capacity` bytes at `p`.
  void MoveOffTheHeap(void* p, size_t capacity, Home home);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  Home home_ = Home::kHeap;
  uint64_t expected_ = 0;  // the whole body's size when known, else 0
};

}  // namespace portix::serverutil
