#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/logger/logger.h"

namespace portix::entity {

// Request and answer records of the HTTP API. Every JSON member is optional; a missing one stays
// empty. Validate runs before the service is called. Request members carry their field name too,
// which XML and form bodies use.

struct OuterOrganization {
  std::string Name;
  std::string OuterId;
  std::string ParentOuterId;

  static constexpr std::string_view kJsonTypeName = "entity.OuterOrganization";
};

template <class V>
void JsonFields(V& v, OuterOrganization& r) {
  v({"name", "Name"}, r.Name);
  v({"outer_id", "OuterId"}, r.OuterId);
  v({"parent_outer_id", "ParentOuterId"}, r.ParentOuterId);
}

struct SyncOrganizationsRequestDTO {
  std::vector<OuterOrganization> Organizations;

  static constexpr std::string_view kJsonTypeName = "entity.SyncOrganizationsRequestDTO";

  // The first failing check of the first failing item, checked in the order name, parent outer
  // id, outer id, as a plain error (no code); an empty list passes.
  Error Validate() const;
};

template <class V>
void JsonFields(V& v, SyncOrganizationsRequestDTO& r) {
  v({"orgs", "Organizations"}, r.Organizations);
}

struct UserAccountsRequestDTO {
  std::vector<std::string> UserAccounts;

  static constexpr std::string_view kJsonTypeName = "entity.UserAccountsRequestDTO";

  // An empty list fails with ErrCode 3 (the items are not looked at).
  Error Validate() const;
  // Item i as "useraccount[i]".
  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

template <class V>
void JsonFields(V& v, UserAccountsRequestDTO& r) {
  v({"user_accounts", "UserAccounts"}, r.UserAccounts);
}

struct OuterIdsRequestDTO {
  std::vector<std::string> OuterIds;

  static constexpr std::string_view kJsonTypeName = "entity.OuterIdsRequestDTO";

  // An empty list fails with ErrCode 4.
  Error Validate() const;
  // Item i as "useraccount[i]".
  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

template <class V>
void JsonFields(V& v, OuterIdsRequestDTO& r) {
  v({"outer_ids", "OuterIds"}, r.OuterIds);
}

struct BatchCalcuteHashVal32RequestDTO {
  int64_t Offset = 0;
  int64_t Max = 0;
  std::vector<std::string> Keys;

  static constexpr std::string_view kJsonTypeName = "entity.BatchCalcuteHashVal32RequestDTO";

  // Empty Keys fail with ErrCode 48 (Offset and Max are not looked at).
  Error Validate() const;
};

template <class V>
void JsonFields(V& v, BatchCalcuteHashVal32RequestDTO& r) {
  v({"offset", "Offset"}, r.Offset);
  v({"max", "Max"}, r.Max);
  v({"keys", "Keys"}, r.Keys);
}

struct BatchCalcuteHashVal32ResponseDTO {
  // Each requested key to its uid number as text.
  std::map<std::string, std::string> Results;

  static constexpr std::string_view kJsonTypeName = "entity.BatchCalcuteHashVal32ResponseDTO";
};

template <class V>
void JsonFields(V& v, BatchCalcuteHashVal32ResponseDTO& r) {
  v("results", r.Results);
}

// The answer of a pass-through call: only "success" is written as JSON.
struct CommonThroughResponse {
  int64_t Code = 0;
  std::string Message;
  bool Success = false;

  static constexpr std::string_view kJsonTypeName = "entity.CommonThroughResponse";

  // "success", "code", "message".
  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

template <class V>
void JsonFields(V& v, CommonThroughResponse& r) {
  v("success", r.Success);
}

struct EmptyDTO {
  static constexpr std::string_view kJsonTypeName = "entity.EmptyDTO";

  Error Validate() const { return {}; }
};

template <class V>
void JsonFields(V&, EmptyDTO&) {}

}  // namespace portix::entity
