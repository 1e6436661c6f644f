/*
 * Implements localizable texts. Options fill a message's fields (id, fallback text, template data
 * and plural count), and rendering looks the id up through a Localizer over the process-wide
 * catalogues; when that fails it uses String(). Combined texts concatenate plain strings and
 * nested texts, rendering each nested text in the same languages. Rendering from a context takes
 * the language from a string stored under kLanguageKey, and otherwise uses the default localizer.
 */
#include "core-framework/i18n/localized_text.h"

#include "core-framework/utils/converter/converter.h"

namespace portix::framework::i18n {
namespace {

// The localizer for `languages`: the default one unless the first text names a language.
template <class F>
auto WithLocalizer(std::span<const std::string> languages, F&& use) {
  // An empty list, or an empty first text, reuses the shared default localizer; otherwise a
  // temporary Localizer is parsed over Catalogues() for this one call.
  if (languages.empty() || languages.front().empty()) return use(DefaultLocalizer());
  const Localizer localizer(Catalogues(), languages);
  return use(localizer);
}

std::string RenderOfContext(const LocalizedText& text, const Context& ctx) {
  // A string under the key becomes the only requested language; without one, the empty list
  // selects the default localizer.
  if (const std::string* lang = ctx.ValueAs<std::string>(kLanguageKey)) {
    return text.LocalizedTextIn(std::span<const std::string>(lang, 1));
  }
  return text.LocalizedTextIn({});
}

class combinedLocalizedText final : public LocalizedText {
 public:
  explicit combinedLocalizedText(std::vector<TextPart> parts) : parts_(std::move(parts)) {}

  std::string LocalizedTextIn(std::span<const std::string> languages) const override {
    std::string out;
    for (const TextPart& part : parts_) {
      if (const auto* text = std::get_if<LocalizedTextPtr>(&part)) {
        // A null nested part adds nothing, both here and in String().
        if (*text) out += (*text)->LocalizedTextIn(languages);
      } else {
        out += std::get<std::string>(part);
      }
    }
    return out;
  }

  std::string LocalizedTextOfContext(const Context& ctx) const override {
    return RenderOfContext(*this, ctx);
  }

  std::string String() const override {
    std::string out;
    for (const TextPart& part : parts_) {
      if (const auto* text = std::get_if<LocalizedTextPtr>(&part)) {
        if (*text) out += (*text)->String();
      } else {
        out += std::get<std::string>(part);
      }
    }
    return out;
  }

 private:
  std::vector<TextPart> parts_;
};

}  // namespace

LocalizedTextOption WithDefaultText(std::string text) {
  return [text = std::move(text)](LocalizedTextFields& f) { f.default_text = text; };
}

LocalizedTextOption WithTemplateData(TemplateDataMap data) {
  return [data = std::move(data)](LocalizedTextFields& f) { f.template_data = data; };
}

LocalizedTextOption WithPluralCount(PluralCountValue count) {
  return [count](LocalizedTextFields& f) { f.plural_count = count; };
}

std::string localizedText::LocalizedTextIn(std::span<const std::string> languages) const {
  std::optional<PlainData> data;
  // Template data is converted only when it is not empty, so empty data stays null and Localize
  // may fill PluralCount from the count. Nested texts are rendered in the same languages first,
  // and a null nested text becomes an empty string.
  if (fields_.template_data && !fields_.template_data->empty()) {
    data.emplace();
    for (const auto& [name, value] : *fields_.template_data) {
      if (const auto* text = std::get_if<LocalizedTextPtr>(&value)) {
        data->emplace(name, *text ? (*text)->LocalizedTextIn(languages) : std::string());
      } else {
        std::visit(
            [&](const auto& v) {
              // if constexpr keeps the nested-text alternative from being instantiated, since
              // PlainData cannot hold it; the branch above has already handled that case.
              if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, LocalizedTextPtr>) {
                data->emplace(name, v);
              }
            },
            value);
      }
    }
  }
  Result<std::string> rendered = WithLocalizer(languages, [&](const Localizer& localizer) {
    return localizer.Localize(fields_.id, fields_.plural_count, data ? &*data : nullptr);
  });
  // Any failure, such as an unknown id, a missing plural form or a bad template, falls back to
  // String().
  return rendered ? std::move(*rendered) : String();
}

std::string localizedText::LocalizedTextOfContext(const Context& ctx) const {
  return RenderOfContext(*this, ctx);
}

std::string localizedText::String() const {
  // The fallback order is: the default text; else, for an id that starts with an ASCII capital,
  // the id converted by CamelCase2Sentence; else the id as it stands.
  if (!fields_.default_text.empty()) return fields_.default_text;
  if (!fields_.id.empty() && fields_.id.front() >= 'A' && fields_.id.front() <= 'Z') {
    return converter::CamelCase2Sentence(fields_.id);
  }
  return fields_.id;
}

std::shared_ptr<const localizedText> NewLocalizedText(
    std::string id, std::initializer_list<LocalizedTextOption> options) {
  LocalizedTextFields fields;
  fields.id = std::move(id);
  // Options apply in order, so a later option of the same kind overwrites an earlier one.
  for (const LocalizedTextOption& option : options) option(fields);
  return std::make_shared<const localizedText>(std::move(fields));
}

LocalizedTextPtr CombinedLocalizedText(std::vector<TextPart> parts) {
  return std::make_shared<const combinedLocalizedText>(std::move(parts));
}

}  // namespace portix::framework::i18n
