// Writing object versions: one inserted row per version, in the table of its
// class version, with the partition keys from the address.
#include "py/arguments.h"
#include "py/dispatch.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "sql/ops.h"
#include "store/deep_copy.h"
#include "store/operations.h"
#include "store/revert_log.h"
#include "store/support.h"
#include "store/written_rows.h"

#include <array>
#include <memory>
#include <optional>

namespace orvane::store {

using namespace detail;

namespace {

// A new dict holding the data's own items, keys in the caller's order.
nb::dict share_row(nb::handle data) {
  if (PyDict_CheckExact(data.ptr())) {
    PyObject* row = PyDict_Copy(data.ptr());
    if (!row) throw nb::python_error();
    return nb::steal<nb::dict>(row);
  }
  nb::dict row;
  if (PyDict_Merge(row.ptr(), data.ptr(), 1) != 0) throw nb::python_error();
  return row;
}

// The rows written are copies of the caller's data, so that the data is never
// changed and nothing of the store's aliases it. A copy that nothing can observe is
// not made: when the statement builder and the value conversion run natively (the
// builder's own, or a dialect's registered C++ body: they only read the values,
// into statement parameters and JSON text), every other step that sees the values
// (`values_native`) does too, and no value's own copy would run Python code, the row
// takes the data's values as they are. Otherwise (a Python override sees the row or
// its values) the row is a deep copy.
class RowSource {
 public:
  RowSource(sql::Builder& b, sql::Builder::Hook statement, bool values_native = true)
      : native_(values_native && b.runs_natively(statement) && b.ours(sql::Builder::kToSqlValue)) {}

  nb::dict row(nb::handle data) const {
    if (native_ && PyDict_Check(data.ptr())) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      bool plain = true;
      while (plain && PyDict_Next(data.ptr(), &pos, &key, &value))
        plain = DeepCopy::copies_natively(value);
      if (plain) return share_row(data);
    }
    return copy_data(data);
  }

 private:
  bool native_;
};

// Whether an address names the class name and class version of the first one given.
// Where the addresses' class reads both from the instance's __dict__ (as
// py::instance_attr finds them: the generic lookup, no class of the MRO holding
// either name), each address's dict is read once for both.
class SameClassVersion {
 public:
  explicit SameClassVersion(nb::handle first)
      : type_(Py_TYPE(first.ptr())),
        name_(py::instance_attr(first, names().class_name)),
        version_(py::instance_attr(first, names().class_version)) {
    if (!py::generic_lookup(type_) || py::find_on_type(type_, names().class_name) ||
        py::find_on_type(type_, names().class_version))
      return;
    PyObject* dict = PyObject_GenericGetDict(first.ptr(), nullptr);
    if (!dict) {
      PyErr_Clear();  // no __dict__: the full lookup
      return;
    }
    Py_DECREF(dict);
    from_dict_ = true;
  }

  bool operator()(nb::handle address) const {
    if (from_dict_ && Py_TYPE(address.ptr()) == type_) {
      PyObject* dict = PyObject_GenericGetDict(address.ptr(), nullptr);
      if (!dict) throw nb::python_error();
      nb::object owner = nb::steal(dict);
      // Both held: comparing the version runs its __eq__, which may replace either
      // item of the dict (and free the object the dict held).
      nb::object version, name;
      if (PyObject* v = PyDict_GetItemWithError(dict, names().class_version)) {
        version = nb::borrow(v);
        if (PyObject* n = PyDict_GetItemWithError(dict, names().class_name)) name = nb::borrow(n);
      }
      if (name.is_valid())
        return sql::fw::equals(version, version_) && sql::fw::equals(name, name_);
      if (PyErr_Occurred()) throw nb::python_error();
    }
    return sql::fw::equals(py::instance_attr(address, names().class_version), version_) &&
           sql::fw::equals(py::instance_attr(address, names().class_name), name_);
  }

 private:
  PyTypeObject* type_;
  nb::object name_, version_;
  bool from_dict_ = false;
};

nb::object item(nb::handle mapping, PyObject* key) {
  PyObject* v = PyObject_GetItem(mapping.ptr(), key);
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

// Which keys of a row are columns of the table, and how a write checks the values of
// each (sql::json_check_of): made for the keys of a row (the same key objects, in the
// same order) against a table description and a dialect.
struct ColumnFilter {
  const sql::Dialect* dialect = nullptr;  // whose JSON checks `json` holds
  std::vector<nb::object> keys;
  std::vector<bool> present;
  bool all_present = false;
  std::vector<sql::JsonCheck> json;
  bool any_json = false;

  // Whether this filter is the one made for `count` keys, `key_at(i)` the i-th, and
  // `of`, against the description it was made with.
  template <typename KeyAt>
  bool holds(const sql::Dialect* of, std::size_t count, KeyAt key_at) const {
    if (of != dialect || count != keys.size()) return false;
    for (std::size_t i = 0; i < count; ++i)
      if (key_at(i) != keys[i].ptr()) return false;
    return true;
  }
};

// A row's filter. A filter is never changed once made: a kept one is replaced whole,
// and the one in use stays alive meanwhile.
using KeyFilter = std::shared_ptr<const ColumnFilter>;

// The filters of the last tables written by this thread, kept across operations for
// the same description: the memo's own copy of a table's description
// (sql::ops::own_description), which never changes, so that a filter made against it
// stays true to it. Only filters of keys that are exact str are kept, so that no
// object of a caller's (a key of a str subclass, whose class may hold anything)
// outlives its call. Never freed: the references stay valid past the interpreter's
// end.
class KeptFilters {
 public:
  // The filter kept for the description (null when none is).
  static KeyFilter find(nb::handle columns) {
    for (const Slot& slot : slots().kept)
      if (slot.columns.ptr() == columns.ptr()) return slot.filter;
    return nullptr;
  }

  // Keeps `made` for the description, in place of the filter kept for it, else of the
  // oldest.
  static void keep(nb::handle columns, const KeyFilter& made) {
    Slots& s = slots();
    for (Slot& slot : s.kept)
      if (slot.columns.ptr() == columns.ptr()) {
        slot.filter = made;
        return;
      }
    Slot& slot = s.kept[s.next];
    s.next = (s.next + 1) % s.kept.size();
    slot.filter = made;
    slot.columns = nb::borrow(columns);
  }

 private:
  struct Slot {
    nb::object columns;  // the table description it was made against, held
    KeyFilter filter;
  };
  struct Slots {
    std::array<Slot, 4> kept;
    std::size_t next = 0;
  };
  static Slots& slots() {
    thread_local Slots* s = new Slots;
    return *s;
  }
};

// What one table needs for its rows: name, kind and columns.
struct Target {
  nb::str name;
  bool internal = false;
  bool metadata = false;
  nb::object columns;  // the table description (column name -> type)
  // Whether `columns` is the memo's own copy of the description, which never changes
  // (sql::ops::own_description): its filters are kept across operations.
  bool kept_description = false;
  bool no_columns = false;  // described without any: the table does not exist
  // The builder's, which decides the JSON checks of its columns and the address's
  // (add_keys).
  const sql::Dialect* dialect = nullptr;
  // Whether the values of such columns are checked: while the statement builder (the
  // builder's own or an engine's registered body) and the value conversion are the
  // store's own (an override decides what it binds).
  bool check_json = false;
  // Whether a text is written as it is: not when `process_value_before_insert`
  // prepares the values (put's texts for json columns become their JSON text), when the
  // escapes of texts are not checked (sql::JsonCheck::kEscapes).
  bool texts_as_given = true;
};

Target target_of(sql::Builder& b, nb::handle table_name) {
  Target t;
  t.name = table_name_text(table_name);
  t.dialect = &b.dialect();
  const py::Text text(t.name);
  t.internal = sql::is_internal_table_name(text);
  t.metadata = text.view() == "metadata";
  return t;
}

// Describes the table its rows are written into by the statement hook `statement`.
void describe(sql::Builder& b, Target& t, sql::Builder::Hook statement) {
  if (b.ours(sql::Builder::kDescribeTable) && PyUnicode_Check(t.name.ptr())) {
    sql::ops::Described described = sql::ops::own_description(b, t.name);
    t.columns = std::move(described.columns);
    t.kept_description = described.kept;
  } else {
    t.columns = b.describe_table(t.name);
  }
  t.check_json = b.runs_natively(statement) && b.ours(sql::Builder::kToSqlValue);
  const Py_ssize_t size = PyDict_Check(t.columns.ptr()) ? PyDict_GET_SIZE(t.columns.ptr())
                                                        : PyObject_Length(t.columns.ptr());
  if (size < 0) PyErr_Clear();  // a description that is no collection is read as any other
  t.no_columns = size == 0;
}

// Sends the INSERT of rows of `t`. The rows of a table described without columns have
// none left, and the engine refuses the INSERT of no columns: its error, as `execute`
// reports it, gets a note naming the table and why (asked before the INSERT runs,
// which may spoil the transaction for further statements).
void send_insert(nb::handle self, sql::Builder& b, const Target& t, const sql::Statement& st) {
  if (!t.no_columns) {
    run_statement(self, st);
    return;
  }
  const std::string table = py::text_of(t.name);
  const std::string note = columns_hidden(b, t.name)
                               ? "Table " + table +
                                     " has no columns the role may see: it exists but the role has "
                                     "no privilege on it"
                               : "Table " + table +
                                     " has no columns, so it does not exist: create it with the "
                                     "table-schema service's create_table, or check the address's "
                                     "class version";
  try {
    run_statement(self, st);
  } catch (nb::python_error& e) {
    py::add_note(e.value(), note);
    throw;
  }
}

// The keys of the rows an INSERT is given, in order, as a revert finds them in the
// written version's address: (object id, object version, or None in an internal
// table).
using RowKeys = std::vector<std::pair<nb::object, nb::object>>;

// How an INSERT runs: through `txn`, its statement written by the builder hook
// `hook`; with `keys` (while the write records), what it wrote is noted in the
// innermost level (WrittenRows).
struct InsertOf {
  const engine::TxnPolicy& txn;
  sql::Builder::Hook hook;
  const RowKeys* keys = nullptr;
  bool one_row = false;  // an INSERT of one row (put's)
};

// Sends the INSERT `st` straight to the driver where the driver finds that the engine
// writes it whole by itself (run_statement_whole): only a statement of the builder's
// own, run by the store's own `execute` (a Python `execute` or builder hook may send
// anything, and runs inside the savepoint); false when nothing was sent.
bool send_whole_insert(nb::handle self, const InsertOf& how, sql::Builder& b, const Target& t,
                       const sql::Statement& st) {
  if (t.no_columns || !b.runs_natively(how.hook) || !own(self, kExecute, names().execute))
    return false;
  return run_statement_whole(self, st, t.name, how.one_row);
}

// The first column of each row of `st`'s result, run through the object's `execute`.
std::vector<nb::object> first_column(nb::handle self, const sql::Statement& st) {
  std::vector<nb::object> values;
  if (own(self, kExecute, names().execute)) {
    struct Collect : engine::RowSink {
      std::vector<nb::object>& out;
      explicit Collect(std::vector<nb::object>& o) : out(o) {}
      void columns(std::vector<nb::object>) override {}
      void row(nb::object* v) override { out.push_back(std::move(v[0])); }
    } sink(values);
    execute_statement_rows(self, st, sink);
    return values;
  }
  nb::object cursor = execute_statement(self, st);
  for (nb::handle row : cursor.attr("fetchall")()) values.push_back(nb::borrow(row[0]));
  return values;
}

// The keys of each row whose handle is in `handles`, read back by its handle (some
// rows of the INSERT were skipped): the first of the given keys not matched yet that
// reads alike, else the keys as stored (which no record names: the row stays).
RowKeys keys_of_handles(nb::handle self, sql::Builder& b, const Target& t, const RowKeys& given,
                        const std::vector<nb::object>& handles) {
  const sql::Dialect& d = b.dialect();
  const Framework& f = framework();
  sql::Statement st;
  st.text = "SELECT ";
  sql::append_quoted(st.text, py::Text(nb::handle(f.primary_key)), d.write_quote);
  st.text += ", ";
  sql::append_quoted(st.text, py::Text(nb::handle(t.internal ? f.primary_key : f.secondary_key)),
                     d.write_quote);
  st.text += " FROM ";
  sql::append_quoted(st.text, py::Text(t.name), d.write_quote);
  st.text += " WHERE ";
  st.text.append(d.row_handle);
  st.text += " = ";
  st.text.append(d.marker);
  std::vector<bool> taken(given.size(), false);
  RowKeys out;
  for (const nb::object& handle : handles) {
    st.params = {handle};
    nb::object rows = execute_statement(self, st).attr("fetchall")();
    if (nb::len(rows) != 1) {
      out.emplace_back(nb::none(), nb::none());
      continue;
    }
    nb::handle row = rows[0];
    std::size_t j = 0;
    for (; j < given.size(); ++j)
      if (!taken[j] && nb::str(row[0]).equal(nb::str(given[j].first)) &&
          (t.internal || nb::str(row[1]).equal(nb::str(given[j].second))))
        break;
    if (j < given.size()) {
      taken[j] = true;
      out.push_back(given[j]);
    } else {
      out.emplace_back(nb::borrow(row[0]), t.internal ? nb::none() : nb::borrow(row[1]));
    }
  }
  return out;
}

// Runs the INSERT through the store's nesting policy, so that it writes all its rows
// or none (engine::TxnPolicy::write_whole), and notes what it wrote (returning the
// number of rows written, where the engine told it): the handles of
// its rows as the engine gives them, read from its own result where the dialect's
// INSERT returns them (only a statement of the builder's own: a hook written in
// Python is run as it is), else as the driver watches the table. Where neither
// tells, the level's undo of the table goes by its keys alone.
std::optional<std::size_t> run_insert(nb::handle self, const InsertOf& how, sql::Builder& b,
                                      const Target& t, const sql::Statement& st) {
  if (!how.keys || t.no_columns) {
    how.txn.write_whole(
        self, [&] { send_insert(self, b, t, st); },
        [&] { return send_whole_insert(self, how, b, t, st); });
    if (how.keys)
      WrittenRows(self).note(t.name, nullptr, *how.keys,
                             [](const std::vector<nb::object>&) { return RowKeys(); });
    return std::nullopt;
  }
  const sql::Dialect& d = b.dialect();
  std::optional<engine::Written> written;
  // `send()` with the driver watching the table, where it can; false when it sent nothing.
  auto watched = [&](auto&& send) {
    std::shared_ptr<engine::Driver> driver =
        engine::driver_of(py::instance_attr(self, names().connection));
    std::unique_ptr<engine::WriteWatch> watch =
        driver && driver->is_open() ? driver->watch_writes(py::Text(t.name)) : nullptr;
    if (!send()) return false;
    if (watch) written = watch->written();
    return true;
  };
  auto by_engine = [&] {
    return d.returning_row_handle.empty() &&
           watched([&] { return send_whole_insert(self, how, b, t, st); });
  };
  how.txn.write_whole(
      self,
      [&] {
        if (!d.returning_row_handle.empty()) {
          if (!b.runs_natively(how.hook)) {
            send_insert(self, b, t, st);
            return;
          }
          sql::Statement returning = st;
          if (st.text_object.is_valid()) {
            returning.text = py::text_of(st.text_object);
            returning.text_object = nb::object();
          }
          returning.text.append(d.returning_row_handle);
          written.emplace();
          written->handles = first_column(self, returning);
          return;
        }
        watched([&] {
          send_insert(self, b, t, st);
          return true;
        });
      },
      by_engine);
  WrittenRows(self).note(t.name, written ? &*written : nullptr, *how.keys,
                         [&](const std::vector<nb::object>& handles) {
                           return keys_of_handles(self, b, t, *how.keys, handles);
                         });
  if (!written) return std::nullopt;
  return written->handles.size();
}

// The keys of a row of `t` at `address` (RowKeys).
std::pair<nb::object, nb::object> row_keys(const Target& t, nb::handle address) {
  const Names& n = names();
  return {py::instance_attr(address, n.object_id),
          t.internal ? nb::none() : py::instance_attr(address, n.object_version)};
}

// The partition keys of a row (and, in the metadata table, the described object's
// id and version), each given to `set(key, value)` in the row's order. The address's
// parts are refused first when the metadata could not keep them (check_address_part).
template <typename Set>
void add_keys(const Target& t, nb::handle address, nb::handle data, Set&& set) {
  const Framework& f = framework();
  const Names& n = names();
  nb::object id = py::instance_attr(address, n.object_id);
  check_address_part(*t.dialect, n.object_id, id);
  nb::object version;
  if (!t.internal) {
    version = py::instance_attr(address, n.object_version);
    check_address_part(*t.dialect, n.object_version, version);
  }
  set(f.primary_key, std::move(id));
  if (t.metadata) {
    static PyObject* address_key = py::interned("address");
    nb::object described = item(data, address_key);
    nb::object described_id = item(described, n.object_id);
    nb::object described_version = item(described, n.object_version);
    set(n.object_id, std::move(described_id));
    set(n.object_version, std::move(described_version));
  }
  if (!t.internal) set(f.secondary_key, std::move(version));
}

// The data's copy with the partition keys.
nb::dict keyed_row(const Target& t, const RowSource& source, nb::handle address, nb::handle data) {
  nb::dict row = source.row(data);
  add_keys(t, address, data, [&row](PyObject* key, nb::object value) {
    if (PyDict_SetItem(row.ptr(), key, value.ptr()) != 0) throw nb::python_error();
  });
  return row;
}

// The filter of the table's columns for a row of `count` keys, `key_at(i)` the i-th.
template <typename KeyAt>
KeyFilter filter_of_keys(const Target& t, std::size_t count, KeyAt key_at) {
  if (t.kept_description)
    if (KeyFilter kept = KeptFilters::find(t.columns);
        kept && kept->holds(t.dialect, count, key_at))
      return kept;

  auto f = std::make_shared<ColumnFilter>();
  f->dialect = t.dialect;
  f->keys.reserve(count);
  f->all_present = true;
  bool keep = t.kept_description;
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* key = key_at(i);
    keep = keep && PyUnicode_CheckExact(key);
    int found = PySequence_Contains(t.columns.ptr(), key);
    if (found < 0) throw nb::python_error();
    // No column has a name the engine would cut: its value would be lost without a word.
    if (!found) sql::check_name_bytes(*t.dialect, key, "Field name");
    const sql::JsonCheck json =
        found ? sql::json_check_of(*t.dialect, item(t.columns, key).ptr()) : sql::JsonCheck::kNone;
    f->keys.push_back(nb::borrow(key));
    f->present.push_back(found != 0);
    f->all_present = f->all_present && found;
    f->json.push_back(json);
    f->any_json = f->any_json || json != sql::JsonCheck::kNone;
  }
  if (keep) KeptFilters::keep(t.columns, f);
  return f;
}

// Refuses `value` of the column `column`, one whose values a write checks as `how`
// says, when the engine's JSON functions could not read it back
// (sql::check_json_column_value). The values the conversion writes as JSON, and None,
// need no look, nor an int where the value is checked as the engine's JSON functions
// read it (sql::JsonCheck::kValue).
inline void check_json_column(sql::Builder& b, nb::handle column, PyObject* value,
                              sql::JsonCheck how) {
  if (PyDict_CheckExact(value) || PyList_CheckExact(value) || value == Py_None ||
      (PyLong_CheckExact(value) && how == sql::JsonCheck::kValue))
    return;
  sql::check_json_column_value(b, column, value, how);
}

// check_json_column for each such column of a row, its values given in the filter's key
// order by `value_at(i)`.
template <typename ValueAt>
void check_json_columns(sql::Builder& b, const Target& t, const ColumnFilter& filter,
                        ValueAt value_at) {
  if (!filter.any_json || !t.check_json) return;
  for (std::size_t i = 0; i < filter.json.size(); ++i)
    if (filter.json[i] == sql::JsonCheck::kValue ||
        (filter.json[i] >= sql::JsonCheck::kEscapes && t.texts_as_given))
      check_json_column(b, filter.keys[i], nb::handle(value_at(i)).ptr(), filter.json[i]);
}

// The columns `_fields_map` gives the keys of a row, in order.
struct KeyColumns {
  std::vector<nb::object> columns;
  bool unchanged = true;  // every key is its own column
  bool texts = true;      // every column is an exact str
};

// The columns of `count` keys, `key_at(i)` the i-th, each through the object's
// `_fields_map`.
template <typename KeyAt>
KeyColumns columns_of_keys(sql::Builder& b, const Target& t, std::size_t count, KeyAt key_at) {
  KeyColumns out;
  out.columns.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* key = key_at(i);
    nb::object column = b.fields_map(t.name, key);
    const bool text = PyUnicode_CheckExact(column.ptr());
    out.unchanged =
        out.unchanged && (column.ptr() == key || (text && PyUnicode_CheckExact(key) &&
                                                  PyUnicode_Compare(column.ptr(), key) == 0));
    out.texts = out.texts && text;
    out.columns.push_back(std::move(column));
  }
  return out;
}

// The row as written: keys mapped to columns when asked, then only the table's
// columns, in the row's order.
nb::dict column_row(sql::Builder& b, Target& t, nb::dict row, bool map_columns) {
  if (map_columns) {
    // Each key's column, in order; the row stays as it is when every key is its own
    // column.
    std::vector<PyObject*> keys;
    keys.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(row.ptr())));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(row.ptr(), &pos, &key, &value)) keys.push_back(key);
    KeyColumns mapping =
        columns_of_keys(b, t, keys.size(), [&keys](std::size_t i) { return keys[i]; });
    if (!mapping.unchanged) {
      nb::dict mapped;
      pos = 0;
      for (std::size_t i = 0;
           i < mapping.columns.size() && PyDict_Next(row.ptr(), &pos, &key, &value); ++i)
        if (PyDict_SetItem(mapped.ptr(), mapping.columns[i].ptr(), value) != 0)
          throw nb::python_error();
      row = std::move(mapped);
    }
  }

  // The row is our own: when every key is a column it is kept whole.
  std::vector<PyObject*> keys, values;
  keys.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(row.ptr())));
  values.reserve(keys.capacity());
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(row.ptr(), &pos, &key, &value)) {
    keys.push_back(key);
    values.push_back(value);
  }
  const KeyFilter filter =
      filter_of_keys(t, keys.size(), [&keys](std::size_t i) { return keys[i]; });
  check_json_columns(b, t, *filter, [&values](std::size_t i) { return values[i]; });
  if (filter->all_present) return row;

  nb::dict kept;
  pos = 0;
  std::size_t i = 0;
  while (PyDict_Next(row.ptr(), &pos, &key, &value))
    if (i < filter->present.size() && filter->present[i++] &&
        PyDict_SetItem(kept.ptr(), key, value) != 0)
      throw nb::python_error();
  return kept;
}

// The row with each value as the object's `process_value_before_insert(value,
// column type)` gives it, a value the engine refuses for a column it checks as JSON
// refused (sql::JsonCheck::kSentType).
nb::dict processed_row(nb::handle self, sql::Builder& b, const Target& t, nb::dict row) {
  const Names& n = names();
  const StoreModule* direct = own(self, kProcessValueBeforeInsert, n.process_value_before_insert);
  nb::dict out;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(row.ptr(), &pos, &key, &value)) {
    PyObject* type = PyObject_GetItem(t.columns.ptr(), key);
    if (!type) throw nb::python_error();
    nb::object column_type = nb::steal(type);
    nb::object processed =
        direct ? direct->rules->process_value_to_write(value, column_type, key)
               : call_method(self, n.process_value_before_insert, {value, column_type.ptr()});
    if (t.check_json) sql::check_sent_type(b, key, processed, column_type);
    if (PyDict_SetItem(out.ptr(), key, processed.ptr()) != 0) throw nb::python_error();
  }
  return out;
}

// The row of one `put` as its (key, value) pairs, made without a dict, for the
// builder's own INSERT (which reads the pairs only).
using Items = std::vector<std::pair<nb::object, nb::object>>;

// The data's pairs, when the row can be made of them: the builder's own INSERT and
// value conversion write it (see RowSource: nothing can observe a copy of the data,
// so the pairs take the data's values), and the data is a dict whose keys are all
// exact str, as are the keys the row adds, so that key equality is text equality.
// Empty otherwise.
std::optional<Items> direct_pairs(sql::Builder& b, sql::Builder::Hook statement, nb::handle data) {
  const Framework& f = framework();
  if (!PyDict_CheckExact(data.ptr()) || !PyUnicode_CheckExact(f.primary_key) ||
      !PyUnicode_CheckExact(f.secondary_key) || !b.ours(statement) ||
      !b.ours(sql::Builder::kToSqlValue))
    return std::nullopt;
  Items items;
  items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(data.ptr())) + 3);
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !DeepCopy::copies_natively(value)) return std::nullopt;
    items.emplace_back(nb::borrow(key), nb::borrow(value));
  }
  return items;
}

// Sets the pair of `key` (an exact str, as are the keys of `items`) the way a dict
// item assignment does: an equal key keeps its place and its key object.
void set_pair(Items& items, PyObject* key, nb::object value) {
  for (auto& [k, v] : items)
    if (py::same_text(k.ptr(), key)) {
      v = std::move(value);
      return;
    }
  items.emplace_back(nb::borrow(key), std::move(value));
}

// keyed_row over the data's pairs.
Items keyed_pairs(const Target& t, nb::handle address, nb::handle data, Items items) {
  add_keys(t, address, data,
           [&items](PyObject* key, nb::object value) { set_pair(items, key, std::move(value)); });
  return items;
}

// column_row (without mapping) over the pairs of a row.
Items column_pairs(sql::Builder& b, const Target& t, Items items) {
  const KeyFilter filter =
      filter_of_keys(t, items.size(), [&items](std::size_t i) { return items[i].first.ptr(); });
  check_json_columns(b, t, *filter, [&items](std::size_t i) { return items[i].second; });
  if (!filter->all_present) {
    Items kept;
    kept.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
      if (filter->present[i]) kept.push_back(std::move(items[i]));
    items = std::move(kept);
  }
  return items;
}

// The columns the keys of the last row mapped to, kept for the next rows with the
// very same keys in the same order while mapping runs no Python code (bulk_put).
struct MappedKeys {
  std::vector<PyObject*> keys;  // kept alive by `owners`
  std::vector<nb::object> owners;
  std::vector<nb::object> columns;
  bool unchanged = false;
};

// The pairs under their columns (exact str, one per pair), the way column_row's dict
// of columns takes them: a column named twice keeps its first place and its last
// value.
bool set_columns(Items& items, const std::vector<nb::object>& columns) {
  Items mapped;
  mapped.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    set_pair(mapped, columns[i].ptr(), std::move(items[i].second));
  items = std::move(mapped);
  return true;
}

// column_row's mapping over the pairs of a row: each key through the object's
// `_fields_map`. The pairs stay when every key is its own column; columns that are
// all exact str take the keys' places the way column_row's dict of columns does (a
// column named twice keeps its first place and its last value). Otherwise that dict
// is made: false, with the mapped row in `as_dict`. With `memo`, a row with the keys
// of the last row whose mapping ran no Python code takes that row's columns.
bool map_pairs(sql::Builder& b, const Target& t, Items& items, nb::dict& as_dict,
               MappedKeys* memo) {
  if (memo && memo->keys.size() == items.size()) {
    bool same = true;
    for (std::size_t i = 0; same && i < items.size(); ++i)
      same = memo->keys[i] == items[i].first.ptr();
    if (same && memo->unchanged) return true;
    if (same) return set_columns(items, memo->columns);
  }
  auto [columns, unchanged, texts] =
      columns_of_keys(b, t, items.size(), [&items](std::size_t i) { return items[i].first.ptr(); });
  if (memo && texts && b.maps_fields_natively(t.name)) {
    // Every key of the pairs is an exact str (direct_pairs): the same keys map alike.
    memo->keys.clear();
    for (const auto& kv : items) memo->keys.push_back(kv.first.ptr());
    memo->columns = columns;
    memo->unchanged = unchanged;
    memo->owners.clear();
    for (const auto& kv : items) memo->owners.push_back(kv.first);
  }
  if (unchanged) return true;
  if (!texts) {
    for (std::size_t i = 0; i < items.size(); ++i)
      if (PyDict_SetItem(as_dict.ptr(), columns[i].ptr(), items[i].second.ptr()) != 0)
        throw nb::python_error();
    return false;
  }
  return set_columns(items, columns);
}

// bulk_put's statement over the data's pairs, when every item's data allows them
// (direct_pairs, with the builder's own bulk INSERT); empty otherwise. Whether they
// do is known before any row is made: making the pairs reads only exact dicts. The
// rows then take the steps of keyed_row and column_row over their pairs; a row whose
// columns (with `map_columns`) are not all exact str turns the rows into dicts from
// there on, as the general route makes them.
std::optional<sql::Statement> direct_bulk_statement(
    sql::Builder& b, Target& t, const std::vector<std::pair<nb::object, nb::object>>& items,
    bool map_columns, const RowSource& source) {
  sql::ops::Rows rows;
  rows.reserve(items.size());
  for (const auto& [address, data] : items) {
    std::optional<Items> made = direct_pairs(b, sql::Builder::kBuildBulkInsert, data);
    if (!made) return std::nullopt;
    rows.push_back(std::move(*made));
  }
  MappedKeys memo;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Items row = keyed_pairs(t, items[i].first, items[i].second, std::move(rows[i]));
    nb::dict mapped;
    if (map_columns && !map_pairs(b, t, row, mapped, &memo)) {
      nb::list dicts;
      for (std::size_t j = 0; j < i; ++j) {
        nb::dict made;
        for (const auto& [key, value] : rows[j])
          if (PyDict_SetItem(made.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
        dicts.append(made);
      }
      dicts.append(column_row(b, t, mapped, false));
      for (std::size_t j = i + 1; j < items.size(); ++j)
        dicts.append(column_row(b, t, keyed_row(t, source, items[j].first, items[j].second), true));
      return b.build_bulk_insert_statement(t.name, dicts);
    }
    rows[i] = column_pairs(b, t, std::move(row));
  }
  return sql::ops::build_bulk_insert_statement(b, t.name, rows);
}

// bulk_put's direct route (direct_bulk_statement's, keys not mapped) over rows that
// share one layout: every item's data an exact dict with the very keys of the first
// item's (the same exact str objects, in the same order), each value one that copies
// natively. The pairs of the first row, made as keyed_pairs and column_pairs make
// them, tell where each column's value comes from (a data value, or one that add_keys
// sets, which add_keys sets by the table alone); every row's values are then placed by
// that without making its pairs. The same values, read and set in the same order, as
// direct_bulk_statement's. Empty, with nothing done that could be observed, when the
// items do not allow it.
std::optional<sql::Statement> shared_layout_bulk_statement(
    sql::Builder& b, Target& t, const std::vector<std::pair<nb::object, nb::object>>& items) {
  const Framework& f = framework();
  PyObject* first = items.front().second.ptr();
  if (!PyDict_CheckExact(first) || !PyUnicode_CheckExact(f.primary_key) ||
      !PyUnicode_CheckExact(f.secondary_key) || !b.ours(sql::Builder::kBuildBulkInsert) ||
      !b.ours(sql::Builder::kToSqlValue))
    return std::nullopt;
  const auto width = static_cast<std::size_t>(PyDict_GET_SIZE(first));
  std::vector<PyObject*> keys;  // the first row's, kept alive by key_owners
  std::vector<nb::object> key_owners;
  key_owners.reserve(width);
  std::vector<nb::object> values;  // the data's values, row after row
  values.reserve(items.size() * width);
  for (const auto& item : items) {
    PyObject* data = item.second.ptr();
    if (!PyDict_CheckExact(data) || static_cast<std::size_t>(PyDict_GET_SIZE(data)) != width)
      return std::nullopt;
    const bool is_first = key_owners.size() < width;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    std::size_t k = 0;
    while (PyDict_Next(data, &pos, &key, &value)) {
      if (is_first) {
        if (!PyUnicode_CheckExact(key)) return std::nullopt;
        key_owners.push_back(nb::borrow(key));
        keys.push_back(key);
      } else if (k >= width || key != keys[k]) {
        return std::nullopt;
      }
      if (!DeepCopy::copies_natively(value)) return std::nullopt;
      values.push_back(nb::borrow(value));
      ++k;
    }
  }

  // Where each pair of a row comes from: a data value (its number) or the value add_keys
  // sets (-1 - its number in the row), found as set_pair finds it.
  std::vector<std::ptrdiff_t> sources(width);
  for (std::size_t k = 0; k < width; ++k) sources[k] = static_cast<std::ptrdiff_t>(k);
  std::vector<nb::object> added;  // the values add_keys sets, row after row
  std::size_t per_row = 0;
  std::vector<nb::object> columns;
  std::vector<std::ptrdiff_t> column_sources;
  // The columns whose values are checked, and how.
  std::vector<std::pair<std::size_t, sql::JsonCheck>> json_columns;
  for (std::size_t i = 0; i < items.size(); ++i) {
    add_keys(t, items[i].first, items[i].second, [&](PyObject* key, nb::object value) {
      if (i == 0) {
        const auto a = -1 - static_cast<std::ptrdiff_t>(added.size());
        std::size_t p = 0;
        while (p < keys.size() && !py::same_text(keys[p], key)) ++p;
        if (p < keys.size()) {
          sources[p] = a;
        } else {
          keys.push_back(key);  // a framework name: lives for the process
          sources.push_back(a);
        }
      }
      added.push_back(std::move(value));
    });
    if (i == 0) {
      per_row = added.size();
      // column_pairs' filter of the first row, at the same step.
      const KeyFilter filter =
          filter_of_keys(t, keys.size(), [&keys](std::size_t j) { return keys[j]; });
      for (std::size_t j = 0; j < keys.size(); ++j)
        if (filter->all_present || filter->present[j]) {
          if (t.check_json && filter->any_json && filter->json[j] != sql::JsonCheck::kNone)
            json_columns.emplace_back(columns.size(), filter->json[j]);
          columns.push_back(nb::borrow(keys[j]));
          column_sources.push_back(sources[j]);
        }
    }
  }

  std::vector<PyObject*> params;
  params.reserve(items.size() * columns.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    for (std::ptrdiff_t s : column_sources)
      params.push_back(s >= 0 ? values[i * width + static_cast<std::size_t>(s)].ptr()
                              : added[i * per_row + static_cast<std::size_t>(-1 - s)].ptr());
  for (std::size_t i = 0; i < items.size(); ++i)
    for (const auto& [c, how] : json_columns)
      check_json_column(b, columns[c], params[i * columns.size() + c], how);
  return sql::ops::build_bulk_insert_statement(b, t.name, columns, items.size(), params);
}

// put's row of `data` at `address`, written; the number of rows the engine wrote, where
// it told it.
std::optional<std::size_t> write_row(nb::handle self, const engine::TxnPolicy& txn,
                                     nb::handle address, nb::handle data, bool map_columns,
                                     bool process_values, bool recording) {
  sql::Builder builder(self);
  Target target = target_of(builder, resolve_table_name(self, address));
  RowKeys keys;
  if (recording) keys.push_back(row_keys(target, address));
  const InsertOf how{txn, sql::Builder::kBuildInsert, recording ? &keys : nullptr, true};
  const CallerFields fields(builder, target.name, address, map_columns);
  if (!process_values)
    if (std::optional<Items> pairs = direct_pairs(builder, sql::Builder::kBuildInsert, data)) {
      // keyed_row and column_row over the data's pairs, in the same steps.
      Items row = keyed_pairs(target, address, data, std::move(*pairs));
      describe(builder, target, sql::Builder::kBuildInsert);
      fields.use_description(target.columns);
      nb::dict mapped;
      if (map_columns && !map_pairs(builder, target, row, mapped, nullptr)) {
        return run_insert(self, how, builder, target,
                          builder.build_insert_statement(
                              target.name, column_row(builder, target, mapped, false)));
      }
      row = column_pairs(builder, target, std::move(row));
      return run_insert(self, how, builder, target,
                        sql::ops::build_insert_statement(builder, target.name, row));
    }
  RowSource source(
      builder, sql::Builder::kBuildInsert,
      !process_values || own(self, kProcessValueBeforeInsert, names().process_value_before_insert));
  nb::dict keyed = keyed_row(target, source, address, data);
  describe(builder, target, sql::Builder::kBuildInsert);
  fields.use_description(target.columns);
  target.texts_as_given = !process_values;
  nb::dict row = column_row(builder, target, keyed, map_columns);
  if (process_values) row = processed_row(self, builder, target, row);
  return run_insert(self, how, builder, target, builder.build_insert_statement(target.name, row));
}

}  // namespace

void put(nb::handle self, const StoreModule& store, nb::handle address, nb::handle data,
         bool map_columns, bool process_values) {
  py::check_address(address);
  Recording recording(self);
  if (recording.on()) recording.record(address, data);
  const std::optional<std::size_t> written =
      write_row(self, *store.txn, address, data, map_columns, process_values, recording.on());
  if (written == std::size_t{0})
    recording.wrote_nothing();
  else
    recording.done();
}

void bulk_put(nb::handle self, const StoreModule& store, nb::handle data, bool map_columns) {
  Py_ssize_t count = length(data);
  if (count == 0) return;

  // One call writes one table, the first item's: an item whose class name or class
  // version is not the first's has its table looked up, and one naming another table
  // is refused before anything is recorded or written.
  std::vector<std::pair<nb::object, nb::object>> items;
  items.reserve(static_cast<std::size_t>(count));
  nb::object iterator = nb::steal(PyObject_GetIter(data.ptr()));
  if (!iterator) throw nb::python_error();
  while (PyObject* entry = PyIter_Next(iterator.ptr())) {
    nb::object owner = nb::steal(entry);
    items.push_back(unpack2(owner));
    py::check_address(items.back().first, "address", "bulk_put",
                      static_cast<Py_ssize_t>(items.size() - 1));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  if (items.empty()) return;
  nb::handle first = items.front().first;
  const SameClassVersion same_as_first(first);
  nb::object table;  // the first item's, once looked up
  for (std::size_t i = 1; i < items.size(); ++i) {
    nb::handle address = items[i].first;
    if (same_as_first(address)) continue;
    if (!table.is_valid()) table = resolve_table_name(self, first);
    nb::object other = resolve_table_name(self, address);
    if (!sql::fw::equals(other, table)) {
      nb::str message =
          nb::str(
              "bulk_put writes the rows of one table (one class version of one class) "
              "per call; the items name the tables {!r} and {!r}")
              .format(table, other);
      PyErr_SetObject(PyExc_ValueError, message.ptr());
      throw nb::python_error();
    }
  }

  Recording recording(self);
  if (recording.on()) recording.record_all(items);
  sql::Builder builder(self);
  Target target = target_of(builder, table.is_valid() ? table : resolve_table_name(self, first));
  const CallerFields fields(builder, target.name, first, map_columns);
  describe(builder, target, sql::Builder::kBuildBulkInsert);
  fields.use_description(target.columns);
  RowSource source(builder, sql::Builder::kBuildBulkInsert);
  sql::Statement statement;
  std::optional<sql::Statement> direct;
  if (!map_columns) direct = shared_layout_bulk_statement(builder, target, items);
  if (!direct) direct = direct_bulk_statement(builder, target, items, map_columns, source);
  if (direct) {
    statement = std::move(*direct);
  } else {
    nb::list rows;
    for (auto& [address, item_data] : items)
      rows.append(
          column_row(builder, target, keyed_row(target, source, address, item_data), map_columns));
    statement = builder.build_bulk_insert_statement(target.name, rows);
  }
  RowKeys keys;
  if (recording.on())
    for (const auto& item : items) keys.push_back(row_keys(target, item.first));
  const std::optional<std::size_t> written = run_insert(
      self, InsertOf{*store.txn, sql::Builder::kBuildBulkInsert, recording.on() ? &keys : nullptr},
      builder, target, statement);
  if (written == std::size_t{0})
    recording.wrote_nothing();
  else
    recording.done();
}

}  // namespace orvane::store
