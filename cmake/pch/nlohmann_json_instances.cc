/*
 * Defines, once, the parser, lexer and serializer instances the header declares extern.
 */
#include "cmake/pch/nlohmann_json_instances.h"

PORTIX_NLOHMANN_JSON_INSTANCES()
