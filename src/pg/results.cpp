#include "pg/results.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::pg {

namespace {

// The list an array's text form (`{1,2,NULL}`, `{"a b","c\\"d"}`, `{{1,2},{3,4}}`)
// holds, from `p` up to `end`, each element decoded as a value of `element`; null with a
// Python error set when an element fails to decode, or with none when the text is not
// of that form (the caller then keeps the text).
PyObject* parse_array(const char*& p, const char* end, Oid element) {
  if (p == end || *p != '{') return nullptr;
  ++p;
  nb::object list = nb::steal(PyList_New(0));
  if (!list.is_valid()) return nullptr;
  if (p != end && *p == '}') {
    ++p;
    return list.release().ptr();
  }
  std::string item;
  while (p != end) {
    nb::object value;
    if (*p == '{') {
      PyObject* inner = parse_array(p, end, element);
      if (!inner) return nullptr;
      value = nb::steal(inner);
    } else if (*p == '"') {
      item.clear();
      for (++p; p != end && *p != '"'; ++p) {
        if (*p == '\\' && p + 1 != end) ++p;
        item += *p;
      }
      if (p == end) return nullptr;
      ++p;
      PyObject* decoded = decode_text(item.data(), static_cast<int>(item.size()), element);
      if (!decoded) return nullptr;
      value = nb::steal(decoded);
    } else {
      const char* start = p;
      while (p != end && *p != ',' && *p != '}') ++p;
      const std::string_view text(start, static_cast<std::size_t>(p - start));
      if (text.size() == 4 && (text[0] == 'N' || text[0] == 'n') &&
          (text == "NULL" || text == "null" || text == "Null")) {
        value = nb::none();
      } else {
        PyObject* decoded = decode_text(start, static_cast<int>(text.size()), element);
        if (!decoded) return nullptr;
        value = nb::steal(decoded);
      }
    }
    if (PyList_Append(list.ptr(), value.ptr()) != 0) return nullptr;
    if (p == end) return nullptr;
    if (*p == '}') {
      ++p;
      return list.release().ptr();
    }
    if (*p != ',') return nullptr;
    ++p;
  }
  return nullptr;
}

}  // namespace

PyObject* decode_text(const char* v, int len, Oid type) {
  if (const Oid element = array_element_type(type)) {
    const char* p = v;
    PyObject* list = parse_array(p, v + len, element);
    if (list && p == v + len) return list;
    Py_XDECREF(list);
    if (PyErr_Occurred()) return nullptr;
    // Not of that form (bounds other than 1, as "[0:1]={1,2}"): the text itself.
    return PyUnicode_DecodeUTF8(v, len, "replace");
  }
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
      PyObject* out =
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(raw), static_cast<Py_ssize_t>(n));
      PQfreemem(raw);
      return out;
    }
    default:
      return PyUnicode_DecodeUTF8(v, len, "replace");
  }
}

namespace {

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

}  // namespace

std::vector<nb::object> column_names_of(const PGresult* r) {
  int n = PQnfields(r);
  std::vector<nb::object> names;
  names.reserve(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) names.push_back(column_name(PQfname(r, c)));
  return names;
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

std::shared_ptr<const engine::KeptRows> keep_result(const PGresult* r) {
  return std::make_shared<KeptResult>(r);
}

}  // namespace orvane::pg
