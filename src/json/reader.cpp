// The JSON reader: JSON text to Python values, as json.loads reads it.
//
// The parser accepts exactly the language of Python's json module (strict strings,
// NaN/Infinity/-Infinity, the number grammar of its scanner) and builds the same
// values. Whatever it does not accept is handed to json.loads, so that malformed
// text fails with the host's own error and message.
#include "json/json.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace orvane::json {

namespace {

py::LazyAttr g_loads("json", "loads");
py::LazyAttr g_decode_error("json", "JSONDecodeError");

inline bool is_ws(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

int hex_value(Py_UCS4 c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Object keys met before, shared: the same key text gives the same str object, as
// json.loads shares the keys of one document. A small direct-mapped table of short
// one-byte keys; a slot holds the last key that hashed to it (kept for the life of
// the process). Used with the GIL held.
class KeyCache {
 public:
  static constexpr Py_ssize_t kMaxLength = 40;

  // The str of the `n` (at most kMaxLength) one-byte characters at `s`; a new
  // reference, or nullptr with an error set.
  PyObject* get(const Py_UCS1* s, Py_ssize_t n) {
    PyObject*& slot = slots_[hash(s, n) & (kSlots - 1)];
    if (slot && PyUnicode_GET_LENGTH(slot) == n &&
        std::memcmp(PyUnicode_1BYTE_DATA(slot), s, static_cast<size_t>(n)) == 0) {
      Py_INCREF(slot);
      return slot;
    }
    PyObject* key = PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, s, n);
    if (!key) return nullptr;
    Py_XDECREF(slot);
    Py_INCREF(key);
    slot = key;
    return key;
  }

 private:
  static constexpr uint32_t kSlots = 1024;

  // A slot for the text: its length and up to three of its 8-byte words (the first,
  // the middle, the last), mixed. Two texts sharing a slot only take turns in it.
  // The slot is the product's top bits: a low bit of a product depends only on the
  // factors' bits below it, so low bits would leave the words' last bytes out.
  static uint64_t hash(const Py_UCS1* s, Py_ssize_t n) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    auto word = [s](Py_ssize_t at) {
      uint64_t w;
      std::memcpy(&w, s + at, 8);
      return w;
    };
    uint64_t h = static_cast<uint64_t>(n) * kMul;
    if (n >= 8) {
      h = (h ^ word(0)) * kMul;
      if (n > 16) h = (h ^ word(n / 2 - 4)) * kMul;
      h = (h ^ word(n - 8)) * kMul;
    } else {
      uint64_t w = 0;
      std::memcpy(&w, s, static_cast<size_t>(n));
      h = (h ^ w) * kMul;
    }
    return h >> (64 - std::countr_zero(kSlots));
  }

  PyObject* slots_[kSlots] = {};
};

KeyCache g_keys;
// Short string values are shared the same way (they are immutable, so a shared one
// cannot be told apart from a new one).
constexpr Py_ssize_t kShortText = 16;
KeyCache g_texts;

// The end of the run of characters from `i` that a string copies as they stand: the
// index of the first quote, backslash or control character before `limit`, else
// `limit`. One-byte text is looked at eight characters at a time.
template <typename CharT>
Py_ssize_t plain_run_end(const CharT* s, Py_ssize_t i, Py_ssize_t limit) {
  if constexpr (sizeof(CharT) == 1) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    while (i + 8 <= limit) {
      uint64_t x;
      std::memcpy(&x, s + i, 8);
      const uint64_t quote = x ^ (kOnes * '"'), backslash = x ^ (kOnes * '\\');
      // A byte that is zero (after the xor) or below 0x20 sets its high bit here (bytes
      // above a hit may too, which only ends the fast scan there).
      const uint64_t hit = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                           ((x - kOnes * 0x20) & ~x);
      if (const uint64_t found = hit & kHighs) {
        // The lowest flagged byte is the first hit (false flags only sit above one).
        if constexpr (std::endian::native == std::endian::little)
          return i + static_cast<Py_ssize_t>(std::countr_zero(found) / 8);
        break;
      }
      i += 8;
    }
  }
  while (i < limit) {
    Py_UCS4 c = s[i];
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

// A parse that fails returns nullptr; a Python error may or may not be set (the
// caller discards it either way and asks json.loads).
template <typename CharT>
class Parser {
 public:
  Parser(const CharT* s, Py_ssize_t n, int kind) : s_(s), n_(n), kind_(kind) {}

  PyObject* document() {
    Py_ssize_t i = skip_ws(0);
    PyObject* v = value(i);
    if (!v) return nullptr;
    i = skip_ws(i);
    if (i != n_) {
      Py_DECREF(v);
      return nullptr;
    }
    return v;
  }

 private:
  Py_ssize_t skip_ws(Py_ssize_t i) const {
    while (i < n_ && is_ws(s_[i])) ++i;
    return i;
  }

  bool match(Py_ssize_t i, const char* word) const {
    for (; *word; ++word, ++i)
      if (i >= n_ || s_[i] != static_cast<unsigned char>(*word)) return false;
    return true;
  }

  // Parses the value starting exactly at i (no leading blanks); advances i.
  PyObject* value(Py_ssize_t& i) {
    if (i >= n_) return nullptr;
    Py_UCS4 c = s_[i];
    switch (c) {
      case '"':
        return string(i);
      case '{':
        return object(i);
      case '[':
        return array(i);
      case 'n':
        if (match(i, "null")) {
          i += 4;
          Py_RETURN_NONE;
        }
        return nullptr;
      case 't':
        if (match(i, "true")) {
          i += 4;
          Py_RETURN_TRUE;
        }
        return nullptr;
      case 'f':
        if (match(i, "false")) {
          i += 5;
          Py_RETURN_FALSE;
        }
        return nullptr;
      case 'N':
        if (match(i, "NaN")) {
          i += 3;
          return PyFloat_FromDouble(Py_NAN);
        }
        return nullptr;
      case 'I':
        if (match(i, "Infinity")) {
          i += 8;
          return PyFloat_FromDouble(Py_HUGE_VAL);
        }
        return nullptr;
      case '-':
        if (i + 1 < n_ && s_[i + 1] == 'I') {
          if (match(i, "-Infinity")) {
            i += 9;
            return PyFloat_FromDouble(-Py_HUGE_VAL);
          }
          return nullptr;
        }
        return number(i);
      default:
        return number(i);
    }
  }

  // The number grammar of the json scanner: -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?
  PyObject* number(Py_ssize_t& i) {
    Py_ssize_t start = i;
    Py_ssize_t j = i;
    if (j < n_ && s_[j] == '-') ++j;
    if (j >= n_) return nullptr;
    if (s_[j] >= '1' && s_[j] <= '9') {
      ++j;
      while (j < n_ && is_digit(s_[j])) ++j;
    } else if (s_[j] == '0') {
      ++j;
    } else {
      return nullptr;
    }
    bool is_float = false;
    if (j + 1 < n_ && s_[j] == '.' && is_digit(s_[j + 1])) {
      is_float = true;
      j += 2;
      while (j < n_ && is_digit(s_[j])) ++j;
    }
    if (j < n_ && (s_[j] == 'e' || s_[j] == 'E')) {
      Py_ssize_t k = j + 1;
      if (k < n_ && (s_[k] == '-' || s_[k] == '+')) ++k;
      Py_ssize_t digits_start = k;
      while (k < n_ && is_digit(s_[k])) ++k;
      if (k > digits_start) {
        is_float = true;
        j = k;
      }
    }
    i = j;
    if (!is_float && j - start <= 18) {
      // At most 18 characters: the digits fit a 64-bit integer as they are read.
      const bool negative = s_[start] == '-';
      long long v = 0;
      for (Py_ssize_t k = start + (negative ? 1 : 0); k < j; ++k)
        v = v * 10 + static_cast<long long>(s_[k] - '0');
      return PyLong_FromLongLong(negative ? -v : v);
    }
    std::string buf;
    buf.reserve(static_cast<size_t>(j - start));
    for (Py_ssize_t k = start; k < j; ++k) buf += static_cast<char>(s_[k]);
    if (is_float) {
      double d = PyOS_string_to_double(buf.c_str(), nullptr, nullptr);
      if (d == -1.0 && PyErr_Occurred()) return nullptr;
      return PyFloat_FromDouble(d);
    }
    return PyLong_FromString(buf.c_str(), nullptr, 10);
  }

  PyObject* string(Py_ssize_t& i) {
    Py_ssize_t start = ++i;  // after the opening quote
    // Fast path: no escapes, so the characters are copied as they stand.
    Py_ssize_t j = plain_run_end(s_, start, n_);
    if (j >= n_) return nullptr;
    if (s_[j] == '"') {
      i = j + 1;
      if constexpr (sizeof(CharT) == 1) {
        if (j - start <= kShortText) return g_texts.get(s_ + start, j - start);
      }
      return PyUnicode_FromKindAndData(kind_, s_ + start, j - start);
    }
    if (s_[j] != '\\') return nullptr;  // a control character
    std::vector<Py_UCS4> buf(s_ + start, s_ + j);
    while (true) {
      if (j >= n_) return nullptr;
      Py_UCS4 c = s_[j];
      if (c == '"') break;
      if (c < 0x20) return nullptr;
      if (c != '\\') {
        buf.push_back(c);
        ++j;
        continue;
      }
      if (++j >= n_) return nullptr;
      Py_UCS4 e = s_[j++];
      switch (e) {
        case '"':
          buf.push_back('"');
          break;
        case '\\':
          buf.push_back('\\');
          break;
        case '/':
          buf.push_back('/');
          break;
        case 'b':
          buf.push_back('\b');
          break;
        case 'f':
          buf.push_back('\f');
          break;
        case 'n':
          buf.push_back('\n');
          break;
        case 'r':
          buf.push_back('\r');
          break;
        case 't':
          buf.push_back('\t');
          break;
        case 'u': {
          int u = read_hex4(j);
          if (u < 0) return nullptr;
          j += 4;
          Py_UCS4 cp = static_cast<Py_UCS4>(u);
          if (cp >= 0xd800 && cp <= 0xdbff && j + 6 <= n_ && s_[j] == '\\' && s_[j + 1] == 'u') {
            int low = read_hex4(j + 2);
            if (low < 0) return nullptr;
            if (low >= 0xdc00 && low <= 0xdfff) {
              cp = 0x10000 + (((cp - 0xd800) << 10) | (static_cast<Py_UCS4>(low) - 0xdc00));
              j += 6;
            }
          }
          buf.push_back(cp);
          break;
        }
        default:
          return nullptr;
      }
    }
    i = j + 1;
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buf.data(),
                                     static_cast<Py_ssize_t>(buf.size()));
  }

  // An object key: a short one without escapes comes from the key cache.
  PyObject* key(Py_ssize_t& i) {
    if constexpr (sizeof(CharT) == 1) {
      Py_ssize_t start = i + 1;
      Py_ssize_t limit = std::min(n_, start + KeyCache::kMaxLength + 1);
      Py_ssize_t end = plain_run_end(s_, start, limit);
      if (end < limit && s_[end] == '"') {
        i = end + 1;
        return g_keys.get(s_ + start, end - start);
      }
    }
    return string(i);
  }

  int read_hex4(Py_ssize_t j) const {
    if (j + 4 > n_) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(s_[j + k]);
      if (h < 0) return -1;
      v = (v << 4) | h;
    }
    return v;
  }

  PyObject* array(Py_ssize_t& i) {
    if (Py_EnterRecursiveCall(" while decoding a JSON array from a unicode string")) return nullptr;
    PyObject* list = array_items(i);
    Py_LeaveRecursiveCall();
    return list;
  }

  PyObject* array_items(Py_ssize_t& i) {
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    Py_ssize_t j = skip_ws(i + 1);
    if (j < n_ && s_[j] == ']') {
      i = j + 1;
      return list;
    }
    while (true) {
      PyObject* v = value(j);
      if (!v || PyList_Append(list, v) < 0) {
        Py_XDECREF(v);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(v);
      j = skip_ws(j);
      if (j < n_ && s_[j] == ']') {
        i = j + 1;
        return list;
      }
      if (j >= n_ || s_[j] != ',') break;
      j = skip_ws(j + 1);
    }
    Py_DECREF(list);
    return nullptr;
  }

  PyObject* object(Py_ssize_t& i) {
    if (Py_EnterRecursiveCall(" while decoding a JSON object from a unicode string"))
      return nullptr;
    PyObject* dict = object_items(i);
    Py_LeaveRecursiveCall();
    return dict;
  }

  PyObject* object_items(Py_ssize_t& i) {
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    Py_ssize_t j = skip_ws(i + 1);
    if (j < n_ && s_[j] == '}') {
      i = j + 1;
      return dict;
    }
    while (true) {
      if (j >= n_ || s_[j] != '"') break;
      PyObject* k = key(j);
      if (!k) break;
      j = skip_ws(j);
      if (j >= n_ || s_[j] != ':') {
        Py_DECREF(k);
        break;
      }
      j = skip_ws(j + 1);
      PyObject* v = value(j);
      if (!v) {
        Py_DECREF(k);
        break;
      }
      int rc = PyDict_SetItem(dict, k, v);
      Py_DECREF(k);
      Py_DECREF(v);
      if (rc < 0) break;
      j = skip_ws(j);
      if (j < n_ && s_[j] == '}') {
        i = j + 1;
        return dict;
      }
      if (j >= n_ || s_[j] != ',') break;
      j = skip_ws(j + 1);
    }
    Py_DECREF(dict);
    return nullptr;
  }

  const CharT* s_;
  Py_ssize_t n_;
  int kind_;
};

PyObject* parse_str(PyObject* text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  // json.loads refuses a text that starts with a byte-order mark.
  if (n > 0 && PyUnicode_READ_CHAR(text, 0) == 0xfeff) return nullptr;
  void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      return Parser<Py_UCS1>(static_cast<const Py_UCS1*>(data), n, PyUnicode_1BYTE_KIND).document();
    case PyUnicode_2BYTE_KIND:
      return Parser<Py_UCS2>(static_cast<const Py_UCS2*>(data), n, PyUnicode_2BYTE_KIND).document();
    default:
      return Parser<Py_UCS4>(static_cast<const Py_UCS4*>(data), n, PyUnicode_4BYTE_KIND).document();
  }
}

// Bytes in UTF-8 (no BOM, no NUL in the first two bytes) are decoded here; every
// other encoding json.loads detects is left to it.
PyObject* parse_bytes(const char* data, Py_ssize_t n) {
  if (n == 0) return nullptr;
  unsigned char b0 = static_cast<unsigned char>(data[0]);
  if (b0 == 0x00 || b0 == 0xef || b0 == 0xfe || b0 == 0xff) return nullptr;
  if (n >= 2 && data[1] == 0) return nullptr;
  PyObject* text = PyUnicode_DecodeUTF8(data, n, "surrogatepass");
  if (!text) return nullptr;
  PyObject* v = parse_str(text);
  Py_DECREF(text);
  return v;
}

}  // namespace

nb::object loads(nb::handle text) {
  PyObject* o = text.ptr();
  PyObject* v = nullptr;
  if (PyUnicode_Check(o)) {
    v = parse_str(o);
  } else if (PyBytes_Check(o)) {
    v = parse_bytes(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o));
  } else if (PyByteArray_Check(o)) {
    v = parse_bytes(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o));
  }
  if (v) return nb::steal(v);
  PyErr_Clear();
  return g_loads.get()(text);
}

Held escapes_in(std::string_view text) {
  Held held;
  auto hex4 = [&](std::size_t at, unsigned& code) {
    if (at + 4 > text.size()) return false;
    code = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = text[k];
      const unsigned d = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                         : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                         : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                                : 16u;
      if (d == 16) return false;
      code = code * 16 + d;
    }
    return true;
  };
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    if (i + 1 >= text.size()) break;
    unsigned code = 0;
    if (text[i + 1] != 'u' || !hex4(i + 2, code)) {
      i += 2;  // \\, \" and the other two-character escapes
      continue;
    }
    i += 6;
    if (code == 0) {
      held.nul = true;
    } else if (code - 0xd800 < 0x400) {  // high: a low one must follow
      unsigned low = 0;
      if (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == 'u' && hex4(i + 2, low) &&
          low - 0xdc00 < 0x400)
        i += 6;
      else
        held.surrogate = true;
    } else if (code - 0xdc00 < 0x400) {
      held.surrogate = true;
    }
  }
  return held;
}

std::optional<std::string> deep_place_in(std::string_view text) {
  // The open arrays and objects: an array's item number, an object's last key (its
  // JSON text, quotes included).
  struct Open {
    bool object;
    long long item;
    std::string_view key;
  };
  // Fewer brackets in all than the depth: none too deep (a quick look, vectorised).
  if (std::count(text.begin(), text.end(), '[') + std::count(text.begin(), text.end(), '{') <=
      kMaxDepth)
    return std::nullopt;
  std::vector<Open> open;
  bool key_next = false;  // a string here is an object's key
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i;
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (key_next && !open.empty()) open.back().key = text.substr(start, i + 1 - start);
      key_next = false;
    } else if (c == '[' || c == '{') {
      if (open.size() == static_cast<std::size_t>(kMaxDepth)) {
        std::string place;
        for (const Open& o : open) {
          place += '[';
          if (!o.object)
            place += std::to_string(o.item);
          else if (!o.key.empty())  // empty only in a text that is no JSON
            place += py::text_of(nb::repr(loads(py::make_str(o.key))));
          place += ']';
        }
        return place;
      }
      open.push_back({c == '{', 0, {}});
      key_next = c == '{';
    } else if (c == ']' || c == '}') {
      if (!open.empty()) open.pop_back();
    } else if (c == ',' && !open.empty()) {
      ++open.back().item;
      key_next = open.back().object;
    }
  }
  return std::nullopt;
}

bool is_decode_error(const nb::python_error& error) { return error.matches(g_decode_error.get()); }

}  // namespace orvane::json
