#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/portix/entity/common.h"
#include "pkg/base/error.h"
#include "pkg/logger/logger.h"

namespace portix::entity {

// The store's numeric path id of one organization.
using OrganizationPathId = int64_t;

// A materialised path: a comma before each path id in decimal, root first, no trailing comma
// (",1,5,17"). The text is held as given; the operations below read it.
class OrganizationPath {
 public:
  OrganizationPath() = default;
  OrganizationPath(std::string text) : text_(std::move(text)) {}  // NOLINT: a path is text
  OrganizationPath(std::string_view text) : text_(text) {}        // NOLINT
  OrganizationPath(const char* text) : text_(text) {}             // NOLINT

  const std::string& str() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

  // The path ids in order. One leading comma is skipped, the rest is split at every comma and
  // each part converted as a signed decimal integer; the first part that does not convert ends
  // the operation with "convert <part> failed: <cause>" and the ids converted before it.
  std::pair<std::vector<OrganizationPathId>, Error> PathIds() const;
  // The depth: the number of comma-separated parts minus one (",1,5,17" gives 3, "" gives 0).
  int64_t Order() const noexcept;
  // True when both paths convert and this one starts with every id of `prefix`. Ids are
  // compared, not text: ",1,5" is a prefix of ",1,5,17" and of itself, not of ",1,55".
  bool HasPrefix(const OrganizationPath& prefix) const;

  friend bool operator==(const OrganizationPath&, const OrganizationPath&) = default;

 private:
  std::string text_;
};

// "," followed by the ids in decimal joined by ","; an empty list gives ",".
OrganizationPath OrganizationPathIdsToPath(const std::vector<OrganizationPathId>& ids);

// The state of an organization: 0 normal, 1 deleted.
class OrganizationStatus {
 public:
  constexpr OrganizationStatus() noexcept = default;
  constexpr explicit OrganizationStatus(int64_t v) noexcept : value_(v) {}
  constexpr int64_t value() const noexcept { return value_; }

  // "正常", "已删除", else "OrganizationStatus(<n>)".
  std::string String() const;
  Error MarshalLogObject(logger::ObjectEncoder& enc) const;

  friend constexpr bool operator==(OrganizationStatus, OrganizationStatus) noexcept = default;

  static const OrganizationStatus kNormal;
  static const OrganizationStatus kDeleted;

 private:
  int64_t value_ = 0;
};
inline constexpr OrganizationStatus OrganizationStatus::kNormal{0};
inline constexpr OrganizationStatus OrganizationStatus::kDeleted{1};

// An organization of the directory tree. Text fields are empty when unset; a zero time is unset.
struct Organization {
  std::string ID;
  std::string OuterID;
  std::string Name;
  std::string FullName;
  OrganizationPathId PathId = 0;
  OrganizationPath Path;
  std::string ParentId;
  std::string CreateByUserId;
  std::string CreateByUsername;
  std::string CN;
  std::string Comment;
  SystemTime CreateAt{};
  SystemTime UpdateAt{};
  int64_t Order = 0;
  std::string FromID;
  int64_t IsDelete = 0;  // an OrganizationStatus value
  int64_t Sort = 0;

  // Fills the defaults of a new organization before its first save (one debug line per default
  // taken) and stamps both times with `now` readings of the clock.
  void Init(std::string_view default_user_id, std::string_view default_user_name,
            const logger::Logger& log);
  // The same with an injected clock, read twice (creation, then update time).
  template <class Clock>
  void Init(std::string_view default_user_id, std::string_view default_user_name,
            const logger::Logger& log, Clock&& now) {
    InitDefaults(default_user_id, default_user_name, log);
    CreateAt = now();
    UpdateAt = now();
  }

  // Every field under its publish key; the times only when set.
  AnyMap GetPublishData() const;
  // Takes `other`'s name when it differs (recorded as "name"); records a differing parent id as
  // "parentId" without taking it. True when either differed.
  bool CompareAndUpdate(const Organization& other, AnyMap& changes);

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;

 private:
  void InitDefaults(std::string_view default_user_id, std::string_view default_user_name,
                    const logger::Logger& log);
};

// The subtree counters of one organization.
struct OrganizationSumRelationship {
  std::string ID;
  std::string OrganizationId;
  int64_t CountOfChildOrganization = 0;
  int64_t CountOfTerminalUser = 0;
  int64_t CountOfTerminalHost = 0;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

}  // namespace portix::entity
