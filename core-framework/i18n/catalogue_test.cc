/*
 * Tests the catalogue set, the localizer, template expansion and the start-up loader, against the
 * built-in catalogues and against files written into a temporary folder. Most tests build a set
 * from the built-ins through BuiltIns() and check rendered texts through Render(), which turns a
 * failed localization into an "error: " text so that errors can be matched by substring. Loader
 * tests capture standard error through LogLines(), which strips each line's date and time, and
 * then compare the lines one by one. The count and order of the log lines are therefore part of
 * what is checked. TempDir gives each test its own folder and removes it on destruction.
 */
#include "core-framework/i18n/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

namespace portix::framework::i18n {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A private folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing six X characters in place and creates the folder, so the
    // pattern must be a writable buffer that ends in exactly those characters.
    std::string pattern = (fs::temp_directory_path() / "portix-i18n-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload is used so that a failed removal in the destructor does not throw.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void Write(const fs::path& relative, std::string_view content) const {
    // Missing parent folders are created first, so a nested path such as
    // "languages/sub/locale.fr.toml" is written in one call; binary mode writes the content byte
    // for byte.
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

// The lines written to standard error by `run`, without their date and time.
template <class F>
std::vector<std::string> LogLines(F&& run) {
  ::testing::internal::CaptureStderr();
  // Everything `run` writes to standard error between the capture calls is collected, including
  // lines from the built-in loading.
  run();
  const std::string text = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // Splits on newlines. A trailing newline leaves no empty last line: for "a b c\n", end is 5, pos
  // becomes 6, which equals the size, and the loop stops.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // "2024/05/01 08:30:00 INFO ..." -> "INFO ..."
    std::size_t first = line.find(' ');
    // A line with fewer than two blanks is kept whole. For example, "x y" has its first blank at 1
    // and no second one, so it stays "x y".
    std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    lines.push_back(second == std::string::npos ? line : line.substr(second + 1));
    pos = end + 1;
  }
  return lines;
}

std::string Render(const CatalogueSet& set, std::vector<std::string> languages, std::string_view id,
                   std::optional<PluralCountValue> count = std::nullopt,
                   const PlainData* data = nullptr) {
  // The temporary Localizer points at `set`, which outlives it because both live only within this
  // call.
  Result<std::string> r = Localizer(set, languages).Localize(id, count, data);
  return r ? *r : "error: " + r.error().message();
}

// Loads each built-in file into a set whose default language is "en". A failed load is a non-fatal
// expectation, so the remaining files are still loaded.
CatalogueSet BuiltIns() {
  CatalogueSet set;
  for (const CatalogueFile& f : BuiltInCatalogues()) {
    Error err = set.LoadFile(f.name, f.content);
    EXPECT_FALSE(err) << err.message();
  }
  return set;
}

// Each built-in file must hold 33 plain texts and 12 tables, every table must have a text
// "description" and a text "other", and all three files must define the same ids.
TEST(BuiltInCataloguesTest, ThreeLanguagesWithTheSameMessages) {
  std::span<const CatalogueFile> files = BuiltInCatalogues();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "locale.en.toml");
  EXPECT_EQ(files[1].name, "locale.zh-Hans.toml");
  EXPECT_EQ(files[2].name, "locale.zh-Hant.toml");

  std::set<std::string> english_ids;
  for (const CatalogueFile& f : files) {
    SCOPED_TRACE(f.name);
    toml::table doc = toml::parse(f.content);
    std::set<std::string> ids;
    int plain = 0, tables = 0;
    for (const auto& [key, node] : doc) {
      ids.insert(std::string(key.str()));
      if (node.is_string()) ++plain;
      if (const auto* t = node.as_table()) {
        ++tables;
        EXPECT_TRUE((*t)["description"].is_string()) << key.str();
        EXPECT_TRUE((*t)["other"].is_string()) << key.str();
      }
    }
    EXPECT_EQ(plain, 33);
    EXPECT_EQ(tables, 12);
    // The first file, English, becomes the reference that the ids of the later files are compared
    // with.
    if (english_ids.empty()) english_ids = ids;
    EXPECT_EQ(ids, english_ids);
  }

  CatalogueSet set = BuiltIns();
  EXPECT_THAT(set.Languages(), ElementsAre("en", "zh-Hans", "zh-Hant"));
  EXPECT_EQ(Render(set, {"en"}, "ServerInternalError"), "server internal error");
  EXPECT_EQ(Render(set, {"zh-Hans"}, "ServerInternalError"), "服务内部错误");
  EXPECT_EQ(Render(set, {"zh-Hant"}, "ServerInternalError"), "服務內部錯誤");
}

TEST(LocalizerTest, MatchesTheBestCatalogueLanguage) {
  const CatalogueSet set = BuiltIns();
  struct Case {
    std::vector<std::string> languages;
    std::string want;
  };
  // Regional and bare Chinese tags map to the script catalogues: zh-CN and zh map to zh-Hans,
  // while zh-TW and zh-HK map to zh-Hant. fr, en-GB and an empty list all end in the default
  // English text.
  const Case cases[] = {
      {{"zh-CN"}, "服务内部错误"},
      {{"zh-TW"}, "服務內部錯誤"},
      {{"zh-HK"}, "服務內部錯誤"},
      {{"zh"}, "服务内部错误"},
      {{"fr"}, "server internal error"},
      {{}, "server internal error"},
      {{"en-GB"}, "server internal error"},
      // Accept-Language lists: the highest weight first.
      {{"fr-CH, zh-TW;q=0.8, zh-CN;q=0.9"}, "服务内部错误"},
      {{"zh-CN;q=0.1, zh-TW"}, "服務內部錯誤"},
      // A text that does not parse is skipped, the next one counts.
      {{"zh_CN", "zh-TW"}, "服務內部錯誤"},
      {{"xx-unknown", "zh-CN"}, "服务内部错误"},
      {{"zh-TW;q=2", "zh-CN"}, "服务内部错误"},
      {{"zh-TW;q=0"}, "server internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.languages));
    EXPECT_EQ(Render(set, c.languages, "ServerInternalError"), c.want);
  }
}

TEST(LocalizerTest, ChoosesPluralFormsByTheLanguageRule) {
  const CatalogueSet set = BuiltIns();
  struct Case {
    std::string language;
    PluralCountValue count;
    std::string want;
  };
  const Case cases[] = {
      {"en", std::int64_t{1}, "too long"},
      {"en", std::int64_t{0}, "too long, not more than 0"},
      {"en", std::int64_t{5}, "too long, not more than 5"},
      {"en", 1.0, "too long"},
      {"en", 1.5, "too long, not more than 1.5"},
      // Chinese has the one form "other".
      {"zh-CN", std::int64_t{1}, "过长，不能超过1"},
      {"zh-TW", std::int64_t{3}, "過長，不能超過3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + " " + ::testing::PrintToString(c.count));
    EXPECT_EQ(Render(set, {c.language}, "TooLong", c.count), c.want);
  }
  EXPECT_EQ(Render(set, {"en"}, "TooShort", std::int64_t{8}), "too short，at least 8");
  // Without a count the form is "other".
  EXPECT_EQ(Render(set, {"en"}, "TooLong"), "too long, not more than <no value>");
  // A NaN count is refused before any form is chosen.
  EXPECT_THAT(Render(set, {"en"}, "TooLong", std::nan("")), HasSubstr("not a finite number"));
}

TEST(LocalizerTest, FillsPlaceholdersFromTheData) {
  const CatalogueSet set = BuiltIns();
  // Placeholder data is used as given in both languages; only the surrounding text changes.
  const PlainData reason{{"reason", std::string("disk full")}};
  EXPECT_EQ(Render(set, {"en"}, "ServerInternalErrorBecause", std::nullopt, &reason),
            "server internal error because: disk full");
  EXPECT_EQ(Render(set, {"zh-CN"}, "ServerInternalErrorBecause", std::nullopt, &reason),
            "服务内部错误，原因：disk full");

  const PlainData app{{"appType", std::string("http")},
                      {"appName", std::string("portix")},
                      {"address", std::string(":8080")}};
  EXPECT_EQ(Render(set, {"en"}, "ApplicationStarted", std::nullopt, &app),
            "http application portix started on :8080");

  // An integer value is written in decimal, so 12 renders as "12".
  const PlainData code{{"code", std::int64_t{12}}};
  EXPECT_EQ(Render(set, {"en"}, "ServerInternalErrorWithSubCode", std::nullopt, &code),
            "server internal error: code = 12");

  // Given data, the count is not added under PluralCount.
  const PlainData other{{"x", true}};
  // The count 5 still selects the form "other", but because the data is not empty the count is not
  // placed under PluralCount, and the placeholder has no value.
  EXPECT_EQ(Render(set, {"en"}, "TooLong", std::int64_t{5}, &other),
            "too long, not more than <no value>");
  const PlainData with_count{{"PluralCount", std::string("five")}};
  // A PluralCount given in the data is used as it stands, even though it is not a number.
  EXPECT_EQ(Render(set, {"en"}, "TooLong", std::int64_t{5}, &with_count),
            "too long, not more than five");
  // An empty map counts as no data.
  const PlainData empty;
  EXPECT_EQ(Render(set, {"en"}, "TooLong", std::int64_t{5}, &empty), "too long, not more than 5");
}

TEST(ExpandTemplateTest, OnlyNamedPlaceholdersAreEvaluated) {
  const PlainData data{
      {"Name", std::string("x")}, {"N", std::int64_t{-3}}, {"F", 2.5}, {"B", false}};
  struct Case {
    std::string_view text;
    std::string_view want;  // empty: an error
  };
  // Blanks inside the braces are allowed; 2.5 prints as "2.5", false as "false" and -3 with its
  // sign. A missing name gets kNoValue, and a lone "}}" is plain text. An unclosed action, a name
  // without a dot, if/end, a pipe and a bare dot are all errors.
  const Case cases[] = {
      {"plain", "plain"},
      {"{{.Name}}", "x"},
      {"a {{ .Name }} b {{.N}} {{.F}} {{.B}}", "a x b -3 2.5 false"},
      {"{{.Missing}}", "<no value>"},
      {"closing }} alone", "closing }} alone"},
      {"{{.Name", ""},
      {"{{Name}}", ""},
      {"{{if .Name}}x{{end}}", ""},
      {"{{.Name | printf}}", ""},
      {"{{.}}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> r = ExpandTemplate(c.text, &data);
    if (c.want.empty()) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
  // With null data every placeholder gets kNoValue. value_or turns a failure into "error", so it
  // cannot pass unnoticed.
  EXPECT_EQ(ExpandTemplate("{{.Name}}", nullptr).value_or("error"), "<no value>");
}

TEST(CatalogueSetTest, LoadsFilesByLanguage) {
  CatalogueSet set = BuiltIns();
  // A file for a present language replaces the ids it repeats and adds the others.
  ASSERT_FALSE(set.LoadFile("locale.en.toml", "hello = \"hi there\"\nextra = \"more\"\n"));
  EXPECT_EQ(Render(set, {"en"}, "hello"), "hi there");
  EXPECT_EQ(Render(set, {"en"}, "extra"), "more");
  EXPECT_EQ(Render(set, {"en"}, "ServerInternalError"), "server internal error");
  // A new language is added after the others; its missing ids fall back to English.
  ASSERT_FALSE(set.LoadFile("locale.fr.toml", "hello = \"bonjour\"\n"));
  EXPECT_THAT(set.Languages(), ElementsAre("en", "zh-Hans", "zh-Hant", "fr"));
  // fr-FR matches the added fr catalogue, and an id that fr lacks falls back to the default
  // English.
  EXPECT_EQ(Render(set, {"fr-FR"}, "hello"), "bonjour");
  EXPECT_EQ(Render(set, {"fr"}, "ServerInternalError"), "server internal error");
  // French plural rule: 0 and 1 are "one".
  ASSERT_FALSE(set.LoadFile("locale.fr.toml", "[n]\none = \"un\"\nother = \"plusieurs\"\n"));
  EXPECT_EQ(Render(set, {"fr"}, "n", std::int64_t{0}), "un");
  EXPECT_EQ(Render(set, {"fr"}, "n", std::int64_t{2}), "plusieurs");
  EXPECT_EQ(Render(set, {"fr"}, "hello"), "bonjour");

  // An id found in no catalogue fails with "not found".
  EXPECT_THAT(Render(set, {"en"}, "nothing"), HasSubstr("not found"));
  ASSERT_FALSE(set.LoadFile("locale.en.toml", "[only_one]\none = \"one thing\"\n"));
  EXPECT_EQ(Render(set, {"en"}, "only_one", std::int64_t{1}), "one thing");
  // The count 2 needs "other", which only_one lacks, so rendering fails instead of using "one".
  EXPECT_THAT(Render(set, {"en"}, "only_one", std::int64_t{2}), HasSubstr("no plural form other"));
}

TEST(CatalogueSetTest, RefusesBadFilesWithoutChangingAnything) {
  CatalogueSet set = BuiltIns();
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  // Every case must fail with a message that contains its expected text. The content cases begin
  // with a valid "hello" line, so they show that a file loads entirely or not at all.
  const Case cases[] = {
      {"locale.toml", "hello = \"x\"\n", "names no language"},
      {"locale.xx.toml", "hello = \"x\"\n", "names no language"},
      {"locale.en.yaml", "hello: x\n", "no reader for the format"},
      {"locale.en.toml", "hello = \"x\"\nbroken = \n", "parse locale.en.toml failed"},
      {"locale.en.toml", "hello = \"x\"\nnumber = 3\n", "neither a text nor a table"},
      {"locale.en.toml", "hello = \"x\"\n[t]\nother = 3\n", "is not a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.content);
    Error err = set.LoadFile(c.name, c.content);
    EXPECT_THAT(err.message(), HasSubstr(c.error));
  }
  // The built-in English "hello" is unchanged, and no language was added, so none of the rejected
  // files left a trace.
  EXPECT_EQ(Render(set, {"en"}, "hello"), "hello");
  EXPECT_THAT(set.Languages(), ElementsAre("en", "zh-Hans", "zh-Hant"));
}

TEST(LoadCataloguesTest, ScansTheFolderAndPassesOverBadFiles) {
  TempDir dir;
  const fs::path folder = dir.path() / "languages";
  // The folder holds a good en file, a name without a language, a file that does not begin with
  // "locale.", a de file that does not parse, and a fr file one level down.
  dir.Write("languages/locale.en.toml", "hello = \"hello from the folder\"\n");
  dir.Write("languages/locale.toml", "hello = \"x\"\n");
  dir.Write("languages/messages.toml", "hello = \"x\"\n");
  dir.Write("languages/locale.de.toml", "hello = \n");
  dir.Write("languages/sub/locale.fr.toml", "hello = \"bonjour\"\n");

  // The result starts as a failure, so an unassigned result cannot pass the assertion.
  Result<std::unique_ptr<CatalogueSet>> set = Fail(Error::New("not run"));
  const std::vector<std::string> lines = LogLines([&] { set = LoadCatalogues(folder, {}); });
  ASSERT_TRUE(set.has_value()) << set.error().message();

  const std::string f = folder.string();
  // Fourteen lines: three built-in loads, the folder line, a try line plus an outcome for each of
  // the four candidates, one ignored line, and the final list.
  ASSERT_EQ(lines.size(), 14u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "INFO load locale file succeed filename=locale.en.toml");
  EXPECT_EQ(lines[1], "INFO load locale file succeed filename=locale.zh-Hans.toml");
  EXPECT_EQ(lines[2], "INFO load locale file succeed filename=locale.zh-Hant.toml");
  // The expected lines list the entries in name order, with the sub-folder's file after the
  // folder's own files.
  EXPECT_EQ(lines[3], "INFO found language file directory exists, scan files ... directory=" + f);
  EXPECT_EQ(lines[4], "INFO found language file, try load ... filename=" + f + "/locale.de.toml");
  EXPECT_THAT(lines[5], HasSubstr("ERROR load language file failed filename=" + f +
                                  "/locale.de.toml error=\"parse locale.de.toml failed"));
  EXPECT_EQ(lines[6], "INFO found language file, try load ... filename=" + f + "/locale.en.toml");
  EXPECT_EQ(lines[7], "INFO load language file succeed filename=" + f + "/locale.en.toml");
  EXPECT_EQ(lines[8], "INFO found language file, try load ... filename=" + f + "/locale.toml");
  EXPECT_THAT(lines[9], HasSubstr("ERROR load language file failed filename=" + f +
                                  "/locale.toml error=\"catalogue file \\\"locale.toml\\\" names "
                                  "no language"));
  // The ignored entry is logged by its bare name, not by its full path.
  EXPECT_EQ(lines[10], "INFO [ignored]scan language file is not language] filename=messages.toml");
  EXPECT_EQ(lines[11],
            "INFO found language file, try load ... filename=" + f + "/sub/locale.fr.toml");
  EXPECT_EQ(lines[12], "INFO load language file succeed filename=" + f + "/sub/locale.fr.toml");
  // de is absent from the final list because its file failed, while fr from the sub-folder is
  // present.
  EXPECT_EQ(lines[13],
            "INFO now application has this languages languages=\"[en zh-Hans zh-Hant fr]\"");

  EXPECT_EQ(Render(**set, {"en"}, "hello"), "hello from the folder");
  EXPECT_EQ(Render(**set, {"fr"}, "hello"), "bonjour");
}

TEST(LoadCataloguesTest, FolderMayBeALinkAndBrokenEntriesArePassedOver) {
  TempDir dir;
  dir.Write("real/locale.en.toml", "hello = \"linked\"\n");
  // The scanned folder is itself a symbolic link. Inside it, a link to a missing file carries a
  // catalogue name, so it is tried and fails.
  fs::create_symlink(dir.path() / "real", dir.path() / "languages");
  // A dangling link inside is an entry like any other: tried, and its failure logged.
  fs::create_symlink(dir.path() / "gone.toml", dir.path() / "real" / "locale.zh-Hans.toml");

  Result<std::unique_ptr<CatalogueSet>> set = Fail(Error::New("not run"));
  const std::vector<std::string> lines =
      LogLines([&] { set = LoadCatalogues(dir.path() / "languages", {}); });
  ASSERT_TRUE(set.has_value());
  const std::string f = (dir.path() / "languages").string();
  // Nine lines: three built-in loads, the folder line, a try line and an outcome for each of the
  // two entries, and the final list.
  ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[5], "INFO load language file succeed filename=" + f + "/locale.en.toml");
  EXPECT_THAT(lines[7], HasSubstr("ERROR load language file failed filename=" + f +
                                  "/locale.zh-Hans.toml error="));
  EXPECT_EQ(Render(**set, {"en"}, "hello"), "linked");
  // The failed zh-Hans entry changed nothing, so zh-CN still gets the built-in text.
  EXPECT_EQ(Render(**set, {"zh-CN"}, "hello"), "你好");
}

TEST(LoadCataloguesTest, MissingFolderIsPassedOverSilently) {
  TempDir dir;
  const std::vector<std::string> lines =
      LogLines([&] { ASSERT_TRUE(LoadCatalogues(dir.path() / "languages", {}).has_value()); });
  EXPECT_THAT(lines, ElementsAre("INFO load locale file succeed filename=locale.en.toml",
                                 "INFO load locale file succeed filename=locale.zh-Hans.toml",
                                 "INFO load locale file succeed filename=locale.zh-Hant.toml",
                                 "INFO now application has this languages "
                                 "languages=\"[en zh-Hans zh-Hant]\""));
}

TEST(LoadCataloguesTest, FurtherSetsStopAtTheirFirstBadFile) {
  TempDir dir;
  // The first lister fails while listing; the second lists three files, the last of which does not
  // parse.
  const CatalogueLister extra[] = {
      [] { return Result<std::vector<CatalogueFile>>(Fail(Error::New("cannot list"))); },
      [] {
        return Result<std::vector<CatalogueFile>>(std::vector<CatalogueFile>{
            {"locale.ja.toml", "hello = \"konnichiwa\"\n"},
            {"locale.it.toml", "hello = \"ciao\"\n"},
            {"locale.iu.toml", "broken ="},
        });
      },
  };
  Result<std::unique_ptr<CatalogueSet>> set = Fail(Error::New("not run"));
  const std::vector<std::string> lines =
      LogLines([&] { set = LoadCatalogues(dir.path() / "languages", extra); });
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
  // "count=2" is logged before each lister and matches the number of further sets, not the number
  // of files in one set.
  EXPECT_EQ(lines[3], "INFO found language outer fs load ... count=2");
  // A lister that fails is logged, and loading goes on with the next set.
  EXPECT_EQ(lines[4], "ERROR load outer fs failed error=\"cannot list\"");
  EXPECT_EQ(lines[5], "INFO found language outer fs load ... count=2");
  // Name order: it, iu (fails: ja is never reached).
  EXPECT_EQ(lines[6], "INFO load locale file succeed filename=locale.it.toml");
  EXPECT_THAT(lines[7], HasSubstr("ERROR load outer entries failed error=\"load locale file "
                                  "\\\"locale.iu.toml\\\" failed: parse locale.iu.toml failed"));
  // it stays loaded after iu fails, while iu and the never-reached ja are absent from the list.
  EXPECT_EQ(lines[8],
            "INFO now application has this languages languages=\"[en zh-Hans zh-Hant it]\"");
}

}  // namespace
}  // namespace portix::framework::i18n
