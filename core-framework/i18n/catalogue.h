#pragma once

// Message catalogues: the texts of each message id per language, read from TOML files, and the
// rendering of a message in the best of a list of requested languages.
//
// A catalogue file holds one language, named by the part of the file name between its last two
// dots ("locale.zh-Hans.toml"); the part after the last dot names the format (only "toml"). In
// a file, a top-level text is a message with that one text; a table is a message whose keys are
// the CLDR plural forms ("one", "other", ...) besides a translators' "description". Texts may
// hold placeholders "{{.Name}}", filled from the template data; no other template feature
// exists.
//
// The process-wide set is loaded once by Initialize() at start, before any other thread runs;
// afterwards it is only read, by any number of threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/error.h"

namespace portix::framework::i18n {

// A plain value for a placeholder: texts as they are, numbers in decimal, booleans as
// true/false.
using PlainValue = std::variant<std::string, std::int64_t, double, bool>;
using PlainData = std::map<std::string, PlainValue, std::less<>>;

// The count that selects a plural form.
using PluralCountValue = std::variant<std::int64_t, double>;

// The text a placeholder gets when the template data holds no value for it.
inline constexpr std::string_view kNoValue = "<no value>";

// Fills the placeholders "{{.Name}}" (blanks inside the braces allowed) of `text` from `data`
// (which may be null). Any other "{{...}}" action, or a "{{" without "}}", is an error.
Result<std::string> ExpandTemplate(std::string_view text, const PlainData* data);

// One catalogue file: its bare name and its content.
struct CatalogueFile {
  std::string name;
  std::string content;
};

// The catalogues built into the program, in name order: locale.en.toml, locale.zh-Hans.toml,
// locale.zh-Hant.toml.
std::span<const CatalogueFile> BuiltInCatalogues();

// A set of catalogues: the messages of each language, with one default language.
// Loading is not thread-safe; a set that is no longer loaded into may be read from any thread.
class CatalogueSet {
 public:
  // An empty set whose default language is `default_language` (a valid language tag).
  explicit CatalogueSet(std::string_view default_language = "en");
  ~CatalogueSet();
  CatalogueSet(CatalogueSet&&) noexcept;
  CatalogueSet& operator=(CatalogueSet&&) noexcept;

  // Loads one catalogue file; `name` is its bare file name. A file for a language already
  // present adds its messages to it and replaces the messages whose ids it repeats. A file that
  // fails (bad name, language, format or content) changes nothing.
  Error LoadFile(std::string_view name, std::string_view content);
  // Reads the file at `path` and loads it under its file name.
  Error LoadPath(const std::filesystem::path& path);

  // The language tags in the order in which they were first added.
  std::vector<std::string> Languages() const;

  struct Language;

 private:
  friend class Localizer;
  // The index of the best match of `desired` among the set's languages; the default language
  // when nothing matches.
  std::size_t Match(std::span<const std::string> desired_tags) const;
  const Language* DefaultLanguage() const;

  struct State;
  std::unique_ptr<State> state_;
};

// A catalogue set seen through a list of requested languages.
class Localizer {
 public:
  // `languages`: texts each holding one language tag or a weighted list in the manner of an
  // Accept-Language header ("fr-CH, fr;q=0.9, en;q=0.8"); texts that do not parse are skipped.
  // `set` must outlive the localizer.
  Localizer(const CatalogueSet& set, std::span<const std::string> languages);

  // The message `id` in the best match of the requested languages among the set's (the default
  // language when none matches), else in the default language; the plural form for `count`
  // under the rule of the message's language ("other" without a count); placeholders filled
  // from `data`, or, when `data` is missing or empty and a count is given, from the count under
  // "PluralCount". Fails when no catalogue has the id, the count is not a finite number, the
  // message lacks the form, or the template is bad.
  Result<std::string> Localize(std::string_view id, const std::optional<PluralCountValue>& count,
                               const PlainData* data) const;

  // The parsed language tags, best first.
  const std::vector<std::string>& Tags() const { return tags_; }

 private:
  const CatalogueSet* set_;
  std::vector<std::string> tags_;
};

// Lists the files of a further set of embedded catalogues.
using CatalogueLister = std::function<Result<std::vector<CatalogueFile>>()>;

// Adds a further set of embedded catalogues to what Initialize() loads. Call before Initialize.
void RegisterCatalogues(CatalogueLister lister);

// The start-up loading into a fresh set, logging each step on standard error: the built-in
// catalogues (a failure is returned: the process cannot go on), then every file under `folder`
// and its sub-folders whose name begins with "locale." and ends with ".toml" (failures are
// logged and passed over), then the further sets of `extra`. Ends with the list of languages.
Result<std::unique_ptr<CatalogueSet>> LoadCatalogues(const std::filesystem::path& folder,
                                                     std::span<const CatalogueLister> extra);

// Loads the process-wide catalogues once, from the built-ins and the folder "languages" under the
// working directory. When the built-in catalogues cannot be loaded the process ends with the
// error on standard error and exit status 2. Later calls do nothing.
void Initialize();

// The process-wide set and its localizer for the default language "en". Before Initialize() has
// run they hold the built-in catalogues only.
const CatalogueSet& Catalogues();
const Localizer& DefaultLocalizer();

}  // namespace portix::framework::i18n
