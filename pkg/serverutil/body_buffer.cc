#include "pkg/serverutil/body_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace portix::serverutil {

namespace {

// Bodies of up to this size live on the heap: they are the common small request, and a block of
// body memory would round them up to 64 KiB.
constexpr size_t kHeapMost = size_t{32} << 10;
// Blocks of body memory: 2^kSmallestShift to 2^kLargestShift bytes.
constexpr int kSmallestShift = 16;
constexpr int kLargestShift = 25;
constexpr size_t kLargestBlock = size_t{1} << kLargestShift;
// The first room of a larger body of declared length when no block of its size is cached; it
// doubles from there as bytes arrive, so a client that declares much and sends little makes the
// process hold little more than it sends.
constexpr size_t kFirstMapping = size_t{2} << 20;

size_t RoundToPages(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// The size of the block that holds `n` bytes (n <= kLargestBlock).
size_t BlockSize(size_t n) { return std::bit_ceil(std::max(n, size_t{1} << kSmallestShift)); }

// What the process has mapped now, in bytes: all of its mappings (the figure RLIMIT_AS bounds),
// and its private writable ones with its stack (RLIMIT_DATA bounds the former). Read without
// allocating; false when /proc cannot be read.
bool ReadMapped(uint64_t& all, uint64_t& data) {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return false;
  // Pages: size resident shared text lib data dt.
  uint64_t fields[6] = {};
  const char* p = text;
  const char* const end = text + n;
  for (uint64_t& field : fields) {
    while (p < end && *p == ' ') ++p;
    const std::from_chars_result r = std::from_chars(p, end, field);
    if (r.ec != std::errc()) return false;
    p = r.ptr;
  }
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  all = fields[0] * page;
  data = fields[5] * page;
  return true;
}

// Whether mapping `more` bytes more of body memory leaves the process BodyBuffer::kHeadroom
// under each limit it runs with on what it may map. A body never takes that last room: when a
// body cannot be held, its request fails while the rest of the process still finds memory (a
// thread that starts needs its stack, and the allocator's set-up of a thread's first allocation
// does not survive a failure). Without limits the kernel's own answer to the mapping decides.
bool LeavesHeadroom(size_t more) {
  rlimit all_limit{};
  rlimit data_limit{};
  if (::getrlimit(RLIMIT_AS, &all_limit) != 0 || ::getrlimit(RLIMIT_DATA, &data_limit) != 0) {
    return true;
  }
  if (all_limit.rlim_cur == RLIM_INFINITY && data_limit.rlim_cur == RLIM_INFINITY) return true;
  uint64_t all = 0;
  uint64_t data = 0;
  if (!ReadMapped(all, data)) return true;
  const auto fits = [more](rlim_t limit, uint64_t mapped) {
    return limit == RLIM_INFINITY || mapped + more + BodyBuffer::kHeadroom <= limit;
  };
  return fits(all_limit.rlim_cur, all) && fits(data_limit.rlim_cur, data);
}

// A new mapping of `size` bytes for body memory; null when it would not leave the headroom or
// the system has no room for it.
void* MapBodyMemory(size_t size) {
  if (!LeavesHeadroom(size)) return nullptr;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Moves the mapping of `capacity` bytes at `p`, of which the first `used` hold bytes, to one of
// `want` bytes that holds them too. Throws std::bad_alloc when the system has no room for it.
char* GrowMapping(char* p, size_t used, size_t capacity, size_t want) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not see mremap, and would take the old range's history for whatever
  // is mapped there next: a new mapping, the bytes copied, the old one unmapped.
  void* q = MapBodyMemory(want);
  if (q == nullptr) throw std::bad_alloc();
  std::memcpy(q, p, used);
  ::munmap(p, capacity);
#else
  // The pages move; none is copied.
  (void)used;
  if (!LeavesHeadroom(want - capacity)) throw std::bad_alloc();
  void* q = ::mremap(p, capacity, want, MREMAP_MAYMOVE);
  if (q == MAP_FAILED) throw std::bad_alloc();
#endif
  return static_cast<char*>(q);
}

// Released blocks of body memory, per size, most recently released first, at most
// BodyBuffer::kKeptBodyMemory bytes in all. A kept block's first bytes link it to the next one
// of its size, so keeping one allocates nothing.
class BlockCache {
 public:
  // A kept block of `size` bytes, or null.
  void* TryTake(size_t size) {
    std::lock_guard lock(mu_);
    Free*& head = heads_[std::countr_zero(size) - kSmallestShift];
    Free* f = head;
    if (f == nullptr) return nullptr;
    head = f->next;
    kept_ -= size;
    return f;
  }
  // A kept block of `size` bytes, else a new mapping; null when the system has no memory left.
  void* Take(size_t size) {
    if (void* p = TryTake(size)) return p;
    return MapBodyMemory(size);
  }
  // Keeps the block of `size` bytes at `p` when there is room, else unmaps it.
  void Give(void* p, size_t size) {
    {
      std::lock_guard lock(mu_);
      if (kept_ + size <= BodyBuffer::kKeptBodyMemory) {
        Free*& head = heads_[std::countr_zero(size) - kSmallestShift];
        head = new (p) Free{head};
        kept_ += size;
        return;
      }
    }
    ::munmap(p, size);
  }
  size_t Kept() {
    std::lock_guard lock(mu_);
    return kept_;
  }

 private:
  struct Free {
    Free* next;
  };
  std::mutex mu_;
  Free* heads_[kLargestShift - kSmallestShift + 1] = {};  // GUARDED_BY(mu_)
  size_t kept_ = 0;                                       // GUARDED_BY(mu_)
};

BlockCache& Blocks() {
  // Never destroyed: bodies may be released by threads that outlive static destruction.
  static BlockCache* const cache = new BlockCache;
  return *cache;
}

}  // namespace

size_t BodyBuffer::KeptBodyMemory() { return Blocks().Kept(); }

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      home_(std::exchange(other.home_, Home::kHeap)),
      expected_(std::exchange(other.expected_, 0)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    home_ = std::exchange(other.home_, Home::kHeap);
    expected_ = std::exchange(other.expected_, 0);
  }
  return *this;
}

void BodyBuffer::Expect(uint64_t total) {
  expected_ = total;
  if (total == 0 || capacity_ >= total) return;
  if (total > kHeapMost && total <= kLargestBlock && size_ == 0 && data_ == nullptr) {
    // A kept block of the whole body's size is resident already: taking it costs nothing more.
    const size_t size = BlockSize(static_cast<size_t>(total));
    if (void* p = Blocks().TryTake(size)) {
      data_ = static_cast<char*>(p);
      capacity_ = size;
      home_ = Home::kBlock;
      return;
    }
  }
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
  if (want <= kLargestBlock && expected_ <= kLargestBlock) {
    want = BlockSize(want);
    if (home_ == Home::kBlock) {
      // From a kept block the bytes are copied (its pages are resident); else the pages move
      // into a larger mapping and only the new ones are faulted in as bytes arrive.
      if (void* p = Blocks().TryTake(want)) {
        std::memcpy(p, data_, size_);
        Blocks().Give(data_, capacity_);
        data_ = static_cast<char*>(p);
      } else {
        data_ = GrowMapping(data_, size_, capacity_, want);
      }
      capacity_ = want;
      return;
    }
    void* p = Blocks().Take(want);
    if (p == nullptr) throw std::bad_alloc();
    MoveOffTheHeap(p, want, Home::kBlock);
    return;
  }
  // Past the largest block, or for a body declared larger than that from its first byte: a
  // mapping of its own that grows by moving its pages, never by copying them, and goes back to
  // the system when released. A block that a body of unknown length outgrows becomes such a
  // mapping: it leaves the cache with the body's bytes in it.
  want = RoundToPages(want);
  if (home_ != Home::kHeap) {
    data_ = GrowMapping(data_, size_, capacity_, want);
    capacity_ = want;
    home_ = Home::kOwn;
    return;
  }
  void* p = MapBodyMemory(want);
  if (p == nullptr) throw std::bad_alloc();
  MoveOffTheHeap(p, want, Home::kOwn);
}

void BodyBuffer::MoveOffTheHeap(void* p, size_t capacity, Home home) {
  if (size_ > 0) std::memcpy(p, data_, size_);
  std::free(data_);
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
  home_ = home;
}

void BodyBuffer::Release() {
  switch (home_) {
    case Home::kHeap:
      std::free(data_);
      break;
    case Home::kBlock:
      Blocks().Give(data_, capacity_);
      break;
    case Home::kOwn:
      ::munmap(data_, capacity_);
      break;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  home_ = Home::kHeap;
  expected_ = 0;
}

}  // namespace portix::serverutil
