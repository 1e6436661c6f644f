#include "pkg/databaseutil/databaseutil.h"

namespace portix::databaseutil {

Result<std::shared_ptr<framework::database::DB>> NewDatabase(di::Lifecycle* lc, Config cfg,
                                                             std::source_location caller) {
  framework::database::Config db = std::move(cfg.Database);
  db.Conn = framework::database::ConnConfig{
      .Idle = cfg.MaxIdle,
      .Maximum = cfg.MaxConn,
      .Life = cfg.MaxLifeTime,
      .IdleLife = cfg.MaxIdleTime,
      .AllowPublicKeyRetrieval = false,
  };
  Result<std::shared_ptr<framework::database::DB>> opened =
      framework::database::NewDatabase(&db, caller);
  if (opened && lc != nullptr) {
    // Stop hooks run in the reverse order of their registration: the HTTP server's, which
    // cancels the contexts of the requests still open, runs before this one.
    lc->Append(
        di::Hook{.on_start = nullptr, .on_stop = [pool = *opened](const Context& ctx) -> Error {
                   return pool->CloseWithin(ctx);
                 }});
  }
  return opened;
}

}  // namespace portix::databaseutil
