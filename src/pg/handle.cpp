// The Python side of the PostgreSQL driver: the handle type PgConnection that a
// connection keeps in `_connection`, the cursor type PgCursor, the error class
// PostgresError, and their registration with the engine layer.
#include "pg/driver.h"

namespace orvane::pg {

namespace {

PyObject* g_error_type = nullptr;  // PostgresError; set by register_types / adopt_types

nb::object make_error(const engine::DriverError& e) {
  nb::object err = nb::borrow(g_error_type)(nb::str(e.what()));
  if (e.sqlstate().empty())
    err.attr("sqlstate") = nb::none();
  else
    err.attr("sqlstate") = nb::str(e.sqlstate().c_str());
  return err;
}

engine::Driver* driver_of_handle(PyObject* obj) {
  Handle* h = nb::inst_ptr<Handle>(obj);
  return nb::inst_ready(obj) && h ? h->driver.get() : nullptr;
}

}  // namespace

nb::handle error_type() { return g_error_type; }

void register_types(nb::module_ m, const char* error_doc) {
  if (nb::type<Handle>().is_valid()) {
    // Another PostgreSQL store's module registered them first: this one shows the
    // same classes.
    m.attr("PgConnection") = nb::type<Handle>();
    m.attr("PgCursor") = nb::type<Cursor>();
    m.attr("PostgresError") = nb::handle(g_error_type);
    return;
  }
  nb::class_<Handle>(m, "PgConnection",
                     "An open PostgreSQL client connection, held by a connection.")
      .def("__repr__", [](const Handle& h) {
        return nb::str(h.driver && h.driver->is_open() ? "<PgConnection open>"
                                                       : "<PgConnection closed>");
      });
  engine::register_handle_type(reinterpret_cast<PyTypeObject*>(nb::type<Handle>().ptr()),
                               &driver_of_handle);
  engine::register_error_factory(kEngine, &make_error);
  engine::bind_cursor<Cursor>(m, "PgCursor",
                              "The result of one statement: its column description and its rows.");
  g_error_type = py::define_exception(m, "PostgresError", error_doc);  // kept for the process
}

void adopt_types(nb::module_ defining) {
  if (!g_error_type) g_error_type = nb::object(defining.attr("PostgresError")).release().ptr();
}

nb::object open_handle(std::string_view dsn, const Keywords& keywords) {
  return nb::cast(Handle{std::make_unique<Driver>(dsn, keywords)}, nb::rv_policy::move);
}

}  // namespace orvane::pg
