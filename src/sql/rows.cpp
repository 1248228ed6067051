// Table descriptions and result rows.
#include "json/json.h"
#include "sql/dialect.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "sql/ops.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace orvane::sql {

namespace {

// The process-wide memo of table descriptions, keyed by (connection object, table
// name). It holds no reference to a connection object: a weak reference per object
// removes the object's entries when it is destroyed, so they can never be served to
// another object that later gets the same address. Empty descriptions (tables that
// do not exist yet) are not kept. Beside each description it keeps a copy of its own,
// which it gives only to own_description and so never changes.
//
// The mutex guards the maps; no Python code runs while it is held (values are
// released only after it is let go), so a finalizer cannot re-enter it.
class DescriptionMemo {
 public:
  // The description (`own`: its copy) memoised for the object's table, or an invalid
  // object.
  nb::object find(nb::handle obj, std::string_view table, bool own = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(key_of(obj));
    if (it == objects_.end()) return nb::object();
    // The weak reference tells whether the entry still belongs to this object.
    if (!belongs(it->second, obj)) return nb::object();
    auto t = it->second.tables.find(std::string(table));
    if (t == it->second.tables.end()) return nb::object();
    return own ? t->second.own : t->second.shown;
  }

  // Keeps `description`, an exact dict, for the object's table.
  void store(nb::handle obj, std::string_view table, nb::handle description) {
    PyObject* copy = PyDict_Copy(description.ptr());
    if (!copy) throw nb::python_error();
    const Kept described{nb::borrow(description), nb::steal(copy)};
    const uintptr_t key = key_of(obj);
    Kept replaced;  // released after the lock is let go
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = objects_.find(key);
      if (it != objects_.end() && belongs(it->second, obj)) {
        Kept& slot = it->second.tables[std::string(table)];
        replaced = std::move(slot);
        slot = described;
        return;
      }
    }
    // First entry for this object: watch it with a weak reference whose callback
    // drops its entries. An object that cannot be weakly referenced is not memoised.
    nb::object callback = nb::cpp_function([this, key](nb::handle) { forget(key); });
    PyObject* ref = PyWeakref_NewRef(obj.ptr(), callback.ptr());
    if (!ref) {
      PyErr_Clear();
      return;
    }
    nb::object weakref = nb::steal(ref);
    Entry stale;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Entry& e = objects_[key];
      if (belongs(e, obj)) {  // registered by an overlapping call meanwhile
        Kept& slot = e.tables[std::string(table)];
        replaced = std::move(slot);
        slot = described;
        return;
      }
      stale = std::move(e);
      e = Entry{};
      e.weakref = std::move(weakref);
      e.tables.emplace(std::string(table), described);
    }
  }

  void forget(uintptr_t key) {
    Entry gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = objects_.find(key);
      if (it == objects_.end()) return;
      gone = std::move(it->second);
      objects_.erase(it);
    }
    // `gone` releases its references here, outside the lock.
  }

 private:
  struct Kept {
    nb::object shown;  // the description, as describe_table gives it
    nb::object own;    // its copy, as own_description gives it
  };
  struct Entry {
    nb::object weakref;
    std::unordered_map<std::string, Kept> tables;
  };
  static uintptr_t key_of(nb::handle obj) { return reinterpret_cast<uintptr_t>(obj.ptr()); }
  static bool belongs(const Entry& e, nb::handle obj) {
    if (!e.weakref.is_valid()) return false;
#if PY_VERSION_HEX >= 0x030D0000
    // The caller holds `obj`, so dropping the reference taken here frees nothing.
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(e.weakref.ptr(), &target) < 0) throw nb::python_error();
    Py_XDECREF(target);
    return target == obj.ptr();
#else
    return PyWeakref_GetObject(e.weakref.ptr()) == obj.ptr();
#endif
  }

  std::mutex mutex_;
  std::unordered_map<uintptr_t, Entry> objects_;
};

// Never destroyed: Python objects must not be released after the interpreter ends.
DescriptionMemo& memo() {
  static DescriptionMemo* m = new DescriptionMemo();
  return *m;
}

// The row's values as a tuple; with a `width`, unpacked as Python's tuple unpacking
// into that many names would (too many or too few is a ValueError).
nb::object row_values(nb::handle row, int width) {
  nb::object t = nb::steal(PySequence_Tuple(row.ptr()));
  if (!t.is_valid()) throw nb::python_error();
  Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
  if (width == 0) return t;
  if (n > width)
    throw nb::value_error(
        ("too many values to unpack (expected " + std::to_string(width) + ")").c_str());
  if (n < width) {
    std::string msg = "not enough values to unpack (expected " + std::to_string(width) + ", got " +
                      std::to_string(n) + ")";
    throw nb::value_error(msg.c_str());
  }
  return t;
}

PyObject* get_item(nb::handle dict, nb::handle key) {
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (!v && PyErr_Occurred()) throw nb::python_error();
  return v;
}

// The keys a row dictionary is made of, created once.
struct Keys {
  PyObject* metadata;       // _metadata
  PyObject* row_object_id;  // _object_id
  PyObject* row_version;    // _object_version
  PyObject* address;
  PyObject* class_version;
  PyObject* object_version;
  PyObject* reference_to;
  PyObject* referenced_by;
};

const Keys& keys() {
  static const Keys k = [] {
    auto intern = py::interned;
    return Keys{intern("_metadata"),    intern("_object_id"),    intern("_object_version"),
                intern("address"),      intern("class_version"), intern("object_version"),
                intern("reference_to"), intern("referenced_by")};
  }();
  return k;
}

nb::object subscript(nb::handle obj, PyObject* key) {
  PyObject* v = PyObject_GetItem(obj.ptr(), key);
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

// obj[key], or no object when obj has no such key (KeyError); other errors raise.
nb::object item_if_any(nb::handle obj, PyObject* key) {
  PyObject* v = PyObject_GetItem(obj.ptr(), key);
  if (v) return nb::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
  PyErr_Clear();
  return nb::object();
}

// The class version that a row's metadata names: metadata["address"]["class_version"].
// Metadata without either raises KeyError naming the object version whose metadata it
// is (its object_id and object_version: the metadata's own, else its address's, else
// the row's keys) and the table read.
nb::object metadata_class_version(nb::handle metadata, const nb::object* values, Py_ssize_t primary,
                                  Py_ssize_t secondary, nb::handle table) {
  static PyObject* const object_id = py::interned("object_id");
  const Keys& k = keys();
  nb::object address = item_if_any(metadata, k.address);
  nb::object version = address.is_valid() ? item_if_any(address, k.class_version) : nb::object();
  if (version.is_valid()) return version;

  auto part = [&](PyObject* key, Py_ssize_t column) {
    nb::object found = item_if_any(metadata, key);
    if ((!found.is_valid() || found.is_none()) && address.is_valid() &&
        PyMapping_Check(address.ptr()))
      found = item_if_any(address, key);
    if ((!found.is_valid() || found.is_none()) && column >= 0) found = values[column];
    return found.is_valid() ? nb::repr(found) : nb::str("?");
  };
  nb::str where = nb::str("object {} version {}")
                      .format(part(object_id, primary), part(k.object_version, secondary));
  if (table.is_valid()) where = nb::str("{} in table {}").format(where, nb::str(table));
  nb::str message =
      address.is_valid()
          ? nb::str("The metadata of {} has an address without 'class_version'").format(where)
          : nb::str("The metadata of {} has no 'address'").format(where);
  PyErr_SetObject(PyExc_KeyError, message.ptr());
  throw nb::python_error();
}

bool has_key(nb::handle obj, PyObject* key) {
  int r = PySequence_Contains(obj.ptr(), key);
  if (r < 0) throw nb::python_error();
  return r != 0;
}

// Field names of exactly 33 characters that begin with "f" never reach a row.
bool is_dropped_name(nb::handle name) {
  return PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 33 &&
         PyUnicode_READ_CHAR(name.ptr(), 0) == 'f';
}

nb::list decoded_items(nb::handle metadata, PyObject* key) {
  nb::list out;
  if (!has_key(metadata, key)) return out;
  nb::object items = subscript(metadata, key);
  nb::object it = nb::steal(PyObject_GetIter(items.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  while (PyObject* item = PyIter_Next(it.ptr())) {
    nb::object held = nb::steal(item);
    out.append(json::loads(held));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

// How a column's value is decoded, by its declared type.
enum Decode : unsigned char { kThroughHook, kAsIs, kJson, kBytea };

Decode decode_of(std::string_view type) {
  if (ascii_iequals(type, "json")) return kJson;
  if (ascii_iequals(type, "bytea")) return kBytea;
  return kAsIs;
}

nb::object decode(Decode kind, nb::handle value) {
  if (kind == kJson) {
    if (PyUnicode_Check(value.ptr())) {
      try {
        return json::loads(value);
      } catch (nb::python_error& e) {
        if (!json::is_decode_error(e)) throw;
        return nb::borrow(value);  // not JSON: kept as text
      }
    }
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) return json::loads(value);
  } else if (kind == kBytea && PyMemoryView_Check(value.ptr())) {
    PyObject* bytes = PyBytes_FromObject(value.ptr());
    if (!bytes) throw nb::python_error();
    return nb::steal(bytes);
  }
  return nb::borrow(value);
}

bool same_name(nb::handle a, nb::handle b) {
  if (a.ptr() == b.ptr()) return true;
  if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
    return py::same_text(a.ptr(), b.ptr());
  return fw::equals(a, b);
}

}  // namespace

nb::object process_field(nb::handle field_type, nb::handle value) {
  return decode(decode_of(py::str_view(field_type)), value);
}

// ---------------------------------------------------------------- RowMaker

RowMaker::RowMaker(Builder& b, nb::handle table, nb::handle description)
    : b_(b), table_(table), description_(description) {}

void RowMaker::columns(const std::vector<nb::object>& names, bool unique) {
  // Each name once, at its first place, with the index of its last value.
  std::vector<std::pair<nb::object, std::size_t>> distinct;
  distinct.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool seen = false;
    if (!unique)
      for (auto& [name, index] : distinct)
        if (same_name(name, names[i])) {
          index = i;
          seen = true;
          break;
        }
    if (!seen) distinct.emplace_back(names[i], i);
  }

  const Keys& k = keys();
  nb::handle primary = fw::primary_key();
  nb::handle secondary = fw::secondary_key();
  const bool own_fields = b_.ours(Builder::kFieldReverseMap) && PyUnicode_Check(table_.ptr());
  const bool own_decode = b_.ours(Builder::kProcessField);
  plan_.columns_.clear();
  plan_.metadata_ = plan_.primary_ = plan_.secondary_ = -1;
  plan_.metadata_checked_json_ = false;
  for (auto& [name, index] : distinct) {
    const auto at = static_cast<Py_ssize_t>(index);
    if (same_name(name, k.metadata)) plan_.metadata_ = at;
    bool is_key = false;
    if (same_name(name, primary)) {
      plan_.primary_ = at;
      is_key = true;
    }
    if (same_name(name, secondary)) {
      plan_.secondary_ = at;
      is_key = true;
    }
    PyObject* type = get_item(description_, name);
    if (!type || is_key) continue;
    if (at == plan_.metadata_)
      plan_.metadata_checked_json_ =
          PyUnicode_Check(type) && b_.dialect().checks_json(py::str_view(type));
    // A column the engine checks as JSON (PostgreSQL's jsonb too) reads back decoded
    // as one declared json does.
    Decode kind = kThroughHook;
    if (own_decode && PyUnicode_Check(type)) {
      const std::string_view declared = py::str_view(type);
      kind = decode_of(declared);
      if (kind == kAsIs && b_.dialect().checks_json(declared)) kind = kJson;
    }
    plan_.columns_.push_back(RowPlan::Column{index, name, nb::borrow(type), kind,
                                             own_fields && PyUnicode_Check(name.ptr())});
  }
}

nb::object RowPlan::row(const nb::object* values, Builder* b, nb::handle table,
                        py::GcPause* pause) const {
  const Keys& k = keys();

  // 1. The class version for the reverse name mapping.
  nb::object class_version = nb::borrow(fw::versions_latest());
  nb::object joined_metadata;  // the result's _metadata, decoded
  // A NULL _metadata column (a state row written without one) is no metadata.
  if (metadata_ >= 0 && !values[metadata_].is_none()) {
    const nb::object& m = values[metadata_];
    joined_metadata = PyUnicode_Check(m.ptr()) ? json::loads(m) : m;
    class_version = metadata_class_version(joined_metadata, values, primary_, secondary_, table);
  }

  // 2-3. The data columns, named by the reverse mapping and decoded. Every described
  // column is decoded, also one whose field name is then dropped: a value that
  // cannot be decoded fails the row either way.
  nb::object row = py::new_dict(static_cast<Py_ssize_t>(columns_.size() + 3));
  for (const Column& c : columns_) {
    nb::handle value = values[c.index];
    if (pause && !c.own_name &&
        !(PyUnicode_CheckExact(c.name.ptr()) && b->reverse_maps_natively(table, class_version)))
      pause->resume();
    nb::object field = c.own_name ? c.name : b->field_reverse_map(table, c.name, class_version);
    // A key that is not an exact str may run Python code when hashed or compared.
    if (pause && !PyUnicode_CheckExact(field.ptr())) pause->resume();
    if (pause && c.decode == kThroughHook) pause->resume();
    // The _metadata column, kept under its own name, takes the object step 1 decoded
    // from it (the same JSON, parsed once).
    nb::object decoded = c.decode == kJson && c.own_name &&
                                 static_cast<Py_ssize_t>(c.index) == metadata_ &&
                                 joined_metadata.is_valid()
                             ? joined_metadata
                         : c.decode == kThroughHook ? b->process_field(c.type, value)
                                                    : decode(static_cast<Decode>(c.decode), value);
    if (is_dropped_name(field)) continue;
    if (PyDict_SetItem(row.ptr(), field.ptr(), decoded.ptr()) != 0) throw nb::python_error();
  }

  // 4. A real _metadata column holding JSON text is decoded.
  if (PyObject* m = get_item(row, k.metadata)) {
    if (PyUnicode_Check(m)) {
      nb::object decoded = json::loads(m);
      if (PyDict_SetItem(row.ptr(), k.metadata, decoded.ptr()) != 0) throw nb::python_error();
    }
  } else if (joined_metadata.is_valid()) {
    // 5. The joined metadata object, with its reference lists decoded.
    nb::object metadata = joined_metadata;
    if (PyDict_SetItem(row.ptr(), k.metadata, metadata.ptr()) != 0) throw nb::python_error();
    for (PyObject* key : {k.reference_to, k.referenced_by}) {
      nb::list decoded = decoded_items(metadata, key);
      if (PyObject_SetItem(metadata.ptr(), key, decoded.ptr()) < 0) throw nb::python_error();
    }
  }

  // 6-7. Object id and version.
  if (primary_ >= 0 && PyDict_SetItem(row.ptr(), k.row_object_id, values[primary_].ptr()) != 0)
    throw nb::python_error();
  if (secondary_ >= 0) {
    if (PyDict_SetItem(row.ptr(), k.row_version, values[secondary_].ptr()) != 0)
      throw nb::python_error();
  } else if (PyObject* m = get_item(row, k.metadata)) {
    nb::object metadata = nb::borrow(m);
    if (py::truthy(metadata) && has_key(metadata, k.address)) {
      nb::object version = subscript(subscript(metadata, k.address), k.object_version);
      if (PyDict_SetItem(row.ptr(), k.row_version, version.ptr()) != 0) throw nb::python_error();
    }
  }
  return row;
}

namespace {

// Reading JSON text that the server has checked, without making anything: enough
// to know the shape of a `_metadata` object.
constexpr std::size_t kEnd = std::string_view::npos;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t past_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && blank(t[i])) ++i;
  return i;
}

// Past the string that starts at `i` (its '"'); `plain` when it holds no escape.
std::size_t past_string(std::string_view t, std::size_t i, bool& plain) {
  plain = true;
  // Most strings hold no escape: their end is the next quote.
  if (std::size_t end = t.find('"', i + 1); end != kEnd) {
    if (std::memchr(t.data() + i + 1, '\\', end - i - 1) == nullptr) return end + 1;
  }
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      plain = false;
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return kEnd;
}

std::size_t past_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return kEnd;
  bool plain;
  if (t[i] == '"') return past_string(t, i, plain);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = past_string(t, i, plain);
        if (i == kEnd) return kEnd;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return kEnd;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !blank(t[i])) ++i;
  return i;
}

// Calls `each(key, plain, start of its value)` for every member of the object at
// `i`, in order, while it returns true. False when `i` holds no object, or `each`
// said false.
template <typename Each>
bool each_member(std::string_view t, std::size_t i, Each&& each) {
  i = past_blanks(t, i);
  if (i >= t.size() || t[i] != '{') return false;
  i = past_blanks(t, i + 1);
  if (i < t.size() && t[i] == '}') return true;
  for (;;) {
    if (i >= t.size() || t[i] != '"') return false;
    bool plain;
    const std::size_t end = past_string(t, i, plain);
    if (end == kEnd) return false;
    const std::string_view key = t.substr(i + 1, end - i - 2);
    i = past_blanks(t, end);
    if (i >= t.size() || t[i] != ':') return false;
    i = past_blanks(t, i + 1);
    if (!each(key, plain, i)) return false;
    i = past_value(t, i);
    if (i == kEnd) return false;
    i = past_blanks(t, i);
    if (i < t.size() && t[i] == ',') {
      i = past_blanks(t, i + 1);
      continue;
    }
    return i < t.size() && t[i] == '}';
  }
}

// An object with one "address" member, itself an object with "class_version" and
// "object_version" (what a row reads of its `_metadata`). Keys written with escapes
// leave it unsure (false).
bool holds_address(std::string_view t) {
  int found = 0;
  const bool read = each_member(t, 0, [&](std::string_view key, bool plain, std::size_t at) {
    if (!plain) return false;
    if (key != "address") return true;
    ++found;
    bool class_version = false, object_version = false;
    each_member(t, at, [&](std::string_view inner, bool inner_plain, std::size_t) {
      class_version |= inner_plain && inner == "class_version";
      object_version |= inner_plain && inner == "object_version";
      return true;
    });
    return class_version && object_version;
  });
  return read && found == 1;
}

// No run of more digits than the fewest an interpreter may be set to read into an
// int (sys.set_int_max_str_digits takes no less than 640).
bool short_digit_runs(std::string_view t) {
  constexpr std::size_t kMost = 640;
  auto digit = [&t](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  // A longer run starting at `from` or later holds the character kMost places on:
  // only where that one is a digit is the run around it measured.
  std::size_t from = 0;
  while (from + kMost < t.size()) {
    const std::size_t probe = from + kMost;
    if (!digit(probe)) {
      from = probe + 1;
      continue;
    }
    std::size_t start = probe;
    while (start > from && digit(start - 1)) --start;
    if (start == from) return false;  // kMost + 1 digits from `from` on
    from = start;
  }
  return true;
}

}  // namespace

bool RowPlan::self_contained() const {
  for (const Column& c : columns_)
    if (!c.own_name || c.decode == kThroughHook || !PyUnicode_CheckExact(c.name.ptr()) ||
        !PyUnicode_CheckExact(c.type.ptr()))
      return false;
  return true;
}

bool RowPlan::surely_made(TextOf text, const void* ctx) const {
  if (!self_contained()) return false;
  const Column* metadata = nullptr;
  for (const Column& c : columns_) {
    if (static_cast<Py_ssize_t>(c.index) == metadata_) metadata = &c;
    // Only a json column's decoding can fail (past the digits an int may have;
    // text that is not JSON stays text).
    if (c.decode != kJson) continue;
    if (std::optional<std::string_view> t = text(ctx, c.index); t && !short_digit_runs(*t))
      return false;
  }
  if (metadata_ < 0) return true;
  std::optional<std::string_view> t = text(ctx, static_cast<std::size_t>(metadata_));
  if (!t) return true;
  // `_metadata` is read as JSON and looked into: the engine must have checked it as
  // JSON (Dialect::checks_json), and it must have the members read.
  if (!metadata || !metadata_checked_json_) return false;
  return short_digit_runs(*t) && holds_address(*t);
}

namespace ops {

nb::object describe_table(Builder& b, nb::handle table) {
  const py::Text name(table);
  if (nb::object cached = memo().find(b.self(), name); cached.is_valid()) return cached;

  const Dialect& dialect = b.dialect();
  std::string text = dialect.describe_text(name);
  nb::str statement = py::make_str(text);
  nb::object cursor = dialect.describe_binds_table ? b.self().attr("execute")(statement, table)
                                                   : b.self().attr("execute")(statement);
  nb::object rows = cursor.attr("fetchall")();
  nb::dict description;
  nb::object it = nb::steal(PyObject_GetIter(rows.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  while (PyObject* row = PyIter_Next(it.ptr())) {
    nb::object owner = nb::steal(row);
    nb::object values = row_values(owner, dialect.describe_row_width);
    if (PyTuple_GET_SIZE(values.ptr()) <=
        std::max(dialect.describe_name_column, dialect.describe_type_column))
      throw nb::index_error("tuple index out of range");
    description[PyTuple_GET_ITEM(values.ptr(), dialect.describe_name_column)] =
        nb::handle(PyTuple_GET_ITEM(values.ptr(), dialect.describe_type_column));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  // A table that does not exist (yet) has no columns: describe it again next time.
  if (PyDict_GET_SIZE(description.ptr()) > 0) memo().store(b.self(), name, description);
  return description;
}

Described own_description(Builder& b, nb::handle table) {
  const py::Text name(table);
  if (nb::object own = memo().find(b.self(), name, true); own.is_valid()) return {own, true};
  nb::object shown = describe_table(b, table);
  if (nb::object own = memo().find(b.self(), name, true); own.is_valid()) return {own, true};
  return {shown, false};
}

nb::object process_result(Builder& b, nb::handle table, nb::handle result,
                          nb::handle table_description) {
  // The result's items, held while the hooks run.
  std::vector<nb::object> columns, values;
  Py_ssize_t pos = 0;
  PyObject *column, *value;
  while (PyDict_Next(result.ptr(), &pos, &column, &value)) {
    columns.push_back(nb::borrow(column));
    values.push_back(nb::borrow(value));
  }
  RowMaker maker(b, table, table_description);
  maker.columns(columns, /*unique=*/true);
  return maker.row(values.data());
}

}  // namespace ops
}  // namespace orvane::sql
