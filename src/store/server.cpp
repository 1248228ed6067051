// Connecting to a PostgreSQL server.
#include "store/server.h"

#include "pg/driver.h"
#include "store/support.h"

#include <string>

namespace orvane::store::server {

using namespace detail;

namespace {

// A parameter value in its text form, as libpq takes it.
std::string keyword_value(nb::handle value) {
  // Text values pass through as they are; any other value, such as a port given as an int, is sent
  // in its string form.
  if (PyUnicode_Check(value.ptr())) return std::string(py::str_view(value));
  return py::to_str(value);
}

}  // namespace

nb::dict default_envs(const EnvNames& env) {
  nb::object environ = nb::module_::import_("os").attr("environ");
  nb::dict out;
  const std::pair<const char*, const char*> pairs[] = {{env.host, "host"},
                                                       {env.port, "port"},
                                                       {env.user, "user"},
                                                       {env.password, "password"},
                                                       {env.database, "database"}};
  for (auto [variable, parameter] : pairs) {
    nb::object value = environ.attr("get")(variable);
    // A variable that is unset or set to the empty string adds no entry, so libpq's own defaults
    // apply for it.
    if (!value.is_none() && py::truthy(value)) out[parameter] = value;
  }
  return out;
}

void connect(nb::handle self, nb::handle dsn, nb::kwargs kwargs) {
  // A second call on a connected object fails before any parameter is read.
  if (!getattr(self, names().connection).is_none())
    raise_connection_error("Connection already established");
  if (!dsn.is_none() && !PyUnicode_Check(dsn.ptr())) {
    PyErr_Format(PyExc_TypeError, "dsn must be text or None, not %s", Py_TYPE(dsn.ptr())->tp_name);
    throw nb::python_error();
  }
  static PyObject* default_envs_name = py::interned("_default_envs");
  nb::object params = call_method(self, default_envs_name, {});
  nb::dict merged;
  // The caller's kwargs are merged second with override on, so they replace environment values of
  // the same key.
  if (PyDict_Merge(merged.ptr(), params.ptr(), 1) != 0) throw nb::python_error();
  if (PyDict_Merge(merged.ptr(), kwargs.ptr(), 1) != 0) throw nb::python_error();

  pg::Keywords keywords;
  for (auto [key, value] : merged) {
    // A None kwarg has already replaced the environment's value in `merged`, so skipping it drops
    // that parameter entirely: with the host variable set, `host=None` sends no host.
    if (value.is_none()) continue;
    std::string name = py::to_str(key);
    keywords.emplace_back(name == "database" ? "dbname" : name, keyword_value(value));
  }
  // Statement texts and values are exchanged as UTF-8.
  keywords.emplace_back("client_encoding", "UTF8");
  nb::object handle;
  try {
    handle = pg::open_handle(dsn.is_none() ? std::string_view() : py::str_view(dsn), keywords);
  } catch (const engine::DriverError& e) {
    // The driver's error becomes a Python exception object, raised with its own type.
    nb::object err = engine::to_python(e);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw nb::python_error();
  }
  // The handle is stored only after a successful open, so a failed attempt leaves the object
  // unconnected.
  setattr(self, names().connection, handle);
}

}  // namespace orvane::store::server
