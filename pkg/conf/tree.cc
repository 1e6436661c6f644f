/*
 * Turns a parsed YAML or JSON document into an immutable tree of TreeNode values and finds nodes
 * in it by key path. ParseYaml and ParseJson catch the parser's exceptions and pass the root to
 * TreeBuilder. TreeBuilder copies it recursively into Node records held through pointers to const,
 * so copies of a TreeNode share one subtree. A default TreeNode holds no record and reads as
 * absent, which is what Find returns when a path does not resolve.
 */
#include "pkg/conf/tree.h"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

namespace portix::conf {

// Only the members that match kind are filled: text for scalars, items for sequences, entries for
// mappings; the others stay empty.
struct TreeNode::Node {
  Kind kind = Kind::kNull;
  std::string text;
  std::vector<TreeNode> items;
  std::vector<std::pair<std::string, TreeNode>> entries;
};

// As a friend it can reach TreeNode's private constructor and Node, which nothing outside TreeNode
// can.
struct TreeBuilder {
  static TreeNode Make(TreeNode::Node node) {
    return TreeNode(std::make_shared<const TreeNode::Node>(std::move(node)));
  }

  static TreeNode FromYaml(const YAML::Node& y) {
    TreeNode::Node n;
    switch (y.Type()) {
      case YAML::NodeType::Scalar:
        n.kind = TreeNode::Kind::kScalar;
        n.text = y.Scalar();
        break;
      case YAML::NodeType::Sequence:
        n.kind = TreeNode::Kind::kSequence;
        n.items.reserve(y.size());
        for (const YAML::Node& item : y) n.items.push_back(FromYaml(item));
        break;
      case YAML::NodeType::Map:
        n.kind = TreeNode::Kind::kMapping;
        n.entries.reserve(y.size());
        for (const auto& kv : y) {
          // Complex keys are rare in configuration files; their text is empty and never matches.
          n.entries.emplace_back(kv.first.IsScalar() ? kv.first.Scalar() : std::string(),
                                 FromYaml(kv.second));
        }
        break;
      default:
        // YAML null and undefined nodes both become kNull, so only a default TreeNode is absent.
        n.kind = TreeNode::Kind::kNull;
        break;
    }
    return Make(std::move(n));
  }

  static TreeNode FromJson(const nlohmann::ordered_json& j) {
    TreeNode::Node n;
    if (j.is_object()) {
      n.kind = TreeNode::Kind::kMapping;
      n.entries.reserve(j.size());
      for (const auto& [key, value] : j.items()) n.entries.emplace_back(key, FromJson(value));
    } else if (j.is_array()) {
      n.kind = TreeNode::Kind::kSequence;
      n.items.reserve(j.size());
      for (const auto& item : j) n.items.push_back(FromJson(item));
    } else if (j.is_null()) {
      n.kind = TreeNode::Kind::kNull;
    } else {
      n.kind = TreeNode::Kind::kScalar;
      // Numbers and booleans keep their serialized form, so true becomes "true" and 3 becomes "3",
      // the same text the value parsers see from YAML.
      n.text = j.is_string() ? j.get<std::string>() : j.dump();
    }
    return Make(std::move(n));
  }
};

Result<TreeNode> TreeNode::ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return TreeBuilder::FromYaml(root);
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
}

Result<TreeNode> TreeNode::ParseJson(std::string_view text) {
  try {
    // Object members keep their document order.
    return TreeBuilder::FromJson(nlohmann::ordered_json::parse(text));
  } catch (const std::exception& e) {
    return Fail(Errorf("json: {}", e.what()));
  }
}

// A null node_ is the absent node, kept apart from a null written in the document.
TreeNode::Kind TreeNode::kind() const { return node_ ? node_->kind : Kind::kAbsent; }

const std::string& TreeNode::text() const {
  // A static, so the returned reference stays valid for nodes that have no record.
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

std::span<const TreeNode> TreeNode::items() const {
  if (!node_) return {};
  return node_->items;
}

std::span<const std::pair<std::string, TreeNode>> TreeNode::entries() const {
  if (!node_) return {};
  return node_->entries;
}

TreeNode TreeNode::Find(std::span<const std::string_view> path) const {
  if (path.empty()) return *this;
  // Nulls, scalars, sequences and absent nodes hold no keys; checking this first also keeps a null
  // node_ from being read below.
  if (kind() != Kind::kMapping) return {};
  // Try the longest dotted key last so that nested mappings, the usual form, are found first.
  std::string key;
  // Worked path {"log","rotate","maxsize"}: n=1 looks for "log" and searches {"rotate","maxsize"}
  // under it, n=2 looks for "log.rotate" with {"maxsize"}, and n=3 looks for "log.rotate.maxsize"
  // with an empty path, which returns that entry itself.
  for (size_t n = 1; n <= path.size(); ++n) {
    if (n > 1) key += '.';
    key += path[n - 1];
    // The last entry with the key wins, as with repeated keys in a decoder.
    for (auto it = node_->entries.rbegin(); it != node_->entries.rend(); ++it) {
      if (it->first != key) continue;
      TreeNode found = it->second.Find(path.subspan(n));
      if (found.present()) return found;
      // Only the last entry with this key is searched; if the rest of the path is not under it, an
      // earlier duplicate is not tried and the next longer key is.
      break;
    }
  }
  return {};
}

}  // namespace portix::conf
