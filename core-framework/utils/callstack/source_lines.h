#pragma once

// A cache of source-file lines for call-stack printing.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"

namespace portix::framework::callstack {

using Lines = std::vector<std::string>;

// Least-recently-used cache from a file path to the file's lines. Safe from any thread.
class SourceLineCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // At most `capacity` files; each entry expires `ttl` after it was loaded.
  SourceLineCache(size_t capacity, std::chrono::nanoseconds ttl, Clock clock = nullptr);

  // The lines of `path`, read and cached on a miss: the file is split at every "\n" (a final
  // newline leaves an empty last line). A file that cannot be read gives the read error and is
  // not cached.
  Result<std::shared_ptr<const Lines>> Get(const std::string& path);

  size_t size() const;

 private:
  struct Entry {
    std::string path;
    std::shared_ptr<const Lines> lines;
    std::chrono::steady_clock::time_point expires;
  };

  std::chrono::steady_clock::time_point Now() const;

  const size_t capacity_;
  const std::chrono::nanoseconds ttl_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The process-wide cache: 50 files, 60 seconds.
SourceLineCache& DefaultSourceLines();

}  // namespace portix::framework::callstack
