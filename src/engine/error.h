// The one error type every driver throws for a failure of its engine. Plain C++
// (no Python), so the engines' lowest layers can use it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::engine {

// An engine's identity: one object per engine, defined by its driver's library
// (static storage, e.g. sqlite::kEngine); its drivers and their errors point at
// it, and its error class is registered against it (engine/driver.h). Nothing
// lists the engines: a new one defines its own object.
class Engine {
 public:
  explicit constexpr Engine(std::string_view name) : name_(name) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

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
  DriverError(const Engine& engine, int code, std::string message, std::string sqlstate = {})
      : std::runtime_error(std::move(message)),
        engine_(&engine),
        code_(code),
        sqlstate_(std::move(sqlstate)) {}
  const Engine& engine() const { return *engine_; }
  int code() const { return code_; }
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  const Engine* engine_;
  int code_;
  std::string sqlstate_;
};

}  // namespace orvane::engine

#pragma GCC visibility pop
