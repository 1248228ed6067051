// The PostgreSQL driver: one libpq connection behind the engine's Driver interface,
// the handle object a connection keeps in `_connection`, its cursor type and the
// driver's error class. Its parts: driver.cpp (the Driver's operations), handle.cpp
// (the Python types' definition), execution.h (a statement filled in and
// run under the connection's lock), values.h (values in), results.h (values out),
// libpq.h (the client library's connection and results).
//
// Values in: the statement's "%s" markers (pg/markers.h) take the values in order.
// A value is bound as a parameter ($n): None as NULL; bool, int (int8; numeric past
// 64 bits), float (float8) and bytes-like (bytea) in binary; str as text of a type
// the server infers; decimal.Decimal as numeric; a list as an array. Where SQL takes no parameter
// (right after IS / IS NOT), and in a statement with more values than the protocol's 65,535
// parameters, the values are written into the text as literals made by libpq's escaping on the live
// connection instead. Any other value fails as a driver error; a text with no UTF-8
// form (a lone surrogate), in a value or in the statement, fails the statement too
// (engine::UnsendableError), before anything is sent.
//
// Values out, by the column's type: integers as int, float4/float8 as float,
// numeric as decimal.Decimal, boolean as bool, bytea as bytes, NULL as None, every
// other type (text, json, jsonb, ...) as its text.
#pragma once

#include "engine/handle.h"
#include "pg/libpq.h"

#include <memory>
#include <optional>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::pg {

// The result of one statement, read in full when it ran (PgCursor). Its description
// holds per column (name, type OID, None x 5).
struct Cursor : engine::Cursor {};

// One open connection. Each call takes the connection's lock, waiting for it and
// for the server without the GIL. Only positional markers; `Params::named` must be
// null.
class Driver final : public engine::Driver {
 public:
  // Connects (blocking, the GIL given up). The keywords must not be logged: they
  // may hold a password. Throws Error.
  Driver(std::string_view dsn, const Keywords& keywords);

  const engine::Engine& engine() const override { return kEngine; }
  bool is_open() const override { return conn_->is_open(); }
  bool fails_unsendable() const override { return true; }
  nb::object execute(std::string_view sql, const engine::Params& params) override;
  void check(std::string_view sql, const engine::Params& params) override;
  void read(std::string_view sql, const engine::Params& params, engine::RowSink& sink) override;
  std::shared_ptr<const engine::KeptRows> keep(std::string_view sql,
                                               const engine::Params& params) override;
  std::optional<bool> in_transaction() override;
  void close() override;
  engine::Cursor* cursor_of(nb::handle obj) const override {
    return engine::cursor_as<Cursor>(obj);
  }

 private:
  std::unique_ptr<Connection> conn_;
};

// The driver's Python types: PgConnection (the handle object a connection keeps in
// `_connection`), PgCursor and PostgresError (with `sqlstate`: the SQLSTATE or None),
// defined by the historical store's module (the other PostgreSQL store modules load it
// first and show the same classes).
extern engine::HandleTypes<Driver, Cursor> python_types;

// The full name of the cursor type python_types defines (the historical store's
// module, which the other PostgreSQL store modules load first), as the stores'
// `execute` is typed.
inline constexpr const char* kCursorType =
    "orvane_data.connections.implementations.pellagor.PgCursor";

}  // namespace orvane::pg

#pragma GCC visibility pop
