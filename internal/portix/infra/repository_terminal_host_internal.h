/*
 * Declares the concrete terminal host repository and the date-time printer that its two source
 * files share. The repository is built from its fields and a clock, and both stay const after
 * construction, so UseTransaction has to yield a new repository rather than rebind this one. Each
 * method gets its logger through Log, which tags it with the method name.
 */
#pragma once

// The terminal host repository's record, shared by its two source files: hosts, links, groups
// and counts in repository_terminal_host.cc, terminal information and access statistics in
// repository_terminal_host_info.cc.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "internal/portix/infra/repository_terminal_host.h"

namespace portix::infra::terminal_host_internal {

// The date-time text form of terminal data: "2024-03-05 08:09:10" in local time. The zero time
// point prints as "0001-01-01 00:00:00".
std::string FormatLocalDateTime(SystemTime t);

class myTerminalHostRepository final : public repository::TerminalHostRepository {
 public:
  // The clock is kept so that today's hourly access statistics and the retention cut-off read the
  // time through now_ rather than the system clock.
  myTerminalHostRepository(repositoryFields f, TerminalHostClock now)
      : f_(std::move(f)), now_(std::move(now)) {}

  Result<int64_t> CountGroupByFilter(const Context& ctx,
                                     const entity::TerminalGroupFilter* filter) override;
  Result<std::vector<entity::CpuFrameworkInfo>> CountInfoGroupByCpuFramework(
      const Context& ctx) override;
  Result<std::unordered_map<std::string, entity::OnlineStatisticInfo>> CountOnlineInfoGroupByDate(
      const Context& ctx, const std::vector<std::string>& dates) override;
  Result<int64_t> CountTerminalHostByFilter(const Context& ctx,
                                            entity::TerminalHostFilter* filter) override;
  Result<entity::TerminalHost> GetByDevSn(const Context& ctx, std::string_view dev_sn) override;
  Result<entity::TerminalHost> GetByHostname(const Context& ctx,
                                             std::string_view hostname) override;
  Result<std::optional<entity::TerminalHostGroup>> GetGroupById(const Context& ctx,
                                                                std::string_view id) override;
  Result<entity::TerminalGroupRelationship> GetTerminalGroupRelationByTerminalId(
      const Context& ctx, std::string_view terminal_id) override;
  Result<entity::TerminalOrganizationRelationship> GetTerminalOrganizationRelationByTerminalId(
      const Context& ctx, std::string_view terminal_id) override;
  Result<std::vector<entity::TerminalHostGroup>> QueryGroupByFilter(
      const Context& ctx, const entity::TerminalGroupFilter* filter,
      const entity::Paging& paging) override;
  Result<std::vector<entity::AccessRate>> QueryTerminalAccessInfo(
      const Context& ctx, const entity::TerminalAccessInfoRequestDTO* request) override;
  Result<std::vector<entity::TerminalHost>> QueryTerminalHostByFilter(
      const Context& ctx, const entity::TerminalHostFilter& filter,
      const entity::Paging& paging) override;
  Result<std::vector<entity::TerminalFilter>> QueryTerminalInfoByFilter(
      const Context& ctx, entity::TerminalFilter* filter, const entity::Paging& paging) override;
  Error SyncClearTerminalAccessInfo(const Context& ctx, std::string_view retention_hours) override;
  std::shared_ptr<repository::TerminalHostRepository> UseTransaction(
      std::shared_ptr<framework::database::ExtContext> ext) const override;

 private:
  // Builds a logger from the request context with the method name added; it is built anew on each
  // call.
  logger::Logger Log(const Context& ctx, std::string_view method) const {
    return logger::ParseContextForLogger(ctx, f_.logger).With(logger::String("method", method));
  }
  Result<entity::TerminalHost> scanTerminalHostRowToPointer(const Context& ctx,
                                                            framework::database::Row* row);
  // The last element of a Redis list as a count: nullopt when the list is empty or missing.
  Result<std::optional<std::string>> lastListElement(const Context& ctx, std::string_view key);

  // Holds the database handle, the Redis client and the base logger that the queries use.
  const repositoryFields f_;
  const TerminalHostClock now_;
};

}  // namespace portix::infra::terminal_host_internal
