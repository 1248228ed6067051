// The driver interface: how the shared store operations reach a database engine.
//
// Ownership. A connection object keeps, in `_connection`, a Python handle object
// that holds exactly one Driver: one open connection to one engine. The store
// operations (src/store) find that Driver with driver_of() and run every
// statement through it; nothing above the drivers knows which engine runs. A
// Driver is shared: each call holds it for as long as it uses it, so another
// thread's `disconnect`, which drops the handle, cannot free it while a call waits
// without the interpreter lock; that call then finds it closed. Each
// engine has one driver, owned by its directory: src/sqlite (SQLite C library),
// src/pg (libpq), src/spark (a PySpark session). This header belongs to the engine
// layer; change it only together with every driver that implements it.
//
// Threads. Every call is made with the interpreter lock held. A driver gives the
// lock up (py::ReleasedGil) while the engine works or waits, and serialises the
// use of its connection itself; a connection serves one thread at a time.
//
// Values. Parameters arrive as Python objects and results leave as Python
// objects; in between each driver binds and decodes them in C++, by type (None,
// bool, int, float, str, bytes; engine-specific types as its store's Parts say).
#pragma once

#include "engine/error.h"
#include "py/py.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::engine {

// Makes the Python exception object of a DriverError (the engine's own error class,
// e.g. SqliteError with `sqlite_errorcode`). Registered once per engine by the
// module that defines the class (a second registration replaces the first); the
// shared `execute` uses it as the cause of "Error executing query: ... with args:
// ...". The error of an engine without one is a RuntimeError with its message.
using ErrorFactory = nb::object (*)(const DriverError& e);
void register_error_factory(const Engine& engine, ErrorFactory make);
nb::object to_python(const DriverError& e);

// The parameter values of one statement, borrowed from the caller for the call.
// Positional markers ("?", "%s") take `values` in order; an engine with named
// markers (":name", Spark) takes `named`, a mapping of name to value, instead.
struct Params {
  PyObject* const* values = nullptr;
  std::size_t size = 0;
  PyObject* named = nullptr;
};

// Receives the rows of a statement while the driver reads them (the fast read
// path: row dictionaries are built straight from the engine's columns). Called
// with the interpreter lock held and with the driver's connection in use: a sink
// must not run statements on the same driver.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Once, before the first row (also when there is none): the column names in
  // order; empty for a statement without result columns.
  virtual void columns(std::vector<nb::object> names) = 0;
  // Each row: one value per column, already decoded. The sink may take them.
  virtual void row(nb::object* values) = 0;
};

// The result of one statement as `execute` returns it: the column description
// (None, or a tuple of 7-tuples whose first item is the column name, as DB-API
// cursors have it) and its rows as tuples, read in full when the statement ran.
// An engine binds a Python type deriving from this struct (bind_cursor below) so
// that the store's readers can take its rows without Python calls.
struct Cursor {
  nb::object description;
  std::vector<nb::object> rows;
  std::size_t next = 0;

  nb::object fetchone();
  nb::list fetchall();
  // Column names of the description, in order (empty without a description).
  std::vector<nb::object> column_names() const;
};

// The rows of one result kept as the engine returned them: nothing is decoded until
// a value is asked for. Holds no Python object but the column names (str), so it
// may outlive the statement and the interpreter lock's holder that ran it.
class KeptRows {
 public:
  virtual ~KeptRows() = default;
  virtual std::size_t size() const = 0;
  // The column names in order.
  virtual const std::vector<nb::object>& column_names() const = 0;
  // The value of column `col` of row `row`, decoded as read() decodes it.
  virtual nb::object value(std::size_t row, std::size_t col) const = 0;
  // Its text as the engine returned it (the UTF-8 bytes read() decodes a text
  // column from); nullopt for NULL.
  virtual std::optional<std::string_view> text(std::size_t row, std::size_t col) const = 0;
};

// A statement text or value that the driver cannot send (a text with a lone
// surrogate has no UTF-8 form; a value that has no SQL form), on an engine that
// counts this as a failure of the statement: `execute` reports it as it reports a
// DriverError, with the Python error as the cause. Nothing was sent.
class UnsendableError : public std::exception {
 public:
  explicit UnsendableError(const nb::python_error& e) : cause_(nb::borrow(e.value())) {}
  nb::handle cause() const { return cause_; }
  const char* what() const noexcept override { return "the statement could not be sent"; }

 private:
  nb::object cause_;
};

// What the statements run while a WriteWatch was open wrote into its table, as the
// engine told it: each row inserted by the statements themselves (not by a trigger),
// by its row handle, in the order written, and whether they deleted a stored row of
// the table (a REPLACE conflict resolution replaced it).
struct Written {
  std::vector<nb::object> handles;
  bool replaced = false;
};

// Notes what the statements run on its driver write into one table until it is
// destroyed (Driver::watch_writes).
class WriteWatch {
 public:
  virtual ~WriteWatch() = default;
  // What was noted so far; called with the interpreter lock held.
  virtual Written written() const = 0;
};

// One open connection of one engine.
class Driver {
 public:
  virtual ~Driver() = default;

  // The engine this driver talks to (its library's one Engine object).
  virtual const Engine& engine() const = 0;
  virtual bool is_open() const = 0;

  // Whether a statement text or value the driver cannot send fails the statement
  // (UnsendableError, which the driver throws for its values) or propagates
  // unchanged as the Python error it is.
  virtual bool fails_unsendable() const { return false; }

  // The UTF-8 form of the statement text `query` (a str), for execute() and read().
  // A text without one raises its UnicodeEncodeError, as an UnsendableError when
  // fails_unsendable().
  std::string_view text_of(nb::handle query) const;

  // Runs `sql` with `params` and returns the engine's cursor object holding the
  // whole result (a Python object whose C++ side derives from Cursor). Throws
  // DriverError; Python errors as nb::python_error.
  virtual nb::object execute(std::string_view sql, const Params& params) = 0;

  // Throws what execute() throws for a statement text or values that it refuses
  // before sending anything (a DriverError, UnsendableError), and sends nothing:
  // a store that writes with several statements checks the later ones before the
  // first runs. A driver that refuses nothing before sending checks nothing.
  virtual void check(std::string_view sql, const Params& params) {
    (void)sql;
    (void)params;
  }

  // Runs `sql` with `params` and hands the rows to `sink` as they are read,
  // without keeping them. Same errors as execute().
  virtual void read(std::string_view sql, const Params& params, RowSink& sink) = 0;

  // Runs `sql`, a statement of the store's own that takes no values and whose rows are
  // not wanted (a write's SAVEPOINT and RELEASE), as read() runs it; a driver may keep
  // it prepared for the connection's next call. Same errors as execute().
  virtual void run_own(std::string_view sql);

  // Runs `sql` with `params` as read() runs it, where the driver finds, in the same use
  // of the connection that runs it, that the engine writes the rows of the statement all
  // or none by itself (it keeps nothing of a statement that fails): `sql` is an INSERT
  // into `table` (a table of the main database, its name as written unquoted) of one row
  // (`one_row`) or more, written by the store's own builder. True when it ran; false when
  // it ran nothing (not found so, or a driver that cannot tell): the caller runs it
  // inside a savepoint of its own (TxnPolicy::write_whole). Same errors as execute().
  virtual bool read_whole(std::string_view sql, const Params& params, RowSink& sink,
                          std::string_view table, bool one_row) {
    (void)sql;
    (void)params;
    (void)sink;
    (void)table;
    (void)one_row;
    return false;
  }

  // Runs `sql` with `params` and keeps its rows unread (see KeptRows); nullptr,
  // with nothing run, on an engine that cannot keep them. Same errors as execute().
  virtual std::shared_ptr<const KeptRows> keep(std::string_view, const Params&) { return nullptr; }

  // Whether the engine holds a transaction open on this connection (false on a
  // connection the engine has lost: its transaction ended with it): nullopt where it
  // cannot tell (and on a closed connection). Asked after a statement failed inside a
  // level, and before a refused COMMIT is rolled back.
  virtual std::optional<bool> in_transaction() { return std::nullopt; }

  // Whether `sql` would write (change the database; on SQLite any statement the
  // library does not find read-only), found without running it: nullopt where the
  // driver cannot tell. Asked before a statement of a caller runs in a level whose
  // transaction the engine ended, where a write would run outside any transaction.
  // Throws what execute() throws for a text the engine refuses.
  virtual std::optional<bool> writes(std::string_view sql) {
    (void)sql;
    return std::nullopt;
  }

  // Starts noting what the statements run from now on write into `table` (a table of
  // the main database, its name as written unquoted); nullptr where the engine tells
  // it otherwise (the handles in the statement's own result rows) or not at all.
  // Threads: the watch belongs to the call that made it, which runs its statements
  // meanwhile.
  virtual std::unique_ptr<WriteWatch> watch_writes(std::string_view table) {
    (void)table;
    return nullptr;
  }

  // Closes the connection, sending nothing first (no COMMIT or ROLLBACK). Throws
  // DriverError when the engine refuses; the connection then stays open.
  virtual void close() = 0;

  // The Cursor behind a Python object that execute() of this engine returned;
  // nullptr for any other object.
  virtual Cursor* cursor_of(nb::handle obj) const = 0;
};

// The Driver behind a `_connection` value, held for the caller: registered handle
// types only (see register_handle_type); null for None and any other object. A
// closed driver is returned as well (is_open() false); the caller reports it. Keep
// the returned pointer, not the Driver it points to, for as long as the driver is
// used.
std::shared_ptr<Driver> driver_of(nb::handle connection);

// Registers a Python handle type and how to reach the Driver it holds. Called once
// per type, by the module that binds it.
using DriverOf = std::shared_ptr<Driver> (*)(PyObject* handle);
void register_handle_type(PyTypeObject* type, DriverOf get);

// Binds the Python methods of a cursor type deriving from Cursor:
// `description`, `fetchone`, `fetchall`, iteration.
template <typename C>
void bind_cursor(nb::module_ m, const char* name, const char* doc) {
  static_assert(std::is_base_of_v<Cursor, C>);
  nb::class_<C>(m, name, doc)
      .def_prop_ro(
          "description", [](const C& c) { return c.description; },
          nb::for_getter(
              nb::sig("def description(self) -> tuple[tuple[typing.Any, ...], ...] | None")),
          "Per result column a 7-tuple whose first item is the column name; None "
          "for a statement without result columns.")
      .def(
          "fetchone", [](C& c) { return c.fetchone(); },
          nb::sig("def fetchone(self) -> tuple[typing.Any, ...] | None"),
          "The next row as a tuple, or None after the last.")
      .def(
          "fetchall", [](C& c) { return c.fetchall(); },
          nb::sig("def fetchall(self) -> list[tuple[typing.Any, ...]]"),
          "The remaining rows, as a list of tuples.")
      .def(
          "__iter__", [](nb::handle self) { return nb::borrow(self); },
          nb::sig("def __iter__(self) -> collections.abc.Iterator[tuple[typing.Any, ...]]"))
      .def(
          "__next__",
          [](C& c) {
            if (c.next >= c.rows.size()) throw nb::stop_iteration();
            return c.fetchone();
          },
          nb::sig("def __next__(self) -> tuple[typing.Any, ...]"));
}

}  // namespace orvane::engine

#pragma GCC visibility pop
