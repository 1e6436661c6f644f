#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "internal/portix/entity/filter.h"
#include "internal/portix/entity/terminal.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace portix::repository {

// Read access to terminal hosts, terminal groups, terminal information and access statistics
// kept by other services of the platform. Operations are listed in slot order (alphabetical).
class TerminalHostRepository {
 public:
  virtual ~TerminalHostRepository() = default;

  // A null filter counts every group, deleted ones included.
  virtual Result<int64_t> CountGroupByFilter(const Context& ctx,
                                             const entity::TerminalGroupFilter* filter) = 0;
  // The number of terminals per processor architecture.
  virtual Result<std::vector<entity::CpuFrameworkInfo>> CountInfoGroupByCpuFramework(
      const Context& ctx) = 0;
  // The online statistics per given date.
  virtual Result<std::unordered_map<std::string, entity::OnlineStatisticInfo>>
  CountOnlineInfoGroupByDate(const Context& ctx, const std::vector<std::string>& dates) = 0;
  // May rewrite the filter's organization list (a leading "0" becomes "1"; descendants are
  // appended when counting online hosts). A null filter counts as an empty one.
  virtual Result<int64_t> CountTerminalHostByFilter(const Context& ctx,
                                                    entity::TerminalHostFilter* filter) = 0;
  virtual Result<entity::TerminalHost> GetByDevSn(const Context& ctx, std::string_view dev_sn) = 0;
  virtual Result<entity::TerminalHost> GetByHostname(const Context& ctx,
                                                     std::string_view hostname) = 0;
  // The terminal group with that id, or none.
  virtual Result<std::optional<entity::TerminalHostGroup>> GetGroupById(const Context& ctx,
                                                                        std::string_view id) = 0;
  virtual Result<entity::TerminalGroupRelationship> GetTerminalGroupRelationByTerminalId(
      const Context& ctx, std::string_view terminal_id) = 0;
  virtual Result<entity::TerminalOrganizationRelationship>
  GetTerminalOrganizationRelationByTerminalId(const Context& ctx, std::string_view terminal_id) = 0;
  // A null filter reads every group, deleted ones included, and ignores the paging.
  virtual Result<std::vector<entity::TerminalHostGroup>> QueryGroupByFilter(
      const Context& ctx, const entity::TerminalGroupFilter* filter,
      const entity::Paging& paging) = 0;
  // Today's hourly access success rates per organization; a null request gives none.
  virtual Result<std::vector<entity::AccessRate>> QueryTerminalAccessInfo(
      const Context& ctx, const entity::TerminalAccessInfoRequestDTO* request) = 0;
  virtual Result<std::vector<entity::TerminalHost>> QueryTerminalHostByFilter(
      const Context& ctx, const entity::TerminalHostFilter& filter,
      const entity::Paging& paging) = 0;
  // The filter's model code is rewritten to its stored form. A null filter counts as empty.
  virtual Result<std::vector<entity::TerminalFilter>> QueryTerminalInfoByFilter(
      const Context& ctx, entity::TerminalFilter* filter, const entity::Paging& paging) = 0;
  // Deletes the terminal access records older than the retention (hours, as text).
  virtual Error SyncClearTerminalAccessInfo(const Context& ctx,
                                            std::string_view retention_hours) = 0;
  virtual std::shared_ptr<TerminalHostRepository> UseTransaction(
      std::shared_ptr<framework::database::ExtContext> ext) const = 0;
};

}  // namespace portix::repository
