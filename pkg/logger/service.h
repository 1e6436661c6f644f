#pragma once

// The service logger built from the `log` section, and the process-wide default logger.

#include <functional>
#include <map>
#include <memory>

#include "pkg/base/error.h"
#include "pkg/di/lifecycle.h"
#include "pkg/logger/config.h"
#include "pkg/logger/core.h"
#include "pkg/logger/logger.h"

namespace portix::logger {

// What the cores write to and the clock that stamps entries; tests replace them.
struct CoreEnv {
  std::shared_ptr<WriteSyncer> stdout_writer;  // default: file descriptor 1
  std::shared_ptr<WriteSyncer> stderr_writer;  // default: file descriptor 2
  Clock clock;                                 // default: system clock
};

// Builds the core of one output from the section.
using CoreConstructor = std::function<Result<std::shared_ptr<Core>>(const Config&, const CoreEnv&)>;

// The output table: stdout, stderr and file, filled at process start.
const std::map<Output, CoreConstructor>& OutputTable();

// Plain text to standard output: levels from `level` up, only up to info when stderr is also
// configured.
Result<std::shared_ptr<Core>> NewStdoutCore(const Config& config, const CoreEnv& env);
// Plain text to standard error: warn and above, whatever the configured level.
Result<std::shared_ptr<Core>> NewStderrCore(const Config& config, const CoreEnv& env);
// Rotated files: one for every level from `level` up (mixture), or one per level from `level` to
// error named "<base>_<level><ext>".
Result<std::shared_ptr<Core>> NewFileCore(const Config& config, const CoreEnv& env);

// The service logger over the configured outputs (stderr then stdout when none). With a
// lifecycle, a stop hook flushes it.
Result<Logger> NewServiceLogger(const Config& config, di::Lifecycle* lifecycle);
Result<Logger> NewServiceLogger(const Config& config, di::Lifecycle* lifecycle, const CoreEnv& env);

// Builds a logger from the section (no lifecycle) and makes it the process-wide default,
// flushing the one it replaces. Returns the constructor's error.
Error Initialize(const Config& config);
// The process-wide default logger (the no-op logger before Initialize).
Logger Default();

}  // namespace portix::logger
