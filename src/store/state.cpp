// The state store's writes, revert, reads and the Python faces of its operations.
#include "store/state.h"

#include "json/json.h"
#include "py/dispatch.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "sql/postgres.h"
#include "store/deep_copy.h"
#include "store/operations.h"
#include "store/revert_log.h"
#include "store/support.h"

#include <nanobind/stl/string.h>

#include <unordered_set>
#include <vector>

namespace orvane::store::state {

using namespace detail;

namespace {

// ---------------------------------------------------------------- names

struct StateNames {
  PyObject* create;  // ModifyOperation.CREATE
  PyObject* update;
  PyObject* delete_;
  PyObject* insert_name;
  PyObject* update_name;
  PyObject* delete_name;
  PyObject* query_name;
  PyObject* get_record;
  PyObject* process_value;
  PyObject* build_update;
  PyObject* build_bulk_update;
  PyObject* build_bulk_delete;
  PyObject* describe_table;
  PyObject* fetchall;
  PyObject* fetchone;
  PyObject* warning;
  PyObject* conditions_kw;
  PyObject* get_table_name;
  PyObject* to_sql_value;
  PyObject* build_insert;
  PyObject* build_bulk_insert;
  // The code of the framework mixin's own functions (SqlStateConnectionMixin); the
  // functions themselves are not held, which would keep their module alive.
  PyObject* framework_update;      // _build_update_statement
  PyObject* framework_table_name;  // _get_table_name
};

StateNames g_names{};
bool g_bound = false;

const StateNames& sn() { return g_names; }

nb::object object_id_of(nb::handle address) { return getattr(address, names().object_id); }

// The items of a sequence, as a vector (one pass over it).
std::vector<nb::object> items_of(nb::handle sequence) {
  nb::object iterator = nb::steal(PyObject_GetIter(sequence.ptr()));
  if (!iterator) throw nb::python_error();
  std::vector<nb::object> out;
  while (PyObject* item = PyIter_Next(iterator.ptr())) out.push_back(nb::steal(item));
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

// A bulk write works on the table of one class: items naming another class than
// the first are refused before anything is recorded, resolved or written.
void require_one_class(const char* operation, const std::vector<nb::object>& addresses) {
  if (addresses.empty()) return;
  nb::object first = py::instance_attr(addresses.front(), names().class_name);
  for (std::size_t i = 1; i < addresses.size(); ++i) {
    nb::object other = py::instance_attr(addresses[i], names().class_name);
    int same = PyObject_RichCompareBool(other.ptr(), first.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (!same) {
      nb::str message =
          nb::str("{} writes the objects of one class per call; the items name the classes "
                  "{!r} and {!r}")
              .format(nb::str(operation), first, other);
      PyErr_SetObject(PyExc_ValueError, message.ptr());
      throw nb::python_error();
    }
  }
}

// (address, data) items of a bulk write.
std::vector<std::pair<nb::object, nb::object>> pairs_of(nb::handle data) {
  std::vector<std::pair<nb::object, nb::object>> out;
  for (nb::object& item : items_of(data)) out.push_back(unpack2(item));
  return out;
}

std::vector<nb::object> addresses_of(const std::vector<std::pair<nb::object, nb::object>>& pairs) {
  std::vector<nb::object> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back(p.first);
  return out;
}

// ---------------------------------------------------------------- row building

// The table's description through the object (served from its cache).
nb::object describe(sql::Builder& b, nb::handle table) { return b.describe_table(table); }

// The described columns of `data`, in its order, each value prepared for its
// column's type by the object's `process_value_before_insert`.
nb::dict column_row(nb::handle self, nb::handle data, nb::handle description) {
  const bool direct = detail::own(self, store::Op::ProcessValueBeforeInsert, sn().process_value) != nullptr;
  nb::dict row;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  if (!PyDict_Check(data.ptr())) {
    PyErr_Format(PyExc_TypeError, "data must be a dict, not %.100s", Py_TYPE(data.ptr())->tp_name);
    throw nb::python_error();
  }
  while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
    PyObject* type = PyObject_GetItem(description.ptr(), key);
    if (!type) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
      PyErr_Clear();
      continue;
    }
    nb::object type_text = nb::steal(type);
    nb::object prepared =
        direct ? sql::postgres::process_value_before_insert(value, type_text)
               : call_method(self, sn().process_value, {value, type_text.ptr()});
    if (PyDict_SetItem(row.ptr(), key, prepared.ptr()) != 0) throw nb::python_error();
  }
  return row;
}

void run(nb::handle self, const sql::Statement& st) { execute_statement(self, st); }

// Runs the (statement, values) pair a builder returned: `execute(statement, *values)`.
void run_built(nb::handle self, nb::handle built) {
  auto [statement, values] = unpack2(built);
  nb::object params = nb::steal(PySequence_Tuple(values.ptr()));
  if (!params) throw nb::python_error();
  PyObject* const* items = PySequence_Fast_ITEMS(params.ptr());
  const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(params.ptr()));
  if (detail::own(self, store::Op::Execute, names().execute))
    store::execute(self, statement, items, count);
  else
    call_method_spread(self, names().execute, statement.ptr(), items, count);
}

// ---------------------------------------------------------------- single writes

nb::object get_record(nb::handle self, nb::handle address);

nb::object record_of(nb::handle self, nb::handle address) {
  if (runs_own(self, Op::GetRecord, sn().get_record)) return get_record(self, address);
  return call_method(self, sn().get_record, {address.ptr()});
}

// The one row a look-up found for `address`; "Record not found for {address}" or
// "Multiple records found for {address}" otherwise.
nb::object single_record(nb::handle rows, nb::handle address) {
  Py_ssize_t found = length(rows);
  if (found == 1) {
    PyObject* row = PySequence_GetItem(rows.ptr(), 0);
    if (!row) throw nb::python_error();
    return nb::steal(row);
  }
  nb::object text = nb::steal(PyObject_Format(address.ptr(), nullptr));
  if (!text) throw nb::python_error();
  raise_connection_error((found > 1 ? "Multiple records found for " : "Record not found for ") +
                         py::to_str(text));
}

// ---------------------------------------------------------------- framework statements

// True when `self.name` finds a Python function whose code is `code` (the
// framework's own function), on its class and not shadowed by an instance attribute.
bool finds_framework_function(nb::handle self, PyObject* name, PyObject* code) {
  PyTypeObject* type = Py_TYPE(self.ptr());
  if (!py::generic_lookup(type)) return false;
  PyObject* fn = py::find_on_type(type, name);
  return fn && PyFunction_Check(fn) && PyFunction_GET_CODE(fn) == code &&
         !py::in_instance_dict(self, name);
}

// True when the object's `_get_table_name` is the framework mixin's: the table the
// store resolves is the one it names.
bool framework_table_name(nb::handle self) {
  return finds_framework_function(self, sn().get_table_name, sn().framework_table_name);
}

// True when the object's `_build_update_statement` (and the `_get_table_name` it
// calls) are the framework mixin's, whose text and values update_statement makes.
bool framework_update(nb::handle self) {
  return finds_framework_function(self, sn().build_update, sn().framework_update) &&
         framework_table_name(self);
}

// The UPDATE that the framework's `_build_update_statement` gives for `row` (the
// address's table already resolved): `UPDATE "t" SET "c" = %s, ... WHERE
// "partition_key" = %s`, the row's values then the object id, through
// `_to_sql_value`.
sql::Statement update_statement(sql::Builder& b, nb::handle table, nb::handle address,
                                nb::handle row) {
  auto text_of = [](PyObject* name) {
    if (!PyUnicode_Check(name)) {
      PyErr_Format(PyExc_TypeError, "an SQL name must be text, not %s", Py_TYPE(name)->tp_name);
      throw nb::python_error();
    }
    return py::str_view(nb::handle(name));
  };
  sql::Statement st;
  std::string& s = st.text;
  std::string_view column_sep = b.column_separator();
  s = "UPDATE ";
  sql::append_quoted(s, text_of(table.ptr()), b.table_separator());
  s += " SET ";
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  bool first = true;
  while (PyDict_Next(row.ptr(), &pos, &key, &value)) {
    if (!first) s += ", ";
    first = false;
    sql::append_quoted(s, text_of(key), column_sep);
    s += " = %s";
    st.params.push_back(b.to_sql_value(value));
  }
  s += " WHERE ";
  sql::append_quoted(s, text_of(framework().primary_key), column_sep);
  s += " = %s";
  st.params.push_back(b.to_sql_value(object_id_of(address)));
  return st;
}

// True when `_get_record`'s look-up of an object in `table` is the store's own from end
// to end (`_get_record`, `query`, `execute`, `_get_table_name`, `_add_revert_data`
// and the select builders), so that its select may be written here.
bool lookup_is_ours(nb::handle self, sql::Builder& b, nb::handle table) {
  using H = sql::Builder;
  if (!runs_own(self, Op::GetRecord, sn().get_record) || !runs_own(self, Op::Query, sn().query_name) ||
      !runs_own(self, Op::AddRevertData, names().add_revert_data) ||
      !detail::own(self, store::Op::Execute, names().execute) || !framework_table_name(self))
    return false;
  for (H::Hook hook : {H::kBuildSelect, H::kSelectStatement, H::kGetConditions, H::kGetFilter,
                       H::kNestedFilter, H::kResolveNested, H::kBuildOrderBy, H::kToSqlValue})
    if (!b.runs_natively(hook)) return false;
  return PyUnicode_Check(table.ptr()) && b.makes_rows_directly(table);
}

// The select of `_get_record`'s query for the object `object_id`.
sql::Statement lookup_select(sql::Builder& b, nb::handle table, nb::handle object_id) {
  nb::dict condition;
  condition["_address__object_id"] = object_id;
  nb::object tree = nb::borrow(framework().q)(**condition);
  nb::object none = nb::none();
  return b.build_select_statement(table, none, tree, none, none, false);
}

// ---------------------------------------------------------------- single writes

// The caller's data as the row to write. Nothing of ours changes a value nested in
// it, so while the statement is built by our own builder and values (no Python code
// of the object's can see or keep the row) a new top-level dict stands for the deep
// copy; otherwise the row is a deep copy.
nb::dict row_copy(nb::handle self, nb::handle data, PyObject* builder_name) {
  if (PyDict_Check(data.ptr()) &&
      py::native_of(self, builder_name, py::NativeDomain::kBuilderHook) &&
      py::native_of(self, sn().to_sql_value, py::NativeDomain::kBuilderHook)) {
    PyObject* copy = PyDict_Copy(data.ptr());
    if (!copy) throw nb::python_error();
    return nb::steal<nb::dict>(copy);
  }
  return copy_data(data);
}

void insert_row(nb::handle self, nb::handle address, nb::handle data) {
  nb::dict copy =
      detail::own(self, store::Op::ProcessValueBeforeInsert, sn().process_value)
          ? row_copy(self, data, sn().build_insert)
          : copy_data(data);
  copy[framework().primary_key] = object_id_of(address);
  nb::object table = resolve_table_name(self, address);
  sql::Builder b(self);
  nb::object description = describe(b, table);
  nb::dict row = column_row(self, copy, description);
  run(self, b.build_insert_statement(table, row));
}

// True when no Python code of the object's sees the values of an update's row (its
// values prepared and bound by our own functions): the caller's data stands for
// its deep copy then.
bool update_values_unseen(nb::handle self, nb::handle data, sql::Builder& b) {
  return PyDict_Check(data.ptr()) &&
         detail::own(self, store::Op::ProcessValueBeforeInsert, sn().process_value) &&
         b.runs_natively(sql::Builder::kToSqlValue);
}

void update_row(nb::handle self, nb::handle address, nb::handle data) {
  sql::Builder b(self);
  if (framework_update(self)) {
    // The framework's statement, built here: the table is resolved once.
    nb::object copy = update_values_unseen(self, data, b) ? nb::borrow(data) : copy_data(data);
    nb::object table = resolve_table_name(self, address);
    nb::object description = describe(b, table);
    nb::dict row = column_row(self, copy, description);
    run(self, update_statement(b, table, address, row));
    return;
  }
  nb::dict copy = copy_data(data);
  nb::object table = resolve_table_name(self, address);
  nb::object description = describe(b, table);
  nb::dict row = column_row(self, copy, description);
  run_built(self, call_method(self, sn().build_update, {address.ptr(), row.ptr()}));
}

void delete_row(nb::handle self, nb::handle address) {
  nb::object table = resolve_table_name(self, address);
  nb::dict keys;
  keys[framework().primary_key] = object_id_of(address);
  sql::Builder b(self);
  run(self, b.build_delete_statement(table, keys));
}

void insert(nb::handle self, nb::handle address, nb::handle data) {
  Recording recording(self);
  try {
    if (recording.on()) recording.record(sn().create, address, data);
    insert_row(self, address, data);
  } catch (...) {
    recording.take_back();
    throw;
  }
}

void update(nb::handle self, nb::handle address, nb::handle data) {
  Recording recording(self);
  try {
    if (recording.on()) {
      nb::object prior = record_of(self, address);
      recording.record(sn().update, address, prior);
    }
    update_row(self, address, data);
  } catch (...) {
    recording.take_back();
    throw;
  }
}

void delete_object(nb::handle self, nb::handle address) {
  Recording recording(self);
  try {
    if (recording.on()) {
      nb::object prior = record_of(self, address);
      recording.record(sn().delete_, address, prior);
    }
    delete_row(self, address);
  } catch (...) {
    recording.take_back();
    throw;
  }
}

// ---------------------------------------------------------------- bulk writes

void bulk_insert(nb::handle self, nb::handle data) {
  auto pairs = pairs_of(data);
  if (pairs.empty()) return;
  require_one_class("bulk_insert", addresses_of(pairs));
  Recording recording(self);
  try {
    if (recording.on())
      for (auto& [address, item] : pairs) recording.record(sn().create, address, item);
    nb::object table = resolve_table_name(self, pairs.front().first);
    sql::Builder b(self);
    sql::Statement st;
    {
      nb::list rows;
      for (auto& [address, item] : pairs) {
        nb::dict row = row_copy(self, item, sn().build_bulk_insert);
        row[framework().primary_key] = object_id_of(address);
        rows.append(row);
      }
      st = b.build_bulk_insert_statement(table, rows);
    }
    run(self, st);
  } catch (...) {
    recording.take_back();
    throw;
  }
}

// The rows of a result set made as `query` makes them, grouped by the value of the
// partition-key column.
class RowsByKey : public engine::RowSink {
 public:
  RowsByKey(sql::Builder& b, nb::handle table, nb::handle description)
      : maker_(b, table, description) {}

  void columns(std::vector<nb::object> names) override {
    for (std::size_t i = 0; i < names.size(); ++i) {
      int same = PyObject_RichCompareBool(names[i].ptr(), framework().primary_key, Py_EQ);
      if (same < 0) throw nb::python_error();
      if (same) key_ = static_cast<Py_ssize_t>(i);
    }
    maker_.columns(names);
  }
  void row(nb::object* values) override {
    GcPause paused;
    nb::object made = maker_.row(values, &paused);
    if (key_ < 0) return;
    nb::handle key = values[key_];
    PyObject* rows = PyDict_GetItemWithError(by_key.ptr(), key.ptr());
    if (!rows) {
      if (PyErr_Occurred()) throw nb::python_error();
      nb::list fresh;
      if (PyDict_SetItem(by_key.ptr(), key.ptr(), fresh.ptr()) != 0) throw nb::python_error();
      rows = fresh.ptr();
    }
    if (PyList_Append(rows, made.ptr()) != 0) throw nb::python_error();
  }
  bool keyed() const { return key_ >= 0; }

  nb::dict by_key;  // partition key -> list of row dictionaries

 private:
  sql::RowMaker maker_;
  Py_ssize_t key_ = -1;
};

// The records of the distinct `addresses` of a bulk delete, as `_get_record` gives
// them one by one, read with one select while the look-up is ours, the objects are
// of one class version with text ids and the table keeps them as text (so that a
// row's key, read back, is the id it matched): `_get_record`'s select with
// "= ANY(%s)" over the object ids in place of its "= %s". The first address in input order without exactly one row raises its
// look-up error. False (nothing read) when the look-ups must run one by one.
bool records_in_one_select(nb::handle self, const std::vector<nb::object>& addresses,
                           std::vector<nb::object>& records) {
  nb::handle first = addresses.front();
  nb::object version = getattr(first, names().class_version);
  nb::list ids;
  for (const nb::object& address : addresses) {
    nb::object other = getattr(address, names().class_version);
    int same = PyObject_RichCompareBool(other.ptr(), version.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    nb::object id = object_id_of(address);
    if (!same || !PyUnicode_CheckExact(id.ptr())) return false;
    ids.append(id);
  }
  sql::Builder b(self);
  nb::object table = resolve_table_name(self, first);
  if (!lookup_is_ours(self, b, table)) return false;
  nb::object description = describe(b, table);
  if (!PyDict_Check(description.ptr())) return false;
  PyObject* key_type = PyDict_GetItemWithError(description.ptr(), framework().primary_key);
  if (!key_type && PyErr_Occurred()) throw nb::python_error();
  if (!key_type || !PyUnicode_CheckExact(key_type)) return false;
  if (std::string_view type = py::str_view(nb::handle(key_type)); type != "text" && type != "character varying")
    return false;
  sql::Statement select = lookup_select(b, table, object_id_of(first));
  constexpr std::string_view kOne = " = %s";
  std::string& text = select.text;
  if (select.params.size() != 1 || text.size() < kOne.size() ||
      text.compare(text.size() - kOne.size(), kOne.size(), kOne) != 0 ||
      text.find("%s") != text.size() - 2)
    return false;
  text.replace(text.size() - 2, 2, "ANY(%s)");
  select.params[0] = ids;
  RowsByKey found(b, table, description);
  execute_statement_rows(self, select, found);
  if (!found.keyed()) return false;
  nb::list none;
  records.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    PyObject* rows = PyDict_GetItemWithError(found.by_key.ptr(),
                                             PyList_GET_ITEM(ids.ptr(), static_cast<Py_ssize_t>(i)));
    if (!rows && PyErr_Occurred()) throw nb::python_error();
    records.push_back(single_record(rows ? nb::handle(rows) : nb::handle(none), addresses[i]));
  }
  return true;
}

void bulk_delete(nb::handle self, nb::handle addresses) {
  std::vector<nb::object> items = items_of(addresses);
  if (items.empty()) return;
  require_one_class("bulk_delete", items);
  Recording recording(self);
  try {
    if (recording.on()) {
      // Every look-up first, one per distinct address, and only then the entries:
      // a missing record leaves the level as it was, and a revert never inserts a
      // row twice.
      // (One hash per address: an address is new when offering it grows the dict.)
      nb::dict seen;
      std::vector<nb::object> distinct;
      for (const nb::object& address : items) {
        Py_ssize_t before = PyDict_GET_SIZE(seen.ptr());
        if (!PyDict_SetDefault(seen.ptr(), address.ptr(), Py_None)) throw nb::python_error();
        if (PyDict_GET_SIZE(seen.ptr()) != before) distinct.push_back(address);
      }
      std::vector<nb::object> records;
      if (!records_in_one_select(self, distinct, records)) {
        records.clear();
        for (const nb::object& address : distinct) records.push_back(record_of(self, address));
      }
      for (std::size_t i = 0; i < distinct.size(); ++i)
        recording.record(sn().delete_, distinct[i], records[i]);
    }
    nb::object table = resolve_table_name(self, items.front());
    nb::list rows;
    for (const nb::object& address : items) {
      nb::dict row;
      row[framework().primary_key] = object_id_of(address);
      rows.append(row);
    }
    sql::Builder b(self);
    run(self, b.build_bulk_delete_statement(table, rows));
  } catch (...) {
    recording.take_back();
    throw;
  }
}

// The rows of a bulk update made straight into the statements' arrays, while every
// step on the way (`_build_bulk_update_statement`, `_get_table_name`,
// `_describe_table`, `process_value_before_insert`, `_to_sql_value`) is the store's
// own and runs no Python code: the same groups, column orders and values as the
// general route (rows kept by their described columns, grouped by their column
// set in order of first appearance), without a row dict, a column set or a second
// pass per object.
class UpdateGroups {
 public:
  struct Group {
    std::uint64_t mask = 0;
    std::vector<int> columns;  // indices into the described columns, first row's order
    nb::list ids;
    std::vector<nb::list> lists;
  };

  // False when the description or a row holds something the general route must
  // handle (a non-dict row, a key that is not exact text, a value whose conversion
  // could run Python code...); nothing has been run then.
  bool make(sql::Builder& b, nb::handle description,
            const std::vector<std::pair<nb::object, nb::object>>& pairs) {
    if (!PyDict_CheckExact(description.ptr())) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(description.ptr(), &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value) || columns_.size() >= 64)
        return false;
      columns_.push_back({key, value, py::str_view(nb::handle(value)) == "json"});
    }
    std::vector<nb::object> row(columns_.size());
    for (const auto& [address, data] : pairs) {
      if (!PyDict_Check(data.ptr())) return false;
      std::uint64_t mask = 0;
      pos = 0;
      while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
        int c = column_of(key);
        if (c == kNotText) return false;
        if (c == kNoColumn) continue;
        nb::object prepared = prepare(b, value, columns_[c].json);
        if (!prepared.is_valid()) return false;
        row[c] = std::move(prepared);
        mask |= std::uint64_t{1} << c;
      }
      if (!mask) continue;
      nb::object object_id = py::instance_attr(address, names().object_id);
      if (!plain(object_id.ptr())) return false;
      Group& g = group_of(mask, data);
      if (PyList_Append(g.ids.ptr(), object_id.ptr()) != 0) throw nb::python_error();
      for (std::size_t k = 0; k < g.columns.size(); ++k) {
        nb::object& v = row[static_cast<std::size_t>(g.columns[k])];
        if (PyList_Append(g.lists[k].ptr(), v.ptr()) != 0) throw nb::python_error();
        v.reset();
      }
    }
    return true;
  }

  std::vector<Group>& groups() { return groups_; }

  // The group's statement, its columns checked as the builder checks them.
  sql::Statement statement(sql::Builder& b, nb::handle table, Group& g) {
    std::vector<std::string_view> names, types;
    for (int c : g.columns) {
      names.push_back(py::str_view(nb::handle(columns_[static_cast<std::size_t>(c)].name)));
      sql::check_plain_name(names.back(), "Column name");
      types.push_back(py::str_view(nb::handle(columns_[static_cast<std::size_t>(c)].type)));
    }
    sql::Statement st;
    st.text = bulk_update_text(b, py::str_view(table), names, types);
    st.params.reserve(g.lists.size() + 1);
    st.params.push_back(std::move(g.ids));
    for (nb::list& list : g.lists) st.params.push_back(std::move(list));
    return st;
  }

 private:
  static constexpr int kNoColumn = -1, kNotText = -2;
  static constexpr std::size_t kRemembered = 32;
  struct Column {
    PyObject* name;  // borrowed from the description
    PyObject* type;
    bool json;
  };

  // Values that `process_value_before_insert` and `_to_sql_value` pass on unchanged.
  static bool plain(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    return v == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type ||
           t == &PyBool_Type || t == &PyBytes_Type;
  }

  // The value as the general route binds it; null when its conversion is left to
  // the general route.
  static nb::object prepare(sql::Builder& b, PyObject* v, bool json) {
    PyTypeObject* t = Py_TYPE(v);
    if (json && (PyUnicode_Check(v) || PyLong_Check(v))) {
      if (t != &PyUnicode_Type && t != &PyLong_Type) return {};
      return json::dumps(v);  // what process_value_before_insert makes of it for "json"
    }
    if (plain(v)) return nb::borrow(v);
    if (t != &PyList_Type && t != &PyDict_Type) return {};
    // JSON text, as `_to_sql_value` writes it; a value the writer refuses is left
    // to the general route, which raises its error where that route meets it.
    try {
      return json::dumps(v);
    } catch (nb::python_error&) {
      return {};
    }
  }

  // The index of the described column named `key` (kNoColumn when none is, kNotText
  // when the key is not an exact str).
  int column_of(PyObject* key) {
    // The key objects met first are remembered by address (the rows, and so their
    // keys, are held for the whole call, so an address stays one key); a few, so
    // that rows whose keys are all new objects cost no long search.
    for (const auto& [seen, c] : seen_)
      if (seen == key) return c;
    if (!PyUnicode_CheckExact(key)) return kNotText;
    int found = kNoColumn;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (columns_[c].name == key || PyUnicode_Compare(columns_[c].name, key) == 0) {
        found = static_cast<int>(c);
        break;
      }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    if (seen_.size() < kRemembered) seen_.emplace_back(key, found);
    return found;
  }

  Group& group_of(std::uint64_t mask, nb::handle data) {
    for (Group& g : groups_)
      if (g.mask == mask) return g;
    Group& g = groups_.emplace_back();
    g.mask = mask;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
      int c = column_of(key);
      if (c >= 0) g.columns.push_back(c);
    }
    g.lists.resize(g.columns.size());
    return g;
  }

  std::vector<Column> columns_;
  std::vector<std::pair<PyObject*, int>> seen_;
  std::vector<Group> groups_;
};

void bulk_update(nb::handle self, nb::handle data, const StoreModule& store) {
  auto pairs = pairs_of(data);
  if (pairs.empty()) return;
  require_one_class("bulk_update", addresses_of(pairs));
  if (RevertLog(self).recording())
    nb::handle(store.logger).attr("warning")("Revert is not supported for bulk update");
  nb::object table = resolve_table_name(self, pairs.front().first);
  sql::Builder b(self);
  nb::object description = describe(b, table);
  const bool direct = runs_own(self, Op::BuildBulkUpdateStatement, sn().build_bulk_update);

  if (direct && PyUnicode_CheckExact(table.ptr()) &&
      detail::own(self, store::Op::ProcessValueBeforeInsert, sn().process_value) &&
      b.runs_natively(sql::Builder::kToSqlValue) &&
      b.runs_natively(sql::Builder::kDescribeTable) && framework_table_name(self)) {
    UpdateGroups groups;
    if (groups.make(b, description, pairs)) {
      for (UpdateGroups::Group& g : groups.groups()) run(self, groups.statement(b, table, g));
      return;
    }
  }

  // Each object's row carries only the columns its own data holds: the objects are
  // grouped by their set of columns, one statement per group (in order of first
  // appearance), so no object gets NULL in a column it did not send. An object
  // whose data holds no column of the table changes nothing.
  std::vector<nb::object> group_keys;  // frozenset of columns per group
  std::vector<nb::list> groups;
  nb::dict group_index;
  for (auto& [address, item] : pairs) {
    nb::dict row = column_row(self, item, description);
    if (PyDict_GET_SIZE(row.ptr()) == 0) continue;
    nb::object columns = nb::steal(PyFrozenSet_New(row.ptr()));
    if (!columns) throw nb::python_error();
    PyObject* found = PyDict_GetItemWithError(group_index.ptr(), columns.ptr());
    std::size_t index;
    if (found) {
      index = PyLong_AsSize_t(found);
    } else {
      if (PyErr_Occurred()) throw nb::python_error();
      index = groups.size();
      group_index[columns] = nb::int_(index);
      groups.emplace_back();
    }
    groups[index].append(nb::make_tuple(address, row));
  }
  for (nb::list& group : groups) {
    if (direct) {
      run(self, build_bulk_update_statement(b, group));
      continue;
    }
    nb::object built = call_method(self, sn().build_bulk_update, {group.ptr()});
    run_built(self, built);
  }
}

// ---------------------------------------------------------------- revert

// Undoes the innermost level by compensating writes, newest first: a create by a
// delete, an update by writing the prior row back, a delete by inserting it again.
void revert_level(nb::handle self, const StoreModule& store) {
  auto undo = [self](const engine::RevertRecord& record) {
    auto is = [&record](PyObject* kind) {
      int r = PyObject_RichCompareBool(record.operation, kind, Py_EQ);
      if (r < 0) throw nb::python_error();
      return r != 0;
    };
    nb::handle address = record.subject, data = record.data;
    if (is(sn().create)) {
      if (runs_own(self, Op::Delete, sn().delete_name))
        delete_object(self, address);
      else
        call_method(self, sn().delete_name, {address.ptr()});
    } else if (is(sn().update)) {
      if (runs_own(self, Op::Update, sn().update_name))
        update(self, address, data);
      else
        call_method(self, sn().update_name, {address.ptr(), data.ptr()});
    } else if (is(sn().delete_)) {
      if (runs_own(self, Op::Insert, sn().insert_name))
        insert(self, address, data);
      else
        call_method(self, sn().insert_name, {address.ptr(), data.ptr()});
    }
  };
  store.txn->revert(self, engine::UndoBy(engine::Undo::Records::kOperations, undo));
}

// ---------------------------------------------------------------- reads

nb::object query(nb::handle self, nb::handle address, nb::handle query_specifier,
                 nb::handle conditions, nb::handle pagination, nb::handle order_by) {
  nb::object table = resolve_table_name(self, address);
  sql::Builder b(self);
  sql::Statement st =
      b.build_select_statement(table, query_specifier, conditions, pagination, order_by, false);
  // The framework's `_get_table_name` asks the same service for the same address:
  // its answer is the table just resolved.
  nb::object described_table = framework_table_name(self)
                                   ? table
                                   : call_method(self, sn().get_table_name, {address.ptr()});

  // With our own `execute` and row hooks the rows are made into row dictionaries
  // while the driver reads them (no Python code of the object's runs meanwhile); the
  // description, served from its cache after the first read, is taken first then.
  if (detail::own(self, store::Op::Execute, names().execute) && PyUnicode_Check(table.ptr()) &&
      b.makes_rows_directly(table)) {
    nb::object description = describe(b, described_table);
    if (PyDict_Check(description.ptr())) {
      RowCollector collector(b, table, description);
      execute_statement_rows(self, st, collector);
      return std::move(collector.result);
    }
  }
  nb::object cursor = execute_statement(self, st);
  nb::object description = describe(b, described_table);
  nb::object rows = call_method(cursor, sn().fetchall, {});
  nb::object columns = getattr(cursor, names().description);
  std::vector<nb::object> column_names;
  for (nb::handle entry : columns) {
    PyObject* name = PySequence_GetItem(entry.ptr(), 0);
    if (!name) throw nb::python_error();
    column_names.push_back(nb::steal(name));
  }
  std::size_t width = column_names.size();
  nb::list result;
  if (PyDict_Check(description.ptr()) && PyUnicode_Check(table.ptr()) &&
      b.makes_rows_directly(table)) {
    sql::RowMaker maker(b, table, description);
    maker.columns(column_names);
    std::vector<nb::object> values(width);
    for (nb::handle row : rows) {
      nb::object fast = nb::steal(PySequence_Fast(row.ptr(), "a result row must be a sequence"));
      if (!fast.is_valid()) throw nb::python_error();
      if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.ptr())) != width)
        throw nb::value_error("a result row does not match the result's columns");
      for (std::size_t i = 0; i < width; ++i)
        values[i] = nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), static_cast<Py_ssize_t>(i)));
      GcPause paused;
      nb::object made = maker.row(values.data(), &paused);
      if (PyList_Append(result.ptr(), made.ptr()) != 0) throw nb::python_error();
    }
    return result;
  }
  for (nb::handle row : rows) {
    nb::dict mapping;
    nb::object fast = nb::steal(PySequence_Fast(row.ptr(), "a result row must be a sequence"));
    if (!fast.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    for (Py_ssize_t i = 0; i < n && static_cast<std::size_t>(i) < width; ++i)
      if (PyDict_SetItem(mapping.ptr(), column_names[static_cast<std::size_t>(i)].ptr(),
                         PySequence_Fast_GET_ITEM(fast.ptr(), i)) != 0)
        throw nb::python_error();
    result.append(b.process_result(table, mapping, description));
  }
  return result;
}

nb::object get_record(nb::handle self, nb::handle address) {
  nb::dict condition;
  condition["_address__object_id"] = object_id_of(address);
  nb::object tree = nb::borrow(framework().q)(**condition);
  nb::object rows;
  if (runs_own(self, Op::Query, sn().query_name)) {
    nb::object none = nb::none();
    rows = query(self, address, none, tree, none, none);
  } else {
    PyObject* args[] = {self.ptr(), address.ptr(), tree.ptr()};
    nb::object kwnames = nb::make_tuple(nb::handle(sn().conditions_kw));
    PyObject* r = PyObject_VectorcallMethod(sn().query_name, args,
                                            2, kwnames.ptr());
    if (!r) throw nb::python_error();
    rows = nb::steal(r);
  }
  return single_record(rows, address);
}

nb::object count(nb::handle self, nb::handle address, nb::handle conditions) {
  nb::object table = resolve_table_name(self, address);
  sql::Builder b(self);
  nb::object cursor = execute_statement(self, b.build_count_statement(table, conditions, false));
  nb::object row = call_method(cursor, sn().fetchone, {});
  PyObject* first = PySequence_GetItem(row.ptr(), 0);
  if (!first) throw nb::python_error();
  nb::object value = nb::steal(first);
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "a count must be an integer, not %.100s",
                 Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
  }
  return value;
}

// ---------------------------------------------------------------- connection

void bind() {
  if (g_bound) return;
  bind_framework();
  StateNames n{};
  nb::object operation = py::import_attr("orvane_data.connections.enums", "ModifyOperation");
  n.create = operation.attr("CREATE").inc_ref().ptr();
  n.update = operation.attr("UPDATE").inc_ref().ptr();
  n.delete_ = operation.attr("DELETE").inc_ref().ptr();
  n.insert_name = py::interned("insert");
  n.update_name = py::interned("update");
  n.delete_name = py::interned("delete");
  n.query_name = py::interned("query");
  n.get_record = py::interned("_get_record");
  n.process_value = py::interned("process_value_before_insert");
  n.build_update = py::interned("_build_update_statement");
  n.build_bulk_update = py::interned("_build_bulk_update_statement");
  n.build_bulk_delete = py::interned("_build_bulk_delete_statement");
  n.describe_table = py::interned("_describe_table");
  n.fetchall = py::interned("fetchall");
  n.fetchone = py::interned("fetchone");
  n.warning = py::interned("warning");
  n.conditions_kw = py::interned("conditions");
  n.get_table_name = py::interned("_get_table_name");
  n.to_sql_value = py::interned("_to_sql_value");
  n.build_insert = py::interned("_build_insert_statement");
  n.build_bulk_insert = py::interned("_build_bulk_insert_statement");
  nb::object mixin = py::import_attr(
      "orvane_data.connections.implementations.mixins.sql_state_connection_mixin",
      "SqlStateConnectionMixin");
  nb::object mixin_dict = mixin.attr("__dict__");
  n.framework_update =
      nb::object(mixin_dict["_build_update_statement"]).attr("__code__").inc_ref().ptr();
  n.framework_table_name =
      nb::object(mixin_dict["_get_table_name"]).attr("__code__").inc_ref().ptr();
  g_names = n;
  g_bound = true;
}

sql::Flags flags(nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
  return sql::Flags{py::truthy(is_internal_table), py::truthy(use_internal_meta_tables)};
}

template <typename Func, typename... Extra>
nb::object method(const char* name, Func&& f, const Extra&... extra) {
  return nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(), extra...);
}

}  // namespace

bool runs_own(nb::handle self, Op op, PyObject* name) {
  const void* data = py::native_of(self, name, py::NativeDomain::kStateOperation);
  return data && *static_cast<const Op*>(data) == op;
}

void def_operation(nb::dict ns, Op op, const StoreModule& store) {
  bind();
  const StoreModule* s = &store;
  const nb::object none = nb::none();
  nb::object fn;
  const char* name = nullptr;
  switch (op) {
    case Op::PrepareConnection:
      name = "prepare_connection";
      fn = method(name, [](nb::handle) {}, "Nothing to prepare: the tables exist beforehand.");
      break;
    case Op::BuildBulkDeleteStatement:
      name = "_build_bulk_delete_statement";
      fn = method(
          name,
          [](nb::handle self, nb::handle table_name, nb::handle data) {
            sql::Builder b(self);
            return build_bulk_delete_statement(b, table_name, data).write_result();
          },
          nb::arg("table_name"), nb::arg("data"),
          "DELETE of the rows matching any of the given sets of values: (statement, tuple).");
      break;
    case Op::BuildBulkUpdateStatement:
      name = "_build_bulk_update_statement";
      fn = method(
          name,
          [](nb::handle self, nb::handle data) {
            sql::Builder b(self);
            return build_bulk_update_statement(b, data).write_result();
          },
          nb::arg("data"),
          "UPDATE of many rows from array parameters: (statement, tuple of lists).");
      break;
    case Op::AddRevertData:
      name = "_add_revert_data";
      fn = method(
          name,
          [](nb::handle self, nb::handle operation, nb::handle address, nb::handle data) {
            add_operation_record(self, operation, address, data);
          },
          nb::arg("operation"), nb::arg("address").none(), nb::arg("data").none(),
          "Record a write (operation, address, data) in the innermost revert level.");
      break;
    case Op::Insert:
      name = "insert";
      fn = method(name, [](nb::handle self, nb::handle address, nb::handle data) {
        insert(self, address, data);
      }, nb::arg("address"), nb::arg("data"), "Insert the row of one object.");
      break;
    case Op::BulkInsert:
      name = "bulk_insert";
      fn = method(name, [](nb::handle self, nb::handle data) { bulk_insert(self, data); },
                  nb::arg("data"), "Insert the rows of many objects with one statement.");
      break;
    case Op::Update:
      name = "update";
      fn = method(name, [](nb::handle self, nb::handle address, nb::handle data) {
        update(self, address, data);
      }, nb::arg("address"), nb::arg("data"), "Update the row of one object with the given columns.");
      break;
    case Op::BulkUpdate:
      name = "bulk_update";
      fn = method(name, [s](nb::handle self, nb::handle data) { bulk_update(self, data, *s); },
                  nb::arg("data"), "Update the rows of many objects with one statement.");
      break;
    case Op::Delete:
      name = "delete";
      fn = method(name, [](nb::handle self, nb::handle address) { delete_object(self, address); },
                  nb::arg("address"), "Delete the row of one object.");
      break;
    case Op::BulkDelete:
      name = "bulk_delete";
      fn = method(name, [](nb::handle self, nb::handle addresses) { bulk_delete(self, addresses); },
                  nb::arg("addresses"), "Delete the rows of many objects with one statement.");
      break;
    case Op::Revert:
      name = "revert";
      fn = method(name, [s](nb::handle self) { revert_level(self, *s); },
                  "Undo the innermost transaction level by compensating writes.");
      break;
    case Op::Query:
      name = "query";
      fn = method(
          name,
          [](nb::handle self, nb::handle address, nb::handle query_specifier,
             nb::handle conditions, nb::handle pagination, nb::handle order_by) {
            return query(self, address, query_specifier, conditions, pagination, order_by);
          },
          nb::arg("address"), nb::arg("query_specifier").none() = none,
          nb::arg("conditions").none() = none, nb::arg("pagination").none() = none,
          nb::arg("order_by").none() = none,
          "The row dictionaries matching the conditions over the class versions.");
      break;
    case Op::GetRecord:
      name = "_get_record";
      fn = method(name, [](nb::handle self, nb::handle address) { return get_record(self, address); },
                  nb::arg("address"), "The current row of one object; fails unless there is exactly one.");
      break;
    case Op::Count:
      name = "count";
      fn = method(
          name,
          [](nb::handle self, nb::handle address, nb::handle conditions) {
            return count(self, address, conditions);
          },
          nb::arg("address"), nb::arg("conditions").none() = none,
          "The number of rows matching the conditions over the class versions.");
      break;
    case Op::SelectStatement:
      name = "_select_statement";
      fn = method(
          name,
          [](nb::handle self, nb::handle table_name, nb::str select_only, nb::handle conditions,
             nb::handle pagination, nb::handle order_by, nb::handle is_internal_table) {
            sql::Builder b(self);
            return select_statement(b, table_name, py::str_view(select_only), conditions,
                                    pagination, order_by, py::truthy(is_internal_table))
                .read_result();
          },
          nb::arg("table_name"), nb::arg("select_only"), nb::arg("conditions").none() = none,
          nb::arg("pagination").none() = none, nb::arg("order_by").none() = none,
          nb::kw_only(), nb::arg("is_internal_table").none() = false,
          "SELECT of the class table as t1: (statement, list of values).");
      break;
    case Op::ResolveNestedFieldName:
      name = "_resolve_nested_field_name";
      fn = method(
          name,
          [](nb::handle self, nb::handle table_name, nb::handle field_name,
             nb::handle nested_fields, nb::handle value_type, nb::handle is_internal_table,
             nb::handle use_internal_meta_tables) {
            sql::Builder b(self);
            return resolve_nested_field_name(b, table_name, field_name, nested_fields, value_type,
                                             flags(is_internal_table, use_internal_meta_tables));
          },
          nb::arg("table_name").none(), nb::arg("field_name"), nb::arg("nested_fields"),
          nb::kw_only(),
          nb::arg("value_type").none() = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)),
          nb::arg("is_internal_table").none() = false,
          nb::arg("use_internal_meta_tables").none() = false,
          "The SQL expression of a nested path; the empty text when it has none.");
      break;
  }
  ns[name] = fn;
  py::register_native(fn, py::NativeDomain::kStateOperation, new Op(op));  // kept for the process
  switch (op) {  // the builder's hooks among them run natively from every caller
    case Op::BuildBulkDeleteStatement:
      sql::register_hook(sql::Builder::kBuildBulkDelete, fn, &build_bulk_delete_statement);
      break;
    case Op::SelectStatement:
      sql::register_hook(sql::Builder::kSelectStatement, fn, &select_statement);
      break;
    case Op::ResolveNestedFieldName:
      sql::register_hook(sql::Builder::kResolveNested, fn, &resolve_nested_field_name);
      break;
    default:
      break;
  }
}

}  // namespace orvane::store::state
