// The PostgreSQL stores' dialects (sql/dialect.h), defined and listed in dialect.cpp.
#pragma once

#include "sql/dialect.h"

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::pg {

// The historical and immutable stores'.
extern const sql::Dialect kPostgres;
// The state store's: kPostgres with its own JSON paths, real cast and latest-version
// tests (the state row's own `_metadata` column: a `next_version` that is JSON null
// or empty).
extern const sql::Dialect kPostgresState;

}  // namespace orvane::pg

#pragma GCC visibility pop
