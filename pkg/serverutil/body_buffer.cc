#include "pkg/serverutil/body_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace portix::serverutil {

namespace {

// Bodies of up to this size live on the heap, whose allocator hands the same memory to one
// request after another at no cost; a mapping of their own costs system calls and page faults
// on every request (a body of 1 MiB took half as much processor time again in one).
constexpr size_t kHeapMost = size_t{1} << 20;
// The first room of a larger body of declared length; it doubles from there as bytes arrive,
// so a client that declares much and sends little holds little address space. (A body for the
// heap gets its declared length at once, as a single block is what its allocator reuses best.)
constexpr size_t kFirstMapping = size_t{2} << 20;

size_t RoundToPages(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)),
      expected_(std::exchange(other.expected_, 0)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    expected_ = std::exchange(other.expected_, 0);
  }
  return *this;
}

void BodyBuffer::Expect(uint64_t total) {
  expected_ = total;
  if (total == 0 || capacity_ >= total) return;
  Grow(static_cast<size_t>(std::min<uint64_t>(total, kFirstMapping)));
}

char* BodyBuffer::Room(size_t most, size_t& room) {
  if (size_ == capacity_) Grow(size_ + 1);
  room = std::min(capacity_ - size_, most);
  return data_ + size_;
}

void BodyBuffer::Append(const char* p, size_t n) {
  if (n == 0) return;
  if (n > capacity_ - size_) Grow(size_ + n);
  std::memcpy(data_ + size_, p, n);
  size_ += n;
}

void BodyBuffer::Grow(size_t need) {
  // Doubling, but never past the whole body when its size is known.
  size_t want = std::max(need, 2 * capacity_);
  if (expected_ >= need) want = static_cast<size_t>(std::min<uint64_t>(want, expected_));
  if (want <= kHeapMost && expected_ <= kHeapMost) {
    void* p = std::realloc(data_, want);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = want;
    return;
  }
  want = RoundToPages(want);
  if (mapped_) {
    void* p = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = want;
    return;
  }
  void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (size_ > 0) std::memcpy(p, data_, size_);
  std::free(data_);
  data_ = static_cast<char*>(p);
  capacity_ = want;
  mapped_ = true;
}

void BodyBuffer::Release() {
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  mapped_ = false;
  expected_ = 0;
}

}  // namespace portix::serverutil
