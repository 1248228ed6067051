// The state store's bulk writes: insert, update and delete of many objects' rows
// of one class, each with one statement (bulk update: one per set of columns, every
// one made and checked before the first runs).
#include "store/state_parts.h"

#include "json/json.h"
#include "py/arguments.h"
#include "py/dispatch.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "sql/operator_template.h"
#include "sql/statement_parts.h"
#include "store/operations.h"
#include "store/revert_log.h"
#include "store/support.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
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
          nb::str(
              "{} writes the objects of one class per call; the items name the classes "
              "{!r} and {!r}")
              .format(nb::str(operation), first, other);
      PyErr_SetObject(PyExc_ValueError, message.ptr());
      throw nb::python_error();
    }
  }
}

// The (address, data) pairs of a bulk write `operation`, each address an Address.
std::vector<std::pair<nb::object, nb::object>> pairs_of(nb::handle data, const char* operation) {
  std::vector<std::pair<nb::object, nb::object>> out;
  for (nb::object& item : items_of(data)) {
    out.push_back(unpack2(item));
    py::check_address(out.back().first, "address", operation,
                      static_cast<Py_ssize_t>(out.size() - 1));
  }
  return out;
}

std::vector<nb::object> addresses_of(const std::vector<std::pair<nb::object, nb::object>>& pairs) {
  std::vector<nb::object> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back(p.first);
  return out;
}

// The check kind of the column `key` of `table` (sql::json_check_of), the table
// described into `description` on first use.
sql::JsonCheck json_check_at(sql::Builder& b, nb::handle table, PyObject* key,
                             nb::object& description) {
  if (!description.is_valid()) description = describe(b, table);
  PyObject* type =
      PyDict_Check(description.ptr()) ? PyDict_GetItemWithError(description.ptr(), key) : nullptr;
  if (!type && PyErr_Occurred()) throw nb::python_error();
  return sql::json_check_of(b.dialect(), type);
}

// Refuses a value of `row` written as it is, as the version stores' writes do: into a
// column whose escapes the engine keeps though its JSON functions cannot read them
// (sql::json_check_of), a text whose escapes hold such a one; into any column the engine
// checks as JSON, a text that nests deeper than json::kMaxDepth and a value bound as a
// type of its own that the engine refuses there (Dialect::refuse_json_column_value). The
// table is described (into `description`) only when a value asks for it.
void check_values_as_given(sql::Builder& b, nb::handle table, nb::handle row,
                           nb::object& description) {
  const bool refuses_values = b.dialect().refuse_json_column_value != nullptr;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(row.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(value)) {
      if (refuses_values && value != Py_None && !PyDict_CheckExact(value) &&
          !PyList_CheckExact(value) &&
          json_check_at(b, table, key, description) >= sql::JsonCheck::kEscapes)
        sql::check_json_column_value(b, key, value, sql::JsonCheck::kSentType);
      continue;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) {
      PyErr_Clear();  // no UTF-8 form: the driver refuses it when it is sent
      continue;
    }
    const std::string_view view(text, static_cast<std::size_t>(size));
    if ((!std::memchr(text, '\\', view.size()) || !json::escapes_in(view).any()) &&
        !json::deep_place_in(view))
      continue;
    if (const sql::JsonCheck how = json_check_at(b, table, key, description);
        how >= sql::JsonCheck::kEscapes)
      sql::check_json_column_value(b, key, value, how);
  }
}

}  // namespace

void bulk_insert(nb::handle self, nb::handle data) {
  auto pairs = pairs_of(data, "bulk_insert");
  if (pairs.empty()) return;
  require_one_class("bulk_insert", addresses_of(pairs));
  Recording recording(self);
  on_class_table(self, pairs.front().first, [&] {
    if (recording.on()) {
      std::vector<RecordData> records;
      records.reserve(pairs.size());
      for (auto& pair : pairs) records.push_back({pair.second});
      recording.record_all(sn().create, addresses_of(pairs), records);
    }
    nb::object table = resolve_table_name(self, pairs.front().first);
    sql::Builder b(self);
    const CallerFields fields(b, table);
    sql::Statement st;
    {
      nb::list rows;
      nb::object description;  // described when a value asks for it
      for (auto& [address, item] : pairs) {
        nb::dict row = row_copy(self, item, sn().build_bulk_insert);
        row[framework().primary_key] = object_id_of(address);
        check_values_as_given(b, table, row, description);
        rows.append(row);
      }
      st = b.build_bulk_insert_statement(table, rows);
    }
    run(self, st);
  });
  recording.done();
}

namespace {

// The index of the (last) partition-key column among a result's columns; -1 when none.
Py_ssize_t key_column(const std::vector<nb::object>& names) {
  Py_ssize_t key = -1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    int same = PyObject_RichCompareBool(names[i].ptr(), framework().primary_key, Py_EQ);
    if (same < 0) throw nb::python_error();
    if (same) key = static_cast<Py_ssize_t>(i);
  }
  return key;
}

// Adds `index` to the list of `key` in `by_key` (key -> list of row indices).
void index_row(nb::dict& by_key, nb::handle key, std::size_t index) {
  nb::object at = nb::int_(index);
  PyObject* rows = PyDict_GetItemWithError(by_key.ptr(), key.ptr());
  if (!rows) {
    if (PyErr_Occurred()) throw nb::python_error();
    nb::list fresh;
    if (PyDict_SetItem(by_key.ptr(), key.ptr(), fresh.ptr()) != 0) throw nb::python_error();
    rows = fresh.ptr();
  }
  if (PyList_Append(rows, at.ptr()) != 0) throw nb::python_error();
}

// The rows of a result set made as `query` makes them, grouped by the value of the
// partition-key column.
class RowsByKey : public engine::RowSink {
 public:
  RowsByKey(sql::Builder& b, nb::handle table, nb::handle description)
      : maker_(b, table, description) {}

  void columns(std::vector<nb::object> names) override {
    key_ = key_column(names);
    maker_.columns(names);
  }
  void row(nb::object* values) override {
    GcPause paused;
    nb::object row = maker_.row(values, &paused);
    if (key_ < 0) return;
    index_row(by_key, values[key_], made.size());
    made.push_back({std::move(row)});
  }
  bool keyed() const { return key_ >= 0; }

  std::vector<RecordData> made;  // the row dictionaries, in the order of the rows
  nb::dict by_key;               // partition key -> the indices in `made` of its rows

 private:
  sql::RowMaker maker_;
  Py_ssize_t key_ = -1;
};

// The rows of a kept result, made now or left unread (`unread`, while the row is
// surely made: see sql::RowPlan::surely_made), grouped by the value of the
// partition-key column, in the order of the rows. False (nothing made) when the
// result has no such column.
bool kept_rows_by_key(sql::Builder& b, nb::handle table, nb::handle description,
                      const std::shared_ptr<const engine::KeptRows>& kept, bool unread,
                      std::vector<RecordData>& made, nb::dict& by_key) {
  const std::vector<nb::object>& names = kept->column_names();
  const Py_ssize_t key = key_column(names);
  if (key < 0) return false;
  sql::RowMaker maker(b, table, description);
  maker.columns(names);
  nb::object holder;  // the kept result, made at its first row left unread
  for (std::size_t r = 0; r < kept->size(); ++r) {
    RecordData row = kept_record(maker, kept, r, unread, holder);
    index_row(by_key, kept->value(r, static_cast<std::size_t>(key)), made.size());
    made.push_back(std::move(row));
  }
  return true;
}

// `_get_record`'s select of the object `object_id` in `table` (its look-up is ours),
// written for all of `ids` at once: the same select with the key column compared
// with every id of one array parameter in the engine's form (`rules`), in place of
// its equality with one id. False when the look-up's select is not that plain
// equality: the object's select writer or EQ is not the builder's own (which write
// "SELECT * ... WHERE <column> = <marker>" for a text), or the id is a version
// selector, which the condition drops.
bool select_of_many(sql::Builder& b, const EngineRules& rules, nb::handle table,
                    nb::handle object_id, nb::handle ids, sql::Statement& select) {
  namespace fw = sql::fw;
  if (!b.ours(sql::Builder::kBuildSelect)) return false;
  PyObject* eq = PyDict_Check(b.operator_map().ptr())
                     ? PyDict_GetItemWithError(b.operator_map().ptr(), fw::lookup_eq().ptr())
                     : nullptr;
  if (!eq && PyErr_Occurred()) throw nb::python_error();
  const sql::OperatorTemplate* t = eq ? sql::ops::detail::own_template(eq) : nullptr;
  if (!t || t->statement_kind != sql::StatementKind::EqBool || t->has_value_template ||
      (t->modifier_kind != sql::ModifierKind::None &&
       t->modifier_kind != sql::ModifierKind::BoolToInt))
    return false;
  nb::handle field = py::interned("_address"), nested = py::interned("object_id");
  nb::handle text_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  if (sql::ops::detail::version_selector(field, nested, object_id, text_type,
                                         b.dialect().version_selectors) !=
      sql::ops::detail::Selector::kNone)
    return false;
  const bool internal = sql::is_internal_table_name(py::Text(table));
  std::string column =
      b.resolve_nested_field_name(table, field, nested, text_type, sql::Flags{internal, false});
  if (column.empty()) return false;
  nb::object none = nb::none();
  select = b.select_statement(table, "*", none, none, none, internal);
  select.text += " WHERE ";
  rules.append_equals_any(select.text, column, t->dialect->template_marker);
  // The ids are bound as one array, not one by one through `_to_sql_value`: each is
  // checked as it would be.
  for (nb::handle id : ids) b.check_text(id, names().object_id);
  select.params.push_back(nb::borrow(ids));
  return true;
}

// The records of the distinct `addresses` of a bulk delete, as `_get_record` gives
// them one by one, read with one select while the look-up is ours, the objects are
// of one class version with text ids and the table keeps them as text (so that a
// row's key, read back, is the id it matched): `_get_record`'s select over all the
// object ids at once (select_of_many). The rows are kept as the server returned
// them while the records may hold them so (`unread`) and nothing but the store's
// own code makes them. The first address in input order without exactly one row
// raises its look-up error. False (nothing read) when the look-ups must run one by
// one.
bool records_in_one_select(nb::handle self, const EngineRules& rules,
                           const std::vector<nb::object>& addresses, const Recording& recording,
                           std::vector<RecordData>& records) {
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
  if (!rules.keeps_text(py::str_view(nb::handle(key_type)))) return false;
  sql::Statement select;
  if (!select_of_many(b, rules, table, object_id_of(first), ids, select)) return false;
  const bool unread = recording.keeps_rows_unread();
  std::vector<RecordData> made;
  nb::dict by_key;  // partition key -> the indices in `made` of its rows
  if (std::shared_ptr<const engine::KeptRows> kept = keep_statement_rows(self, select)) {
    if (!kept_rows_by_key(b, table, description, kept, unread, made, by_key)) return false;
  } else {
    RowsByKey found(b, table, description);
    execute_statement_rows(self, select, found);
    if (!found.keyed()) return false;
    by_key = std::move(found.by_key);
    made = std::move(found.made);
  }
  records.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    PyObject* rows = PyDict_GetItemWithError(
        by_key.ptr(), PyList_GET_ITEM(ids.ptr(), static_cast<Py_ssize_t>(i)));
    if (!rows && PyErr_Occurred()) throw nb::python_error();
    Py_ssize_t found = rows ? PyList_GET_SIZE(rows) : 0;
    if (found != 1) lookup_failed(found, addresses[i]);
    records.push_back(made[PyLong_AsSize_t(PyList_GET_ITEM(rows, 0))]);
  }
  return true;
}

}  // namespace

void bulk_delete(nb::handle self, nb::handle addresses, const StoreModule& store) {
  std::vector<nb::object> items = items_of(addresses);
  for (std::size_t i = 0; i < items.size(); ++i)
    py::check_address(items[i], "address", "bulk_delete", static_cast<Py_ssize_t>(i));
  if (items.empty()) return;
  require_one_class("bulk_delete", items);
  Recording recording(self);
  on_class_table(self, items.front(), [&] {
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
      std::vector<RecordData> records;
      if (!records_in_one_select(self, *store.rules, distinct, recording, records)) {
        records.clear();
        for (const nb::object& address : distinct)
          records.push_back({current_record(self, address)});
      }
      recording.record_all(sn().delete_, distinct, records);
    }
    nb::object table = resolve_table_name(self, items.front());
    nb::list rows;
    for (const nb::object& address : items) {
      nb::dict row;
      row[framework().primary_key] = object_id_of(address);
      rows.append(row);
    }
    sql::Builder b(self);
    const CallerFields fields(b, table);
    run(self, b.build_bulk_delete_statement(table, rows));
  });
  recording.done();
}

namespace {

// The rows of a bulk update grouped by their set of described columns, in order of
// first appearance, each group's columns in its first row's order: one statement
// per group, so that no object gets NULL in a column it did not send; an object
// whose data holds no described column changes nothing.
//
// How the rows are made is decided once, for the whole call:
// - arrays: while every step on the way (`_build_bulk_update_statement`,
//   `_get_table_name`, `_describe_table`, `process_value_before_insert`,
//   `_to_sql_value`) is the store's own and runs no Python code, the rows go
//   straight into the statements' arrays, without a row dict or a second pass per
//   object;
// - rows: otherwise each group is the (address, row) list that
//   `_build_bulk_update_statement` takes, a row holding the data's described
//   columns in the data's order, each value through `process_value_before_insert`.
class UpdateGroups {
 public:
  struct Group {
    std::vector<std::uint64_t> set;  // the described columns of its rows, one bit each
    std::vector<int> columns;        // indices into the described columns, first row's order
    nb::list ids;                    // arrays: the object ids
    std::vector<nb::list> lists;     // arrays: one per column
    nb::list rows;                   // rows: the (address, row) pairs
  };

  // `process`: the module of the object's own `process_value_before_insert`, null
  // when the object's is another (which the arrays route never meets); `rules` the
  // state store's.
  UpdateGroups(nb::handle self, sql::Builder& b, bool arrays, const StoreModule* process,
               const EngineRules& rules)
      : self_(self), b_(b), arrays_(arrays), process_(process), rules_(rules) {}

  // Groups the rows. False, with nothing run, when the arrays cannot be made
  // natively (a description or row the rows route must handle: a non-dict row, a key
  // that is not exact text, a value whose conversion could run Python code...).
  bool make(nb::handle description, const std::vector<std::pair<nb::object, nb::object>>& pairs) {
    if (!describe_columns(description)) return false;
    std::vector<nb::object> values(columns_.size());
    for (const auto& [address, data] : pairs) {
      if (!PyDict_Check(data.ptr())) {
        if (arrays_) return false;
        PyErr_Format(PyExc_TypeError, "data must be a dict, not %.100s",
                     Py_TYPE(data.ptr())->tp_name);
        throw nb::python_error();
      }
      if (set_.size() == 1)
        set_[0] = 0;
      else
        std::fill(set_.begin(), set_.end(), std::uint64_t{0});
      bool any = false;
      nb::object row = arrays_ ? nb::object() : nb::dict();
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
        int c = column_of(key);
        if (c == kNotText) return false;
        if (c == kNoColumn) continue;
        nb::object prepared = prepare(value, columns_[static_cast<std::size_t>(c)]);
        if (!prepared.is_valid()) return false;
        if (arrays_)
          values[static_cast<std::size_t>(c)] = std::move(prepared);
        else if (PyDict_SetItem(row.ptr(), key, prepared.ptr()) != 0)
          throw nb::python_error();
        set_[static_cast<std::size_t>(c) / 64] |= std::uint64_t{1} << (c % 64);
        any = true;
      }
      if (!any) continue;
      if (!arrays_) {
        if (PyList_Append(group_of(data).rows.ptr(), nb::make_tuple(address, row).ptr()) != 0)
          throw nb::python_error();
        continue;
      }
      nb::object object_id = py::instance_attr(address, names().object_id);
      if (!plain(object_id.ptr())) return false;
      // Bound inside the ids' array: a text checked as one bound alone is.
      if (Py_TYPE(object_id.ptr()) == &PyUnicode_Type)
        b_.check_text(object_id, names().object_id);
      else
        b_.check_sendable(names().object_id, object_id, object_id, true);
      Group& g = group_of(data);
      if (PyList_Append(g.ids.ptr(), object_id.ptr()) != 0) throw nb::python_error();
      for (std::size_t k = 0; k < g.columns.size(); ++k) {
        nb::object& v = values[static_cast<std::size_t>(g.columns[k])];
        if (PyList_Append(g.lists[k].ptr(), v.ptr()) != 0) throw nb::python_error();
        v.reset();
      }
    }
    return true;
  }

  std::vector<Group>& groups() { return groups_; }

  // An arrays group's statement.
  sql::Statement statement(nb::handle table, Group& g) {
    std::vector<BulkColumn> columns;
    columns.reserve(g.columns.size());
    for (std::size_t k = 0; k < g.columns.size(); ++k) {
      const Column& c = columns_[static_cast<std::size_t>(g.columns[k])];
      columns.push_back({py::str_view(nb::handle(c.name)), py::str_view(nb::handle(c.type)),
                         std::move(g.lists[k])});
    }
    return bulk_update_statement(b_, rules_, table, py::Text(table), std::move(g.ids), columns);
  }

 private:
  static constexpr int kNoColumn = -1, kNotText = -2;
  static constexpr std::size_t kRemembered = 32;
  struct Column {
    PyObject* name;  // held by `items_`
    PyObject* type;
    bool processed;       // its values pass through `process_value_before_insert`
    sql::JsonCheck json;  // how a value prepared for it is checked (arrays)
  };

  // The described columns; false when the arrays route cannot take them.
  bool describe_columns(nb::handle description) {
    if (arrays_ && !PyDict_CheckExact(description.ptr())) return false;
    PyObject* items = PyMapping_Items(description.ptr());
    if (!items) throw nb::python_error();
    items_ = nb::steal(items);
    for (nb::handle item : items_) {
      PyObject* name = PyTuple_GET_ITEM(item.ptr(), 0);
      PyObject* type = PyTuple_GET_ITEM(item.ptr(), 1);
      const bool text = PyUnicode_CheckExact(name) && PyUnicode_CheckExact(type);
      if (arrays_ && !text) return false;
      columns_.push_back(
          {name, type, arrays_ && process_->rules->processes_type(py::str_view(nb::handle(type))),
           arrays_ ? sql::json_check_of(b_.dialect(), type) : sql::JsonCheck::kNone});
    }
    set_.assign((columns_.size() + 63) / 64, 0);
    return true;
  }

  // Values that `process_value_before_insert` and `_to_sql_value` pass on unchanged.
  static bool plain(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    return v == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type ||
           t == &PyBool_Type || t == &PyBytes_Type;
  }

  // The value as the row's column takes it: for the arrays, through the object's own
  // `process_value_before_insert` where the column's type asks for it, then
  // converted as the builder binds it (null when its conversion is left to the rows
  // route); for the rows, through `process_value_before_insert`.
  nb::object prepare(PyObject* v, const Column& column) {
    if (!arrays_)
      return process_ ? process_->rules->process_value_to_write(v, column.type, column.name)
                      : call_method(self_, sn().process_value, {v, column.type});
    nb::object processed;
    if (column.processed) {
      processed = process_->rules->process_value_of_processed_type(v, column.name);
      v = processed.ptr();
    }
    if (plain(v)) {
      // Checked as update checks it: a value prepared for a column checked as JSON,
      // then a text as it is bound.
      if (column.json >= sql::JsonCheck::kEscapes)
        sql::check_prepared_json_value(b_, column.name, v, column.json);
      if (Py_TYPE(v) == &PyUnicode_Type)
        b_.check_text(v, column.name);
      else
        b_.check_sendable(column.name, v, v, true);  // an element of the column's array
      return nb::borrow(v);
    }
    PyTypeObject* t = Py_TYPE(v);
    if (t != &PyList_Type && t != &PyDict_Type) return {};
    // JSON text, as `_to_sql_value` writes it (a list for an array column: the list);
    // a value the writer or the dialect refuses is left to the rows route, which raises
    // its error where that route meets it.
    try {
      return b_.own_sql_value(nb::handle(v), column.name);
    } catch (nb::python_error&) {
      return {};
    }
  }

  // The index of the described column named `key` (kNoColumn when none is; for the
  // arrays, kNotText when the key is not an exact str).
  int column_of(PyObject* key) {
    // The key objects met first are remembered by address (the rows, and so their
    // keys, are held for the whole call, so an address stays one key); a few, so
    // that rows whose keys are all new objects cost no long search.
    for (const auto& [seen, c] : seen_)
      if (seen == key) return c;
    const bool text = PyUnicode_CheckExact(key);
    if (arrays_ && !text) return kNotText;
    int found = kNoColumn;
    for (std::size_t c = 0; c < columns_.size() && found == kNoColumn; ++c) {
      PyObject* name = columns_[c].name;
      int same = name == key                          ? 1
                 : text && PyUnicode_CheckExact(name) ? PyUnicode_Compare(name, key) == 0
                                                      : PyObject_RichCompareBool(name, key, Py_EQ);
      if (same < 0 || PyErr_Occurred()) throw nb::python_error();
      if (same) found = static_cast<int>(c);
    }
    // No column has a name the engine would cut: its value would be lost without a word.
    if (found == kNoColumn) sql::check_name_bytes(b_.dialect(), key, "Field name");
    if (seen_.size() < kRemembered) seen_.emplace_back(key, found);
    return found;
  }

  // The group of the row just walked (its column set in `set_`), made at its first row.
  [[gnu::always_inline]] Group& group_of(nb::handle data) {
    // The first word tells most sets apart (all of them up to 64 columns).
    const std::uint64_t first = set_[0];
    for (Group& g : groups_)
      if (g.set[0] == first && (set_.size() == 1 || g.set == set_)) return g;
    return new_group(data);
  }

  Group& new_group(nb::handle data) {
    Group& g = groups_.emplace_back();
    g.set = set_;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
      int c = column_of(key);
      if (c >= 0) g.columns.push_back(c);
    }
    if (arrays_) g.lists.resize(g.columns.size());
    return g;
  }

  nb::handle self_;
  sql::Builder& b_;
  const bool arrays_;
  const StoreModule* process_;
  const EngineRules& rules_;
  nb::object items_;
  std::vector<Column> columns_;
  std::vector<std::uint64_t> set_;
  std::vector<std::pair<PyObject*, int>> seen_;
  std::vector<Group> groups_;
};

}  // namespace

void bulk_update(nb::handle self, nb::handle data, const StoreModule& store) {
  auto pairs = pairs_of(data, "bulk_update");
  if (pairs.empty()) return;
  require_one_class("bulk_update", addresses_of(pairs));
  refuse_write_in_level_not_open(self);  // it records nothing: no Recording refuses it
  if (RevertLog(self).recording())
    store.logger.get().attr("warning")("Revert is not supported for bulk update");
  on_class_table(self, pairs.front().first, [&] {
    nb::object table = resolve_table_name(self, pairs.front().first);
    sql::Builder b(self);
    const CallerFields fields(b, table);
    nb::object description = described_columns(b, table);

    // The plan: which of the steps run natively, decided once.
    const bool own_statement = runs_own(self, kBuildBulkUpdateStatement, sn().build_bulk_update);
    const StoreModule* process =
        detail::own(self, store::kProcessValueBeforeInsert, sn().process_value);
    const bool arrays = own_statement && PyUnicode_CheckExact(table.ptr()) && process &&
                        b.runs_natively(sql::Builder::kToSqlValue) &&
                        b.runs_natively(sql::Builder::kDescribeTable) && framework_table_name(self);
    // Every statement is made, and every one checked as the driver sends it, before
    // the first runs: a value refused before it is sent leaves every row as it was.
    if (arrays) {
      UpdateGroups groups(self, b, true, process, *store.rules);
      if (groups.make(description, pairs)) {
        std::vector<sql::Statement> statements;
        for (UpdateGroups::Group& g : groups.groups())
          statements.push_back(groups.statement(table, g));
        run_all(self, statements);
        return;
      }
    }
    UpdateGroups groups(self, b, false, process, *store.rules);
    groups.make(description, pairs);
    if (own_statement) {
      std::vector<sql::Statement> statements;
      for (UpdateGroups::Group& g : groups.groups())
        statements.push_back(build_bulk_update_statement(b, *store.rules, g.rows));
      run_all(self, statements);
    } else {
      std::vector<nb::object> built;
      for (UpdateGroups::Group& g : groups.groups())
        built.push_back(call_method(self, sn().build_bulk_update, {g.rows.ptr()}));
      run_all(self, built);
    }
  });
}

}  // namespace orvane::store::state
