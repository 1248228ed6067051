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

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::json {

// Appends the JSON text of `value` to `out`.
void write(std::string& out, nb::handle value);

// How deep lists, tuples and dicts may nest in a value that a store writes: the top
// one is at depth 1. Reading the JSON text back takes one Python call level per
// depth, so that a value nested this deep still reads back from a call made several
// hundred levels deep.
constexpr int kMaxDepth = 100;

// What the writer takes beyond the host's defaults.
struct Options {
  // A finite decimal.Decimal is written as its number text, str(value) ("1.25",
  // "1E+5"), which JSON readers take as that number exactly.
  bool decimals = false;
  // Lists, tuples and dicts are written down to kMaxDepth only: for a value nested
  // deeper, the writer stops there and notes it (Held::deep), and so for one that
  // holds itself (Held::circular); the text is then empty.
  bool bounded_depth = false;
};

// What a value held that its JSON text writes and that not every JSON reader takes
// back: in its strings and keys, a NUL character (written \u0000) or a lone surrogate
// (a code point of U+D800..U+DFFF, which a Python str may hold; written \udXXX); among
// its numbers, a float NaN or infinity (written NaN, Infinity, -Infinity: no JSON).
// With Options::bounded_depth, whether lists, tuples or dicts nested deeper than
// kMaxDepth were met, or one inside itself (no text is written then); any() counts
// neither.
struct Held {
  bool nul = false;
  bool surrogate = false;
  bool non_finite = false;
  bool deep = false;
  bool circular = false;
  // A dict whose keys give one JSON key twice (True and "true", None and "null": a
  // key that is no str is written as its JSON text), which readers take apart: one
  // the first, another the last.
  bool repeated_key = false;
  // With Options::bounded_depth, a value or key that JSON has no form for (a UUID, a
  // date, bytes, a set, ...) was met; no text is written then. any() counts it not.
  bool no_json_form = false;
  bool any() const { return nul || surrogate || non_finite || repeated_key; }
};

// The JSON text of `value` as a Python str.
nb::str dumps(nb::handle value, Options options = {});
// The same, telling in `held` what its strings and keys held.
nb::str dumps(nb::handle value, Held& held, Options options = {});

// What the escapes of the JSON text `text` stand for: \u0000, and a surrogate escape
// that is not a high one followed by a low one. An escaped backslash is no escape
// ("\\u0000" is a backslash and the text u0000).
Held escapes_in(std::string_view text);

// Where `value` (lists, tuples and dicts walked as the writer walks them) first holds
// a string or key that holds what `which` names, or a float it names, or (`deep`) a
// list, tuple or dict deeper than kMaxDepth, or (`no_json_form`) a value or key inside
// it that JSON has no form for: its place as subscripts ("['k'][1]",
// empty for `value` itself; a key as "[key 'k\x00']"). Nullopt when none does.
std::optional<std::string> place_of(nb::handle value, Held which);

// Where `value` first holds a value or key that JSON has no form for (place_of with
// Held::no_json_form), and that value or key. Nullopt when it holds none.
std::optional<std::pair<std::string, nb::object>> no_json_form_in(nb::handle value);

// How many keys the objects of the JSON text `text` hold, written (a key written twice
// in one object counts twice; read as JSON it counts once).
std::size_t keys_written_in(std::string_view text);

// Where the JSON text `text` first opens an array or object deeper than kMaxDepth: its
// place as place_of writes it. Nullopt when it opens none; a text that is no JSON is
// read as far as its brackets and strings go.
std::optional<std::string> deep_place_in(std::string_view text);

// Appends Python's repr() of a finite double (shortest round-trip digits, "1.0",
// "1e+16", "1e-05"); NaN and the infinities are written as JSON writes them.
void append_float(std::string& out, double value);

// Parses JSON text (str, bytes or bytearray) into Python values.
nb::object loads(nb::handle text);

// True when the Python error being handled is json.JSONDecodeError.
bool is_decode_error(const nb::python_error& error);

}  // namespace orvane::json

#pragma GCC visibility pop
