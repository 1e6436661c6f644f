/*
 * Implements the validation rules and log encodings of the API request and answer records. The
 * coded rules return ErrCode values, while the organization checks return plain errors built once
 * at static initialization and carrying no code.
 */
#include "internal/portix/entity/dto.h"

#include <fmt/format.h>

#include "internal/portix/entity/err_code.h"
#include "internal/portix/entity/log_arrays.h"

namespace portix::entity {
namespace {

const Error kOrganizationNameEmpty = Error::New("organization name is empty");
const Error kOrganizationParentIdEmpty = Error::New("organization parentId is empty");
const Error kOrganizationOuterIdEmpty = Error::New("organization outerId is empty");

// Logs each item under its index; for example, items {"a","b"} become useraccount[0] and
// useraccount[1], each written through AddExcerpt.
void AddIndexed(logger::ObjectEncoder& enc, const std::vector<std::string>& items) {
  std::string key;
  for (size_t i = 0; i < items.size(); ++i) {
    // The key buffer is reused across items, so it is cleared before each index is formatted into
    // it.
    key.clear();
    fmt::format_to(std::back_inserter(key), "useraccount[{}]", i);
    internal::AddExcerpt(enc, key, items[i]);
  }
}

}  // namespace

Error SyncOrganizationsRequestDTO::Validate() const {
  // Returns at the first failing check; for example, an item with a name but no parent or outer id
  // fails on the parent id.
  for (const OuterOrganization& org : Organizations) {
    if (org.Name.empty()) return kOrganizationNameEmpty;
    if (org.ParentOuterId.empty()) return kOrganizationParentIdEmpty;
    if (org.OuterId.empty()) return kOrganizationOuterIdEmpty;
  }
  return {};
}

Error UserAccountsRequestDTO::Validate() const {
  if (UserAccounts.empty()) return ErrCode::kBadUserAccount;
  return {};
}

Error UserAccountsRequestDTO::MarshalLogObject(logger::ObjectEncoder& enc) const {
  AddIndexed(enc, UserAccounts);
  return {};
}

Error OuterIdsRequestDTO::Validate() const {
  if (OuterIds.empty()) return ErrCode::kBadUserId;
  return {};
}

Error OuterIdsRequestDTO::MarshalLogObject(logger::ObjectEncoder& enc) const {
  AddIndexed(enc, OuterIds);
  return {};
}

Error BatchCalcuteHashVal32RequestDTO::Validate() const {
  if (Keys.empty()) return ErrCode::kBadParameter;
  return {};
}

Error CommonThroughResponse::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddBool("success", Success);
  enc.AddInt64("code", Code);
  enc.AddString("message", Message);
  return {};
}

}  // namespace portix::entity
