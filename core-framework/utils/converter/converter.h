#pragma once

// Text converters of the framework.

#include <string>
#include <string_view>

namespace portix::framework::converter {

// Turns a CamelCase identifier into lower-case words: every upper-case ASCII letter is written in
// lower case, preceded by one blank unless it is the first byte; every other byte is copied
// unchanged (bytes outside ASCII included, so UTF-8 text passes through intact).
//   "ServerInternalError" -> "server internal error", "IDCard" -> "i d card".
std::string CamelCase2Sentence(std::string_view text);

}  // namespace portix::framework::converter
