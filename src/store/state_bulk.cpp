// The state store's bulk writes: insert, update and delete of many objects' rows
// of one class, each with one statement (bulk update: one per set of columns).
#include "store/state_parts.h"

#include "json/json.h"
#include "py/dispatch.h"
#include "sql/names.h"
#include "store/operations.h"
#include "store/revert_log.h"
#include "store/support.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvane::store::state {

using namespace detail;

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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
        for (const nb::object& address : distinct) records.push_back(current_record(self, address));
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

namespace {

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

}  // namespace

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
    nb::dict row = prepared_row(self, item, description);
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

}  // namespace orvane::store::state
