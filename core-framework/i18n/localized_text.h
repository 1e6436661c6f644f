#pragma once

// Localizable texts: a message id rendered from the catalogues in a requested language, with a
// fall-back text for when no catalogue has it.
//
//   auto text = CombinedLocalizedText({dictionary::ServerInternalError(), ":", err.message()});
//   text->LocalizedTextOfContext(ctx);  // "server internal error:boom" in English
//
// Texts are immutable values, shared through LocalizedTextPtr and safe to render from any
// thread. Rendering never fails: whatever the catalogues cannot give falls back to String().

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core-framework/i18n/catalogue.h"
#include "pkg/base/context.h"

namespace portix::framework::i18n {

class LocalizedText;
using LocalizedTextPtr = std::shared_ptr<const LocalizedText>;

// A value for a named placeholder; a LocalizedText value is rendered in the same languages as
// the text that holds it before it is filled in.
using TemplateValue = std::variant<std::string, std::int64_t, double, bool, LocalizedTextPtr>;
using TemplateDataMap = std::map<std::string, TemplateValue, std::less<>>;

// The context key under which a request's language (a std::string) is found.
inline constexpr std::string_view kLanguageKey = "lang";

// A localizable text.
class LocalizedText {
 public:
  virtual ~LocalizedText() = default;

  // The text rendered in the best of `languages` (each a tag or an Accept-Language list).
  virtual std::string LocalizedTextIn(std::span<const std::string> languages) const = 0;
  // The text rendered in the language the context holds under "lang" (a std::string), or in
  // English when it holds none.
  virtual std::string LocalizedTextOfContext(const Context& ctx) const = 0;
  // The text without any catalogue: the fall-back.
  virtual std::string String() const = 0;
};

// What a catalogue message is made from.
struct LocalizedTextFields {
  std::string id;
  // Used when no catalogue has the message (may be empty).
  std::string default_text;
  std::optional<TemplateDataMap> template_data;
  std::optional<PluralCountValue> plural_count;
};

using LocalizedTextOption = std::function<void(LocalizedTextFields&)>;

LocalizedTextOption WithDefaultText(std::string text);
LocalizedTextOption WithTemplateData(TemplateDataMap data);
LocalizedTextOption WithPluralCount(PluralCountValue count);

// One catalogue message.
class localizedText final : public LocalizedText {
 public:
  explicit localizedText(LocalizedTextFields fields) : fields_(std::move(fields)) {}

  std::string LocalizedTextIn(std::span<const std::string> languages) const override;
  std::string LocalizedTextOfContext(const Context& ctx) const override;
  // The default text if any; else the id turned into words when it begins with an upper-case
  // letter ("DatabaseOperationFailed" -> "database operation failed"); else the id itself.
  std::string String() const override;

  const std::string& Id() const noexcept { return fields_.id; }
  const std::optional<TemplateDataMap>& TemplateData() const noexcept {
    return fields_.template_data;
  }
  const std::optional<PluralCountValue>& PluralCount() const noexcept {
    return fields_.plural_count;
  }

 private:
  LocalizedTextFields fields_;
};

// The message `id`, with the options applied in order.
std::shared_ptr<const localizedText> NewLocalizedText(
    std::string id, std::initializer_list<LocalizedTextOption> options = {});

// One part of a combined text: a plain text or a localizable one.
using TextPart = std::variant<std::string, LocalizedTextPtr>;

// The parts rendered one by one (plain texts as they are) and joined with nothing between them.
LocalizedTextPtr CombinedLocalizedText(std::vector<TextPart> parts);

}  // namespace portix::framework::i18n
