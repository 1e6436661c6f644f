/*
 * Turns the logger configuration into one logger. The configured outputs are walked in order. Each
 * output is looked up in a table of core constructors, and the resulting cores are combined under
 * a TeeCore when there is more than one. With a lifecycle, a stop hook is registered that syncs
 * the combined core. The standard streams go through writers that are created once per process,
 * unless CoreEnv supplies replacements. A process-wide default logger lives in an atomic
 * shared_ptr slot: Initialize swaps in a newly built logger, and Default copies the current one
 * out.
 */
#include "pkg/logger/service.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include "pkg/logger/output.h"
#include "pkg/logger/rotate.h"

namespace portix::logger {

namespace {

// Standard output through the process's one writer of it (output.h); Sync waits until every
// line handed over so far is written.
class StdoutWriteSyncer final : public WriteSyncer {
 public:
  Error Write(std::string_view line) override {
    WriteStdout(line);
    return {};
  }
  Error Sync() override {
    FlushStdout();
    return {};
  }
  // Bounded by the deadline of `ctx`: whatever reads standard output may have stalled.
  Error SyncWithin(const Context& ctx) override {
    // Without a deadline on the context, this falls back to the unbounded Sync.
    const std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
    if (!deadline) return Sync();
    if (!FlushStdoutUntil(*deadline)) {
      return Error::New("standard output could not be written in time: whatever reads it stalled");
    }
    return {};
  }
};

std::shared_ptr<WriteSyncer> StdoutWriter(const CoreEnv& env) {
  // A function-local static, so every logger in the process shares one stdout writer; a writer
  // passed in through CoreEnv takes precedence over it.
  static const auto writer = std::make_shared<StdoutWriteSyncer>();
  return env.stdout_writer ? env.stdout_writer : writer;
}

std::shared_ptr<WriteSyncer> StderrWriter(const CoreEnv& env) {
  // Same pattern as stdout: one process-wide writer on file descriptor 2, used unless CoreEnv
  // supplies its own.
  static const auto writer = std::make_shared<FdWriteSyncer>(STDERR_FILENO);
  return env.stderr_writer ? env.stderr_writer : writer;
}

bool HasOutput(const Config& config, Output output) {
  return std::find(config.output.begin(), config.output.end(), output) != config.output.end();
}

std::shared_ptr<WriteSyncer> NewRotatingFile(const Config& config, const CoreEnv& env,
                                             std::string filename) {
  return std::make_shared<RotatingFile>(RotateOptions{
      .filename = std::move(filename),
      .max_size_mb = config.rotate.maxsize,
      .backups = config.rotate.backups,
      .max_age_days = config.rotate.maxage,
      .compress = config.rotate.compress,
      .clock = env.clock,
  });
}

// "[stdout stderr]": the output list as the error texts show it.
std::string OutputListText(const std::vector<Output>& outputs) {
  // An empty list renders as "[]".
  std::string text = "[";
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i > 0) text += ' ';
    text += ToText(outputs[i]);
  }
  return text + "]";
}

}  // namespace

Result<std::shared_ptr<Core>> NewStdoutCore(const Config& config, const CoreEnv& env) {
  // The upper bound depends on the other outputs. With stderr also configured, stdout stops at
  // info, because warn and above go to stderr. At level debug that gives stdout [debug, info]. At
  // level error it gives the empty range [error, info], so stdout receives nothing.
  LevelRange levels{config.level,
                    HasOutput(config, Output::kStderr) ? Level::kInfo : Level::kFatal};
  return std::make_shared<IoCore>(FileFormat::kText, StdoutWriter(env), levels);
}

Result<std::shared_ptr<Core>> NewStderrCore(const Config&, const CoreEnv& env) {
  // The configured level is ignored here, so stderr always takes warn through fatal.
  return std::make_shared<IoCore>(FileFormat::kText, StderrWriter(env),
                                  LevelRange{Level::kWarn, Level::kFatal});
}

Result<std::shared_ptr<Core>> NewFileCore(const Config& config, const CoreEnv& env) {
  if (config.filename.empty()) {
    return Fail(Error::New("filename should configure when use file output"));
  }
  // Any value other than text, including one that has no name, produces JSON.
  FileFormat format = config.format == FileFormat::kText ? FileFormat::kText : FileFormat::kJson;
  if (config.mixture) {
    return std::make_shared<IoCore>(format, NewRotatingFile(config, env, config.filename),
                                    LevelRange{config.level, Level::kFatal});
  }
  // Per-level mode: "svc.log" at level info yields svc_info.log, svc_warn.log and svc_error.log.
  // Levels above error have no file in this mode and are dropped.
  auto [base, ext] = SplitExtension(config.filename);
  std::vector<std::shared_ptr<Core>> cores;
  // This relies on the Level enumerators being consecutive integers from debug up to error.
  for (int l = static_cast<int>(config.level); l <= static_cast<int>(Level::kError); ++l) {
    Level level = static_cast<Level>(l);
    std::string name = fmt::format("{}_{}{}", base, ToText(level), ext);
    cores.push_back(std::make_shared<IoCore>(format, NewRotatingFile(config, env, std::move(name)),
                                             LevelRange{level, level}));
  }
  // A single file core is returned as it is, without a tee around it.
  if (cores.size() == 1) return cores.front();
  // With a configured level above error the tee is empty and accepts nothing.
  return std::shared_ptr<Core>(std::make_shared<TeeCore>(std::move(cores)));
}

const std::map<Output, CoreConstructor>& OutputTable() {
  // Built on the first call and then shared by every later call.
  static const std::map<Output, CoreConstructor> table = {
      {Output::kStdout, NewStdoutCore},
      {Output::kStderr, NewStderrCore},
      {Output::kFile, NewFileCore},
  };
  return table;
}

Result<Logger> NewServiceLogger(const Config& config, di::Lifecycle* lifecycle) {
  return NewServiceLogger(config, lifecycle, CoreEnv{});
}

Result<Logger> NewServiceLogger(const Config& config, di::Lifecycle* lifecycle,
                                const CoreEnv& env) {
  // Works on a copy so the caller's config keeps its empty output list.
  Config effective = config;
  // The default includes stderr, so the stdout core caps itself at info through HasOutput.
  if (effective.output.empty()) effective.output = {Output::kStderr, Output::kStdout};
  const auto& table = OutputTable();
  std::vector<std::shared_ptr<Core>> cores;
  cores.reserve(effective.output.size());
  // An output missing from the table fails the whole build and discards any cores already made;
  // the error text lists the full output list, not just the missing entry.
  for (Output output : effective.output) {
    auto it = table.find(output);
    if (it == table.end()) {
      return Fail(Errorf("unsupport output: {}", OutputListText(effective.output)));
    }
    Result<std::shared_ptr<Core>> core = it->second(effective, env);
    // Errorf keeps the constructor's error as a cause, which callers can read back through
    // causes().
    if (!core) return Fail(Errorf("create output fail: {}", core.error()));
    cores.push_back(std::move(*core));
  }
  std::shared_ptr<Core> core =
      cores.size() == 1 ? std::move(cores.front()) : std::make_shared<TeeCore>(std::move(cores));
  // The hook captures the core by shared_ptr, so the core stays alive for the hook even after the
  // returned Logger is gone.
  if (lifecycle != nullptr) {
    lifecycle->Append(di::Hook{
        .on_start = nullptr,
        // Bounded by the stop phase: a stalled reader of standard output does not hold it up.
        .on_stop = [core](const Context& ctx) { return core->SyncWithin(ctx); },
    });
  }
  return Logger(std::move(core), env.clock);
}

namespace {

std::atomic<std::shared_ptr<const Logger>>& DefaultSlot() {
  // Stays empty until the first successful Initialize; Default returns a no-op Logger while it is
  // empty.
  static std::atomic<std::shared_ptr<const Logger>> slot;
  return slot;
}

}  // namespace

Error Initialize(const Config& config) {
  // Built without a lifecycle, so a default logger is flushed only when a later Initialize
  // replaces it.
  Result<Logger> built = NewServiceLogger(config, nullptr);
  // On failure the slot is not touched and the previous default keeps serving.
  if (!built) return built.error();
  auto next = std::make_shared<const Logger>(std::move(*built));
  auto& slot = DefaultSlot();
  std::shared_ptr<const Logger> current = slot.load();
  // compare_exchange_weak may fail spuriously or because another Initialize won the race. In both
  // cases `current` is reloaded with the stored value, which is synced again before the next
  // attempt.
  for (;;) {
    // Sync errors are ignored; the replacement goes ahead regardless.
    if (current) (void)current->Sync();
    if (slot.compare_exchange_weak(current, next)) return {};
  }
}

Logger Default() {
  std::shared_ptr<const Logger> current = DefaultSlot().load();
  // Returns a Logger by value, so the caller keeps using it even after a later Initialize swaps
  // the slot.
  return current ? *current : Logger();
}

}  // namespace portix::logger
