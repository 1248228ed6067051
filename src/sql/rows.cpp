// Table descriptions and result rows.
#include "json/json.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "sql/ops.h"

#include <mutex>
#include <unordered_map>

namespace orvane::sql {

namespace {

// The process-wide memo of table descriptions, keyed by (connection object, table
// name). It holds no reference to a connection object: a weak reference per object
// removes the object's entries when it is destroyed, so they can never be served to
// another object that later gets the same address. Empty descriptions (tables that
// do not exist yet) are not kept.
//
// The mutex guards the maps; no Python code runs while it is held (values are
// released only after it is let go), so a finalizer cannot re-enter it.
class DescriptionMemo {
 public:
  nb::object find(nb::handle obj, std::string_view table) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(key_of(obj));
    if (it == objects_.end()) return nb::object();
    // The weak reference tells whether the entry still belongs to this object.
    if (!belongs(it->second, obj)) return nb::object();
    auto t = it->second.tables.find(std::string(table));
    if (t == it->second.tables.end()) return nb::object();
    return t->second;
  }

  void store(nb::handle obj, std::string_view table, nb::handle description) {
    const uintptr_t key = key_of(obj);
    nb::object replaced;  // released after the lock is let go
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = objects_.find(key);
      if (it != objects_.end() && belongs(it->second, obj)) {
        nb::object& slot = it->second.tables[std::string(table)];
        replaced = std::move(slot);
        slot = nb::borrow(description);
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
        nb::object& slot = e.tables[std::string(table)];
        replaced = std::move(slot);
        slot = nb::borrow(description);
        return;
      }
      stale = std::move(e);
      e = Entry{};
      e.weakref = std::move(weakref);
      e.tables.emplace(std::string(table), nb::borrow(description));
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
  struct Entry {
    nb::object weakref;
    std::unordered_map<std::string, nb::object> tables;
  };
  static uintptr_t key_of(nb::handle obj) { return reinterpret_cast<uintptr_t>(obj.ptr()); }
  static bool belongs(const Entry& e, nb::handle obj) {
    return e.weakref.is_valid() && PyWeakref_GET_OBJECT(e.weakref.ptr()) == obj.ptr();
  }

  std::mutex mutex_;
  std::unordered_map<uintptr_t, Entry> objects_;
};

// Never destroyed: Python objects must not be released after the interpreter ends.
DescriptionMemo& memo() {
  static DescriptionMemo* m = new DescriptionMemo();
  return *m;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The row's six values, unpacked as Python's tuple unpacking would.
nb::object six_values(nb::handle row) {
  nb::object t = nb::steal(PySequence_Tuple(row.ptr()));
  if (!t.is_valid()) throw nb::python_error();
  Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
  if (n > 6) throw nb::value_error("too many values to unpack (expected 6)");
  if (n < 6) {
    std::string msg = "not enough values to unpack (expected 6, got " + std::to_string(n) + ")";
    throw nb::value_error(msg.c_str());
  }
  return t;
}

PyObject* get_item(nb::handle dict, nb::handle key) {
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (!v && PyErr_Occurred()) throw nb::python_error();
  return v;
}

nb::object subscript(nb::handle obj, const char* key) {
  nb::object k = nb::str(key);
  PyObject* v = PyObject_GetItem(obj.ptr(), k.ptr());
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

bool has_key(nb::handle obj, const char* key) {
  nb::object k = nb::str(key);
  int r = PySequence_Contains(obj.ptr(), k.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

// Field names of exactly 33 characters that begin with "f" never reach a row.
bool is_dropped_name(nb::handle name) {
  return PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 33 &&
         PyUnicode_READ_CHAR(name.ptr(), 0) == 'f';
}

nb::list decoded_items(nb::handle metadata, const char* key) {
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

}  // namespace

nb::object process_field(nb::handle field_type, nb::handle value) {
  std::string_view type = py::str_view(field_type);
  if (ascii_iequals(type, "json")) {
    if (PyUnicode_Check(value.ptr())) {
      try {
        return json::loads(value);
      } catch (nb::python_error& e) {
        if (!json::is_decode_error(e)) throw;
        return nb::borrow(value);  // not JSON: kept as text
      }
    }
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) return json::loads(value);
  }
  if (PyMemoryView_Check(value.ptr()) && ascii_iequals(type, "bytea")) {
    PyObject* bytes = PyBytes_FromObject(value.ptr());
    if (!bytes) throw nb::python_error();
    return nb::steal(bytes);
  }
  return nb::borrow(value);
}

namespace ops {

nb::object describe_table(Builder& b, nb::handle table) {
  std::string_view name = py::str_view(table);
  if (nb::object cached = memo().find(b.self(), name); cached.is_valid()) return cached;

  std::string statement = "pragma table_info(";
  append_quoted(statement, name, "'");
  statement += ");";
  nb::object cursor = b.self().attr("execute")(nb::str(statement.data(), statement.size()));
  nb::object rows = cursor.attr("fetchall")();
  nb::dict description;
  nb::object it = nb::steal(PyObject_GetIter(rows.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  while (PyObject* row = PyIter_Next(it.ptr())) {
    nb::object values = six_values(nb::steal(row));
    description[PyTuple_GET_ITEM(values.ptr(), 1)] = nb::handle(PyTuple_GET_ITEM(values.ptr(), 2));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  // A table that does not exist (yet) has no columns: describe it again next time.
  if (PyDict_GET_SIZE(description.ptr()) > 0) memo().store(b.self(), name, description);
  return description;
}

nb::object process_result(Builder& b, nb::handle table, nb::handle result,
                          nb::handle table_description) {
  nb::handle primary = fw::primary_key();
  nb::handle secondary = fw::secondary_key();
  nb::object metadata_key = nb::str(kMetadataField.data(), kMetadataField.size());

  // 1. The class version for the reverse name mapping.
  nb::object class_version = nb::borrow(fw::versions_latest());
  nb::object joined_metadata;  // result's _metadata, decoded
  if (PyObject* found = get_item(result, metadata_key)) {
    nb::object m = nb::borrow(found);
    joined_metadata = PyUnicode_Check(m.ptr()) ? json::loads(m) : m;
    class_version = subscript(subscript(joined_metadata, "address"), "class_version");
  }

  // 2-3. The data columns, named by the reverse mapping and decoded.
  nb::dict row;
  Py_ssize_t pos = 0;
  PyObject *column, *value;
  std::vector<std::pair<nb::object, nb::object>> columns;
  while (PyDict_Next(result.ptr(), &pos, &column, &value))
    columns.emplace_back(nb::borrow(column), nb::borrow(value));
  for (auto& [col, val] : columns) {
    PyObject* found = get_item(table_description, col);
    if (!found) continue;
    nb::object type = nb::borrow(found);  // held while the hooks run
    if (fw::equals(col, primary) || fw::equals(col, secondary)) continue;
    nb::object field = b.field_reverse_map(table, col, class_version);
    // Every described column is decoded, also one whose field name is then dropped:
    // a value that cannot be decoded fails the row either way.
    nb::object decoded = b.process_field(type, val);
    if (is_dropped_name(field)) continue;
    row[field] = decoded;
  }

  // 4. A real _metadata column holding JSON text is decoded.
  if (PyObject* m = get_item(row, metadata_key)) {
    if (PyUnicode_Check(m)) row[metadata_key] = json::loads(m);
  } else if (joined_metadata.is_valid()) {
    // 5. The joined metadata object, with its reference lists decoded.
    nb::object metadata = joined_metadata;
    row[metadata_key] = metadata;
    for (const char* key : {"reference_to", "referenced_by"}) {
      nb::list decoded = decoded_items(metadata, key);
      if (PyObject_SetItem(metadata.ptr(), nb::str(key).ptr(), decoded.ptr()) < 0)
        throw nb::python_error();
    }
  }

  // 6-7. Object id and version.
  if (PyObject* id = get_item(result, primary)) row["_object_id"] = nb::handle(id);
  if (PyObject* version = get_item(result, secondary)) {
    row["_object_version"] = nb::handle(version);
  } else if (PyObject* m = get_item(row, metadata_key)) {
    nb::handle metadata(m);
    if (py::truthy(metadata) && has_key(metadata, "address"))
      row["_object_version"] = subscript(subscript(metadata, "address"), "object_version");
  }
  return row;
}

}  // namespace ops
}  // namespace orvane::sql
