// The SQLite driver: one open database file behind the engine's Driver interface,
// the handle object a connection keeps in `_connection`, its cursor type and the
// driver's error class.
#pragma once

#include "engine/driver.h"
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
// releasing the GIL while it waits and while the library steps the statement; a
// use of the database from the thread that holds it (a finalizer run while rows
// are built) is refused. Only positional markers ("?"); `Params::named` must be
// null.
class Driver final : public engine::Driver {
 public:
  Driver(const std::string& path, const OpenOptions& options)
      : db_(std::make_unique<Database>(path, options)) {}

  const engine::Engine& engine() const override { return kEngine; }
  bool is_open() const override { return db_->is_open(); }
  nb::object execute(std::string_view sql, const engine::Params& params) override;
  void read(std::string_view sql, const engine::Params& params, engine::RowSink& sink) override;
  void close() override;
  engine::Cursor* cursor_of(nb::handle obj) const override;

 private:
  std::unique_ptr<Database> db_;
};

// The Python object held in a connection's `_connection` (SqliteDatabase).
struct Handle {
  std::unique_ptr<Driver> driver;
};

// Registers SqliteDatabase, SqliteCursor and SqliteError in `m`, and the handle
// type and error factory with the engine layer. Call once per process (the
// module that defines them); other modules find the types through nanobind's
// registry and the error class through that module.
void register_types(nb::module_ m, const char* error_doc);

// Takes the driver's error class from the module that registered the types (for
// modules other than the defining one).
void adopt_types(nb::module_ defining);

// The driver's error class (SqliteError of the defining module).
nb::handle error_type();

// Opens `path` and wraps it in a new handle object. Throws Error.
nb::object open_handle(const std::string& path, const OpenOptions& options);

}  // namespace orvane::sqlite

#pragma GCC visibility pop
