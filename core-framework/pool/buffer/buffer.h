#pragma once

// A process-wide pool of reusable byte buffers.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace portix::framework::buffer {

// A growable byte buffer with a read position.
class Buffer {
 public:
  static constexpr size_t kInitialCapacity = 1024;

  Buffer() { data_.reserve(kInitialCapacity); }

  void Write(std::string_view bytes) { data_.append(bytes); }
  void WriteByte(char c) { data_.push_back(c); }
  // The unread bytes.
  std::string_view Bytes() const noexcept { return std::string_view(data_).substr(read_); }
  size_t Len() const noexcept { return data_.size() - read_; }
  size_t Cap() const noexcept { return data_.capacity(); }
  // Moves the read position forward by up to `n` bytes and returns what was passed over.
  std::string_view Next(size_t n) noexcept {
    std::string_view out = Bytes().substr(0, n);
    read_ += out.size();
    return out;
  }
  // Empties the buffer, keeping its storage.
  void Reset() noexcept {
    data_.clear();
    read_ = 0;
  }

 private:
  std::string data_;
  size_t read_ = 0;
};

// Buffers handed out by Get and given back by Put. Safe from any thread.
class Pool {
 public:
  // A pooled buffer, or a new one of capacity 1024 when the pool is empty.
  std::unique_ptr<Buffer> Get();
  // Resets `buf` and keeps it for reuse; an absent buffer is ignored.
  void Put(std::unique_ptr<Buffer> buf);

 private:
  // Idle buffers beyond this count are freed instead of kept.
  static constexpr size_t kMaxIdle = 256;

  std::mutex mu_;
  std::vector<std::unique_ptr<Buffer>> idle_;
};

// The process-wide pool, and its operations as function values.
Pool& DefaultPool();
extern const std::function<std::unique_ptr<Buffer>()> GetBuffer;
extern const std::function<void(std::unique_ptr<Buffer>)> PutBuffer;

}  // namespace portix::framework::buffer
