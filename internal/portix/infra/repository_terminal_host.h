#pragma once

#include <functional>
#include <memory>

#include "internal/portix/infra/repository.h"
#include "internal/portix/repository/terminal_host_repository.h"
#include "pkg/base/timefmt.h"

namespace portix::infra {

// The local clock the terminal host repository reads for today's hourly statistics and for the
// retention cut-off of access records.
using TerminalHostClock = std::function<SystemTime()>;

// The terminal host repository over `terminal_host` and the other terminal tables, with the
// terminal keys of Redis; it only reads, apart from removing old access records. Never fails.
Result<std::shared_ptr<repository::TerminalHostRepository>> NewTerminalHostRepository(
    const RepositoryBuildParameter& p);

// The same repository reading `now` instead of the system clock (tests).
std::shared_ptr<repository::TerminalHostRepository> NewTerminalHostRepositoryWithClock(
    const RepositoryBuildParameter& p, TerminalHostClock now);

}  // namespace portix::infra
