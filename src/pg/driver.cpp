#include "pg/driver.h"

#include "pg/markers.h"
#include "py/gil.h"

#include <array>
#include <optional>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace orvane::pg {

namespace {

PyObject* g_error_type = nullptr;  // PostgresError; set by register_types / adopt_types

// The protocol counts a statement's parameters in 16 bits.
constexpr std::size_t kMaxBoundParams = 65535;

// Type OIDs (pg_type.dat).
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26,
              kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

// Takes the connection's lock, waiting for it without the interpreter lock.
class ConnLock {
 public:
  explicit ConnLock(Connection& c) : lock_(c.mutex(), std::try_to_lock) {
    if (!lock_.owns_lock()) {
      py::ReleasedGil unlocked;
      lock_.lock();
    }
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

nb::handle decimal_type() {
  static PyObject* type = py::import_kept("decimal", "Decimal");
  return type;
}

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

[[noreturn]] void cannot_send(PyObject* v) {
  throw Error("", std::string("values of type '") + Py_TYPE(v)->tp_name +
                      "' cannot be sent to the server");
}

std::string float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  char* s = PyOS_double_to_string(x, 'r', 0, 0, nullptr);
  if (!s) throw nb::python_error();
  std::string out(s);
  PyMem_Free(s);
  return out;
}

std::string object_text(PyObject* v) {
  nb::object s = nb::steal(PyObject_Str(v));
  if (!s) throw nb::python_error();
  return std::string(py::str_view(s));
}

// Appends `s` between double quotes, a double quote or backslash inside it escaped.
void append_array_text_item(std::string& out, const char* s, std::size_t size) {
  out.push_back('"');
  if (!std::memchr(s, '"', size) && !std::memchr(s, '\\', size)) {
    out.append(s, size);
  } else {
    for (const char* end = s + size; s < end; ++s) {
      if (*s == '"' || *s == '\\') out.push_back('\\');
      out.push_back(*s);
    }
  }
  out.push_back('"');
}

// The text form of an array value ("{1,2,"a b",NULL}"), nested lists as nested arrays.
void array_text(PyObject* list, std::string& out) {
  py::RecursionGuard guard(" while writing an array value");
  out.push_back('{');
  Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (k) out.push_back(',');
    PyObject* v = PyList_GET_ITEM(list, k);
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
      if (x == -1 && PyErr_Occurred()) throw nb::python_error();
      if (overflow) {
        out += object_text(v);
      } else {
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
      array_text(v, out);
    } else {
      if (PyErr_Occurred()) throw nb::python_error();
      cannot_send(v);
    }
  }
  out.push_back('}');
}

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
    if (std::memchr(s, '\0', static_cast<std::size_t>(size)))
      throw Error("22021", "A string literal cannot contain NUL (0x00) characters.");
    out.kind = Value::kText;
    out.view = std::string_view(s, static_cast<std::size_t>(size));
  } else if (PyBytes_Check(v)) {
    out.kind = Value::kBytes;
    out.view = std::string_view(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
  } else if (PyByteArray_Check(v) || PyMemoryView_Check(v)) {
    Py_buffer view;
    if (PyObject_GetBuffer(v, &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    out.kind = Value::kBytes;
    out.owned.assign(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    out.copied = true;
  } else if (PyList_Check(v)) {
    out.kind = Value::kArray;
    array_text(v, out.owned);
  } else {
    int is_decimal = PyObject_IsInstance(v, decimal_type().ptr());
    if (is_decimal < 0) throw nb::python_error();
    if (!is_decimal) cannot_send(v);
    out.kind = Value::kNumeric;
    out.owned = object_text(v);
  }
  return out;
}

// The SQL literal of a value, written into the statement text.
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
      return conn.escape_literal(v.owned);
  }
  return "NULL";
}

void put_be64(char* out, std::uint64_t x) {
  for (int k = 7; k >= 0; --k) {
    out[k] = static_cast<char>(x & 0xff);
    x >>= 8;
  }
}

// The statement as sent: its text with $n markers or literals, and the bound values.
struct Prepared {
  std::string text;
  BoundParams params;
  std::vector<std::array<char, 8>> binary;  // fixed-size binary values, one slot per value
};

void bind(Prepared& p, const Value& v, std::size_t slot) {
  BoundParams& b = p.params;
  char* buf = p.binary[slot].data();
  switch (v.kind) {
    case Value::kNull:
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
      b.types.push_back(v.kind == Value::kNumeric ? kNumeric : 0);
      b.values.push_back(v.owned.c_str());
      b.lengths.push_back(static_cast<int>(v.owned.size()));
      b.formats.push_back(0);
      return;
  }
}

// A statement text cut at its markers and, when every marker takes a bound
// parameter, the text with its markers numbered ($1, $2, ...).
struct SplitText {
  MarkedText marked;
  bool numbered_ok = false;
  std::string numbered;
};

// The split of `sql`, remembered per thread for the texts seen last: a store sends
// a few texts over and over.
std::shared_ptr<const SplitText> split_of(std::string_view sql) {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct Cache {
    std::unordered_map<std::string, std::shared_ptr<const SplitText>, Hash, std::equal_to<>> map;
    std::size_t bytes = 0;
  };
  constexpr std::size_t kEntries = 64, kBytes = std::size_t{4} << 20;
  thread_local Cache cache;
  if (auto it = cache.map.find(sql); it != cache.map.end()) return it->second;

  auto made = std::make_shared<SplitText>();
  made->marked = split_markers(sql);
  const MarkedText& marked = made->marked;
  const std::size_t n = marked.size();
  bool plain = n <= kMaxBoundParams;
  for (std::size_t k = 0; plain && k < n; ++k) plain = !marked.literal_only[k];
  if (plain) {
    made->numbered.reserve(sql.size() + n * 4);
    for (std::size_t k = 0; k < n; ++k) {
      made->numbered += marked.pieces[k];
      made->numbered.push_back('$');
      made->numbered += std::to_string(k + 1);
    }
    made->numbered += marked.pieces[n];
    made->numbered_ok = true;
  }
  if (sql.size() > kBytes) return made;  // not kept
  if (cache.map.size() >= kEntries || cache.bytes + sql.size() > kBytes) {
    cache.map.clear();
    cache.bytes = 0;
  }
  cache.bytes += sql.size();
  cache.map.emplace(std::string(sql), made);
  return made;
}

// Fills in the markers of `sql` with `values`; needs the connection for literals.
Prepared prepare(Connection& conn, const SplitText& split, const std::vector<Value>& values) {
  const MarkedText& marked = split.marked;
  Prepared p;
  std::size_t n = values.size();
  if (split.numbered_ok) {
    p.binary.resize(n);
    p.params.types.reserve(n);
    p.params.values.reserve(n);
    p.params.lengths.reserve(n);
    p.params.formats.reserve(n);
    p.text = split.numbered;
    for (std::size_t k = 0; k < n; ++k) bind(p, values[k], k);
    return p;
  }
  std::size_t bound = 0;
  for (std::size_t k = 0; k < n; ++k)
    if (!marked.literal_only[k]) ++bound;
  bool all_literal = bound > kMaxBoundParams;
  p.binary.resize(n);
  if (!all_literal) {
    p.params.types.reserve(bound);
    p.params.values.reserve(bound);
    p.params.lengths.reserve(bound);
    p.params.formats.reserve(bound);
  }
  std::size_t size = 0;
  for (const std::string& piece : marked.pieces) size += piece.size();
  p.text.reserve(size + n * (all_literal ? 12 : 4));
  std::size_t number = 0;
  for (std::size_t k = 0; k < n; ++k) {
    p.text += marked.pieces[k];
    if (all_literal || marked.literal_only[k]) {
      p.text += literal(conn, values[k]);
    } else {
      p.text.push_back('$');
      p.text += std::to_string(++number);
      bind(p, values[k], k);
    }
  }
  p.text += marked.pieces[n];
  return p;
}

// Fills in the markers of `sql` and calls `send(statement)` with the connection's
// lock held (and the interpreter lock too: `send` gives it up around its waits).
template <typename Send>
auto with_statement(Connection& conn, std::string_view sql, const engine::Params& params,
                    Send&& send) {
  if (params.named) throw Error("", "named parameters are not supported");
  PyObject* const* args = params.values;
  const std::size_t nargs = params.size;
  std::shared_ptr<const SplitText> split = split_of(sql);
  if (split->marked.size() != nargs)
    throw Error("", "the statement has " + std::to_string(split->marked.size()) +
                        " markers but " + std::to_string(nargs) + " values were given");
  std::vector<Value> values;
  values.reserve(nargs);
  try {
    for (std::size_t k = 0; k < nargs; ++k) values.push_back(take_value(args[k]));
  } catch (const nb::python_error& e) {
    // A text with no UTF-8 form, a list nested past the recursion limit: the
    // statement fails, unsent.
    throw engine::UnsendableError(e);
  }
  ConnLock lock(conn);
  Prepared p = prepare(conn, *split, values);
  return send(p);
}

// Runs a statement, its whole result at once.
Result run(Connection& conn, std::string_view sql, const engine::Params& params) {
  return with_statement(conn, sql, params, [&](const Prepared& p) {
    py::ReleasedGil unlocked;
    return conn.exec(p.text, p.params);
  });
}

// Takes the results of a sent statement that are still due, however the reading of
// them ends, so that the connection is ready for the next statement.
class Drain {
 public:
  explicit Drain(Connection& conn) : conn_(conn) {}
  ~Drain() {
    if (done_) return;
    py::ReleasedGil unlocked;
    while (conn_.next().get()) {
    }
  }
  void done() { done_ = true; }

 private:
  Connection& conn_;
  bool done_ = false;
};

// The value of the text `v` (`len` bytes, NUL-terminated) of a column of type `type`.
PyObject* decode_text(const char* v, int len, Oid type) {
  switch (type) {
    case kBool:
      return PyBool_FromLong(len > 0 && v[0] == 't');
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      long long x = 0;
      auto [end, ec] = std::from_chars(v, v + len, x);
      if (ec == std::errc() && end == v + len) return PyLong_FromLongLong(x);
      return PyLong_FromString(v, nullptr, 10);
    }
    case kFloat4:
    case kFloat8: {
      double x = 0;
      auto [end, ec] = std::from_chars(v, v + len, x);
      if (ec == std::errc() && end == v + len) return PyFloat_FromDouble(x);
      nb::object text = nb::steal(PyUnicode_FromStringAndSize(v, len));
      if (!text) return nullptr;
      return PyFloat_FromString(text.ptr());
    }
    case kNumeric: {
      nb::object text = nb::steal(PyUnicode_FromStringAndSize(v, len));
      if (!text) return nullptr;
      return PyObject_CallOneArg(decimal_type().ptr(), text.ptr());
    }
    case kBytea: {
      std::size_t n = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
      if (!raw) return PyErr_NoMemory();
      PyObject* out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(raw),
                                                static_cast<Py_ssize_t>(n));
      PQfreemem(raw);
      return out;
    }
    default:
      return PyUnicode_DecodeUTF8(v, len, "replace");
  }
}

PyObject* decode(const PGresult* r, int row, int col, Oid type) {
  if (PQgetisnull(r, row, col)) Py_RETURN_NONE;
  return decode_text(PQgetvalue(r, row, col), PQgetlength(r, row, col), type);
}

// The str of a result column's name. Names met before are shared (a str is
// immutable, so a shared one cannot be told from a new one, and its hash is worked
// out once): a small direct-mapped table by the name's text, kept for the life of
// the process and used with the interpreter lock held.
nb::object column_name(const char* text) {
  static PyObject* slots[256] = {};
  const std::size_t n = std::strlen(text);
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
  PyObject*& slot = slots[h & 255];
  if (slot) {
    Py_ssize_t size = 0;
    const char* kept = PyUnicode_AsUTF8AndSize(slot, &size);
    if (!kept) throw nb::python_error();
    if (static_cast<std::size_t>(size) == n && std::memcmp(kept, text, n) == 0)
      return nb::borrow(slot);
  }
  PyObject* name = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(n), "replace");
  if (!name) throw nb::python_error();
  Py_INCREF(name);
  Py_XDECREF(slot);
  slot = name;
  return nb::steal(name);
}

std::vector<nb::object> column_names_of(const PGresult* r) {
  int n = PQnfields(r);
  std::vector<nb::object> names;
  names.reserve(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) names.push_back(column_name(PQfname(r, c)));
  return names;
}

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

}  // namespace

nb::handle error_type() { return g_error_type; }

namespace {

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

void register_types(nb::module_ m, const char* error_doc) {
  if (nb::type<Handle>().is_valid()) {
    // Another PostgreSQL store's module registered them first: this one shows the
    // same classes.
    m.attr("PgConnection") = nb::type<Handle>();
    m.attr("PgCursor") = nb::type<Cursor>();
    m.attr("PostgresError") = nb::handle(g_error_type);
    return;
  }
  nb::class_<Handle>(m, "PgConnection", "An open PostgreSQL client connection, held by a connection.")
      .def("__repr__", [](const Handle& h) {
        return nb::str(h.driver && h.driver->is_open() ? "<PgConnection open>"
                                                       : "<PgConnection closed>");
      });
  engine::register_handle_type(reinterpret_cast<PyTypeObject*>(nb::type<Handle>().ptr()),
                               &driver_of_handle);
  engine::register_error_factory(engine::Engine::kPostgres, &make_error);
  engine::bind_cursor<Cursor>(m, "PgCursor",
                              "The result of one statement: its column description and its rows.");
  g_error_type = py::define_exception(m, "PostgresError", error_doc);  // kept for the process
}

void adopt_types(nb::module_ defining) {
  if (!g_error_type) g_error_type = nb::object(defining.attr("PostgresError")).release().ptr();
}

Driver::Driver(std::string_view dsn, const Keywords& keywords) {
  py::ReleasedGil unlocked;
  conn_ = std::make_unique<Connection>(dsn, keywords);
}

nb::object open_handle(std::string_view dsn, const Keywords& keywords) {
  return nb::cast(Handle{std::make_unique<Driver>(dsn, keywords)}, nb::rv_policy::move);
}

void Driver::close() {
  ConnLock lock(*conn_);
  py::ReleasedGil unlocked;
  conn_->close();
}

engine::Cursor* Driver::cursor_of(nb::handle obj) const {
  Cursor* c = nullptr;
  return nb::try_cast<Cursor*>(obj, c) ? c : nullptr;
}

nb::object Driver::execute(std::string_view sql, const engine::Params& params) {
  Result result = run(*conn_, sql, params);
  const PGresult* r = result.get();
  Cursor cursor;
  cursor.description = nb::none();
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    std::vector<nb::object> names = column_names_of(r);
    nb::tuple desc = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    for (std::size_t c = 0; c < names.size(); ++c) {
      nb::object entry = nb::make_tuple(names[c], PQftype(r, static_cast<int>(c)), nb::none(),
                                        nb::none(), nb::none(), nb::none(), nb::none());
      PyTuple_SET_ITEM(desc.ptr(), static_cast<Py_ssize_t>(c), entry.release().ptr());
    }
    cursor.description = desc;
    cursor.rows.reserve(static_cast<std::size_t>(PQntuples(r)));
    decode_rows(r, [&](std::vector<nb::object>& values) {
      PyObject* row = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
      if (!row) throw nb::python_error();
      for (std::size_t c = 0; c < values.size(); ++c)
        PyTuple_SET_ITEM(row, static_cast<Py_ssize_t>(c), values[c].release().ptr());
      cursor.rows.push_back(nb::steal(row));
    });
  }
  return nb::cast(std::move(cursor), nb::rv_policy::move);
}

namespace {

// A whole result's values as libpq returned them (text, each NUL-terminated as libpq
// keeps it), copied into one buffer: a result of one row costs no more than its
// values, whatever libpq's own blocks hold.
class KeptResult final : public engine::KeptRows {
 public:
  explicit KeptResult(const PGresult* r)
      : names_(column_names_of(r)),
        rows_(static_cast<std::size_t>(PQntuples(r))),
        width_(names_.size()) {
    types_.resize(width_);
    for (std::size_t c = 0; c < width_; ++c) types_[c] = PQftype(r, static_cast<int>(c));
    std::size_t total = 0;
    for (std::size_t i = 0; i < rows_ * width_; ++i)
      total += static_cast<std::size_t>(PQgetlength(r, row_of(i), col_of(i))) + 1;
    data_.reserve(total);
    starts_.reserve(rows_ * width_ + 1);
    nulls_.reserve(rows_ * width_);
    for (std::size_t i = 0; i < rows_ * width_; ++i) {
      starts_.push_back(data_.size());
      nulls_.push_back(PQgetisnull(r, row_of(i), col_of(i)) != 0);
      const char* v = PQgetvalue(r, row_of(i), col_of(i));
      data_.insert(data_.end(), v, v + PQgetlength(r, row_of(i), col_of(i)));
      data_.push_back('\0');
    }
    starts_.push_back(data_.size());
  }

  std::size_t size() const override { return rows_; }
  const std::vector<nb::object>& column_names() const override { return names_; }
  nb::object value(std::size_t row, std::size_t col) const override {
    const std::size_t i = row * width_ + col;
    if (nulls_[i]) return nb::none();
    PyObject* v = decode_text(data_.data() + starts_[i],
                              static_cast<int>(starts_[i + 1] - starts_[i] - 1), types_[col]);
    if (!v) throw nb::python_error();
    return nb::steal(v);
  }
  std::optional<std::string_view> text(std::size_t row, std::size_t col) const override {
    const std::size_t i = row * width_ + col;
    if (nulls_[i]) return std::nullopt;
    return std::string_view(data_.data() + starts_[i], starts_[i + 1] - starts_[i] - 1);
  }

 private:
  int row_of(std::size_t i) const { return static_cast<int>(i / width_); }
  int col_of(std::size_t i) const { return static_cast<int>(i % width_); }

  std::vector<nb::object> names_;
  std::size_t rows_, width_;
  std::vector<Oid> types_;
  std::vector<char> data_;
  std::vector<std::size_t> starts_;  // of each value in `data_`, row by row; then the end
  std::vector<bool> nulls_;
};

}  // namespace

std::shared_ptr<const engine::KeptRows> Driver::keep(std::string_view sql,
                                                     const engine::Params& params) {
  Result result = run(*conn_, sql, params);
  return std::make_shared<KeptResult>(result.get());
}

void Driver::read(std::string_view sql, const engine::Params& params, engine::RowSink& sink) {
  // The rows are decoded as they arrive (single-row mode), while the server still
  // makes and sends the ones after them.
  // A kept plan that no longer fits fails before any row; outside a transaction
  // nothing was lost, and the statement is sent once more (prepared anew), as exec
  // runs it again.
  with_statement(*conn_, sql, params, [&](const Prepared& p) {
    for (int attempt = 0;; ++attempt) {
      {
        py::ReleasedGil unlocked;
        conn_->send(p.text, p.params);
      }
      Drain drain(*conn_);
      bool told = false;
      bool stale = false;
      std::vector<Oid> types;
      std::vector<nb::object> values;
      std::optional<Error> error;
      for (;;) {
        Result result;
        {
          py::ReleasedGil unlocked;
          result = conn_->next();
        }
        const PGresult* r = result.get();
        if (!r) break;
        ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
          if (!told) {
            told = true;
            int ncols = PQnfields(r);
            types.resize(static_cast<std::size_t>(ncols));
            values.resize(static_cast<std::size_t>(ncols));
            for (int c = 0; c < ncols; ++c) types[static_cast<std::size_t>(c)] = PQftype(r, c);
            sink.columns(column_names_of(r));
          }
          for (int row = 0; row < PQntuples(r); ++row) {
            for (std::size_t c = 0; c < values.size(); ++c) {
              PyObject* v = decode(r, row, static_cast<int>(c), types[c]);
              if (!v) throw nb::python_error();
              values[c] = nb::steal(v);
            }
            sink.row(values.data());
            for (nb::object& v : values) v.reset();
          }
        } else if (status == PGRES_COMMAND_OK) {
          if (p.params.size() == 0 && !error && Connection::commit_rolled_back(p.text, r))
            error = Connection::rolled_back_error();
        } else if (status != PGRES_EMPTY_QUERY && !error) {
          stale = Connection::stale(r);
          error = conn_->error_of(r, p.text, p.params);
        }
      }
      drain.done();
      if (error) {
        if (stale && !told && attempt == 0 && conn_->idle()) continue;
        throw *error;
      }
      if (!told) sink.columns({});
      return;
    }
  });
}

}  // namespace orvane::pg
