/*
 * Builds the catalogue entry ServerInternalError, with an English fallback for when rendering
 * fails.
 */
#include "core-framework/i18n/dictionary/dictionary.h"

namespace portix::framework::dictionary {

std::shared_ptr<const i18n::localizedText> ServerInternalError() {
  return i18n::NewLocalizedText("ServerInternalError",
                                {i18n::WithDefaultText("server internal error")});
}

}  // namespace portix::framework::dictionary
