/*
 * Keeps idle buffers on a mutex-guarded stack: Get reuses the last one given back or allocates a
 * new one, Put resets a buffer before storing it, and GetBuffer and PutBuffer reach one
 * process-wide pool built on first use.
 */
#include "core-framework/pool/buffer/buffer.h"

namespace portix::framework::buffer {

std::unique_ptr<Buffer> Pool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Buffer> buf = std::move(idle_.back());
      idle_.pop_back();
      return buf;
    }
  }
  return std::make_unique<Buffer>();
}

void Pool::Put(std::unique_ptr<Buffer> buf) {
  if (!buf) return;
  buf->Reset();
  std::lock_guard lock(mu_);
  // At 256 idle buffers the pool is full, and the buffer is freed when buf leaves scope.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(buf));
}

Pool& DefaultPool() {
  static Pool pool;
  return pool;
}

const std::function<std::unique_ptr<Buffer>()> GetBuffer = [] { return DefaultPool().Get(); };
const std::function<void(std::unique_ptr<Buffer>)> PutBuffer = [](std::unique_ptr<Buffer> buf) {
  DefaultPool().Put(std::move(buf));
};

}  // namespace portix::framework::buffer
