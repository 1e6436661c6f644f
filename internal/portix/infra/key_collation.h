#pragma once

#include <span>
#include <string_view>

#include "core-framework/middleware/database/database.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace portix::infra {

// A column of the store's tables that holds a key: an id, an outer id, an account, a uid-number
// key or a principal. Such keys compare as exact bytes, trailing blanks included.
struct KeyColumn {
  std::string_view table;
  std::string_view column;
};

// Every key column of the store's tables.
std::span<const KeyColumn> KeyColumns();

// Refuses a store whose key columns compare with a collation that pads (PAD SPACE: trailing
// blanks ignored, so "casex" and "casex " would be one key): the error names each such table and
// column with its collation, and the collation to give them (utf8mb4_nopad_bin on MariaDB,
// utf8mb4_0900_bin on MySQL 8.0.17 and later; a server with neither, as MySQL 5.7, cannot keep
// such keys apart at all). Reads information_schema.COLUMNS and COLLATIONS only, and the
// collations' PAD_ATTRIBUTE only where the server has it (MySQL 8.0); on MariaDB a collation that
// does not pad is named "..._nopad_...", and on MySQL 5.7 every collation pads. Only the "mysql"
// driver is checked; other drivers pass.
Error CheckKeyCollations(const Context& ctx, framework::database::DB& db);

}  // namespace portix::infra
