#pragma once

// Entries of the message catalogues that code refers to.

#include <memory>

#include "core-framework/i18n/localized_text.h"

namespace portix::framework::dictionary {

// "server internal error" ("服务内部错误", "服務內部錯誤").
std::shared_ptr<const i18n::localizedText> ServerInternalError();

}  // namespace portix::framework::dictionary
