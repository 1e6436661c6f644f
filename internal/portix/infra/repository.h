#pragma once

#include <memory>
#include <string_view>

#include "core-framework/middleware/database/database.h"
#include "pkg/cache/redis_cache.h"
#include "pkg/logger/logger.h"
#include "pkg/uuid/uuid.h"

namespace portix::metrics {
class Scope;
}  // namespace portix::metrics

namespace portix::infra {

// What every repository is built from; the container fills it from the components it built.
struct RepositoryBuildParameter {
  std::shared_ptr<framework::database::DB> DatabaseClient;
  std::shared_ptr<cache::RedisCache> RedisClient;
  std::shared_ptr<metrics::Scope> Scope;
  logger::Logger Logger;
  std::shared_ptr<uuid::IDGenerator> IdGenerator;
};

// The record every repository is made of. Set once by the constructor or by UseTransaction and
// never changed; owns nothing that must be released.
struct repositoryFields {
  bool inTransaction = false;
  logger::Logger logger;
  // Nothing is recorded in it; kept for the repositories that come to record metrics.
  std::shared_ptr<metrics::Scope> scope;
  std::shared_ptr<framework::database::DB> dbClient;
  // What every statement runs on: the handle itself or an open transaction.
  std::shared_ptr<framework::database::ExtContext> ext;
  std::shared_ptr<uuid::IDGenerator> idGenerator;
  std::shared_ptr<cache::RedisCache> redisClient;

  // The fields of a new repository: its logger carries `repository` = `name`.
  static repositoryFields Build(const RepositoryBuildParameter& p, std::string_view name) {
    repositoryFields f;
    f.logger = p.Logger.With(logger::String("repository", name));
    f.scope = p.Scope;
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
