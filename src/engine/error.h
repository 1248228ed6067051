// The one error type every driver throws for a failure of its engine. Plain C++
// (no Python), so the engines' lowest layers can use it.
#pragma once

#include <stdexcept>
#include <string>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::engine {

enum class Engine : unsigned char { kSqlite, kPostgres, kSpark };

// A failure reported by an engine, or by a driver on the engine's behalf (a value
// it cannot bind, a closed connection): the engine's own code and message.
//   SQLite:     code() is the extended result code, sqlstate() empty.
//   PostgreSQL: sqlstate() is the five-character SQLSTATE ("" when libpq gives
//               none, as for a lost connection), code() the PGresult status.
//   Spark:      code() 0, sqlstate() the error class's SQLSTATE when it has one.
// Python errors met while binding or decoding (OverflowError, UnicodeError) are
// not DriverErrors: they surface as nb::python_error and propagate unchanged, or,
// on an engine that counts a value it cannot send as a failure of the statement,
// as engine::UnsendableError (engine/driver.h).
class DriverError : public std::runtime_error {
 public:
  DriverError(Engine engine, int code, std::string message, std::string sqlstate = {})
      : std::runtime_error(std::move(message)),
        engine_(engine),
        code_(code),
        sqlstate_(std::move(sqlstate)) {}
  Engine engine() const { return engine_; }
  int code() const { return code_; }
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  Engine engine_;
  int code_;
  std::string sqlstate_;
};

}  // namespace orvane::engine

#pragma GCC visibility pop
