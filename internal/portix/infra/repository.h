#pragma once

#include <memory>
#include <string_view>

#include "core-framework/middleware/database/database.h"
#include "pkg/cache/redis_cache.h"
#include "pkg/di/container.h"
#include "pkg/logger/logger.h"
#include "pkg/metrics/metrics.h"
#include "pkg/uuid/uuid.h"

namespace portix::infra {

// What every repository is built from; the container fills it from the components it built.
struct RepositoryBuildParameter : di::In {
  std::shared_ptr<framework::database::DB> DatabaseClient;
  std::shared_ptr<cache::RedisCache> RedisClient;
  metrics::Scope Scope;
  logger::Logger Logger;
  std::shared_ptr<uuid::IDGenerator> IdGenerator;

  template <class V>
  void Fields(V& v) {
    v(DatabaseClient);
    v(RedisClient);
    v(Scope);
    v(Logger);
    v(IdGenerator);
  }
};

// The record every repository is made of. Set once by the constructor or by UseTransaction and
// never changed; owns nothing that must be released.
struct repositoryFields {
  bool inTransaction = false;
  logger::Logger logger;
  // The repository's sub-scope; nothing is recorded in it.
  metrics::Scope scope;
  std::shared_ptr<framework::database::DB> dbClient;
  // What every statement runs on: the handle itself or an open transaction.
  std::shared_ptr<framework::database::ExtContext> ext;
  std::shared_ptr<uuid::IDGenerator> idGenerator;
  std::shared_ptr<cache::RedisCache> redisClient;

  // The fields of a new repository: its logger carries `repository` = `name`, its metrics
  // sub-scope is named `scope_name`.
  static repositoryFields Build(const RepositoryBuildParameter& p, std::string_view name,
                                std::string_view scope_name) {
    repositoryFields f;
    f.logger = p.Logger.With(logger::String("repository", name));
    f.scope = p.Scope.SubScope(scope_name);
    f.dbClient = p.DatabaseClient;
    f.ext = p.DatabaseClient;
    f.idGenerator = p.IdGenerator;
    f.redisClient = p.RedisClient;
    return f;
  }
  // The fields of a copy bound to `ext`, logging with inTransaction = true.
  repositoryFields Bind(std::shared_ptr<framework::database::ExtContext> bound) const {
    repositoryFields f = *this;
    f.inTransaction = true;
    f.logger = logger.With(logger::Bool("inTransaction", true));
    f.ext = std::move(bound);
    return f;
  }
};

}  // namespace portix::infra
