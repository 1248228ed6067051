// The values of one statement as the driver sends them: each taken from its Python
// object before the connection is used (Value), then bound as a parameter ($n) of the
// statement as sent (Prepared), or written into its text as an SQL literal made by
// libpq's escaping on the connection. Internal to the PostgreSQL library.
#pragma once

#include "pg/libpq.h"
#include "py/py.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::pg {

// One value, taken from its Python object before the connection is used.
struct Value {
  enum Kind : unsigned char { kNull, kBool, kInt, kFloat, kText, kBytes, kNumeric, kArray };
  Kind kind = kNull;
  bool b = false;
  std::int64_t i = 0;
  double d = 0;
  std::string_view view;  // kText, kBytes: borrowed from the argument
  std::string owned;      // kNumeric, kArray, and kBytes copied from a buffer
  bool copied = false;    // kBytes held in `owned`

  // The text or bytes of kText and kBytes (valid while the value and its argument live).
  std::string_view data() const { return copied ? std::string_view(owned) : view; }
};

// The value of `v`: None, bool, int, float, str, bytes-like, list (an array) or
// decimal.Decimal. Throws Error for any other type and for a text holding NUL;
// Python's errors (a text with no UTF-8 form, an array nested too deep) as
// nb::python_error.
Value take_value(PyObject* v);

// The SQL literal of a value, written into the statement text.

std::string literal(Connection& conn, const Value& v);

// The statement as sent: its text with $n markers or literals, and the bound values.
struct Prepared {
  std::string text;
  BoundParams params;
  std::vector<std::array<char, 8>> binary;  // fixed-size binary values, one slot per value
};

// Binds `v` as the next parameter of `p`; a fixed-size binary value is written into
// `p.binary[slot]`.
void bind(Prepared& p, const Value& v, std::size_t slot);

}  // namespace orvane::pg
