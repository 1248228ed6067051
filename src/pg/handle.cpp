// The Python side of the PostgreSQL driver: its handle, cursor and error types
// (engine/handle.h) and the error object of a DriverError.
#include "pg/driver.h"

namespace orvane::pg {

namespace {

nb::object make_error(const engine::DriverError& e) {
  nb::object err = nb::borrow(python_types.error_type())(nb::str(e.what()));
  if (e.sqlstate().empty())
    err.attr("sqlstate") = nb::none();
  else
    err.attr("sqlstate") = nb::str(e.sqlstate().c_str());
  return err;
}

}  // namespace

engine::HandleTypes<Driver, Cursor> python_types(
    kEngine, "PgConnection", "An open PostgreSQL client connection, held by a connection.",
    "PgCursor", "PostgresError", &make_error);

}  // namespace orvane::pg
