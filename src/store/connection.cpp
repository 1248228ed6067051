// Connection lifecycle and statement execution of the SQL stores: the frame of
// `connect` (each engine opens its own handle), `disconnect` and `execute` through
// the engine's driver.
#include "engine/driver.h"
#include "py/dispatch.h"
#include "store/operations.h"
#include "store/revert_log.h"
#include "store/support.h"

#include <memory>
#include <string>

namespace orvane::store {

using namespace detail;

namespace {

// Raises the driver's error as its own Python object, with that object's type as the exception
// type, so callers see the engine's error class and not a generic one; it never returns.
[[noreturn]] void raise_driver_error(const engine::DriverError& e) {
  nb::object err = engine::to_python(e);
  // PyErr_SetObject with the instance's own type makes that instance the pending exception, and
  // nb::python_error carries it out to the caller.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
  throw nb::python_error();
}

}  // namespace

// Sets up a store that is not yet connected: first the revert flag, then the native levels and the
// engine's transaction state, and last `_connection` as None, which connect, disconnect and
// execute read as "not connected".
void init(nb::handle self, nb::handle is_revert_supported, const StoreModule& store) {
  const Names& n = names();
  setattr(self, n.is_revert_enabled, is_revert_supported);
  init_levels(self);
  store.txn->init(self);
  setattr(self, n.connection, nb::none());
}

nb::object table_schema_manager(nb::handle self, const StoreModule& store) {
  nb::object cls = store.service.get();
  // Calls the store's service class with the store as its one argument, so each call builds a new
  // service; a null result means that call raised, and the Python error is passed on.
  PyObject* service = PyObject_CallOneArg(cls.ptr(), self.ptr());
  if (!service) throw nb::python_error();
  return nb::steal(service);
}

// A second connect is refused while `_connection` holds anything but None. `_connection` is set
// only after open() returns, so when the engine's opener fails with a DriverError the store stays
// unconnected.
void connect(nb::handle self, const std::function<nb::object()>& open) {
  if (!getattr(self, names().connection).is_none())
    raise_connection_error("Connection already established");
  nb::object handle;
  try {
    handle = open();
  } catch (const engine::DriverError& e) {
    raise_driver_error(e);
  }
  setattr(self, names().connection, handle);
}

void disconnect(nb::handle self, const StoreModule& store) {
  nb::object handle = getattr(self, names().connection);
  if (handle.is_none()) raise_connection_error("Connection not established");
  // The close is skipped when the handle has no driver or its driver is already closed; the handle
  // is then just dropped.
  if (std::shared_ptr<engine::Driver> driver = engine::driver_of(handle);
      driver && driver->is_open()) {
    try {
      driver->close();
    } catch (const engine::DriverError& e) {
      // A failing close raises before `_connection` is reset, so the store still counts as
      // connected.
      raise_driver_error(e);
    }
  }
  setattr(self, names().connection, nb::none());
  // The transaction the levels belonged to ended with the connection.
  store.txn->forget(self);
}

namespace {

// Raises "Error executing query: ..." for `query` run with `args`, from `cause`.
[[noreturn]] void statement_failed(nb::handle query, PyObject* const* args, std::size_t nargs,
                                   nb::handle cause) {
  // Builds the tuple of argument values for the error message; PyTuple_SET_ITEM steals a
  // reference, which is why each borrowed argument is first given one of its own.
  nb::object values = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(nargs)));
  if (!values) throw nb::python_error();
  for (std::size_t i = 0; i < nargs; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), args[i]);
  }
  raise_execute_error(query, values, cause);
}

// Runs `query` on the object's driver through `run(driver, text, params)`, with the
// checks and the error of `execute`; `sends`: `run` sends the statement (a failure
// may then have ended the transaction).
template <typename Run>
auto run_on_connection(nb::handle self, nb::handle query, PyObject* const* args, std::size_t nargs,
                       Run&& run, bool sends = true) {
  // The checks run in order (query type, then connection, then the handle's driver), and each one
  // raises before anything reaches the engine.
  if (!PyUnicode_Check(query.ptr())) {
    PyErr_Format(PyExc_TypeError, "query must be text, not %s", Py_TYPE(query.ptr())->tp_name);
    throw nb::python_error();
  }
  nb::object handle = py::instance_attr(self, names().connection);
  if (handle.is_none()) raise_connection_error("Connection not established");
  std::shared_ptr<engine::Driver> driver = engine::driver_of(handle);
  if (!driver) {
    PyErr_Format(PyExc_TypeError, "_connection holds no database connection but %s",
                 Py_TYPE(handle.ptr())->tp_name);
    throw nb::python_error();
  }
  try {
    return run(*driver, driver->text_of(query), engine::Params{args, nargs});
  } catch (const engine::DriverError& e) {
    nb::object error = engine::to_python(e);
    // Only a sent statement is passed to note_failed_statement, because a statement that was never
    // sent cannot have ended the transaction.
    if (sends) note_failed_statement(self, *driver, error);
    statement_failed(query, args, nargs, error);
  } catch (const engine::UnsendableError& e) {
    // An UnsendableError is raised with its own cause and is not noted on the store.
    statement_failed(query, args, nargs, e.cause());
  }
}

}  // namespace

nb::object execute(nb::handle self, nb::handle query, PyObject* const* args, std::size_t nargs) {
  return run_on_connection(self, query, args, nargs,
                           [&](engine::Driver& d, std::string_view text, const engine::Params& p) {
                             // This check runs inside `run`, so whatever driver error it raises is
                             // handled like the statement's own.
                             refuse_write_in_ended_level(self, d, text);
                             return d.execute(text, p);
                           });
}

void check_sendable(nb::handle self, nb::handle query, PyObject* const* args, std::size_t nargs) {
  // Passes sends=false, so a failure of check() is raised as the statement's error but never noted
  // as a failed statement.
  run_on_connection(
      self, query, args, nargs,
      [&](engine::Driver& d, std::string_view text, const engine::Params& p) { d.check(text, p); },
      false);
}

void execute_rows(nb::handle self, nb::handle query, PyObject* const* args, std::size_t nargs,
                  engine::RowSink& sink) {
  run_on_connection(self, query, args, nargs,
                    [&](engine::Driver& d, std::string_view text, const engine::Params& p) {
                      d.read(text, p, sink);
                    });
}

bool execute_rows_whole(nb::handle self, nb::handle query, PyObject* const* args, std::size_t nargs,
                        engine::RowSink& sink, nb::handle table, bool one_row) {
  return run_on_connection(self, query, args, nargs,
                           [&](engine::Driver& d, std::string_view text, const engine::Params& p) {
                             // Returns the driver's answer unchanged; the table object is handed
                             // over as text through py::Text.
                             return d.read_whole(text, p, sink, py::Text(table), one_row);
                           });
}

void execute_own(nb::handle self, nb::handle query) {
  // With no parameters the pointer is null and the count zero; a failure then shows an empty value
  // tuple.
  run_on_connection(
      self, query, nullptr, 0,
      [](engine::Driver& d, std::string_view text, const engine::Params&) { d.run_own(text); });
}

std::shared_ptr<const engine::KeptRows> keep_rows(nb::handle self, nb::handle query,
                                                  PyObject* const* args, std::size_t nargs) {
  return run_on_connection(self, query, args, nargs,
                           [&](engine::Driver& d, std::string_view text, const engine::Params& p) {
                             return d.keep(text, p);
                           });
}

void prepare_connection(nb::handle self) {
  // Reading this attribute builds a new service each time (the table_schema_manager property), so
  // internal tables are registered through a fresh service.
  nb::object service = getattr(self, names().table_schema_manager);
  call_method(service, names().register_internal_tables, {});
}

}  // namespace orvane::store
