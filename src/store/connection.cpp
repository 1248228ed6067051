// Connection lifecycle and statement execution of the SQLite version stores.
#include "py/dispatch.h"
#include "sqlite/driver.h"
#include "store/operations.h"
#include "store/revert_log.h"
#include "store/support.h"

#include <cmath>
#include <string>

namespace orvane::store {

using namespace detail;


namespace {

[[noreturn]] void raise_driver_error(const engine::DriverError& e) {
  nb::object err = engine::to_python(e);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
  throw nb::python_error();
}

// The caller's open options, checked and mapped onto the library's open call.
sqlite::OpenOptions open_options(nb::kwargs kwargs) {
  sqlite::OpenOptions options;
  for (auto [key, value] : kwargs) {
    std::string name = py::to_str(key);
    if (name == "timeout") {
      if (py::is_bool(value) || !(PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()))) {
        PyErr_Format(PyExc_TypeError, "timeout must be a number of seconds, not %s",
                     Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
      }
      double seconds = PyFloat_AsDouble(value.ptr());
      if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
      if (!(seconds >= 0.0) || std::isinf(seconds))
        throw nb::value_error("timeout must be a finite number of seconds, zero or more");
      options.timeout_seconds = seconds;
    } else if (name == "cached_statements") {
      if (py::is_bool(value) || !PyLong_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "cached_statements must be an integer, not %s",
                     Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
      }
      long long n = PyLong_AsLongLong(value.ptr());
      if (n == -1 && PyErr_Occurred()) throw nb::python_error();
      if (n < 0) throw nb::value_error("cached_statements must be zero or more");
      options.cached_statements = static_cast<std::size_t>(n);
    } else if (name == "isolation_level") {
      if (!value.is_none())
        throw nb::value_error(
            "isolation_level must be None: the connection always runs in autocommit mode "
            "and transactions are opened by begin()");
    } else if (name == "check_same_thread") {
      if (py::truthy(value))
        throw nb::value_error(
            "check_same_thread=True is not supported: the connection makes no thread check "
            "(a connection serves one thread at a time)");
    } else {
      PyErr_Format(PyExc_TypeError,
                   "connect() got an unsupported option '%s'; understood options: timeout, "
                   "cached_statements, isolation_level, check_same_thread",
                   name.c_str());
      throw nb::python_error();
    }
  }
  return options;
}

}  // namespace

void init(nb::handle self, nb::handle is_revert_supported, const StoreModule& store) {
  const Names& n = names();
  setattr(self, n.is_revert_enabled, is_revert_supported);
  init_levels(self);
  store.txn->init(self);
  setattr(self, n.connection, nb::none());
}

nb::object table_schema_manager(nb::handle self, const StoreModule& store) {
  nb::object cls = store.service.get();
  PyObject* service = PyObject_CallOneArg(cls.ptr(), self.ptr());
  if (!service) throw nb::python_error();
  return nb::steal(service);
}

void connect(nb::handle self, nb::handle db_path, nb::kwargs kwargs) {
  if (!getattr(self, names().connection).is_none())
    raise_connection_error("Connection already established");
  sqlite::OpenOptions options = open_options(kwargs);

  nb::module_ os = nb::module_::import_("os");
  nb::object path = os.attr("fspath")(db_path);
  nb::object parent = os.attr("path").attr("dirname")(path);
  if (py::truthy(parent)) os.attr("makedirs")(parent, nb::arg("exist_ok") = true);

  std::string file;
  if (PyBytes_Check(path.ptr()))
    file.assign(PyBytes_AS_STRING(path.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr())));
  else
    file = std::string(py::str_view(path));
  if (file.find('\0') != std::string::npos) throw nb::value_error("embedded null character in path");

  nb::object handle;
  try {
    handle = sqlite::open_handle(file, options);
  } catch (const engine::DriverError& e) {
    raise_driver_error(e);
  }
  setattr(self, names().connection, handle);
}

void disconnect(nb::handle self, const StoreModule& store) {
  nb::object handle = getattr(self, names().connection);
  if (handle.is_none()) raise_connection_error("Connection not established");
  if (engine::Driver* driver = engine::driver_of(handle); driver && driver->is_open()) {
    try {
      driver->close();
    } catch (const engine::DriverError& e) {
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
  nb::object values = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(nargs)));
  if (!values) throw nb::python_error();
  for (std::size_t i = 0; i < nargs; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), args[i]);
  }
  raise_execute_error(query, values, cause);
}

// Runs `query` on the object's driver through `run(driver, text, params)`, with the
// checks and the error of `execute`.
template <typename Run>
auto run_on_connection(nb::handle self, nb::handle query, PyObject* const* args,
                       std::size_t nargs, Run&& run) {
  if (!PyUnicode_Check(query.ptr())) {
    PyErr_Format(PyExc_TypeError, "query must be text, not %s", Py_TYPE(query.ptr())->tp_name);
    throw nb::python_error();
  }
  nb::object handle = py::instance_attr(self, names().connection);
  if (handle.is_none()) raise_connection_error("Connection not established");
  engine::Driver* driver = engine::driver_of(handle);
  if (!driver) {
    PyErr_Format(PyExc_TypeError, "_connection holds no database connection but %s",
                 Py_TYPE(handle.ptr())->tp_name);
    throw nb::python_error();
  }
  try {
    return run(*driver, driver->text_of(query), engine::Params{args, nargs});
  } catch (const engine::DriverError& e) {
    statement_failed(query, args, nargs, engine::to_python(e));
  } catch (const engine::UnsendableError& e) {
    statement_failed(query, args, nargs, e.cause());
  }
}

}  // namespace

nb::object execute(nb::handle self, nb::handle query, PyObject* const* args, std::size_t nargs) {
  return run_on_connection(self, query, args, nargs,
                           [&](engine::Driver& d, std::string_view text, const engine::Params& p) {
                             return d.execute(text, p);
                           });
}

void execute_rows(nb::handle self, nb::handle query, PyObject* const* args, std::size_t nargs,
                  engine::RowSink& sink) {
  run_on_connection(self, query, args, nargs,
                    [&](engine::Driver& d, std::string_view text, const engine::Params& p) {
                      d.read(text, p, sink);
                    });
}

std::shared_ptr<const engine::KeptRows> keep_rows(nb::handle self, nb::handle query,
                                                  PyObject* const* args, std::size_t nargs) {
  return run_on_connection(self, query, args, nargs,
                           [&](engine::Driver& d, std::string_view text, const engine::Params& p) {
                             return d.keep(text, p);
                           });
}

void prepare_connection(nb::handle self) {
  nb::object service = getattr(self, names().table_schema_manager);
  call_method(service, names().register_internal_tables, {});
}

}  // namespace orvane::store
