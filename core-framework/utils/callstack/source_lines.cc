/*
 * Implements SourceLineCache as a recency list with a hash index from path to list node, both
 * guarded by mu_. A hit moves its node to the front and an expired entry is dropped. A miss reads
 * the file without the lock, then inserts the result at the front and trims the back down to
 * capacity.
 */
#include "core-framework/utils/callstack/source_lines.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace portix::framework::callstack {

namespace {

Result<std::shared_ptr<const Lines>> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  // Binary mode keeps carriage returns, so "a\r\nb" splits into "a\r" and "b".
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Errorf("read {}: {}", path, std::strerror(errno)));
  auto lines = std::make_shared<Lines>();
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      // The text after the last newline becomes the final line, which is empty when the file ends
      // in a newline or is empty: "a\n" gives "a" and "".
      lines->emplace_back(text, start);
      break;
    }
    lines->emplace_back(text, start, nl - start);
    start = nl + 1;
  }
  return std::shared_ptr<const Lines>(std::move(lines));
}

}  // namespace

SourceLineCache::SourceLineCache(size_t capacity, std::chrono::nanoseconds ttl, Clock clock)
    : capacity_(capacity), ttl_(ttl), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point SourceLineCache::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

size_t SourceLineCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

Result<std::shared_ptr<const Lines>> SourceLineCache::Get(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(path); it != index_.end()) {
      if (Now() < it->second->expires) {
        order_.splice(order_.begin(), order_, it->second);
        return it->second->lines;
      }
      order_.erase(it->second);
      index_.erase(it);
    }
  }
  // Read outside the lock: a slow file does not hold up other lookups.
  Result<std::shared_ptr<const Lines>> lines = ReadLines(path);
  if (!lines) return lines;
  std::lock_guard lock(mu_);
  // Another thread may have loaded the same path while this file was read; its entry is replaced
  // so index_ keeps one node per path.
  if (auto it = index_.find(path); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  order_.push_front(Entry{path, *lines, Now() + ttl_});
  index_[path] = order_.begin();
  // Evicts from the back, the least recently used. With capacity 0 the new entry itself is
  // dropped, though its lines are still returned.
  while (order_.size() > capacity_) {
    index_.erase(order_.back().path);
    order_.pop_back();
  }
  return lines;
}

SourceLineCache& DefaultSourceLines() {
  static SourceLineCache cache(50, std::chrono::seconds(60));
  return cache;
}

}  // namespace portix::framework::callstack
