// The JSON writer: Python values to the text json.dumps(value) gives.
#include "json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace orvane::json {

namespace {

const char kHex[] = "0123456789abcdef";

// The output: a buffer written through a raw pointer, room made before each piece
// (the pieces are short and their largest size is known before they are written).
// The buffer's size is its capacity; `len` is how much of it holds text.
class Out {
 public:
  Out(std::string& buf, std::size_t len) : buf_(buf), len_(len) {}

  std::size_t size() const { return len_; }
  const char* data() const { return buf_.data(); }

  // Room for `n` more bytes; the bytes written are then passed to advance_to().
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (buf_.size() - len_ < n) [[unlikely]]
      grow(n);
    return buf_.data() + len_;
  }
  void advance_to(const char* p) { len_ = static_cast<std::size_t>(p - buf_.data()); }

  // What the values written held (see Held).
  Held held;

  [[gnu::always_inline]] void put(char c) {
    *room(1) = c;
    ++len_;
  }
  [[gnu::always_inline]] void put(const char* text, std::size_t n) {
    std::memcpy(room(n), text, n);
    len_ += n;
  }
  template <std::size_t N>
  [[gnu::always_inline]] void put(const char (&text)[N]) {
    put(text, N - 1);
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    buf_.resize(std::max(2 * buf_.size(), len_ + n + 256));
  }

  std::string& buf_;
  std::size_t len_;
};

char* put_u_escape(char* p, unsigned int c) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(c >> 12) & 0xf];
  p[3] = kHex[(c >> 8) & 0xf];
  p[4] = kHex[(c >> 4) & 0xf];
  p[5] = kHex[c & 0xf];
  return p + 6;
}

// Characters written as they stand: codes 32 to 126 except '"' and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = ' '; c <= '~'; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// Whether any of the eight bytes of `w` is not written as it stands.
inline bool any_escaped(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  return ((w | (w - ones * 0x20)) & highs) != 0  // >= 0x80, or < 0x20 (borrow sets the high bit)
         || has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\')) ||
         has_zero(w ^ (ones * 0x7f));
}

// One character that is not written as it stands.
char* put_escape(char* p, Py_UCS4 c) {
  switch (c) {
    case '\\':
      *p++ = '\\';
      *p++ = '\\';
      return p;
    case '"':
      *p++ = '\\';
      *p++ = '"';
      return p;
    case '\b':
      *p++ = '\\';
      *p++ = 'b';
      return p;
    case '\f':
      *p++ = '\\';
      *p++ = 'f';
      return p;
    case '\n':
      *p++ = '\\';
      *p++ = 'n';
      return p;
    case '\r':
      *p++ = '\\';
      *p++ = 'r';
      return p;
    case '\t':
      *p++ = '\\';
      *p++ = 't';
      return p;
    default:
      if (c >= 0x10000) {
        Py_UCS4 v = c - 0x10000;
        p = put_u_escape(p, 0xd800 | ((v >> 10) & 0x3ff));
        return put_u_escape(p, 0xdc00 | (v & 0x3ff));
      }
      return put_u_escape(p, c);
  }
}

// Escapes one string the way json's encode_basestring_ascii does. Room: six bytes
// per character (two escapes of six for characters beyond the BMP) and the quotes.
template <typename CharT>
void put_escaped(Out& out, const CharT* data, Py_ssize_t n) {
  const std::size_t per_char = sizeof(CharT) == 4 ? 12 : 6;
  char* p = out.room(per_char * static_cast<std::size_t>(n) + 2);
  *p++ = '"';
  Py_ssize_t i = 0;
  if constexpr (sizeof(CharT) == 1) {
    // Eight plain bytes at a time.
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      if (any_escaped(w)) break;
      std::memcpy(p, &w, 8);
      p += 8;
    }
  }
  for (; i < n; ++i) {
    Py_UCS4 c = data[i];
    if (c < 256 && kPlain[c]) {
      *p++ = static_cast<char>(c);
    } else {
      out.held.nul |= c == 0;
      if constexpr (sizeof(CharT) > 1) out.held.surrogate |= c - 0xd800 < 0x800;
      p = put_escape(p, c);
    }
  }
  *p++ = '"';
  out.advance_to(p);
}

[[gnu::always_inline]] inline void put_string(Out& out, PyObject* s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  void* data = PyUnicode_DATA(s);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      put_escaped(out, static_cast<const Py_UCS1*>(data), n);
      break;
    case PyUnicode_2BYTE_KIND:
      put_escaped(out, static_cast<const Py_UCS2*>(data), n);
      break;
    default:
      put_escaped(out, static_cast<const Py_UCS4*>(data), n);
      break;
  }
}

// Integers in decimal, as int.__repr__ (not a subclass's repr) writes them.
void put_int(Out& out, PyObject* o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (!overflow) {
    char* p = out.room(24);
    out.advance_to(std::to_chars(p, p + 24, v).ptr);
    return;
  }
  // Large integers: int's own repr, which also enforces the interpreter's limit on
  // the number of digits exactly as json.dumps does.
  PyObject* text = PyLong_Type.tp_repr(o);
  if (!text) throw nb::python_error();
  nb::object guard = nb::steal(text);
  std::string_view digits = py::str_view(text);
  out.put(digits.data(), digits.size());
}

// Python's repr() of a double, as append_float() writes it; at most 32 bytes.
char* put_float(char* p, double v);

void put_float(Out& out, double v) { out.advance_to(put_float(out.room(32), v)); }

[[noreturn]] void raise_not_serializable(PyObject* o) {
  nb::object cls = nb::borrow(o).attr("__class__");
  std::string name = py::to_str(cls.attr("__name__"));
  PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", name.c_str());
  throw nb::python_error();
}

// Thrown by a writer with a bounded depth at a list, tuple or dict deeper than
// kMaxDepth; caught where the writing began.
struct TooDeep {};
struct HoldsItself {};
struct NoJsonForm {};

class Writer {
 public:
  Writer(Out& out, Options options)
      : out_(out), options_(options), depth_left_(options.bounded_depth ? kMaxDepth : -1) {}

  void value(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    if (tp == &PyUnicode_Type) {
      put_string(out_, o);
    } else if (o == Py_None) {
      out_.put("null");
    } else if (o == Py_True) {
      out_.put("true");
    } else if (o == Py_False) {
      out_.put("false");
    } else if (PyUnicode_Check(o)) {
      put_string(out_, o);
    } else if (PyLong_Check(o)) {
      put_int(out_, o);
    } else if (PyFloat_Check(o)) {
      const double d = PyFloat_AS_DOUBLE(o);
      out_.held.non_finite |= !std::isfinite(d);
      put_float(out_, d);
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
      Level level(depth_left_);
      py::RecursionGuard guard(" while encoding a JSON object");
      list(o);
    } else if (PyDict_Check(o)) {
      Level level(depth_left_);
      py::RecursionGuard guard(" while encoding a JSON object");
      dict(o);
    } else if (options_.decimals && is_finite_decimal(o)) {
      nb::object text = nb::steal(PyObject_Str(o));
      if (!text.is_valid()) throw nb::python_error();
      std::string_view digits = py::str_view(text);
      out_.put(digits.data(), digits.size());
    } else {
      if (options_.bounded_depth) throw NoJsonForm();
      raise_not_serializable(o);
    }
  }

 private:
  static bool is_finite_decimal(PyObject* o) {
    static PyObject* decimal = py::import_attr("decimal", "Decimal").release().ptr();
    int is = PyObject_IsInstance(o, decimal);
    if (is < 0) throw nb::python_error();
    if (!is) return false;
    nb::object finite = nb::borrow(o).attr("is_finite")();
    return finite.ptr() == Py_True;
  }

  // One level of nesting, counted down from kMaxDepth when the depth is bounded (a
  // count that starts negative is no bound). A writer that threw is not used again.
  class Level {
   public:
    explicit Level(int& left) : left_(left) {
      if (left_ == 0) throw TooDeep();
      --left_;
    }
    ~Level() { ++left_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    int& left_;
  };

  // Marks a container as being written; refuses one that contains itself.
  // The containers being written, innermost last; the first kInline without a heap
  // allocation.
  class Markers {
   public:
    bool contains(PyObject* o) const {
      for (std::size_t i = 0; i < size_; ++i)
        if (at(i) == o) return true;
      return false;
    }
    void push(PyObject* o) {
      if (size_ < kInline)
        inline_[size_] = o;
      else
        more_.push_back(o);
      ++size_;
    }
    void pop() {
      if (--size_ >= kInline) more_.pop_back();
    }

   private:
    PyObject* at(std::size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
    static constexpr std::size_t kInline = 16;
    PyObject* inline_[kInline];
    std::vector<PyObject*> more_;
    std::size_t size_ = 0;
  };

  // With `noted`, a container met again inside itself is noted (Held::circular)
  // rather than refused with the host's error.
  class Marker {
   public:
    Marker(Markers& markers, PyObject* o, bool noted) : markers_(markers) {
      if (markers_.contains(o)) {
        if (noted) throw HoldsItself();
        PyErr_SetString(PyExc_ValueError, "Circular reference detected");
        throw nb::python_error();
      }
      markers_.push(o);
    }
    ~Marker() { markers_.pop(); }
    Marker(const Marker&) = delete;
    Marker& operator=(const Marker&) = delete;

   private:
    Markers& markers_;
  };

  // Values whose text is written without running Python code.
  static bool inert(PyObject* v) {
    PyTypeObject* tp = Py_TYPE(v);
    return tp == &PyUnicode_Type || tp == &PyLong_Type || v == Py_None || tp == &PyFloat_Type ||
           tp == &PyBool_Type;
  }

  void list(PyObject* o) {
    // Exact lists and tuples are read directly; subclasses are iterated, as the
    // host's writer does.
    PyObject* fast = PySequence_Fast(o, "");
    if (!fast) throw nb::python_error();
    nb::object guard = nb::steal(fast);
    if (PySequence_Fast_GET_SIZE(fast) == 0) {
      out_.put("[]");
      return;
    }
    Marker mark(markers_, o, options_.bounded_depth);
    out_.put('[');
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
      if (i) out_.put(", ");
      nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(fast, i));
      value(item.ptr());
    }
    out_.put(']');
  }

  // The JSON texts of the keys of one dict that are no str, to find one that gives the
  // same JSON key as another key of the dict (Held::repeated_key).
  struct OtherKeys {
    PyObject* dict;
    std::vector<std::string> texts;
  };

  void key(PyObject* k, OtherKeys& others) {
    if (PyUnicode_Check(k)) {
      put_string(out_, k);
      return;
    }
    // Other keys are first turned into their JSON text, then written as a string.
    out_.put('"');
    const std::size_t start = out_.size();
    other_key(k);
    std::string text(out_.data() + start, out_.size() - start);
    out_.put('"');
    if (!out_.held.repeated_key) {
      nb::object as_str = nb::steal(PyUnicode_FromStringAndSize(text.data(), text.size()));
      if (!as_str.is_valid()) throw nb::python_error();
      const int in_dict = PyDict_Contains(others.dict, as_str.ptr());
      if (in_dict < 0) throw nb::python_error();
      if (in_dict ||
          std::find(others.texts.begin(), others.texts.end(), text) != others.texts.end())
        out_.held.repeated_key = true;
      others.texts.push_back(std::move(text));
    }
  }

  void other_key(PyObject* k) {
    if (PyFloat_Check(k)) {
      put_float(out_, PyFloat_AS_DOUBLE(k));
    } else if (k == Py_True) {
      out_.put("true");
    } else if (k == Py_False) {
      out_.put("false");
    } else if (k == Py_None) {
      out_.put("null");
    } else if (PyLong_Check(k)) {
      put_int(out_, k);
    } else {
      if (options_.bounded_depth) throw NoJsonForm();
      PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                   Py_TYPE(k)->tp_name);
      throw nb::python_error();
    }
  }

  void item(bool first, PyObject* k, PyObject* v, OtherKeys& others) {
    if (!first) out_.put(", ");
    key(k, others);
    out_.put(": ");
    value(v);
  }

  void dict(PyObject* o) {
    if (PyDict_GET_SIZE(o) == 0) {
      out_.put("{}");
      return;
    }
    Marker mark(markers_, o, options_.bounded_depth);
    out_.put('{');
    // The items are written as a snapshot taken at the start, as the host's writer
    // takes one. An exact dict is read in place as long as its values are written
    // without running Python code (nothing can have changed it so far); the rest of
    // its items are taken as they stand before the first value that may run code.
    Items items;
    OtherKeys others{o, {}};
    Py_ssize_t written = 0;
    if (PyDict_CheckExact(o)) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(o, &pos, &k, &v)) {
        if (!inert(v)) {
          items.reserve(static_cast<size_t>(PyDict_GET_SIZE(o) - written));
          do items.add(k, v);
          while (PyDict_Next(o, &pos, &k, &v));
          break;
        }
        item(written++ == 0, k, v, others);
      }
    } else {
      PyObject* list = PyMapping_Items(o);
      if (!list) throw nb::python_error();
      nb::object guard = nb::steal(list);
      items.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* pair = PyList_GET_ITEM(list, i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
          PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
          throw nb::python_error();
        }
        items.add(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
      }
    }
    for (size_t i = 0; i < items.size(); ++i)
      item(written == 0 && i == 0, items.key(i), items.value(i), others);
    out_.put('}');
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

  Out& out_;
  Options options_;
  int depth_left_;
  Markers markers_;
};

}  // namespace

namespace {

char* put_float(char* out, double v) {
  auto put = [&out](const char* text, std::size_t n) {
    std::memcpy(out, text, n);
    out += n;
  };
  if (std::isnan(v)) {
    put("NaN", 3);
    return out;
  }
  if (std::isinf(v)) {
    if (v > 0)
      put("Infinity", 8);
    else
      put("-Infinity", 9);
    return out;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    *out++ = '-';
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
      put("0.", 2);
      for (int i = 0; i < -decpt; ++i) *out++ = '0';
      put(digits, static_cast<size_t>(ndigits));
    } else if (decpt >= ndigits) {
      put(digits, static_cast<size_t>(ndigits));
      for (int i = 0; i < decpt - ndigits; ++i) *out++ = '0';
      put(".0", 2);
    } else {
      put(digits, static_cast<size_t>(decpt));
      *out++ = '.';
      put(digits + decpt, static_cast<size_t>(ndigits - decpt));
    }
    return out;
  }
  *out++ = digits[0];
  if (ndigits > 1) {
    *out++ = '.';
    put(digits + 1, static_cast<size_t>(ndigits - 1));
  }
  *out++ = 'e';
  *out++ = exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  if (a < 10) *out++ = '0';
  return std::to_chars(out, out + 8, a).ptr;
}

}  // namespace

void append_float(std::string& out, double v) {
  char buf[32];
  out.append(buf, put_float(buf, v));
}

void write(std::string& out, nb::handle value) {
  // Written into a buffer of its own and then appended: the writer's buffer grows
  // by doubling, which on `out` itself would cost its whole length at every call.
  std::string text;
  Out o(text, 0);
  Writer w(o, Options{});
  w.value(value.ptr());
  out.append(text.data(), o.size());
}

nb::str dumps(nb::handle value, Options options) {
  Held held;
  nb::str text = dumps(value, held, options);
  if (held.deep) {
    const std::string message =
        "A value must not nest lists and dicts more than " + std::to_string(kMaxDepth) + " deep";
    throw nb::value_error(message.c_str());
  }
  return text;
}

nb::str dumps(nb::handle value, Held& held, Options options) {
  // One buffer serves every call of a thread (a large one is let go after use); a
  // call made while it is in use (from Python code that writing a value runs) takes
  // its own.
  struct Shared {
    std::string buffer;
    bool in_use = false;
  };
  thread_local Shared shared;
  struct Use {
    Shared& s;
    bool taken = !s.in_use;
    explicit Use(Shared& shared) : s(shared) { s.in_use = true; }
    ~Use() {
      if (!taken) return;
      s.in_use = false;
      if (s.buffer.size() > (std::size_t{1} << 20)) std::string().swap(s.buffer);
    }
  } use(shared);
  std::string own;
  Out out(use.taken ? shared.buffer : own, 0);
  Writer w(out, options);
  try {
    w.value(value.ptr());
  } catch (TooDeep&) {
    held = Held{};
    held.deep = true;
    return nb::str("");
  } catch (HoldsItself&) {
    held = Held{};
    held.circular = true;
    return nb::str("");
  } catch (NoJsonForm&) {
    held = Held{};
    held.no_json_form = true;
    return nb::str("");
  }
  held = out.held;
  // The text is pure ASCII.
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(out.size()), 127);
  if (!s) throw nb::python_error();
  std::memcpy(PyUnicode_DATA(s), out.data(), out.size());
  return nb::steal<nb::str>(s);
}

namespace {

bool holds(PyObject* s, Held which) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if ((which.nul && c == 0) || (which.surrogate && c - 0xd800 < 0x800)) return true;
  }
  return false;
}

std::string repr_of(PyObject* o) {
  nb::object r = nb::steal(PyObject_Repr(o));
  if (!r) throw nb::python_error();
  Py_ssize_t size = 0;
  // A repr escapes every surrogate: it has a UTF-8 form.
  const char* s = PyUnicode_AsUTF8AndSize(r.ptr(), &size);
  if (!s) throw nb::python_error();
  return std::string(s, static_cast<std::size_t>(size));
}

// A key of the dict `d` that gives the JSON key of another of its keys: one that is no
// str, whose JSON text is a str key of `d` or the text of another such key.
PyObject* repeated_key(PyObject* d) {
  std::vector<std::string> texts;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d, &pos, &key, &value)) {
    if (PyUnicode_Check(key)) continue;
    nb::str text = dumps(key);
    const int in_dict = PyDict_Contains(d, text.ptr());
    if (in_dict < 0) throw nb::python_error();
    std::string written(py::Text(text).view());
    if (in_dict || std::find(texts.begin(), texts.end(), written) != texts.end()) return key;
    texts.push_back(std::move(written));
  }
  return nullptr;
}

// `depth`: the lists, tuples and dicts that hold `v`.
bool find_place(PyObject* v, Held which, std::string& place, int depth,
                PyObject** found = nullptr) {
  if (PyUnicode_Check(v)) return holds(v, which);
  if (PyFloat_Check(v)) return which.non_finite && !std::isfinite(PyFloat_AS_DOUBLE(v));
  const bool list = PyList_Check(v) || PyTuple_Check(v);
  if (which.no_json_form && depth > 0 && !list && !PyDict_Check(v) && v != Py_None &&
      !PyLong_Check(v)) {
    if (found) *found = v;
    return true;
  }
  if (which.deep && depth == kMaxDepth && (list || PyDict_Check(v))) return true;
  py::RecursionGuard guard(" while looking into a value");
  const std::size_t at = place.size();
  if (list) {
    nb::object items = nb::steal(PySequence_Fast(v, ""));
    if (!items) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      place += '[';
      place += std::to_string(i);
      place += ']';
      if (find_place(PySequence_Fast_GET_ITEM(items.ptr(), i), which, place, depth + 1, found))
        return true;
      place.resize(at);
    }
  } else if (PyDict_Check(v)) {
    if (which.repeated_key)
      if (PyObject* repeated = repeated_key(v)) {
        place += "[key ";
        place += repr_of(repeated);
        place += ']';
        return true;
      }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &value)) {
      if ((PyUnicode_Check(key) && holds(key, which)) ||
          (which.no_json_form && !PyUnicode_Check(key) && !PyLong_Check(key) &&
           !PyFloat_Check(key) && key != Py_None)) {
        if (found) *found = key;
        place += "[key ";
        place += repr_of(key);
        place += ']';
        return true;
      }
      place += '[';
      place += repr_of(key);
      place += ']';
      if (find_place(value, which, place, depth + 1, found)) return true;
      place.resize(at);
    }
  }
  return false;
}

}  // namespace

std::size_t keys_written_in(std::string_view text) {
  std::size_t keys = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    for (++i; i < text.size() && text[i] != '"'; ++i)
      if (text[i] == '\\') ++i;
    std::size_t next = i + 1;
    while (next < text.size() &&
           (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r'))
      ++next;
    if (next < text.size() && text[next] == ':') ++keys;
  }
  return keys;
}

std::optional<std::string> place_of(nb::handle value, Held which) {
  std::string place;
  if (find_place(value.ptr(), which, place, 0)) return place;
  return std::nullopt;
}

std::optional<std::pair<std::string, nb::object>> no_json_form_in(nb::handle value) {
  Held which;
  which.no_json_form = true;
  std::string place;
  PyObject* found = nullptr;
  if (find_place(value.ptr(), which, place, 0, &found) && found)
    return std::make_pair(std::move(place), nb::borrow(found));
  return std::nullopt;
}

}  // namespace orvane::json
