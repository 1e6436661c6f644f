/*
 * Checks how localizable texts render: a dictionary message in each catalogued language, the
 * fall-backs from catalogue to default text to the id in words, template values that are
 * themselves localizable, the language taken from a context, and combined texts. Table tests loop
 * over cases under SCOPED_TRACE so a failure names its case, and In is the shared way to render
 * with an explicit language list.
 */
#include "core-framework/i18n/localized_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core-framework/i18n/dictionary/dictionary.h"

namespace portix::framework::i18n {
namespace {

// The languages are held in a vector that lives for the whole call, because LocalizedTextIn takes
// a span that does not own them.
std::string In(const LocalizedTextPtr& text, std::vector<std::string> languages) {
  return text->LocalizedTextIn(languages);
}

TEST(ServerInternalErrorTest, RendersInTheRequestedLanguage) {
  const LocalizedTextPtr text = dictionary::ServerInternalError();
  struct Case {
    std::vector<std::string> languages;
    std::string want;
  };
  // A language with no catalogue, such as "fr", and an empty list both render in English, the same
  // text String() gives without any catalogue.
  const Case cases[] = {
      {{"zh-CN"}, "服务内部错误"},
      {{"zh-TW"}, "服務內部錯誤"},
      {{"fr"}, "server internal error"},
      {{}, "server internal error"},
      // An empty first text means the default language; the rest is not looked at.
      {{"", "zh-Hans"}, "server internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.languages));
    EXPECT_EQ(In(text, c.languages), c.want);
  }
  EXPECT_EQ(text->String(), "server internal error");
}

TEST(LocalizedTextTest, FallsBackToTheDefaultTextThenTheIdInWords) {
  struct Case {
    std::string name;
    LocalizedTextPtr text;
    std::string want;
  };
  // Every case renders in "en": a catalogued id ignores its default text, an uncatalogued one uses
  // it, and without a default only an id starting with an upper-case letter is split into words,
  // so "otherThing" and "" come back unchanged.
  const Case cases[] = {
      {"catalogue text", NewLocalizedText("Parent", {WithDefaultText("ignored")}), "parent"},
      {"default text", NewLocalizedText("NoSuchId", {WithDefaultText("the default")}),
       "the default"},
      {"id in words", NewLocalizedText("DatabaseOperationFailed"), "database operation failed"},
      {"lower-case id", NewLocalizedText("otherThing"), "otherThing"},
      {"empty id", NewLocalizedText(""), ""},
      // A later option for the same field wins.
      {"two defaults", NewLocalizedText("NoSuchId", {WithDefaultText("a"), WithDefaultText("b")}),
       "b"},
      // A count that cannot choose a form fails the rendering, which falls back too.
      {"unusable count", NewLocalizedText("TooLong", {WithPluralCount(std::nan(""))}), "too long"},
      {"count as the only data", NewLocalizedText("TooLong", {WithPluralCount(std::int64_t{7})}),
       "too long, not more than 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(In(c.text, {"en"}), c.want);
  }
}

// The template values here are LocalizedTextPtr, so each language case checks that the outer
// message and the texts filled into it come out in the same language.
TEST(LocalizedTextTest, RendersLocalizedTemplateValuesInTheSameLanguages) {
  const LocalizedTextPtr text =
      NewLocalizedText("InitializedFailureBecause",
                       {WithTemplateData({{"target", NewLocalizedText("database")},
                                          {"reason", dictionary::ServerInternalError()}})});
  EXPECT_EQ(In(text, {"en"}), "database initialize failed because: server internal error");
  EXPECT_EQ(In(text, {"zh-CN"}), "数据库初始化失败，原因：服务内部错误");
  EXPECT_EQ(In(text, {"zh-TW"}), "數據庫初始化失敗，原因：服務內部錯誤");

  // Given template data, the plural count selects the form but is not a placeholder value.
  const auto counted = NewLocalizedText(
      "TooShort", {WithTemplateData({{"other", std::string("x")}}), WithPluralCount(3.0)});
  EXPECT_EQ(In(counted, {"en"}), "too short，at least <no value>");
  ASSERT_TRUE(counted->PluralCount().has_value());
  ASSERT_TRUE(counted->TemplateData().has_value());
  // The count stays in its own field; it is not merged into the template data under a
  // "PluralCount" key.
  EXPECT_FALSE(counted->TemplateData()->contains("PluralCount"));
}

// Only a non-empty std::string under "lang" selects a language; a missing key, an empty string or
// a value of another type all give English.
TEST(LocalizedTextTest, OfContextReadsTheLanguageKey) {
  const LocalizedTextPtr text = dictionary::ServerInternalError();
  struct Case {
    std::string name;
    Context ctx;
    std::string want;
  };
  const Case cases[] = {
      {"no language", Context(), "server internal error"},
      {"text", Context().WithValue("lang", std::string("zh-CN")), "服务内部错误"},
      {"empty text", Context().WithValue("lang", std::string()), "server internal error"},
      {"not a text", Context().WithValue("lang", 42), "server internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text->LocalizedTextOfContext(c.ctx), c.want);
  }
}

// Plain parts are copied as they are, and localizable ones follow the requested language, whether
// it comes from a context or from a list.
TEST(CombinedLocalizedTextTest, JoinsThePartsWithNothingBetween) {
  const LocalizedTextPtr text =
      CombinedLocalizedText({dictionary::ServerInternalError(), ":", std::string("boom")});
  EXPECT_EQ(text->LocalizedTextOfContext(Context()), "server internal error:boom");
  EXPECT_EQ(text->LocalizedTextOfContext(Context().WithValue("lang", std::string("zh-TW"))),
            "服務內部錯誤:boom");
  EXPECT_EQ(In(text, {"zh-CN"}), "服务内部错误:boom");
  EXPECT_EQ(text->String(), "server internal error:boom");

  // Parts are rendered through their own rendering, nested combinations included.
  const LocalizedTextPtr nested = CombinedLocalizedText(
      {NewLocalizedText("Organization"), NewLocalizedText("NotFound"), std::string(", "), text});
  // The combination adds no separator between the two messages; the space in "organization not
  // found" is part of the catalogue's English text.
  EXPECT_EQ(In(nested, {"en"}), "organization not found, server internal error:boom");
  EXPECT_EQ(In(nested, {"zh-CN"}), "组织不存在, 服务内部错误:boom");
  // Without catalogues the ids are turned into words, without the catalogue's leading blank.
  EXPECT_EQ(nested->String(), "organizationnot found, server internal error:boom");
}

}  // namespace
}  // namespace portix::framework::i18n
