#include "pkg/databaseutil/databaseutil.h"

namespace portix::databaseutil {

Result<std::shared_ptr<framework::database::DB>> NewDatabase(di::Lifecycle* /*lc*/, Config cfg,
                                                             std::source_location caller) {
  framework::database::Config db = std::move(cfg.Database);
  db.Conn = framework::database::ConnConfig{
      .Idle = cfg.MaxIdle,
      .Maximum = cfg.MaxConn,
      .Life = cfg.MaxLifeTime,
      .IdleLife = cfg.MaxIdleTime,
      .AllowPublicKeyRetrieval = false,
  };
  return framework::database::NewDatabase(&db, caller);
}

}  // namespace portix::databaseutil
