#pragma once

// Building blocks of loggers: line encoding, write targets and level-selective cores.

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"

namespace portix::logger {

// Appends `text` as a JSON string (quotes included): '"' and '\\' escaped, "\n" "\r" "\t" as
// such, other control bytes as \u00XX, invalid UTF-8 as \ufffd.
void AppendJsonString(fmt::memory_buffer& out, std::string_view text);
// Appends the RFC 3339 text of `t` with nanoseconds (trailing zeros dropped) in local time.
void AppendTime(fmt::memory_buffer& out, SystemTime t);

// Appends the members of `fields` ("\"k\":v,...", no braces), each preceded by a comma when
// `out` already holds members (`first` false).
void AppendFields(fmt::memory_buffer& out, std::span<const Field* const> fields, bool first);

// Encodes one whole line, line ending included, in `format`:
//   JSON:  {"level":"info","ts":"<time>","msg":"<msg>",<context>,<fields>}
//   text:  <time> TAB <level> TAB <msg> [TAB {<context>,<fields>}]
void EncodeEntry(Format format, const Entry& entry, std::string_view context,
                 std::span<const Field* const> fields, fmt::memory_buffer& out);

// A destination of whole lines. Write is called with one complete line at a time.
class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  virtual Error Write(std::string_view line) = 0;
  virtual Error Sync() = 0;
  // Like Sync, giving up once `ctx` is done; the default waits as Sync does.
  virtual Error SyncWithin(const Context& ctx) {
    (void)ctx;
    return Sync();
  }
};

// Writes to a file descriptor it does not own (standard output or error), one write per line.
class FdWriteSyncer final : public WriteSyncer {
 public:
  explicit FdWriteSyncer(int fd) : fd_(fd) {}
  Error Write(std::string_view line) override;
  Error Sync() override;

 private:
  int fd_;
  std::mutex mu_;
};

// The inclusive range of levels a core accepts.
struct LevelRange {
  Level min = Level::kDebug;
  Level max = Level::kFatal;
  bool Contains(Level l) const noexcept { return l >= min && l <= max; }
};

// Encodes accepted entries in one form and writes each as one line to a WriteSyncer.
class IoCore final : public Core {
 public:
  IoCore(Format format, std::shared_ptr<WriteSyncer> out, LevelRange levels)
      : format_(format), out_(std::move(out)), levels_(levels) {}

  bool Enabled(Level level) const noexcept override { return levels_.Contains(level); }
  void Write(const Entry& entry, std::string_view context,
             std::span<const Field* const> fields) override;
  Error Sync() override;
  Error SyncWithin(const Context& ctx) override;

 private:
  Format format_;
  std::shared_ptr<WriteSyncer> out_;
  LevelRange levels_;
};

// Gives each entry to every core that accepts its level.
class TeeCore final : public Core {
 public:
  explicit TeeCore(std::vector<std::shared_ptr<Core>> cores) : cores_(std::move(cores)) {}

  bool Enabled(Level level) const noexcept override;
  void Write(const Entry& entry, std::string_view context,
             std::span<const Field* const> fields) override;
  // Flushes every core; the first error is returned.
  Error Sync() override;
  Error SyncWithin(const Context& ctx) override;

 private:
  std::vector<std::shared_ptr<Core>> cores_;
};

}  // namespace portix::logger
