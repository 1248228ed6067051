/*
 * Turns Python argument objects into Value records, then writes each one either into the statement
 * text as an SQL literal or into libpq's bound parameters. take_value reads each object once.
 * Bools, ints that fit in int64, and floats stay as C values. str and bytes point into the
 * object's own buffer. Larger ints, Decimals, lists, bytearray and memoryview contents are copied
 * into owned text or bytes. literal relies on the connection's escaping; bind appends one
 * parameter, with fixed-size binary values written into the caller's 8-byte slot.
 */
#include "pg/values.h"

#include "pg/types.h"
#include "py/py.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace orvane::pg {

namespace {

// The message names the Python type, e.g. "values of type 'dict' cannot be sent to the server".
[[noreturn]] void cannot_send(PyObject* v) {
  throw Error(
      "", std::string("values of type '") + Py_TYPE(v)->tp_name + "' cannot be sent to the server");
}

// NaN and the infinities are spelled out in words; finite values use repr's shortest round-trip
// form ('r'), so 0.1 gives "0.1" rather than 17 significant digits.
std::string float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  // The result is allocated by Python's allocator, so it is copied and then freed with PyMem_Free;
  // nullptr means a Python error is set.
  char* s = PyOS_double_to_string(x, 'r', 0, 0, nullptr);
  if (!s) throw nb::python_error();
  std::string out(s);
  PyMem_Free(s);
  return out;
}

// str() of a large int or a Decimal is plain decimal text, e.g. 2**64 gives
// "18446744073709551616".
std::string object_text(PyObject* v) {
  nb::object s = nb::steal(PyObject_Str(v));
  if (!s) throw nb::python_error();
  return std::string(py::str_view(s));
}

// A text would be sent up to its first NUL: one holding a NUL is refused.
[[noreturn]] void refuse_nul() {
  throw Error("22021", "A string literal cannot contain NUL (0x00) characters.");
}

// Appends `s` (`size` bytes, NUL-terminated) between double quotes, a double quote or
// backslash inside it escaped; a text holding a NUL is refused (refuse_nul).
void append_array_text_item(std::string& out, const char* s, std::size_t size) {
  out.push_back('"');
  // One scan finds the first double quote, backslash or NUL (the terminating one when
  // the text holds none of them).
  if (std::strcspn(s, "\"\\") == size) {
    // strcspn stopped at the terminating NUL, so the text holds no quote, backslash or NUL and
    // goes in unchanged; "a b" becomes "a b" in quotes.
    out.append(s, size);
  } else {
    // Here a"b is written as "a\"b", and an embedded NUL (where strcspn also stopped) is refused.
    for (const char* end = s + size; s < end; ++s) {
      if (*s == '"' || *s == '\\')
        out.push_back('\\');
      else if (*s == '\0')
        refuse_nul();
      out.push_back(*s);
    }
  }
  out.push_back('"');
}

// The text form of an array value ("{1,2,"a b",NULL}"), nested lists as nested arrays.
void array_text(PyObject* list, std::string& out) {
  // The guard bounds the recursion through nested lists, so a list that contains itself raises a
  // Python error instead of overflowing the stack.
  py::RecursionGuard guard(" while writing an array value");
  out.push_back('{');
  Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (k) out.push_back(',');
    PyObject* v = PyList_GET_ITEM(list, k);
    // None becomes the bare word NULL; the string "NULL" is quoted by append_array_text_item, so
    // the two stay distinct.
    if (v == Py_None) {
      out += "NULL";
    } else if (PyUnicode_Check(v)) {
      Py_ssize_t size = 0;
      const char* s = PyUnicode_AsUTF8AndSize(v, &size);
      if (!s) throw nb::python_error();
      append_array_text_item(out, s, static_cast<std::size_t>(size));
    } else if (PyLong_CheckExact(v)) {
      int overflow = 0;
      long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
      // -1 is a valid result; only -1 with an error set means the conversion failed.
      if (x == -1 && PyErr_Occurred()) throw nb::python_error();
      if (overflow) {
        out += object_text(v);
      } else {
        // 24 bytes hold the 20 characters of the longest value, -9223372036854775808.
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, x);
        out.append(digits, static_cast<std::size_t>(end - digits));
      }
    } else if (PyBool_Check(v)) {
      out += v == Py_True ? "t" : "f";
    } else if (PyLong_Check(v) || PyObject_IsInstance(v, decimal_type().ptr()) == 1) {
      out += object_text(v);
    } else if (PyFloat_Check(v)) {
      out += float_text(PyFloat_AS_DOUBLE(v));
    } else if (PyList_Check(v)) {
      // Nested lists give nested braces: [[1,2],[3]] becomes {{1,2},{3}}.
      array_text(v, out);
    } else {
      // IsInstance above returns -1 when it fails, which lands here; that error is raised rather
      // than being reported as an unsupported type.
      if (PyErr_Occurred()) throw nb::python_error();
      cannot_send(v);
    }
  }
  out.push_back('}');
}

// Big-endian, as binary parameters are sent: 1 becomes seven zero bytes followed by 0x01.
void put_be64(char* out, std::uint64_t x) {
  for (int k = 7; k >= 0; --k) {
    out[k] = static_cast<char>(x & 0xff);
    x >>= 8;
  }
}

}  // namespace

nb::handle decimal_type() {
  // A function-local static, so the import runs once, on the first call.
  static PyObject* type = py::import_kept("decimal", "Decimal");
  return type;
}

// bool is tested before int because it is an int subclass. An int outside int64, e.g. 2**63, is
// sent as numeric text "9223372036854775808".
Value take_value(PyObject* v) {
  Value out;
  if (v == Py_None) return out;
  if (PyBool_Check(v)) {
    out.kind = Value::kBool;
    out.b = v == Py_True;
  } else if (PyLong_Check(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) {
      out.kind = Value::kNumeric;
      out.owned = object_text(v);
    } else {
      out.kind = Value::kInt;
      out.i = x;
    }
  } else if (PyFloat_Check(v)) {
    out.kind = Value::kFloat;
    out.d = PyFloat_AS_DOUBLE(v);
  } else if (PyUnicode_Check(v)) {
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &size);
    if (!s) throw nb::python_error();
    if (std::memchr(s, '\0', static_cast<std::size_t>(size))) refuse_nul();
    out.kind = Value::kText;
    // Points into the str's UTF-8 form, which stays valid while the str lives.
    out.view = std::string_view(s, static_cast<std::size_t>(size));
  } else if (PyBytes_Check(v)) {
    out.kind = Value::kBytes;
    out.view =
        std::string_view(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
  } else if (PyByteArray_Check(v) || PyMemoryView_Check(v)) {
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous buffer; a non-contiguous memoryview fails here with a
    // Python error.
    if (PyObject_GetBuffer(v, &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    out.kind = Value::kBytes;
    out.owned.assign(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    // Marks the bytes as held in owned, so data() returns owned instead of view.
    out.copied = true;
  } else if (PyList_Check(v)) {
    out.kind = Value::kArray;
    array_text(v, out.owned);
  } else {
    // Decimal is tested last; -1 means the isinstance check itself raised.
    int is_decimal = PyObject_IsInstance(v, decimal_type().ptr());
    if (is_decimal < 0) throw nb::python_error();
    if (!is_decimal) cannot_send(v);
    out.kind = Value::kNumeric;
    out.owned = object_text(v);
  }
  return out;
}

// Numbers are quoted and cast, so 5 gives '5'::int8 and NaN gives 'NaN'::float8, matching the
// types bind uses.
std::string literal(Connection& conn, const Value& v) {
  switch (v.kind) {
    case Value::kNull:
      return "NULL";
    case Value::kBool:
      return v.b ? "true" : "false";
    case Value::kInt: {
      std::string text = "'";
      text += std::to_string(v.i);
      text += "'::int8";
      return text;
    }
    case Value::kFloat: {
      std::string text = "'";
      text += float_text(v.d);
      text += "'::float8";
      return text;
    }
    case Value::kText:
      return conn.escape_literal(v.data());
    case Value::kBytes:
      return conn.bytea_literal(v.data());
    case Value::kNumeric:
      return conn.escape_literal(v.owned) + "::numeric";
    case Value::kArray:
      // The array text is not cast, so the server infers the array type from where it is used.
      return conn.escape_literal(v.owned);
  }
  return "NULL";
}

// Each call pushes exactly one entry onto types, values, lengths and formats, keeping them
// parallel with $1, $2 and so on. Only pointers are stored, so both v and p.binary[slot] must
// outlive the execution.
void bind(Prepared& p, const Value& v, std::size_t slot) {
  BoundParams& b = p.params;
  char* buf = p.binary[slot].data();
  switch (v.kind) {
    case Value::kNull:
      // A null value pointer with type 0 sends SQL NULL and leaves the type to the server.
      b.types.push_back(0);
      b.values.push_back(nullptr);
      b.lengths.push_back(0);
      b.formats.push_back(0);
      return;
    case Value::kBool:
      buf[0] = v.b ? 1 : 0;
      b.types.push_back(kBool);
      b.values.push_back(buf);
      b.lengths.push_back(1);
      b.formats.push_back(1);
      return;
    case Value::kInt:
      // Always int8, whatever the value's size, so that one text runs with the same
      // parameter types (and stays prepared); the server narrows it where a column
      // takes a smaller integer.
      put_be64(buf, static_cast<std::uint64_t>(v.i));
      b.types.push_back(kInt8);
      b.values.push_back(buf);
      b.lengths.push_back(8);
      b.formats.push_back(1);
      return;
    case Value::kFloat: {
      std::uint64_t bits;
      // The double's IEEE bits are copied unchanged, then written big-endian like an int8.
      std::memcpy(&bits, &v.d, 8);
      put_be64(buf, bits);
      b.types.push_back(kFloat8);
      b.values.push_back(buf);
      b.lengths.push_back(8);
      b.formats.push_back(1);
      return;
    }
    case Value::kText:
      b.types.push_back(0);  // the server infers the type, as for a quoted literal
      // A text-format value is read up to its NUL terminator; Python's UTF-8 buffer has one, and
      // take_value refused any NUL inside.
      b.values.push_back(v.data().data());
      b.lengths.push_back(static_cast<int>(v.data().size()));
      b.formats.push_back(0);
      return;
    case Value::kBytes:
      b.types.push_back(kBytea);
      b.values.push_back(v.data().data());
      b.lengths.push_back(static_cast<int>(v.data().size()));
      b.formats.push_back(1);
      return;
    case Value::kNumeric:
    case Value::kArray:
      // Numeric is sent as text typed numeric, and an array as text typed 0; c_str() supplies the
      // terminator that text format needs.
      b.types.push_back(v.kind == Value::kNumeric ? kNumeric : 0);
      b.values.push_back(v.owned.c_str());
      b.lengths.push_back(static_cast<int>(v.owned.size()));
      b.formats.push_back(0);
      return;
  }
}

}  // namespace orvane::pg
