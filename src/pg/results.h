// Values out: the texts of a result decoded by their column's type (integers as int,
// float4/float8 as float, numeric as decimal.Decimal, boolean as bool, bytea as
// bytes, NULL as None, every other type as its text), the result's column names,
// and a whole result kept undecoded. Internal to the PostgreSQL library.
#pragma once

#include "engine/driver.h"
#include "pg/types.h"

#include <memory>
#include <vector>

namespace orvane::pg {

// The value of the text `v` (`len` bytes, NUL-terminated) of a column of type `type`.
PyObject* decode_text(const char* v, int len, Oid type);

// The value of row `row`, column `col` of `r` of type `type` (a new reference;
// nullptr with the Python error set).
inline PyObject* decode(const PGresult* r, int row, int col, Oid type) {
  if (PQgetisnull(r, row, col)) Py_RETURN_NONE;
  return decode_text(PQgetvalue(r, row, col), PQgetlength(r, row, col), type);
}

// The str of each result column's name, in order.
std::vector<nb::object> column_names_of(const PGresult* r);

// Each row of `r` decoded into `values` (one per column) and handed to `each`.
template <typename Each>
void decode_rows(const PGresult* r, Each&& each) {
  int ncols = PQnfields(r), nrows = PQntuples(r);
  std::vector<Oid> types(static_cast<std::size_t>(ncols));
  for (int c = 0; c < ncols; ++c) types[static_cast<std::size_t>(c)] = PQftype(r, c);
  std::vector<nb::object> values(static_cast<std::size_t>(ncols));
  for (int row = 0; row < nrows; ++row) {
    for (int c = 0; c < ncols; ++c) {
      PyObject* v = decode(r, row, c, types[static_cast<std::size_t>(c)]);
      if (!v) throw nb::python_error();
      values[static_cast<std::size_t>(c)] = nb::steal(v);
    }
    each(values);
  }
}

// The rows of `r` kept as engine::KeptRows.
std::shared_ptr<const engine::KeptRows> keep_result(const PGresult* r);

}  // namespace orvane::pg
