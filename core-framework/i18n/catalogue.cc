/*
 * Loads message catalogues keyed by language and renders localized messages. A CatalogueSet keeps
 * its languages in order of first addition, with index 0 as the default; each language has ICU
 * plural rules and a message map, and an ICU LocaleMatcher is rebuilt whenever a language is
 * added. LoadFile takes the language from the file name and merges the file's TOML messages into
 * that language. A Localizer turns Accept-Language style texts into tags, matches them against the
 * set on every call, picks a plural form from the count and expands {{.Name}} actions. Start-up
 * loading reads the built-in catalogues, a folder tree and registered listers, then publishes the
 * set and an English localizer through atomic pointers.
 */
#include "core-framework/i18n/catalogue.h"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <unicode/localematcher.h>
#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "core-framework/logger/logger.h"

namespace portix::framework::i18n {
namespace {

namespace flog = framework::logger;

// ---- Language tags ----------------------------------------------------------------------------

// The locale of a well-formed BCP 47 tag whose language ICU knows ("en", "zh-Hans", "zh-CN");
// nullopt for anything else ("locale", "xx", "en_US", "").
std::optional<icu::Locale> ParseTag(std::string_view tag) {
  if (tag.empty()) return std::nullopt;
  std::string text(tag);
  char id[ULOC_FULLNAME_CAPACITY];
  int32_t parsed = 0;
  UErrorCode status = U_ZERO_ERROR;
  // ICU reports in parsed how many characters it consumed, so requiring all of them rejects tags
  // with trailing text. The not-terminated warning means id filled its whole buffer without a
  // terminator.
  uloc_forLanguageTag(text.c_str(), id, sizeof(id), &parsed, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING ||
      parsed != static_cast<int32_t>(text.size())) {
    return std::nullopt;
  }
  icu::Locale locale(id);
  // An empty ISO-3 language code is taken to mean that ICU does not know the language subtag.
  if (locale.isBogus() || std::string_view(locale.getISO3Language()).empty()) return std::nullopt;
  return locale;
}

// The canonical BCP 47 text serves as the language's key throughout; if conversion fails, ICU's
// internal locale name is used instead.
std::string TagText(const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::string tag = locale.toLanguageTag<std::string>(status);
  return U_FAILURE(status) ? std::string(locale.getName()) : tag;
}

// Strips only spaces and tabs, not other whitespace.
std::string_view Trim(std::string_view s) {
  const auto not_blank = [](char c) { return c != ' ' && c != '\t'; };
  while (!s.empty() && !not_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && !not_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The tags of one language text: one tag, or an Accept-Language list ordered by weight (ties
// keep their order, weight 0 dropped). nullopt when any entry does not parse.
std::optional<std::vector<std::string>> ParseLanguageText(std::string_view text) {
  struct Weighted {
    std::string tag;
    double q;
  };
  std::vector<Weighted> entries;
  std::size_t start = 0;
  // The loop runs while start <= size so that the piece after the last comma is read; empty
  // pieces, as in "en,,fr" or after a trailing comma, are skipped.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = Trim(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    double q = 1;
    if (std::size_t semi = entry.find(';'); semi != std::string_view::npos) {
      std::string_view param = Trim(entry.substr(semi + 1));
      entry = Trim(entry.substr(0, semi));
      // The only parameter accepted is q= or Q= followed by a value; any other parameter fails the
      // whole text rather than being ignored.
      if (param.size() < 3 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') {
        return std::nullopt;
      }
      std::string number(Trim(param.substr(2)));
      char* end = nullptr;
      q = std::strtod(number.c_str(), &end);
      // strtod must consume the whole number and the weight must lie in [0, 1]; a NaN fails this
      // comparison and is rejected too.
      if (number.empty() || end != number.c_str() + number.size() || !(q >= 0 && q <= 1)) {
        return std::nullopt;
      }
    }
    std::optional<icu::Locale> locale = ParseTag(entry);
    if (!locale) return std::nullopt;
    // A weight-0 entry must still parse but is dropped. Example: "fr;q=0.5, en, de;q=0" gives en
    // (1) then fr (0.5), and the stable sort keeps equal weights in their written order.
    if (q > 0) entries.push_back({TagText(*locale), q});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Weighted& a, const Weighted& b) { return a.q > b.q; });
  std::vector<std::string> tags;
  tags.reserve(entries.size());
  for (Weighted& e : entries) tags.push_back(std::move(e.tag));
  return tags;
}

// ---- Plural forms -----------------------------------------------------------------------------

constexpr std::array<std::string_view, 6> kForms = {"zero", "one", "two", "few", "many", "other"};
// Index of "other" in kForms; a single-text message is stored here, and an unknown plural keyword
// falls back to it.
constexpr std::size_t kOther = 5;

std::optional<std::size_t> FormIndex(std::string_view name) {
  for (std::size_t i = 0; i < kForms.size(); ++i) {
    if (kForms[i] == name) return i;
  }
  return std::nullopt;
}

struct Message {
  // One slot per kForms entry, indexed like kForms; an empty slot means the catalogue gave no text
  // for that form.
  std::array<std::optional<std::string>, kForms.size()> forms;
};

// Lets the message maps be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using MessageMap = std::unordered_map<std::string, Message, TextHash, std::equal_to<>>;

// ---- Templates --------------------------------------------------------------------------------

void AppendValue(std::string& out, const PlainValue& value) {
  // Strings are appended as they are, booleans as true or false, and every other PlainValue
  // alternative through fmt's default formatting.
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

// Accepts ASCII letters, underscore and digits, but no leading digit: "Count2" passes, while "2x"
// and "a-b" do not.
bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

// Only actions of the form {{.Name}}, with optional blanks inside the braces, are supported; text
// without "{{" is returned unchanged, and a "}}" outside an action is copied literally. A null
// data pointer or an absent name writes kNoValue instead of failing. Example: "Hi {{ .User }}!"
// with User="Ann" gives "Hi Ann!".
Result<std::string> ExpandTemplate(std::string_view text, const PlainData* data) {
  std::size_t open = text.find("{{");
  if (open == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (open != std::string_view::npos) {
    out.append(text.substr(pos, open - pos));
    // The search for "}}" begins after the "{{", so "{{}}" yields an empty action, which then
    // fails the check below.
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return Fail(Errorf("template {}: unclosed action", flog::Quote(text)));
    }
    const std::string_view action = Trim(text.substr(open + 2, close - open - 2));
    if (action.size() < 2 || action[0] != '.' || !IsIdentifier(action.substr(1))) {
      // In the fmt format string, doubled braces print literal braces, so the message shows the
      // action wrapped in {{ }}.
      return Fail(Errorf("template {}: unsupported action {{{{{}}}}}", flog::Quote(text), action));
    }
    // When data is null, a default iterator is used; the next line checks data before comparing it
    // with end().
    const PlainData::const_iterator it =
        data ? data->find(action.substr(1)) : PlainData::const_iterator();
    if (data && it != data->end()) {
      AppendValue(out, it->second);
    } else {
      out += kNoValue;
    }
    pos = close + 2;
    open = text.find("{{", pos);
  }
  out.append(text.substr(pos));
  return out;
}

// ---- Catalogue set ----------------------------------------------------------------------------

struct CatalogueSet::Language {
  std::string tag;
  icu::Locale locale;
  std::unique_ptr<icu::PluralRules> rules;
  MessageMap messages;

  // Returns null when this language has no message with the id.
  const Message* Find(std::string_view id) const {
    auto it = messages.find(id);
    return it == messages.end() ? nullptr : &it->second;
  }
};

struct CatalogueSet::State {
  std::vector<std::unique_ptr<Language>> languages;  // order of first addition; [0] the default
  std::optional<icu::LocaleMatcher> matcher;

  // When ICU has no plural rules for the locale, this fails without adding anything. On success it
  // appends the language and rebuilds the matcher, so the matcher's supported indices equal
  // positions in languages.
  Error AddLanguage(const icu::Locale& locale, std::string tag) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(locale, status));
    if (U_FAILURE(status) || !rules) {
      return Errorf("no plural rules for language {}: {}", tag, u_errorName(status));
    }
    auto language = std::make_unique<Language>();
    language->tag = std::move(tag);
    language->locale = locale;
    language->rules = std::move(rules);
    languages.push_back(std::move(language));
    return RebuildMatcher();
  }

  // supported is non-empty because AddLanguage appends before calling this. Its front is the
  // default locale, so desired locales that match nothing resolve to index 0.
  Error RebuildMatcher() {
    std::vector<icu::Locale> supported;
    supported.reserve(languages.size());
    for (const auto& l : languages) supported.push_back(l->locale);
    UErrorCode status = U_ZERO_ERROR;
    icu::LocaleMatcher built = icu::LocaleMatcher::Builder()
                                   .setSupportedLocales(supported.begin(), supported.end())
                                   .setDefaultLocale(&supported.front())
                                   .build(status);
    if (U_FAILURE(status)) return Errorf("build language matcher failed: {}", u_errorName(status));
    matcher.emplace(std::move(built));
    return Error();
  }

  // Linear search on the exact tag text; callers pass tags produced by TagText, so equivalent
  // spellings compare equal.
  Language* Find(std::string_view tag) {
    for (auto& l : languages) {
      if (l->tag == tag) return l.get();
    }
    return nullptr;
  }
};

// The default language goes in first, which makes it index 0 for Match and for DefaultLanguage; an
// invalid tag, or one lacking plural rules, trips the asserts.
CatalogueSet::CatalogueSet(std::string_view default_language) : state_(std::make_unique<State>()) {
  std::optional<icu::Locale> locale = ParseTag(default_language);
  assert(locale && "the default language must be a valid tag");
  Error err = state_->AddLanguage(*locale, TagText(*locale));
  assert(!err && "the default language must have plural rules");
  (void)err;
}

CatalogueSet::~CatalogueSet() = default;
// A moved-from set has a null state_ and must not be used afterwards.
CatalogueSet::CatalogueSet(CatalogueSet&&) noexcept = default;
CatalogueSet& CatalogueSet::operator=(CatalogueSet&&) noexcept = default;

namespace {

// The messages of one parsed catalogue file.
Result<MessageMap> ParseToml(std::string_view name, std::string_view content) {
  toml::table doc;
  try {
    doc = toml::parse(content, name);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("parse {} failed: {} (line {}, column {})", name, e.description(),
                       e.source().begin.line, e.source().begin.column));
  }
  MessageMap messages;
  // Each top-level key is a message id. A string value becomes the other form; a table maps plural
  // form names to texts, and description and unknown keys are ignored.
  for (const auto& [key, node] : doc) {
    const std::string id(key.str());
    Message message;
    if (const auto* text = node.as_string()) {
      message.forms[kOther] = text->get();
    } else if (const auto* table = node.as_table()) {
      for (const auto& [form_key, form_node] : *table) {
        const std::string_view form = form_key.str();
        if (form == "description") continue;
        std::optional<std::size_t> index = FormIndex(form);
        if (!index) continue;
        const auto* text = form_node.as_string();
        if (!text) {
          return Fail(Errorf("{}: plural form {} of message {} is not a text", name, form, id));
        }
        message.forms[*index] = text->get();
      }
    } else {
      return Fail(Errorf("{}: message {} is neither a text nor a table", name, id));
    }
    messages.insert_or_assign(id, std::move(message));
  }
  return messages;
}

}  // namespace

// The name must end in .<format>, with the language as the dot-separated piece before it:
// "locale.zh-Hans.toml" gives format toml and language zh-Hans, and "de.toml" gives de. The file
// is fully parsed before the set is touched, so a bad file leaves the set unchanged.
Error CatalogueSet::LoadFile(std::string_view name, std::string_view content) {
  const std::size_t last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos) {
    return Errorf("catalogue file {} has no format extension", flog::Quote(name));
  }
  const std::string_view format = name.substr(last_dot + 1);
  std::string_view stem = name.substr(0, last_dot);
  const std::size_t lang_dot = stem.rfind('.');
  const std::string_view lang =
      lang_dot == std::string_view::npos ? stem : stem.substr(lang_dot + 1);
  if (format != "toml") {
    return Errorf("catalogue file {}: no reader for the format {}", flog::Quote(name),
                  flog::Quote(format));
  }
  std::optional<icu::Locale> locale = ParseTag(lang);
  if (!locale) {
    return Errorf("catalogue file {} names no language: {} is not a language tag",
                  flog::Quote(name), flog::Quote(lang));
  }
  Result<MessageMap> messages = ParseToml(name, content);
  if (!messages) return messages.error();

  // Using the canonical tag makes files that spell the same language differently merge into one
  // language.
  std::string tag = TagText(*locale);
  Language* language = state_->Find(tag);
  if (!language) {
    if (Error err = state_->AddLanguage(*locale, tag)) return err;
    language = state_->languages.back().get();
  }
  // Messages merge per id: a later file replaces the whole message for an id, including forms it
  // leaves empty.
  for (auto& [id, message] : *messages) language->messages.insert_or_assign(id, std::move(message));
  return Error();
}

// Reads the whole file in binary mode and passes only the file name, so the language comes from
// the name, not from the folder.
Error CatalogueSet::LoadPath(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Errorf("open {}: {}", path.string(),
                  std::error_code(errno, std::generic_category()).message());
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Errorf("read {} failed", path.string());
  return LoadFile(path.filename().string(), content.view());
}

std::vector<std::string> CatalogueSet::Languages() const {
  std::vector<std::string> tags;
  tags.reserve(state_->languages.size());
  for (const auto& l : state_->languages) tags.push_back(l->tag);
  return tags;
}

// Tags that do not parse are skipped, and with no usable tag the result is 0, the default.
// Otherwise ICU's best match gives an index that lines up with languages, because the matcher is
// built from them in order.
std::size_t CatalogueSet::Match(std::span<const std::string> desired_tags) const {
  std::vector<icu::Locale> desired;
  desired.reserve(desired_tags.size());
  for (const std::string& tag : desired_tags) {
    if (std::optional<icu::Locale> l = ParseTag(tag)) desired.push_back(*l);
  }
  if (desired.empty() || !state_->matcher) return 0;
  icu::Locale::RangeIterator<std::vector<icu::Locale>::const_iterator> it(desired.begin(),
                                                                          desired.end());
  UErrorCode status = U_ZERO_ERROR;
  icu::LocaleMatcher::Result result = state_->matcher->getBestMatchResult(it, status);
  const int32_t index = result.getSupportedIndex();
  // Any ICU failure or out-of-range index also falls back to the default.
  if (U_FAILURE(status) || index < 0 ||
      static_cast<std::size_t>(index) >= state_->languages.size()) {
    return 0;
  }
  return static_cast<std::size_t>(index);
}

const CatalogueSet::Language* CatalogueSet::DefaultLanguage() const {
  return state_->languages.front().get();
}

// ---- Localizer --------------------------------------------------------------------------------

Localizer::Localizer(const CatalogueSet& set, std::span<const std::string> languages) : set_(&set) {
  // A text that fails ParseLanguageText is dropped whole. The tags of the others are concatenated
  // in the given order, and each text's weights order tags only within that text.
  for (const std::string& text : languages) {
    if (std::optional<std::vector<std::string>> tags = ParseLanguageText(text)) {
      for (std::string& tag : *tags) tags_.push_back(std::move(tag));
    }
  }
}

// Chooses the language again on each call and falls back to the default language only when the
// message id is missing there. It then picks the plural form and expands the template.
Result<std::string> Localizer::Localize(std::string_view id,
                                        const std::optional<PluralCountValue>& count,
                                        const PlainData* data) const {
  const CatalogueSet::State& state = *set_->state_;
  // Match returns 0 or an index below languages.size(), so this access stays in range.
  const CatalogueSet::Language* language = state.languages[set_->Match(tags_)].get();
  const Message* message = language->Find(id);
  if (!message && language != set_->DefaultLanguage()) {
    language = set_->DefaultLanguage();
    message = language->Find(id);
  }
  if (!message) {
    return Fail(Errorf("message {} not found in language {}", flog::Quote(id), language->tag));
  }

  // Without a count, the other form is used.
  std::size_t form = kOther;
  if (count) {
    const double n = std::visit([](auto v) { return static_cast<double>(v); }, *count);
    if (!std::isfinite(n)) {
      return Fail(Errorf("message {}: plural count {} is not a finite number", flog::Quote(id), n));
    }
    // ICU picks the keyword for n, for example one for 1 and other for 5 under English rules; a
    // keyword outside kForms maps to other.
    icu::UnicodeString keyword = language->rules->select(n);
    std::string name;
    keyword.toUTF8String(name);
    form = FormIndex(name).value_or(kOther);
  }
  const std::optional<std::string>& text = message->forms[form];
  // A missing form is not borrowed from other; it is an error.
  if (!text) {
    return Fail(Errorf("message {} has no plural form {} in language {}", flog::Quote(id),
                       kForms[form], language->tag));
  }
  // Non-empty data takes precedence and PluralCount is then not filled in; only without data does
  // the count become {{.PluralCount}}.
  if (data && !data->empty()) return ExpandTemplate(*text, data);
  if (count) {
    PlainData with_count;
    std::visit([&with_count](auto v) { with_count.emplace("PluralCount", v); }, *count);
    return ExpandTemplate(*text, &with_count);
  }
  return ExpandTemplate(*text, nullptr);
}

// ---- Start-up loading -------------------------------------------------------------------------

namespace {

std::string LanguageList(const std::vector<std::string>& tags) {
  return fmt::format("[{}]", fmt::join(tags, " "));
}

// Only names of the form locale.*.toml are loaded. Load failures are logged and skipped, so one
// bad file does not stop the walk.
void LoadFolderFile(CatalogueSet& set, const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (!name.starts_with("locale.") || !name.ends_with(".toml")) {
    flog::Info("[ignored]scan language file is not language]", {{"filename", name}});
    return;
  }
  flog::Info("found language file, try load ...", {{"filename", path.string()}});
  if (Error err = set.LoadPath(path)) {
    flog::Error("load language file failed",
                {{"filename", path.string()}, {"error", err.message()}});
    return;
  }
  flog::Info("load language file succeed", {{"filename", path.string()}});
}

// Depth-first, entries of a folder in lexical order; unreadable entries are logged and passed
// over. The root may be a link to a folder; links below it are not followed into (no cycles).
void WalkFolder(CatalogueSet& set, const std::filesystem::path& path, bool root = false) {
  std::error_code ec;
  // Below the root, symlink_status sees a link as a non-directory and hands it to LoadFolderFile,
  // which loads it if the name fits.
  const std::filesystem::file_status status =
      root ? std::filesystem::status(path, ec) : std::filesystem::symlink_status(path, ec);
  if (ec) {
    flog::Info("[ignored]scan language file failed",
               {{"error", fmt::format("stat {}: {}", path.string(), ec.message())}});
    return;
  }
  if (status.type() != std::filesystem::file_type::directory) {
    LoadFolderFile(set, path);
    return;
  }
  std::vector<std::filesystem::path> entries;
  std::filesystem::directory_iterator it(path, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  // After an iteration error, the entries read so far are still sorted and walked.
  if (ec) {
    flog::Info("[ignored]scan language file failed",
               {{"error", fmt::format("open {}: {}", path.string(), ec.message())}});
  }
  // Sorting by file name gives a repeatable load order, which matters because later files override
  // earlier messages.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const auto& entry : entries) WalkFolder(set, entry);
}

// Sorts the files by name and loads them in that order. The first failure stops the rest, and
// files loaded before it stay in the set.
Error LoadInOrder(CatalogueSet& set, std::vector<CatalogueFile> files) {
  std::sort(files.begin(), files.end(),
            [](const CatalogueFile& a, const CatalogueFile& b) { return a.name < b.name; });
  for (const CatalogueFile& file : files) {
    if (Error err = set.LoadFile(file.name, file.content)) {
      return Errorf("load locale file {} failed: {}", flog::Quote(file.name), err);
    }
    flog::Info("load locale file succeed", {{"filename", file.name}});
  }
  return Error();
}

// A function-local static, so the vector is constructed before its first use, whenever a
// registration runs.
std::vector<CatalogueLister>& RegisteredListers() {
  static std::vector<CatalogueLister> listers;
  return listers;
}

// Set once by Initialize and never freed; readers acquire what Initialize released.
std::atomic<const CatalogueSet*> g_set{nullptr};
std::atomic<const Localizer*> g_localizer{nullptr};

const std::string kDefaultTag[] = {"en"};

}  // namespace

// Built-in catalogues load first, and their failure is the only error returned. The folder tree
// and each extra lister follow and may override earlier texts; their failures are only logged.
Result<std::unique_ptr<CatalogueSet>> LoadCatalogues(const std::filesystem::path& folder,
                                                     std::span<const CatalogueLister> extra) {
  auto set = std::make_unique<CatalogueSet>("en");
  const std::span<const CatalogueFile> built_in = BuiltInCatalogues();
  if (Error err = LoadInOrder(*set, {built_in.begin(), built_in.end()})) return Fail(err);

  std::error_code ec;
  // A stat error on the folder skips the scan, as does a folder that is not found.
  if (std::filesystem::symlink_status(folder, ec).type() != std::filesystem::file_type::not_found &&
      !ec) {
    flog::Info("found language file directory exists, scan files ...",
               {{"directory", folder.string()}});
    WalkFolder(*set, folder, /*root=*/true);
  }

  for (const CatalogueLister& list : extra) {
    flog::Info("found language outer fs load ...", {{"count", std::to_string(extra.size())}});
    Result<std::vector<CatalogueFile>> files = list();
    if (!files) {
      flog::Error("load outer fs failed", {{"error", files.error().message()}});
      continue;
    }
    if (Error err = LoadInOrder(*set, std::move(*files))) {
      flog::Error("load outer entries failed", {{"error", err.message()}});
    }
  }

  flog::Info("now application has this languages", {{"languages", LanguageList(set->Languages())}});
  return set;
}

void RegisterCatalogues(CatalogueLister lister) {
  RegisteredListers().push_back(std::move(lister));
}

// Runs once per process. It loads the languages folder under the current directory plus the
// registered listers; if loading fails, it prints the error and exits with status 2. The published
// set and localizer are never freed, so references handed out stay valid.
void Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    // If the current directory cannot be read, cwd is empty and the folder becomes the relative
    // path "languages".
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    Result<std::unique_ptr<CatalogueSet>> set =
        LoadCatalogues(cwd / "languages", RegisteredListers());
    if (!set) {
      const std::string line = set.error().message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      std::exit(2);
    }
    const CatalogueSet* published = set->release();
    // The localizer is stored before the set, and both stores use release, so a reader that sees
    // either pointer also sees the loaded catalogues.
    g_localizer.store(new Localizer(*published, kDefaultTag), std::memory_order_release);
    g_set.store(published, std::memory_order_release);
  });
}

// Before Initialize publishes, callers get a separate set holding only the built-in catalogues,
// built once on first use and never freed.
const CatalogueSet& Catalogues() {
  if (const CatalogueSet* set = g_set.load(std::memory_order_acquire)) return *set;
  // Before start-up loading (tests, tools): the built-in catalogues alone.
  static const CatalogueSet* built_in = [] {
    auto* set = new CatalogueSet("en");
    for (const CatalogueFile& file : BuiltInCatalogues()) {
      Error err = set->LoadFile(file.name, file.content);
      assert(!err && "the built-in catalogues load");
      (void)err;
    }
    return set;
  }();
  return *built_in;
}

// Before publication, a fallback localizer over Catalogues() is built once; after publication the
// published localizer is returned instead.
const Localizer& DefaultLocalizer() {
  if (const Localizer* localizer = g_localizer.load(std::memory_order_acquire)) return *localizer;
  static const Localizer* built_in = new Localizer(Catalogues(), kDefaultTag);
  return *built_in;
}

}  // namespace portix::framework::i18n
