/*
 * Implements the command-line side of the configuration loader and helpers shared by its visitors.
 * SetCommandLine stores the process arguments under a mutex, and ProcessLoadOptions copies them
 * into a LoadOptions, so it sees them only after SetCommandLine has run. Field names are split
 * into words to derive environment names (upper case, '_') and flag names (lower case, '-'), and
 * Path accumulates these per nesting level with marks for undoing. ParseArgs turns flags into
 * name-to-text values and picks the config file, which ReadConfigFile reads and parses as YAML or
 * JSON.
 */
#include "pkg/conf/loader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

namespace portix::conf {

// ParseArgs returns this after printing usage for an undefined -h or -help; ExitAfterHelp is the
// exit path for it.
const Error kErrHelp = Error::New("flag: help requested");

namespace {

// Guards g_args and g_program, written by SetCommandLine and read by ProcessLoadOptions.
std::mutex g_args_mu;
std::vector<std::string> g_args;
std::string g_program = "portix";

constexpr std::string_view kFileFlag = "f";
constexpr std::string_view kFileUsage = "config file param";

// ASCII-only tests, unaffected by the locale, unlike <cctype>.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// flags is taken by value, so adding the -f entry and sorting leave the caller's list untouched.
// An empty type marks a boolean flag, printed without a type. String defaults are quoted by {:?},
// as in (default "x").
std::string Usage(std::vector<detail::FlagDef> flags, std::string_view program) {
  flags.push_back(
      {std::string(kFileFlag), "string", std::string(kDefaultConfigFile), std::string(kFileUsage)});
  std::sort(flags.begin(), flags.end(),
            [](const detail::FlagDef& a, const detail::FlagDef& b) { return a.name < b.name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const detail::FlagDef& f : flags) {
    out += fmt::format("  -{}", f.name);
    if (!f.type.empty()) out += fmt::format(" {}", f.type);
    out += fmt::format("\n    \t{}", f.usage);
    if (!f.def.empty()) {
      if (f.type == "string") {
        out += fmt::format(" (default {:?})", f.def);
      } else {
        out += fmt::format(" (default {})", f.def);
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  std::lock_guard lock(g_args_mu);
  g_args.clear();
  if (argc > 0 && argv[0] != nullptr) {
    // Only the file name is kept, so "/usr/bin/portix" gives "portix"; a null argv[0] keeps the
    // previous name.
    g_program = std::filesystem::path(argv[0]).filename().string();
  }
  // Index 0 is the program, so only the arguments after it are stored.
  for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i]);
}

LoadOptions ProcessLoadOptions() {
  std::lock_guard lock(g_args_mu);
  LoadOptions options;
  options.args = g_args;
  options.program = g_program;
  return options;
}

namespace detail {

// Splits a field name into runs of lower-case letters, digits or capitals. "MaxBodyLimit" gives
// Max, Body, Limit. In "HTTPServer" the capital run HTTPS gives back its S, so the result is HTTP
// and Server. "Ipv4Addr" gives Ipv, 4, Addr.
std::vector<std::string_view> SplitWords(std::string_view field) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < field.size()) {
    const char c = field[i];
    size_t end = i + 1;
    if (IsLower(c)) {
      while (end < field.size() && IsLower(field[end])) ++end;
    } else if (IsDigit(c)) {
      while (end < field.size() && IsDigit(field[end])) ++end;
    } else if (IsUpper(c)) {
      while (end < field.size() && IsUpper(field[end])) ++end;
      if (end < field.size() && IsLower(field[end])) {
        if (end - i > 1) {
          --end;  // the last capital starts the lower-case word that follows
        } else {
          while (end < field.size() && IsLower(field[end])) ++end;
        }
      }
    } else {
      ++i;  // separators are not part of any word
      continue;
    }
    words.push_back(field.substr(i, end - i));
    i = end;
  }
  return words;
}

namespace {
// "CheckConn" gives "check_conn" or "CHECK_CONN"; a name holding only separators gives "".
std::string JoinWords(std::string_view field, bool upper) {
  std::string out;
  for (std::string_view word : SplitWords(field)) {
    if (!out.empty()) out += '_';
    for (char c : word) {
      out += static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                     : std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}
}  // namespace

std::string EnvWord(std::string_view field) { return JoinWords(field, true); }

std::string FlagWord(const FieldInfo& f) {
  // An explicit flag is used verbatim, with no case conversion or splitting.
  return f.flag.empty() ? JoinWords(f.field, false) : std::string(f.flag);
}

// The mark records the sizes before the push, and Pop restores them, so pushes and pops must nest
// like the Describe recursion. After "client", pushing CheckConn gives the flag
// "client-check_conn" and the env "CLIENT_CHECK_CONN".
Path::Mark Path::Push(const FieldInfo& f) {
  const Mark mark{keys_.size(), env_.size(), flag_.size()};
  keys_.push_back(f.key);
  json_keys_.push_back(f.json_key.empty() ? f.key : f.json_key);
  // A separator goes only between levels, so top-level names carry no leading '_' or '-'.
  if (!env_.empty()) env_ += '_';
  env_ += EnvWord(f.field);
  if (!flag_.empty()) flag_ += '-';
  flag_ += FlagWord(f);
  return mark;
}

void Path::Pop(Mark m) {
  keys_.resize(m.depth);
  json_keys_.resize(m.depth);
  env_.resize(m.env);
  flag_.resize(m.flag);
}

// Joins the file keys of the current path, for example "client.checkConn".
std::string Path::dotted() const {
  std::string out;
  for (std::string_view key : keys_) {
    if (!out.empty()) out += '.';
    out += key;
  }
  return out;
}

Result<ParsedArgs> ParseArgs(std::vector<FlagDef> flags, const LoadOptions& options) {
  const auto print = [&](std::string_view text) {
    if (options.output) {
      options.output(text);
    } else {
      WriteStderr(text);
    }
  };
  // Keys are views into `flags`, which outlives the map. std::less<> allows lookup by string_view
  // without building a string.
  std::map<std::string_view, bool, std::less<>> is_bool;
  for (const FlagDef& f : flags) is_bool.emplace(f.name, f.type.empty());

  ParsedArgs parsed;
  std::optional<std::string> file;
  // Every syntax failure prints its message and then the usage listing before returning the error.
  const auto fail = [&](Error err) -> Result<ParsedArgs> {
    print(fmt::format("{}\n", err.message()));
    print(Usage(flags, options.program));
    return Fail(std::move(err));
  };

  const std::vector<std::string>& args = options.args;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or any argument not starting with '-' stops parsing, and everything after it is
    // ignored.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag argument ends the flags
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(Errorf("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Only the first '=' splits, so "-a=b=c" gives name "a" and value "b=c".
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // -f is handled before the lookup, so it needs no definition. Both "-f path" and "-f=path"
    // work, and a repeated -f keeps the last.
    if (name == kFileFlag) {
      if (!value) {
        if (i + 1 >= args.size()) return fail(Errorf("flag needs an argument: -{}", name));
        value = args[++i];
      }
      file = std::string(*value);
      continue;
    }
    const auto it = is_bool.find(name);
    if (it == is_bool.end()) {
      // -h and -help count as help only when no flag of that name is defined, and they print usage
      // without an error message.
      if (name == "h" || name == "help") {
        print(Usage(flags, options.program));
        return Fail(kErrHelp);
      }
      return fail(Errorf("flag provided but not defined: -{}", name));
    }
    if (it->second) {
      bool b = false;
      // The text is only checked here. What gets stored is the text itself, or "true" for a bare
      // boolean flag.
      if (value && ParseValue(*value, b)) {
        return fail(Errorf("invalid boolean value {:?} for -{}: parse error", *value, name));
      }
      // insert_or_assign makes a repeated flag keep its last value.
      parsed.values.insert_or_assign(std::string(name), value ? std::string(*value) : "true");
      continue;
    }
    // A non-boolean flag without '=' takes the next argument even if it starts with '-', so
    // "-client-target -x" sets "-x".
    if (!value) {
      if (i + 1 >= args.size()) return fail(Errorf("flag needs an argument: -{}", name));
      value = args[++i];
    }
    parsed.values.insert_or_assign(std::string(name), std::string(*value));
  }

  // An explicitly empty -f is an error, while no -f at all falls back to kDefaultConfigFile.
  if (file && file->empty()) return Fail(Errorf("{} should not be empty", kFileFlag));
  parsed.file = file ? std::move(*file) : std::string(kDefaultConfigFile);
  return parsed;
}

Result<FileContent> ReadConfigFile(const std::string& path) {
  // Only a file that does not exist is skipped; anything else that is there must be a readable
  // regular file, so a mistaken -f never runs the service on defaults.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileContent{};
    return Fail(Errorf("config file {:?} cannot be examined: {}", path, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    return Fail(Errorf("config file {:?} is a directory, not a regular file", path));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("config file {:?} is not a regular file", path));

  // The extension comes from the last dot of the file name, lower-cased. "app.YAML" passes, while
  // "app.yml" or a name with no dot is refused.
  const std::string name = std::filesystem::path(path).filename().string();
  std::string ext;
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) {
    ext = name.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (ext != ".yaml" && ext != ".json") {
    return Fail(Errorf("file format {:?} is not supported", ext));
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open config file {:?} failed: {}", path, std::strerror(errno)));
  std::string text;
  char buf[16384];
  for (;;) {
    // Reads in 16 KiB chunks until end of file, retrying reads interrupted by a signal.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int read_errno = errno;
      ::close(fd);
      return Fail(Errorf("read config file {:?} failed: {}", path, std::strerror(read_errno)));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  // Only .yaml or .json reach this point, so anything not JSON is parsed as YAML.
  Result<TreeNode> root = ext == ".json" ? TreeNode::ParseJson(text) : TreeNode::ParseYaml(text);
  if (!root) return Fail(Errorf("decode config file {} failed: {}", path, root.error()));
  // An empty document sets nothing; anything else must be a mapping of keys.
  if (root->kind() != TreeNode::Kind::kMapping && root->kind() != TreeNode::Kind::kNull) {
    return Fail(
        Errorf("decode config file {} failed: the document is not a mapping of keys", path));
  }
  // The flag records whether the tree came from JSON.
  return FileContent{std::move(*root), ext == ".json"};
}

Error WrapLoadError(const Error& err) { return Errorf("load config failed: {}", err); }

void ExitAfterHelp() {
  // _Exit skips stdio flushing, so all output streams are flushed first and the usage text is not
  // lost.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace detail
}  // namespace portix::conf
