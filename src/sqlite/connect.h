// Connecting a store to a SQLite database file: the stores' `connect(db_path,
// **options)`, which opens the file with the SQLite driver (sqlite/driver.h).
#pragma once

#include "py/operation.h"
#include "py/py.h"

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::sqlite {

// `connect(db_path, **kwargs)`: creates the path's directory when missing, opens the
// file with the options the caller gives (timeout, cached_statements; only the
// autocommit mode and no thread check) and keeps the handle in `_connection`.
void connect(nb::handle self, nb::handle db_path, nb::kwargs kwargs);

// The stores' operation `connect` (py/operation.h).
extern const py::Operation kConnect;

}  // namespace orvane::sqlite

#pragma GCC visibility pop
