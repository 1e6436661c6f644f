/*
 * Keeps a size-limited log file. Each Write appends under mu_; when a line would push the file
 * past the limit, the file is renamed to a backup named by the local time of rotation, and a fresh
 * file is opened. After a rotation, Mill lists backups on disk by parsing the time back out of
 * their names. It deletes those beyond the count or the age limit and, when asked, gzips the rest.
 * mill_mu_ serializes this housekeeping apart from mu_, so after a rotation in Write other threads
 * keep writing while one cleans up.
 */
#include "pkg/logger/rotate.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace portix::logger {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMegabyte = 1024 * 1024;
constexpr mode_t kDefaultMode = 0600;

// Reads errno, so it has to be called straight after the failing call, before anything else can
// change errno.
Error SysError(std::string_view what, std::string_view path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// "2006-01-02T15-04-05.000" in local time.
std::string BackupTime(SystemTime t) {
  // The millisecond part is what remains after flooring to seconds: 5123 ms gives 5 s and ".123".
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     (ms - secs).count());
}

// Parses BackupTime's text; false when `text` is not one.
bool ParseBackupTime(std::string_view text, SystemTime& out) {
  if (text.size() != 23) return false;
  std::string s(text);
  struct tm tm {};
  int ms = 0;
  int consumed = 0;
  // %n records how many characters were consumed; requiring all 23 rejects text where a field is
  // shorter than its width or something else is left over.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &consumed) != 7 ||
      consumed != 23) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // -1 lets mktime work out daylight saving itself, so times round-trip with BackupTime's
  // localtime_r.
  tm.tm_isdst = -1;
  time_t tt = mktime(&tm);
  if (tt == static_cast<time_t>(-1)) return false;
  out = std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(ms);
  return true;
}

// Compresses `src` into `dst` with gzip and removes `src`; on failure `dst` is removed.
Error GzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SysError("open rotated log file", src);
  struct stat st {};
  // The compressed file keeps the permission bits of the rotated file, falling back to 0600 when
  // fstat fails.
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : kDefaultMode;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    Error err = SysError("create compressed log file", dst);
    ::close(in);
    return err;
  }
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return Errorf("compress log file {}: cannot start gzip stream", src);
  }
  Error err;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError("read rotated log file", src);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      err = Errorf("compress log file {}: gzip write failed", src);
      break;
    }
  }
  ::close(in);
  // gzclose writes out the remaining compressed data, so its failure also counts; an earlier error
  // takes precedence.
  if (gzclose(gz) != Z_OK && !err) err = Errorf("compress log file {}: gzip close failed", src);
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  // The source is removed only once the .gz is complete; if the removal fails, both copies remain
  // and ListBackupFiles reports them as one backup, both plain and compressed.
  if (::unlink(src.c_str()) != 0) return SysError("remove rotated log file", src);
  return {};
}

}  // namespace

std::pair<std::string_view, std::string_view> SplitExtension(std::string_view filename) noexcept {
  size_t slash = filename.rfind('/');
  size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = filename.rfind('.');
  // Starting the search after the last slash keeps a dot in a directory, as in "/var/log.d/svc",
  // from counting as an extension.
  if (dot == std::string_view::npos || dot <= name_start) return {filename, {}};
  return {filename.substr(0, dot), filename.substr(dot)};
}

RotatingFile::RotatingFile(RotateOptions options) : options_(std::move(options)) {
  // A non-zero max_size_bytes wins; otherwise megabytes are used, with 0 meaning 100, so
  // max_size_mb 5 gives 5242880 bytes.
  max_bytes_ = options_.max_size_bytes != 0
                   ? options_.max_size_bytes
                   : (options_.max_size_mb == 0 ? 100 : options_.max_size_mb) * kMegabyte;
}

RotatingFile::~RotatingFile() { (void)Close(); }

SystemTime RotatingFile::Now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

Error RotatingFile::Write(std::string_view line) {
  bool rotated = false;
  {
    std::lock_guard lock(mu_);
    // A line larger than the whole limit could not fit even an empty file, so it is refused before
    // any file is opened or rotated.
    if (line.size() > max_bytes_) {
      return Errorf("write length {} exceeds maximum file size {}", line.size(), max_bytes_);
    }
    // The first write after construction or Close has no descriptor and goes through
    // OpenExistingOrNew, which may rotate the file it finds.
    if (fd_ < 0) {
      PORTIX_RETURN_IF_ERROR(OpenExistingOrNew(line.size()));
    } else if (size_ + line.size() > max_bytes_) {
      PORTIX_RETURN_IF_ERROR(Rotate());
      rotated = true;
    }
    // write may be partial; the loop resumes with the rest and adds every byte written to size_,
    // so size_ tracks the file's length.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("write log file", options_.filename);
      }
      line.remove_prefix(static_cast<size_t>(n));
      size_ += static_cast<uint64_t>(n);
    }
  }
  // Removal and compression of old files happen outside the file lock: other threads keep
  // writing while the thread that rotated does this work.
  if (rotated) {
    std::lock_guard lock(mill_mu_);
    Mill();
  }
  return {};
}

Error RotatingFile::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0 && ::fsync(fd_) != 0) return SysError("sync log file", options_.filename);
  return {};
}

Error RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  // fd_ is reset before close, so even after a failed close the next Write reopens the file
  // through OpenExistingOrNew.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return SysError("close log file", options_.filename);
  return {};
}

Error RotatingFile::OpenExistingOrNew(size_t write_len) {
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return SysError("stat log file", options_.filename);
  }
  // An existing file that cannot take this line is rotated at once and the backups are pruned,
  // here while Write still holds mu_.
  if (static_cast<uint64_t>(st.st_size) + write_len > max_bytes_) {
    PORTIX_RETURN_IF_ERROR(OpenNew());
    std::lock_guard lock(mill_mu_);
    Mill();
    return {};
  }
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // If the file cannot be opened for append, OpenNew moves it aside as a backup and creates a new
  // one.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

Error RotatingFile::OpenNew() {
  const std::string& name = options_.filename;
  fs::path dir = fs::path(name).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Errorf("create log directory {}: {}", dir.string(), ec.message());
  }
  mode_t mode = kDefaultMode;
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // Move the current file aside under the time of rotation; never replace an earlier
    // backup made within the same millisecond.
    auto [base, ext] = SplitExtension(name);
    SystemTime t = Now();
    std::string backup;
    for (;;) {
      backup = fmt::format("{}-{}{}", base, BackupTime(t), ext);
      struct stat bst {};
      std::string gz = backup + ".gz";
      // A name counts as taken when either its plain or its .gz form exists, so an already
      // compressed backup is not overwritten either; each clash moves the time on by 1 ms.
      if (::stat(backup.c_str(), &bst) != 0 && ::stat(gz.c_str(), &bst) != 0) break;
      t += std::chrono::milliseconds(1);
    }
    if (::rename(name.c_str(), backup.c_str()) != 0) return SysError("rotate log file", name);
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open log file", name);
  fd_ = fd;
  size_ = 0;
  return {};
}

Error RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return OpenNew();
}

std::vector<std::string> RotatingFile::Backups() const {
  std::vector<std::string> out;
  // A backup that still exists uncompressed is reported by its plain name, even when a .gz copy
  // also exists.
  for (const BackupFile& b : ListBackups()) out.push_back(b.plain ? b.path : b.path + ".gz");
  return out;
}

namespace {

// Rotated files of `filename` on disk, newest first; a backup present both plain and compressed
// (an interrupted compression) is listed once.
std::vector<BackupFile> ListBackupFiles(const std::string& filename) {
  auto [base, ext] = SplitExtension(filename);
  fs::path base_path{std::string(base)};
  fs::path dir = base_path.parent_path();
  std::string prefix = base_path.filename().string() + "-";
  std::vector<BackupFile> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir.empty() ? fs::path(".") : dir, ec)) {
    std::string fname = entry.path().filename().string();
    if (!fname.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(fname).substr(prefix.size());
    bool compressed = false;
    if (rest.ends_with(".gz")) {
      rest.remove_suffix(3);
      compressed = true;
    }
    if (!rest.ends_with(ext)) continue;
    rest.remove_suffix(ext.size());
    SystemTime t;
    // Files that share the prefix and extension but carry no valid timestamp are skipped.
    if (!ParseBackupTime(rest, t)) continue;
    std::string path = (dir / (prefix + std::string(rest) + std::string(ext))).string();
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const BackupFile& b) { return b.path == path; });
    if (it == found.end()) it = found.insert(found.end(), BackupFile{t, path});
    (compressed ? it->compressed : it->plain) = true;
  }
  std::sort(found.begin(), found.end(),
            [](const BackupFile& a, const BackupFile& b) { return a.time > b.time; });
  return found;
}

}  // namespace

std::vector<BackupFile> RotatingFile::ListBackups() const {
  return ListBackupFiles(options_.filename);
}

void RotatingFile::Mill() {
  if (options_.backups == 0 && options_.max_age_days == 0 && !options_.compress) return;
  std::vector<BackupFile> backups = ListBackups();
  auto remove_all = [](const BackupFile& b) {
    ::unlink(b.path.c_str());
    ::unlink((b.path + ".gz").c_str());
  };
  // With max_age_days 2 and now at 2024-05-04T07:30, the cutoff is 2024-05-02T07:30, so a backup
  // from 05-01 08:30 goes and one from 05-02 08:30 stays.
  SystemTime cutoff = Now() - std::chrono::hours(24) * options_.max_age_days;
  for (size_t i = 0; i < backups.size(); ++i) {
    const BackupFile& b = backups[i];
    // Since the list is newest first, index i counts newer backups; anything past the first
    // `backups`, or older than the cutoff, is deleted in both forms.
    if ((options_.backups > 0 && i >= options_.backups) ||
        (options_.max_age_days > 0 && b.time < cutoff)) {
      remove_all(b);
      continue;
    }
    // A failed compression leaves the plain file in place; the next rotation tries again.
    if (options_.compress && b.plain) (void)GzipFile(b.path, b.path + ".gz");
  }
}

}  // namespace portix::logger
