// The JSON writer: Python values to the text json.dumps(value) gives.
#include "json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace orvane::json {

namespace {

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned int c) {
  char buf[6] = {'\\', 'u', kHex[(c >> 12) & 0xf], kHex[(c >> 8) & 0xf], kHex[(c >> 4) & 0xf],
                 kHex[c & 0xf]};
  out.append(buf, 6);
}

// Escapes one string the way json's encode_basestring_ascii does.
inline bool plain_char(Py_UCS4 c) { return c >= ' ' && c <= '~' && c != '\\' && c != '"'; }

// Characters written as they stand: codes 32 to 126 except '"' and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = ' '; c <= '~'; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

template <typename CharT>
void append_escaped(std::string& out, const CharT* data, Py_ssize_t n) {
  out += '"';
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = data[i];
    if (plain_char(c)) {
      // A run of characters written as they stand.
      Py_ssize_t end = i + 1;
      if constexpr (sizeof(CharT) == 1) {
        while (end < n && kPlain[data[end]]) ++end;
        out.append(reinterpret_cast<const char*>(data + i), static_cast<size_t>(end - i));
      } else {
        while (end < n && plain_char(data[end])) ++end;
        for (Py_ssize_t k = i; k < end; ++k) out += static_cast<char>(data[k]);
      }
      i = end - 1;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x10000) {
          Py_UCS4 v = c - 0x10000;
          append_u_escape(out, 0xd800 | ((v >> 10) & 0x3ff));
          append_u_escape(out, 0xdc00 | (v & 0x3ff));
        } else {
          append_u_escape(out, c);
        }
    }
  }
  out += '"';
}

void append_string(std::string& out, PyObject* s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  void* data = PyUnicode_DATA(s);
  // Room for the text unescaped and its quotes, at once.
  out.reserve(out.size() + static_cast<size_t>(n) + 2);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      append_escaped(out, static_cast<const Py_UCS1*>(data), n);
      break;
    case PyUnicode_2BYTE_KIND:
      append_escaped(out, static_cast<const Py_UCS2*>(data), n);
      break;
    default:
      append_escaped(out, static_cast<const Py_UCS4*>(data), n);
      break;
  }
}

// Integers in decimal, as int.__repr__ (not a subclass's repr) writes them.
void append_int(std::string& out, PyObject* o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (!overflow) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    return;
  }
  // Large integers: int's own repr, which also enforces the interpreter's limit on
  // the number of digits exactly as json.dumps does.
  PyObject* text = PyLong_Type.tp_repr(o);
  if (!text) throw nb::python_error();
  nb::object guard = nb::steal(text);
  out.append(py::str_view(text));
}

[[noreturn]] void raise_not_serializable(PyObject* o) {
  nb::object cls = nb::borrow(o).attr("__class__");
  std::string name = py::to_str(cls.attr("__name__"));
  PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", name.c_str());
  throw nb::python_error();
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void value(PyObject* o) {
    if (o == Py_None) {
      out_ += "null";
    } else if (o == Py_True) {
      out_ += "true";
    } else if (o == Py_False) {
      out_ += "false";
    } else if (PyUnicode_Check(o)) {
      append_string(out_, o);
    } else if (PyLong_Check(o)) {
      append_int(out_, o);
    } else if (PyFloat_Check(o)) {
      append_float(out_, PyFloat_AS_DOUBLE(o));
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
      py::RecursionGuard guard(" while encoding a JSON object");
      list(o);
    } else if (PyDict_Check(o)) {
      py::RecursionGuard guard(" while encoding a JSON object");
      dict(o);
    } else {
      raise_not_serializable(o);
    }
  }

 private:
  // Marks a container as being written; refuses one that contains itself.
  class Marker {
   public:
    Marker(std::vector<PyObject*>& markers, PyObject* o) : markers_(markers) {
      for (PyObject* m : markers_)
        if (m == o) {
          PyErr_SetString(PyExc_ValueError, "Circular reference detected");
          throw nb::python_error();
        }
      markers_.push_back(o);
    }
    ~Marker() { markers_.pop_back(); }
    Marker(const Marker&) = delete;
    Marker& operator=(const Marker&) = delete;

   private:
    std::vector<PyObject*>& markers_;
  };

  void list(PyObject* o) {
    // Exact lists and tuples are read directly; subclasses are iterated, as the
    // host's writer does.
    PyObject* fast = PySequence_Fast(o, "");
    if (!fast) throw nb::python_error();
    nb::object guard = nb::steal(fast);
    if (PySequence_Fast_GET_SIZE(fast) == 0) {
      out_ += "[]";
      return;
    }
    Marker mark(markers_, o);
    out_ += '[';
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
      if (i) out_ += ", ";
      nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(fast, i));
      value(item.ptr());
    }
    out_ += ']';
  }

  void key(PyObject* k) {
    if (PyUnicode_Check(k)) {
      append_string(out_, k);
      return;
    }
    // Other keys are first turned into their JSON text, then written as a string.
    std::string text;
    if (PyFloat_Check(k)) {
      append_float(text, PyFloat_AS_DOUBLE(k));
    } else if (k == Py_True) {
      text = "true";
    } else if (k == Py_False) {
      text = "false";
    } else if (k == Py_None) {
      text = "null";
    } else if (PyLong_Check(k)) {
      append_int(text, k);
    } else {
      PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                   Py_TYPE(k)->tp_name);
      throw nb::python_error();
    }
    out_ += '"';
    out_ += text;
    out_ += '"';
  }

  void dict(PyObject* o) {
    if (PyDict_GET_SIZE(o) == 0) {
      out_ += "{}";
      return;
    }
    Marker mark(markers_, o);
    // A snapshot of the items (new references), as the host's writer takes one:
    // exact dicts directly, subclasses through items(). Small dicts stay on the stack.
    Items items;
    if (PyDict_CheckExact(o)) {
      items.reserve(static_cast<size_t>(PyDict_GET_SIZE(o)));
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(o, &pos, &k, &v)) items.add(k, v);
    } else {
      PyObject* list = PyMapping_Items(o);
      if (!list) throw nb::python_error();
      nb::object guard = nb::steal(list);
      items.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
          PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
          throw nb::python_error();
        }
        items.add(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1));
      }
    }
    out_ += '{';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ", ";
      key(items.key(i));
      out_ += ": ";
      value(items.value(i));
    }
    out_ += '}';
  }

  // Key and value pairs held as new references; up to kInline pairs without a heap
  // allocation.
  class Items {
   public:
    Items() = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() {
      for (size_t i = 0; i < 2 * size_; ++i) Py_DECREF(data_[i]);
    }
    void reserve(size_t n) {
      if (n > kInline) {
        heap_.resize(2 * n);
        data_ = heap_.data();
        capacity_ = n;
      }
    }
    void add(PyObject* k, PyObject* v) {
      if (size_ == capacity_) {  // grew while read (a subclass's items)
        std::vector<PyObject*> bigger(data_, data_ + 2 * size_);
        bigger.resize(4 * capacity_);
        heap_.swap(bigger);
        data_ = heap_.data();
        capacity_ *= 2;
      }
      Py_INCREF(k);
      Py_INCREF(v);
      data_[2 * size_] = k;
      data_[2 * size_ + 1] = v;
      ++size_;
    }
    size_t size() const { return size_; }
    PyObject* key(size_t i) const { return data_[2 * i]; }
    PyObject* value(size_t i) const { return data_[2 * i + 1]; }

   private:
    static constexpr size_t kInline = 16;
    PyObject* inline_[2 * kInline];
    PyObject** data_ = inline_;
    std::vector<PyObject*> heap_;
    size_t size_ = 0, capacity_ = kInline;
  };

  std::string& out_;
  std::vector<PyObject*> markers_;
};

}  // namespace

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32];
  int ndigits = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[ndigits++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  int decpt = exp + 1;  // position of the decimal point relative to the digits
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out.append(digits, static_cast<size_t>(ndigits));
    } else if (decpt >= ndigits) {
      out.append(digits, static_cast<size_t>(ndigits));
      out.append(static_cast<size_t>(decpt - ndigits), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<size_t>(decpt));
      out += '.';
      out.append(digits + decpt, static_cast<size_t>(ndigits - decpt));
    }
    return;
  }
  out += digits[0];
  if (ndigits > 1) {
    out += '.';
    out.append(digits + 1, static_cast<size_t>(ndigits - 1));
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  char ebuf[8];
  auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, a);
  out.append(ebuf, er.ptr);
}

void write(std::string& out, nb::handle value) {
  Writer w(out);
  w.value(value.ptr());
}

nb::str dumps(nb::handle value) {
  // One buffer serves every call of a thread (a large one is let go after use); a
  // call made while it is in use (from Python code that writing a value runs) takes
  // its own.
  thread_local std::string shared;
  thread_local bool in_use = false;
  struct Use {
    bool taken = !in_use;
    Use() { in_use = true; }
    ~Use() {
      if (!taken) return;
      in_use = false;
      if (shared.capacity() > (std::size_t{1} << 20)) std::string().swap(shared);
    }
  } use;
  std::string own;
  std::string& out = use.taken ? shared : own;
  out.clear();
  write(out, value);
  // The text is pure ASCII.
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(out.size()), 127);
  if (!s) throw nb::python_error();
  std::memcpy(PyUnicode_DATA(s), out.data(), out.size());
  return nb::steal<nb::str>(s);
}

}  // namespace orvane::json
