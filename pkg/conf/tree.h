#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace portix::conf {

// A read-only view of a decoded configuration document (YAML, or JSON turned into the same
// shape). Scalars are kept as their text so that every source shares one set of text forms.
class TreeNode {
 public:
  enum class Kind { kAbsent, kNull, kScalar, kSequence, kMapping };

  TreeNode() = default;

  static Result<TreeNode> ParseYaml(std::string_view text);
  static Result<TreeNode> ParseJson(std::string_view text);

  Kind kind() const;
  bool present() const { return kind() != Kind::kAbsent; }
  // The text of a scalar.
  const std::string& text() const;
  // The items of a sequence.
  std::span<const TreeNode> items() const;
  // The entries of a mapping, in document order.
  std::span<const std::pair<std::string, TreeNode>> entries() const;

  // The node under a path of keys. A key with dots at an outer level matches too: for the path
  // {"log", "rotate", "maxsize"} a mapping may hold "log.rotate.maxsize", "log" then
  // "rotate.maxsize", and so on. Absent when nothing matches.
  TreeNode Find(std::span<const std::string_view> path) const;

 private:
  struct Node;
  explicit TreeNode(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend struct TreeBuilder;
  std::shared_ptr<const Node> node_;
};

}  // namespace portix::conf
