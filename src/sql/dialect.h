// The SQL dialect of one engine: the texts and forms that differ between engines
// while the statements' structure stays the same.
//
// Every connection class has one dialect, registered with its class when its
// module creates it (register_dialect); a class without one (a Python subclass)
// has the dialect of the first class of its MRO that has one, and a class with
// none at all has SQLite's. The class constants the Parts name (TABLE_SEPARATOR,
// COLUMN_SEPARATOR, SQL_OPERATOR_MAP, METADATA_SELECT_STATEMENT,
// METADATA_SELECT_FIELD, LIMIT_OFFSET_CLAUSE) still win over these values: the
// Builder reads them through the object first (sql/builder.h), and a dialect value
// is only the default behind them.
//
// Ownership: the struct and kSqlite belong to the statement builder; kPostgres is
// the PostgreSQL stores' (its texts follow their Parts, src/sql/dialect.cpp), and a
// Spark dialect, when built, is the Iceberg store's.
#pragma once

#include "py/py.h"

#include <string>
#include <string_view>
#include <vector>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::sql {

struct Dialect {
  std::string_view name;          // "sqlite", "postgresql"
  std::string_view marker;        // parameter marker: "?", "%s"
  std::string_view table_quote;   // around table names (TABLE_SEPARATOR's default)
  std::string_view column_quote;  // around column names (COLUMN_SEPARATOR's default)
  std::string_view page_clause;   // " LIMIT ? OFFSET ?": limit, then offset

  // The metadata rows joined as t2, each with its derived `next_version`, and the
  // select expression folding the joined row into the `_metadata` object, written
  // around the metadata alias.
  std::string_view metadata_select_statement;
  std::string (*metadata_select_field)(std::string_view alias);

  // Nested JSON paths: the expression that reads the path `parts` (each already
  // checked) inside the JSON held by `column` (an SQL expression), as `cast`, one of
  // the cast names below.
  std::string (*json_path)(std::string_view column, const std::vector<std::string_view>& parts,
                           std::string_view cast);
  std::string_view cast_integer;  // for int values
  std::string_view cast_real;     // for float values
  std::string_view cast_text;     // for every other value
  std::string_view cast_boolean;  // for bool values

  // The latest-version test: with the metadata join (on t2's `next_version`), and
  // without it (on the row's own `_metadata` JSON column).
  std::string_view latest_version_joined;
  std::string_view latest_version_plain;

  // The table description: the statement listing a table's columns and types.
  // With `describe_binds_table` the statement has one marker, bound to the table
  // name; otherwise "{table}" in it stands for the name written between
  // `describe_quote`s (that quote doubled inside). The result's columns at
  // `describe_name_column` and `describe_type_column` hold name and type.
  std::string_view describe_statement;
  bool describe_binds_table;
  std::string_view describe_quote;
  int describe_name_column;
  int describe_type_column;

  // The describe statement for `table` (and whether the table is its parameter).
  std::string describe_text(std::string_view table) const;
};

extern const Dialect kSqlite;
extern const Dialect kPostgres;
// The PostgreSQL state store's: kPostgres with its own latest-version tests (the
// state row's own `_metadata` column: a `next_version` that is JSON null or empty).
extern const Dialect kPostgresState;

// Registers `dialect` as the dialect of the class `cls` (kept for the process).
void register_dialect(nb::handle cls, const Dialect& dialect);

// The dialect of `self`'s class (see above); kSqlite when none is registered.
const Dialect& dialect_of(nb::handle self);

}  // namespace orvane::sql

#pragma GCC visibility pop
