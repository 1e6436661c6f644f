/*
 * Implements the organization entity: parsing and building the comma-separated materialised path,
 * status names, defaults for a new organization, the publish map, change detection and log
 * encoding. PathIds splits the text and converts each part through ParsePathId. Order counts
 * commas in the text directly, and HasPrefix compares the ids from PathIds. Init fills defaults
 * through InitDefaults before stamping the times. GetPublishData and MarshalLogObject write the
 * same keys in the same order, the latter writing request texts by their excerpt.
 */
#include "internal/portix/entity/organization.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core-framework/utils/slices/slices.h"
#include "internal/portix/entity/log_arrays.h"

namespace portix::entity {
namespace {

// One path part as a signed decimal integer (an optional sign, then digits only).
Result<OrganizationPathId> ParsePathId(std::string_view part) {
  std::string_view digits = part;
  // A leading '+' is accepted, as for any signed decimal integer.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  OrganizationPathId id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars takes a leading '-' itself, so the last test refuses a '-' that follows a stripped
  // '+'. Traced: "+-5" is rejected, "-5" gives -5, "+5" gives 5, and "", "+" and "12a" are
  // rejected.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.size() != part.size() && digits.front() == '-')) {
    // Only an out-of-range value gets its own message; every other failure, empty text included,
    // is reported as not a decimal integer.
    return Fail(
        Error::New(ec == std::errc::result_out_of_range
                       ? fmt::format("\"{}\" is out of range for a 64-bit signed integer", part)
                       : fmt::format("\"{}\" is not a decimal integer", part)));
  }
  return id;
}

}  // namespace

std::pair<std::vector<OrganizationPathId>, Error> OrganizationPath::PathIds() const {
  std::string_view rest = text_;
  // Only one leading comma is skipped: ",1,5,17" leaves "1,5,17", which splits into "1", "5" and
  // "17". An empty text or a lone "," leaves one empty part, and a trailing comma leaves an empty
  // last part; either fails conversion.
  if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
  std::vector<std::string_view> parts;
  // One part per comma plus one, exactly the count the loop below produces.
  parts.reserve(static_cast<size_t>(std::count(rest.begin(), rest.end(), ',')) + 1);
  while (true) {
    const size_t comma = rest.find(',');
    parts.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return framework::slices::IntoWithErr(parts, &ParsePathId);
}

int64_t OrganizationPath::Order() const noexcept {
  // Counts commas without parsing, so it gives a depth even for text that PathIds would reject.
  return static_cast<int64_t>(std::count(text_.begin(), text_.end(), ','));
}

bool OrganizationPath::HasPrefix(const OrganizationPath& prefix) const {
  auto [ids, err] = PathIds();
  if (err) return false;
  auto [prefix_ids, prefix_err] = prefix.PathIds();
  if (prefix_err) return false;
  // A longer prefix cannot match; otherwise its ids must equal the first ids of this path.
  if (ids.size() < prefix_ids.size()) return false;
  return std::equal(prefix_ids.begin(), prefix_ids.end(), ids.begin());
}

OrganizationPath OrganizationPathIdsToPath(const std::vector<OrganizationPathId>& ids) {
  // The text starts with the leading comma and gets a comma between ids: {1, 5, 17} gives
  // ",1,5,17", and an empty list leaves ",".
  std::string text = ",";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text.push_back(',');
    fmt::format_to(std::back_inserter(text), "{}", ids[i]);
  }
  return OrganizationPath(std::move(text));
}

std::string OrganizationStatus::String() const {
  switch (value_) {
    case 0:
      return "正常";
    case 1:
      return "已删除";
    default:
      return fmt::format("OrganizationStatus({})", value_);
  }
}

Error OrganizationStatus::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddInt64("organizationStatus", value_);
  enc.AddString("organizationStatusName", String());
  return {};
}

void Organization::Init(std::string_view default_user_id, std::string_view default_user_name,
                        const logger::Logger& log) {
  Init(default_user_id, default_user_name, log, [] { return std::chrono::system_clock::now(); });
}

void Organization::InitDefaults(std::string_view default_user_id,
                                std::string_view default_user_name, const logger::Logger& log) {
  // CN is taken from ID only when ID is set; FullName and Comment take Name even when Name is
  // itself empty.
  if (CN.empty() && !ID.empty()) {
    CN = ID;
    log.Debug("organization cn is empty, use organization id");
  }
  if (FullName.empty()) {
    FullName = Name;
    log.Debug("organization fullname is empty, use organization name");
  }
  if (Comment.empty()) {
    Comment = Name;
    log.Debug("organization comment is empty, use organization name");
  }
  if (CreateByUserId.empty()) {
    CreateByUserId = default_user_id;
    log.Debug("organization CreateByUserId is empty, use default userId");
  }
  if (CreateByUsername.empty()) {
    CreateByUsername = default_user_name;
    log.Debug("organization CreateByUsername is empty, use default userName");
  }
}

AnyMap Organization::GetPublishData() const {
  AnyMap data;
  data["organizationId"] = ID;
  data["outerId"] = OuterID;
  data["organizationName"] = Name;
  data["organizationFullName"] = FullName;
  data["organizationPathId"] = PathId;
  data["organizationPath"] = Path.str();
  data["parentId"] = ParentId;
  data["createByUserId"] = CreateByUserId;
  data["createByUsername"] = CreateByUsername;
  data["cn"] = CN;
  data["comment"] = Comment;
  // Zero times are left out, matching MarshalLogObject, which skips them too.
  if (!IsZeroTime(CreateAt)) data["createAt"] = FormatRFC3339Nano(CreateAt);
  if (!IsZeroTime(UpdateAt)) data["updateAt"] = FormatRFC3339Nano(UpdateAt);
  data["order"] = Order;
  data["fromID"] = FromID;
  data["isDelete"] = IsDelete;
  data["sort"] = Sort;
  return data;
}

bool Organization::CompareAndUpdate(const Organization& other, AnyMap& changes) {
  bool changed = false;
  if (Name != other.Name) {
    Name = other.Name;
    changes["name"] = other.Name;
    changed = true;
  }
  // The differing parent id is recorded in `changes`, but this organization keeps its own.
  if (ParentId != other.ParentId) {
    changes["parentId"] = other.ParentId;
    changed = true;
  }
  return changed;
}

// The texts an upsert request fills (directly or as defaults taken from its name and ids) are
// written by their excerpt.
Error Organization::MarshalLogObject(logger::ObjectEncoder& enc) const {
  using internal::AddExcerpt;
  AddExcerpt(enc, "organizationId", ID);
  AddExcerpt(enc, "outerId", OuterID);
  AddExcerpt(enc, "organizationName", Name);
  AddExcerpt(enc, "organizationFullName", FullName);
  // Numeric fields and the path are written in full; only the texts go through AddExcerpt.
  enc.AddInt64("organizationPathId", PathId);
  enc.AddString("organizationPath", Path.str());
  AddExcerpt(enc, "parentId", ParentId);
  AddExcerpt(enc, "createByUserId", CreateByUserId);
  AddExcerpt(enc, "createByUsername", CreateByUsername);
  AddExcerpt(enc, "cn", CN);
  AddExcerpt(enc, "comment", Comment);
  if (!IsZeroTime(CreateAt)) enc.AddTime("createAt", CreateAt);
  if (!IsZeroTime(UpdateAt)) enc.AddTime("updateAt", UpdateAt);
  enc.AddInt64("order", Order);
  AddExcerpt(enc, "fromID", FromID);
  enc.AddInt64("isDelete", IsDelete);
  enc.AddInt64("sort", Sort);
  return {};
}

Error OrganizationSumRelationship::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("relationId", ID);
  enc.AddString("organizationId", OrganizationId);
  enc.AddInt64("countOfChildOrganization", CountOfChildOrganization);
  enc.AddInt64("countOfTerminalUser", CountOfTerminalUser);
  enc.AddInt64("countOfTerminalHost", CountOfTerminalHost);
  return {};
}

}  // namespace portix::entity
