#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/conf/describe.h"
#include "pkg/conf/tree.h"
#include "pkg/conf/value.h"

namespace portix::conf {

// The file read when no -f flag is given, relative to the working directory.
inline constexpr std::string_view kDefaultConfigFile = "../../build/etc/portix.local.yaml";

// Returned (wrapped) by Load when -h or -help was given; the usage has been printed.
extern const Error kErrHelp;

// Where Load takes its inputs from; tests fill it, LoadForConfig uses the process's own.
struct LoadOptions {
  // Command-line arguments after the program name.
  std::vector<std::string> args;
  // Environment lookup; empty uses the process environment.
  std::function<const char*(const char*)> getenv;
  // Receives the usage listing and flag errors; empty writes to standard error.
  std::function<void(std::string_view)> output;
  std::string program = "portix";
};

// Records the process's command line for LoadForConfig. Called once by the entry.
void SetCommandLine(int argc, const char* const* argv);
// The options of this process: its recorded arguments, environment and standard error.
LoadOptions ProcessLoadOptions();

namespace detail {

// Splits a field name into words: runs of lower-case letters, of upper-case letters and of
// digits, where an upper-case letter right before a lower-case run starts that run
// ("UUIDConf" -> "UUID", "Conf").
std::vector<std::string_view> SplitWords(std::string_view field);
// Environment name of one field: its words in upper case joined with "_".
std::string EnvWord(std::string_view field);
// Flag name of one field: its explicit flag, else its words in lower case joined with "_".
std::string FlagWord(const FieldInfo& f);

// Stands for any visitor when asking whether a type describes itself.
struct AnyVisitor {
  template <class T>
  void operator()(const FieldInfo&, T&);
  template <class R>
  void Embed(R&);
};

template <class T>
concept Record = requires(AnyVisitor& v, T& t) {
  Describe(v, t);
};

template <class T>
using IsScalarList = IsListOfScalars<T>;

template <class T>
struct IsRecordList : std::false_type {};
template <class R>
struct IsRecordList<std::vector<R>> : std::bool_constant<Record<R>> {};

// The names of the field being visited along every source's naming rule.
class Path {
 public:
  struct Mark {
    size_t depth, env, flag;
  };
  Mark Push(const FieldInfo& f);
  void Pop(Mark m);
  std::span<const std::string_view> keys() const { return keys_; }
  std::span<const std::string_view> json_keys() const { return json_keys_; }
  const std::string& env() const { return env_; }
  const std::string& flag() const { return flag_; }
  std::string dotted() const;

 private:
  std::vector<std::string_view> keys_;
  std::vector<std::string_view> json_keys_;
  std::string env_;
  std::string flag_;
};

// Walks a record through its Describe functions, keeping the path of the current field, and
// hands every leaf to Derived::Leaf(const FieldInfo&, T&). The first error stops the walk.
template <class Derived>
class Walker {
 public:
  template <class T>
  void operator()(const FieldInfo& f, T& value) {
    if (err_) return;
    const Path::Mark mark = path_.Push(f);
    if constexpr (Record<T>) {
      Describe(self(), value);
    } else {
      self().Leaf(f, value);
    }
    path_.Pop(mark);
  }

  // A record embedded without a field name: its fields join the current level.
  template <class R>
  void Embed(R& record) {
    if (!err_) Describe(self(), record);
  }

  const Error& err() const { return err_; }

 protected:
  Derived& self() { return static_cast<Derived&>(*this); }

  Path path_;
  Error err_;
};

template <class T>
Error ApplyTree(const TreeNode& node, T& value, std::string_view where, bool json);

// Applies one text to a field; an empty text leaves the field as it was.
template <class T>
Error ApplyText(std::string_view text, T& value, std::string_view where) {
  if (text.empty()) return {};
  if constexpr (Scalar<T>) {
    if (Error err = ParseValue(text, value)) {
      return Errorf("invalid value {:?} for {}: {}", text, where, err);
    }
    return {};
  } else if constexpr (IsRecordList<T>::value) {
    // A list of records as text: a YAML flow sequence such as [{name: a}, {name: b}].
    Result<TreeNode> node = TreeNode::ParseYaml(text);
    if (!node) return Errorf("invalid value for {}: {}", where, node.error());
    if (node->kind() != TreeNode::Kind::kSequence) {
      return Errorf("invalid value for {}: a list of records is expected", where);
    }
    return ApplyTree(*node, value, where, false);
  } else {
    static_assert(Scalar<T>, "configuration field type has no text form");
  }
}

// Sets every field of a record that has a default text.
class DefaultsVisitor : public Walker<DefaultsVisitor> {
 public:
  template <class T>
  void Leaf(const FieldInfo& f, T& value) {
    if (!f.def.empty()) err_ = ApplyText(f.def, value, path_.dotted());
  }
};

// Sets the fields found in a decoded file, by file keys (YAML) or JSON names.
class TreeVisitor : public Walker<TreeVisitor> {
 public:
  TreeVisitor(const TreeNode& root, bool json) : root_(root), json_(json) {}
  template <class T>
  void Leaf(const FieldInfo&, T& value) {
    const TreeNode node = root_.Find(json_ ? path_.json_keys() : path_.keys());
    if (node.present()) err_ = ApplyTree(node, value, path_.dotted(), json_);
  }

 private:
  const TreeNode& root_;
  bool json_;
};

template <class T>
Error ApplyTree(const TreeNode& node, T& value, std::string_view where, bool json) {
  switch (node.kind()) {
    case TreeNode::Kind::kAbsent:
    case TreeNode::Kind::kNull:
      return {};
    case TreeNode::Kind::kScalar:
      return ApplyText(node.text(), value, where);
    case TreeNode::Kind::kSequence:
      if constexpr (IsScalarList<T>::value) {
        T items;
        items.reserve(node.items().size());
        for (const TreeNode& item : node.items()) {
          if (item.kind() == TreeNode::Kind::kSequence || item.kind() == TreeNode::Kind::kMapping) {
            return Errorf("invalid value for {}: list items must be plain values", where);
          }
          typename T::value_type v{};
          if (Error err = ParseValue(item.text(), v)) {
            return Errorf("invalid value {:?} for {}: {}", item.text(), where, err);
          }
          items.push_back(std::move(v));
        }
        value = std::move(items);
        return {};
      } else if constexpr (IsRecordList<T>::value) {
        T records;
        records.reserve(node.items().size());
        for (const TreeNode& item : node.items()) {
          typename T::value_type record{};
          DefaultsVisitor defaults;
          Describe(defaults, record);
          if (defaults.err()) return defaults.err();
          TreeVisitor fill(item, json);
          Describe(fill, record);
          if (fill.err()) return Errorf("{}[{}]: {}", where, records.size(), fill.err());
          records.push_back(std::move(record));
        }
        value = std::move(records);
        return {};
      } else {
        return Errorf("invalid value for {}: a list is not expected", where);
      }
    case TreeNode::Kind::kMapping:
      if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        std::map<std::string, std::string> pairs;
        for (const auto& [key, item] : node.entries()) {
          if (item.kind() == TreeNode::Kind::kSequence || item.kind() == TreeNode::Kind::kMapping) {
            return Errorf("invalid value for {}.{}: a plain value is expected", where, key);
          }
          pairs.insert_or_assign(key, item.text());
        }
        value = std::move(pairs);
        return {};
      } else {
        return Errorf("invalid value for {}: a mapping is not expected", where);
      }
  }
  return {};
}

// Sets the fields named by environment variables.
class EnvVisitor : public Walker<EnvVisitor> {
 public:
  explicit EnvVisitor(const std::function<const char*(const char*)>& getenv) : getenv_(getenv) {}
  template <class T>
  void Leaf(const FieldInfo&, T& value) {
    if (const char* text = getenv_(path_.env().c_str())) {
      err_ = ApplyText(text, value, path_.env());
    }
  }

 private:
  const std::function<const char*(const char*)>& getenv_;
};

// Sets the fields given on the command line.
class FlagVisitor : public Walker<FlagVisitor> {
 public:
  explicit FlagVisitor(const std::map<std::string, std::string, std::less<>>& values)
      : values_(values) {}
  template <class T>
  void Leaf(const FieldInfo&, T& value) {
    if (auto it = values_.find(path_.flag()); it != values_.end()) {
      err_ = ApplyText(it->second, value, "-" + path_.flag());
    }
  }

 private:
  const std::map<std::string, std::string, std::less<>>& values_;
};

// One flag of the usage listing.
struct FlagDef {
  std::string name;
  std::string_view type;  // empty for booleans
  std::string def;
  std::string usage;
};

// Lists every leaf field as a flag.
class FlagCollector : public Walker<FlagCollector> {
 public:
  template <class T>
  void Leaf(const FieldInfo& f, T&) {
    if constexpr (IsRecordList<T>::value) {
      flags_.push_back({path_.flag(), "list", std::string(f.def), std::string(f.usage)});
    } else {
      flags_.push_back({path_.flag(), TypeName<T>(), std::string(f.def), std::string(f.usage)});
    }
  }
  std::vector<FlagDef>& flags() { return flags_; }

 private:
  std::vector<FlagDef> flags_;
};

struct ParsedArgs {
  std::map<std::string, std::string, std::less<>> values;  // flag name -> last value given
  std::string file;                                        // the -f value or the default path
};

// Parses the command line against the defined flags; -h and mistakes print the usage.
Result<ParsedArgs> ParseArgs(std::vector<FlagDef> flags, const LoadOptions& options);

struct FileContent {
  TreeNode root;  // absent when the file does not exist
  bool json = false;
};
// Reads and decodes the configuration file by its extension.
Result<FileContent> ReadConfigFile(const std::string& path);

Error WrapLoadError(const Error& err);

// Ends the process with status 0 once the usage is out. Static destructors do not run: other
// threads may already exist.
[[noreturn]] void ExitAfterHelp();

}  // namespace detail

// Fills a record of type T from its defaults, the configuration file (-f, else
// kDefaultConfigFile), the environment and the flags, later sources overriding earlier ones.
// Every failure is "load config failed: ..." wrapping the cause; -h gives kErrHelp.
template <class T>
Result<T> Load(const LoadOptions& options) {
  T record{};
  detail::FlagCollector collector;
  Describe(collector, record);
  Result<detail::ParsedArgs> args = detail::ParseArgs(std::move(collector.flags()), options);
  if (!args) return Fail(detail::WrapLoadError(args.error()));

  detail::DefaultsVisitor defaults;
  Describe(defaults, record);
  if (defaults.err()) return Fail(detail::WrapLoadError(defaults.err()));

  Result<detail::FileContent> file = detail::ReadConfigFile(args->file);
  if (!file) return Fail(detail::WrapLoadError(file.error()));
  if (file->root.present()) {
    detail::TreeVisitor from_file(file->root, file->json);
    Describe(from_file, record);
    if (from_file.err()) return Fail(detail::WrapLoadError(from_file.err()));
  }

  const std::function<const char*(const char*)> getenv =
      options.getenv ? options.getenv : [](const char* name) { return std::getenv(name); };
  detail::EnvVisitor from_env(getenv);
  Describe(from_env, record);
  if (from_env.err()) return Fail(detail::WrapLoadError(from_env.err()));

  detail::FlagVisitor from_flags(args->values);
  Describe(from_flags, record);
  if (from_flags.err()) return Fail(detail::WrapLoadError(from_flags.err()));
  return record;
}

// The container's loader: Load with the process's command line and environment. With -h or
// -help it prints the usage and ends the process with status 0.
template <class T>
Result<T> LoadForConfig() {
  Result<T> record = Load<T>(ProcessLoadOptions());
  if (!record && Is(record.error(), kErrHelp)) detail::ExitAfterHelp();
  return record;
}

}  // namespace portix::conf
