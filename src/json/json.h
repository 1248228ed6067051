// JSON text of Python values, written and read in C++.
//
// The writer produces exactly the text of Python's `json.dumps(value)` with its
// default settings (", " and ": " separators, ASCII output with \uXXXX escapes,
// keys in mapping order, NaN/Infinity allowed, circular references refused), and
// raises the same errors for values it cannot represent. Stored JSON texts are
// compared byte for byte with texts written by Python, so any change here must keep
// that identity (tests/test_wendrify_json.py checks it against json.dumps).
//
// The reader parses JSON text into Python values exactly as `json.loads` does. On
// text it does not accept it defers to `json.loads` itself, so every failure is the
// host's own error (json.JSONDecodeError for malformed text).
//
// All functions need the GIL and report Python errors as nb::python_error.
#pragma once

#include "py/py.h"

#include <string>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::json {

// Appends the JSON text of `value` to `out`.
void write(std::string& out, nb::handle value);

// What the writer takes beyond the host's defaults.
struct Options {
  // A finite decimal.Decimal is written as its number text, str(value) ("1.25",
  // "1E+5"), which JSON readers take as that number exactly.
  bool decimals = false;
};

// The JSON text of `value` as a Python str.
nb::str dumps(nb::handle value, Options options = {});
// The same, telling in `held_nul` whether a string or key in it held a NUL character
// (written as \u0000).
nb::str dumps(nb::handle value, bool& held_nul, Options options = {});

// Appends Python's repr() of a finite double (shortest round-trip digits, "1.0",
// "1e+16", "1e-05"); NaN and the infinities are written as JSON writes them.
void append_float(std::string& out, double value);

// Parses JSON text (str, bytes or bytearray) into Python values.
nb::object loads(nb::handle text);

// True when the Python error being handled is json.JSONDecodeError.
bool is_decode_error(const nb::python_error& error);

}  // namespace orvane::json

#pragma GCC visibility pop
