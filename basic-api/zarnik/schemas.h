#pragma once

#include <span>
#include <string_view>

#include "pkg/base/error.h"

namespace portix::zarnik {

// Paths of the schema files the process registers, each after the files it imports: the HTTP
// annotation, the shared messages, then the Kerberos, identity-server and cascading-node services.
std::span<const std::string_view> SchemaFiles();

// Start-up registration of the message schemas; the program calls it first, before the container
// builds anything and before any other thread runs. Builds every file of SchemaFiles() in the
// generated descriptor pool, in order, so that each file is findable by its path and each of its
// types by its full name; then compiles the identity-server route patterns. A second call returns
// at once. A missing file fails with the file's path; a route template that fails to compile
// fails with "Pattern initialization failed: <the compilation error>", which the program writes
// as its log line before it exits with status 1.
Error RegisterSchemas();

}  // namespace portix::zarnik
