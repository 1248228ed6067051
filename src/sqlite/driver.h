// The SQLite driver: one open database file behind the engine's Driver interface,
// the handle object a connection keeps in `_connection`, its cursor type and the
// driver's error class.
#pragma once

#include "engine/handle.h"
#include "engine/txn.h"
#include "sqlite/database.h"

#include <memory>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::sqlite {

// The result of one statement, read in full when the statement ran (SqliteCursor).
struct Cursor : engine::Cursor {};

// One open database. Binding: None -> NULL, bool and int -> 64-bit integer (a
// larger int raises OverflowError), float -> real, str -> text, bytes-like -> blob;
// any other type fails as a driver error. Each call takes the database's lock,
// releasing the GIL while it waits and while the library prepares or steps the
// statement (either may wait for another connection's lock); a use of the database
// from the thread that holds it (a finalizer run while rows are built) is refused.
// Only positional markers ("?"); `Params::named` must be null.
class Driver final : public engine::Driver {
 public:
  Driver(const std::string& path, const OpenOptions& options)
      : db_(std::make_shared<Database>(path, options)) {}

  const engine::Engine& engine() const override { return kEngine; }
  bool is_open() const override { return db_->is_open(); }
  nb::object execute(std::string_view sql, const engine::Params& params) override;
  void read(std::string_view sql, const engine::Params& params, engine::RowSink& sink) override;
  // Prepared once per database (Database::own_statement).
  void run_own(std::string_view sql) override;
  // Where the schema shows that SQLite writes the INSERT whole by itself (driver.cpp's
  // writes_whole), in a transaction that has read or written the file already.
  bool read_whole(std::string_view sql, const engine::Params& params, engine::RowSink& sink,
                  std::string_view table, bool one_row) override;
  // As the library's autocommit flag tells: off between BEGIN and the COMMIT or
  // ROLLBACK that ends the transaction, or the failure that makes SQLite end it.
  std::optional<bool> in_transaction() override;
  // As sqlite3_stmt_readonly() finds the prepared statement (a transaction statement
  // counts as read-only).
  std::optional<bool> writes(std::string_view sql) override;
  // Through the preupdate hook: the rowids each statement inserts into `table`
  // itself, and whether it deletes a row of it (REPLACE).
  std::unique_ptr<engine::WriteWatch> watch_writes(std::string_view table) override;
  void close() override;
  engine::Cursor* cursor_of(nb::handle obj) const override {
    return engine::cursor_as<Cursor>(obj);
  }

 private:
  std::shared_ptr<Database> db_;  // shared with the write watches
};

// The driver's Python types: SqliteDatabase (the handle object a connection keeps
// in `_connection`), SqliteCursor and SqliteError (with `sqlite_errorcode`), defined
// by the historical store's module; its error class is a database error of Python's
// own sqlite3.
extern engine::HandleTypes<Driver, Cursor> python_types;

// The SQLite stores' transaction levels (engine/txn.h): emulated, one SQLite
// transaction; an inner level's begin logs "SQLite does not support nested
// transactions. It will use the outermost transaction."
extern const engine::TxnPolicy& kEmulatedTxn;

// The full name of the cursor type python_types defines (the historical store's
// module), as the stores' `execute` is typed.
inline constexpr const char* kCursorType =
    "orvane_data.connections.implementations.morrible.SqliteCursor";

}  // namespace orvane::sqlite

#pragma GCC visibility pop
