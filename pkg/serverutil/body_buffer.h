#pragma once

// The bytes of one request body as they arrive.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace portix::serverutil {

// Holds a request body. One of up to 1 MiB lives on the heap. A larger one lives in a mapping
// of its own: it grows with mremap, which moves pages instead of copying them, and goes back to
// the system when released, so a large body costs its own size at any moment and leaves nothing
// resident in the heap after it. Room made ahead of the bytes (for a declared length) is
// address space until the bytes are written into it. Not thread-safe; movable, not copyable.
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

  // The body will have `total` bytes in all (its declared length): room grows toward it and never
  // past it. A small body gets all its room at once; a large one a first part of it.
  void Expect(uint64_t total);
  // Room for the next bytes at the end: at least one byte and at most `most` (> 0); `room` is set
  // to how many. Grows the buffer when it is full. Throws std::bad_alloc when no memory is left.
  char* Room(size_t most, size_t& room);
  // `n` bytes were written into the room Room gave.
  void Commit(size_t n) { size_ += n; }
  // Appends `n` bytes.
  void Append(const char* p, size_t n);
  // Gives the memory back; the buffer is then empty.
  void Release();

 private:
  // Makes the capacity at least `need`.
  void Grow(size_t need);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;    // data_ is a mapping of its own, else a heap block (or null)
  uint64_t expected_ = 0;  // the whole body's size when known, else 0
};

}  // namespace portix::serverutil
