#pragma once

// A size-rotated log file.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/logger/core.h"

namespace portix::logger {

struct RotateOptions {
  std::string filename;
  uint64_t max_size_mb = 100;  // 0 selects 100
  uint64_t backups = 0;        // rotated files kept; 0 keeps all
  uint64_t max_age_days = 0;   // 0 keeps rotated files without age limit
  bool compress = false;       // gzip rotated files (name + ".gz")
  Clock clock;                 // time of rotation and of age checks; default: system clock
  // Size limit in bytes; when non-zero it replaces max_size_mb (small files for tests).
  uint64_t max_size_bytes = 0;
};

// A rotated file: its time of rotation and path without ".gz".
struct BackupFile {
  SystemTime time;
  std::string path;
  bool plain = false;       // the uncompressed file exists
  bool compressed = false;  // path + ".gz" exists
};

// Splits a file name at the last '.' of its final path component when that dot is not the
// component's first character: "dir/svc.log" -> {"dir/svc", ".log"}, "svc" -> {"svc", ""},
// ".svc" -> {".svc", ""}.
std::pair<std::string_view, std::string_view> SplitExtension(std::string_view filename) noexcept;

// Appends lines to `filename`, creating it (and its directory) on first write. A line that
// would make the file exceed the size limit first moves the file aside to
// "<base>-<local time of rotation>.<ext>" (time as 2006-01-02T15-04-05.000) and starts a new one.
// After each rotation the rotated files beyond `backups` (oldest first) and those older than
// `max_age_days` are removed and, with `compress`, the rest are gzip-compressed.
class RotatingFile final : public WriteSyncer {
 public:
  explicit RotatingFile(RotateOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Error Write(std::string_view line) override;
  // Flushes the file to storage.
  Error Sync() override;
  // Closes the current file; the next write opens it again.
  Error Close();

  // Rotated files of this writer now on disk, newest first (full paths).
  std::vector<std::string> Backups() const;
  std::vector<BackupFile> ListBackups() const;

 private:
  Error OpenExistingOrNew(size_t write_len);
  Error OpenNew();
  Error Rotate();
  void Mill();
  SystemTime Now() const;

  RotateOptions options_;
  uint64_t max_bytes_;
  std::mutex mu_;       // the open file
  std::mutex mill_mu_;  // removal and compression of rotated files
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace portix::logger
