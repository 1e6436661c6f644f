#pragma once

// The parts of nlohmann/json that take longest to compile, its parser, lexer and serializer for
// nlohmann::json and nlohmann::ordered_json, read from a string or a C string, are instantiated
// once (nlohmann_json_instances.cc) instead of in every source that parses or writes JSON text.
// The precompiled header of the targets whose sources use nlohmann/json includes this header,
// and those targets link the instances (see cmake/precompiled_headers.cmake).

#include <nlohmann/json.hpp>
#include <string>

// `KIND` is `extern` for the declarations, empty for the definitions.
#define PORTIX_NLOHMANN_JSON_INSTANCES(KIND)                                                     \
  NLOHMANN_JSON_NAMESPACE_BEGIN                                                                  \
  namespace detail {                                                                             \
  KIND template class serializer<json>;                                                          \
  KIND template class serializer<ordered_json>;                                                  \
  KIND template class lexer<json, iterator_input_adapter<const char*>>;                          \
  KIND template class parser<json, iterator_input_adapter<const char*>>;                         \
  KIND template class lexer<ordered_json, iterator_input_adapter<const char*>>;                  \
  KIND template class parser<ordered_json, iterator_input_adapter<const char*>>;                 \
  KIND template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;          \
  KIND template class parser<json, iterator_input_adapter<std::string::const_iterator>>;         \
  KIND template class lexer<ordered_json, iterator_input_adapter<std::string::const_iterator>>;  \
  KIND template class parser<ordered_json, iterator_input_adapter<std::string::const_iterator>>; \
  }                                                                                              \
  NLOHMANN_JSON_NAMESPACE_END

PORTIX_NLOHMANN_JSON_INSTANCES(extern)
