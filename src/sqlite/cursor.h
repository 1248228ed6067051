// The Python face of the SQLite layer: the database handle object that a
// connection keeps in `_connection`, the cursor that `execute` returns, the
// driver's error class, and running one statement with values bound straight
// from Python objects.
#pragma once

#include "engine/driver.h"
#include "py/py.h"
#include "sqlite/database.h"

#include <memory>
#include <vector>

namespace orvane::sqlite {

// The Python object held in a connection's `_connection`: owns the Database.
struct Handle {
  std::unique_ptr<Database> db;
};

// The result of one statement, read in full when the statement ran (SqliteCursor).
struct Cursor : engine::Cursor {};

// Registers SqliteDatabase, SqliteCursor and SqliteError in `m`. Call once per
// process (the module that defines them); other modules find the types through
// nanobind's shared registry and the error class through that module.
void register_types(nb::module_ m, const char* error_doc);

// Takes the driver's error class from the module that registered the types (for
// modules other than the defining one).
void adopt_types(nb::module_ defining);

// Closes the database under its lock. Throws Error when the library refuses.
void close_handle(Database& db);

// The driver's error class (SqliteError of the defining module).
nb::handle error_type();

// A new SqliteError instance for `e`, with `sqlite_errorcode` set.
nb::object make_error(const Error& e);

// Runs `sql` on `db` with `args` bound in order to its markers and returns the
// cursor object holding the whole result. Binding: None -> NULL, bool and int ->
// 64-bit integer (a larger int raises OverflowError), float -> real, str -> text,
// bytes-like -> blob; any other type fails as a driver error. Driver failures
// throw Error; Python errors (OverflowError, UnicodeEncodeError) throw
// nb::python_error. Takes the database's lock, releasing the GIL while it waits
// and while the library steps the statement.
nb::object run(Database& db, std::string_view sql, PyObject* const* args, std::size_t nargs);

// Receives the result of run_rows() while the statement is stepped.
class RowReceiver {
 public:
  virtual ~RowReceiver() = default;
  // Once, after the first step (also when there is no row): the column names, in
  // order (empty for a statement without result columns).
  virtual void columns(std::vector<nb::object> names) = 0;
  // Each row: one value per column, as run() puts them in the row's tuple. The
  // receiver may take the values.
  virtual void row(nb::object* values) = 0;
};

// Runs `sql` as run() does, but hands each row to `receiver` as it is stepped
// instead of keeping the rows. The receiver is called with the database's lock
// held: it must not use this database.
void run_rows(Database& db, std::string_view sql, PyObject* const* args, std::size_t nargs,
              RowReceiver& receiver);

// The Database behind a `_connection` value; nullptr when the value is not a
// handle object or the handle has been closed.
Database* database_of(nb::handle connection);

// Opens `path` and wraps it in a new handle object. Throws Error.
nb::object open_handle(const std::string& path, const OpenOptions& options);

}  // namespace orvane::sqlite
