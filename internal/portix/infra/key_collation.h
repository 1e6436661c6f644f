#pragma once

#include <span>
#include <string>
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

// The character set and collation of a column, as information_schema.COLUMNS gives them.
struct ColumnCollation {
  std::string table;
  std::string column;
  std::string charset;
  std::string collation;
};

// Refuses a store whose key columns compare with a collation that makes keys of different bytes
// one key: the error names each such table and column with its collation, what the collation
// takes for one key, and the collation to give them (utf8mb4_nopad_bin on MariaDB,
// utf8mb4_0900_bin on MySQL 8.0.17 and later; a server with neither, as MySQL 5.7, cannot keep
// such keys apart at all). Reads the key columns' collations from information_schema.COLUMNS
// and judges them as CheckColumnCollations does. Only the "mysql" driver is checked; other
// drivers pass.
Error CheckKeyCollations(const Context& ctx, framework::database::DB& db);

// Refuses `columns` (key columns, as CheckKeyCollations does) unless the server itself keeps
// apart, in each column's character set and collation, every pair of a few probe keys of
// different bytes: "casex" and "casex " (padding), "Casex" and "casex" (case), "\u00e9" and "e"
// (accents), "\u00e9" and "e\u0301" (a precomposed or a combining accent), "ab" and "a\u00adb",
// "ab" and "a\u200bb" (ignorable characters: a soft hyphen, which the older Unicode collations
// weigh, and a zero-width space, which none does), "\U0001f600" and "\U0001f601" (characters
// outside the basic plane, which some collations weigh alike and a character set without them
// stores as "?"). Each probe is converted to the column's character set first, as a stored key
// is. The server is asked once, for every distinct collation together. A character set or
// collation name that is not a plain name (letters, digits, "_") is never put into a statement:
// its columns are refused without asking.
Error CheckColumnCollations(const Context& ctx, framework::database::DB& db,
                            std::span<const ColumnCollation> columns);

}  // namespace portix::infra
