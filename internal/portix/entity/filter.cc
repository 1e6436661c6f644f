/*
 * Writes each query filter into a structured log object field by field. Optional values are
 * written only when present, and the time bounds go through one shared helper that skips absent
 * bounds. Relationship filters log their id lists as single comma-joined strings rather than
 * arrays.
 */
#include "internal/portix/entity/filter.h"

#include "internal/portix/entity/log_arrays.h"

namespace portix::entity {
namespace {

// An absent bound writes no key at all, so the log cannot tell an unset bound from one that was
// never supported.
void AddTimeBound(logger::ObjectEncoder& enc, std::string_view key,
                  const std::optional<SystemTime>& t) {
  if (t) enc.AddTime(key, *t);
}

void AddTimeBounds(logger::ObjectEncoder& enc, const std::optional<SystemTime>& start_created,
                   const std::optional<SystemTime>& end_created,
                   const std::optional<SystemTime>& start_updated,
                   const std::optional<SystemTime>& end_updated) {
  AddTimeBound(enc, "filterStartCreatedAt", start_created);
  AddTimeBound(enc, "filterEndCreatedAt", end_created);
  AddTimeBound(enc, "filterStartUpdateAt", start_updated);
  AddTimeBound(enc, "filterEndUpdateAt", end_updated);
}

// Reserves the exact length, one comma per gap plus every item's size: {"a","bc"} reserves 1 + 3 =
// 4 and gives "a,bc". An empty list gives "".
std::string Join(const std::vector<std::string>& items) {
  size_t size = items.empty() ? 0 : items.size() - 1;
  for (const std::string& s : items) size += s.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(items[i]);
  }
  return out;
}

}  // namespace

// SourceFilter and Status are always written, even when empty. The optional id lists are written
// only when present.
Error UserFilter::MarshalLogObject(logger::ObjectEncoder& enc) const {
  (void)enc.AddArray("sourceFilter", internal::StringArrayView{SourceFilter});
  (void)enc.AddArray("status", internal::ObjectArrayView<UserStatus>{Status});
  // Present lists are written even when empty.
  if (FileterUid) (void)enc.AddArray("uidFilter", internal::StringArrayView{*FileterUid});
  if (OgranizationIds) {
    (void)enc.AddArray("ogranizationIds", internal::StringArrayView{*OgranizationIds});
  }
  if (UserGroupIds) (void)enc.AddArray("userGroupIds", internal::StringArrayView{*UserGroupIds});
  AddTimeBounds(enc, FilterStartCreatedAt, FilterEndCreateAt, FilterStartUpdateAt,
                FilterEndUpdateAt);
  return {};
}

Error OrganizationFilter::MarshalLogObject(logger::ObjectEncoder& enc) const {
  (void)enc.AddArray("sourceFilter", internal::StringArrayView{SourceFilter});
  (void)enc.AddArray("status", internal::ObjectArrayView<OrganizationStatus>{Status});
  (void)enc.AddArray("pid", internal::StringArrayView{Pid});
  internal::AddExcerpt(enc, "path", Path);
  internal::AddExcerpt(enc, "name", NameFilter);
  AddTimeBounds(enc, FilterStartCreatedAt, FilterEndCreateAt, FilterStartUpdateAt,
                FilterEndUpdateAt);
  return {};
}

// Only the four time bounds are logged, and each appears only when set.
Error UserGroupFilter::MarshalLogObject(logger::ObjectEncoder& enc) const {
  AddTimeBounds(enc, FilterStartCreatedAt, FilterEndCreateAt, FilterStartUpdateAt,
                FilterEndUpdateAt);
  return {};
}

Error TerminalHostFilter::MarshalLogObject(logger::ObjectEncoder& enc) const {
  AddTimeBounds(enc, FilterStartCreatedAt, FilterEndCreateAt, FilterStartUpdateAt,
                FilterEndUpdateAt);
  (void)enc.AddArray("OrganizationId", internal::StringArrayView{OrganizationId});
  // A set flag is written even when false. An unset flag is left out.
  if (OnlineStatus) enc.AddBool("OnlineStatus", *OnlineStatus);
  if (IsRoot) enc.AddBool("IsRoot", *IsRoot);
  return {};
}

// Both id lists are logged as single comma-joined strings, so an empty list logs "".
Error UserGroupRelationshipFilter::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("user_ids", Join(UserIds));
  enc.AddString("user_group_ids", Join(UserGroupIds));
  return {};
}

Error UserOrgaqnizationRelationshipFilter::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("user_ids", Join(UserIds));
  enc.AddString("organization_ids", Join(OrganizationIds));
  return {};
}

}  // namespace portix::entity
