// Statements of the state store: bulk delete, bulk update through array unnesting
// (in the engine's form), its plain select over the class table as t1, and nested
// JSON paths.
#include "sql/dialect.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "sql/statement_parts.h"
#include "store/state.h"
#include "store/support.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace orvane::store::state {

namespace fw = sql::fw;
using sql::append_quoted;
using sql::Builder;
using sql::Flags;
using sql::Statement;

namespace {

// Owned references to the elements of `sequence`, in order; PySequence_Fast reads a list or tuple
// as it is and turns any other iterable into a list once, and anything that cannot be iterated
// raises TypeError "expected a sequence".
std::vector<nb::object> items_of(nb::handle sequence) {
  nb::object fast = nb::steal(PySequence_Fast(sequence.ptr(), "expected a sequence"));
  if (!fast.is_valid()) throw nb::python_error();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<nb::object> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    out.push_back(nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i)));
  return out;
}

// Passes only a dict (subclasses included, by PyDict_Check) and raises TypeError naming `what` and
// the actual type otherwise; the result refers to the same object.
nb::dict require_dict(nb::handle row, const char* what) {
  if (!PyDict_Check(row.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s must be a dict, not %.100s", what,
                 Py_TYPE(row.ptr())->tp_name);
    throw nb::python_error();
  }
  return nb::borrow<nb::dict>(row);
}

// Passes only a str (subclasses included) and raises TypeError naming `what` and the actual type
// otherwise.
nb::str text_argument(nb::handle obj, const char* what) {
  if (!PyUnicode_Check(obj.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(obj.ptr())->tp_name);
    throw nb::python_error();
  }
  return nb::borrow<nb::str>(obj);
}

}  // namespace

// ---------------------------------------------------------------- bulk delete

Statement build_bulk_delete_statement(Builder& b, nb::handle table, nb::handle rows) {
  // Each row becomes one parenthesized group of "column = marker" terms joined by AND, and the
  // groups are joined by OR; rows [{"a": 1, "b": 2}, {"a": 3}] give DELETE FROM t WHERE (a = m AND
  // b = m) OR (a = m), with parameters 1, 2, 3 in that order.
  std::string_view table_sep = b.table_separator(), column_sep = b.column_separator();
  Statement st;
  std::string& s = st.text;
  s = "DELETE FROM ";
  append_quoted(s, py::Text(text_argument(table, "table_name")), table_sep);
  s += " WHERE ";
  std::vector<std::pair<nb::object, nb::object>> values;  // (value, its column)
  bool first_row = true;
  for (const nb::object& row : items_of(rows)) {
    nb::dict items = require_dict(row, "each row");
    if (!first_row) s += " OR ";
    first_row = false;
    s += '(';
    bool first = true;
    for (auto [key, value] : items) {
      if (!first) s += " AND ";
      first = false;
      // The row's key is mapped to its column through the builder, and the mapped column must be a
      // str before it is quoted.
      nb::object column = b.fields_map(table, key);
      append_quoted(s, py::Text(text_argument(column, "a column name")), column_sep);
      s += " = ";
      s += b.dialect().marker;
      // Each value is kept with its key, not its mapped column, because to_sql_value converts a
      // value for the field it belongs to.
      values.emplace_back(nb::borrow(value), nb::borrow(key));
    }
    s += ')';
  }
  // Values are converted only after the whole text is built, so the parameters follow the markers
  // one for one and in order.
  st.params.reserve(values.size());
  for (const auto& [v, key] : values) st.params.push_back(b.to_sql_value(v, key));
  return st;
}

// ---------------------------------------------------------------- bulk update

Statement build_bulk_update_statement(Builder& b, const EngineRules& rules, nb::handle pairs,
                                      bool name_columns) {
  nb::handle self = b.self();
  std::vector<nb::object> items = items_of(pairs);
  // An empty input is refused here because the table is resolved from the first item's address.
  if (items.empty()) throw nb::value_error("_build_bulk_update_statement needs at least one item");

  // The rows, and the columns: every key of every row once, in order of first
  // appearance.
  std::vector<std::pair<nb::object, nb::dict>> rows;
  rows.reserve(items.size());
  // The dict serves as an ordered set: PyDict_SetDefault adds a key only on its first appearance,
  // so the columns keep first-appearance order across all rows. It returns a borrowed reference,
  // or null on failure.
  nb::dict column_set;
  for (const nb::object& item : items) {
    nb::object fast = nb::steal(PySequence_Fast(item.ptr(), "each item must be (address, data)"));
    if (!fast.is_valid()) throw nb::python_error();
    // Each item must unpack to exactly two elements: the address and its data.
    if (PySequence_Fast_GET_SIZE(fast.ptr()) != 2)
      throw nb::value_error("each item must be (address, data)");
    nb::object address = nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), 0));
    nb::dict data = require_dict(PySequence_Fast_GET_ITEM(fast.ptr(), 1), "each item's data");
    for (auto [key, value] : data) {
      text_argument(key, "a column name");
      if (!PyDict_SetDefault(column_set.ptr(), key.ptr(), Py_None)) throw nb::python_error();
    }
    rows.emplace_back(std::move(address), std::move(data));
  }
  std::vector<nb::object> columns;
  for (auto [key, value] : column_set) columns.push_back(nb::borrow(key));

  // The first item's address alone names the table for every row.
  nb::object table = self.attr("_get_table_name")(rows.front().first);
  const py::Text table_text(text_argument(table, "the table name"));

  // Called by itself, the values are converted for the table's columns as the writes
  // convert them (a list for an array column stays the list).
  std::optional<detail::CallerFields> fields;
  if (name_columns) fields.emplace(b, table);
  nb::object description = b.describe_table(table);
  std::vector<std::string> types;
  std::vector<sql::JsonCheck> checks;  // how a column's values are checked as JSON
  types.reserve(columns.size());
  checks.reserve(columns.size());
  for (const nb::object& column : columns) {
    // A column that is not in the table's description fails the lookup and raises from it.
    nb::object type = nb::steal(PyObject_GetItem(description.ptr(), column.ptr()));
    if (!type.is_valid()) throw nb::python_error();
    checks.push_back(sql::json_check_of(b.dialect(), type.ptr()));
    types.push_back(py::to_str(type));
  }

  // One list per column and one for the object ids, each with one element per row;
  // each value checked as the update of one object checks it.
  nb::handle object_id = py::interned("object_id");
  nb::list ids;
  std::vector<nb::list> lists(columns.size());
  for (auto& [address, data] : rows) {
    // A row without one of the columns contributes None for it, so every list has one element per
    // row. For rows {a: 1} and {b: 2}, the lists before conversion are a: [1, None] and b: [None,
    // 2].
    for (std::size_t c = 0; c < columns.size(); ++c) {
      PyObject* v = PyDict_GetItemWithError(data.ptr(), columns[c].ptr());
      if (!v && PyErr_Occurred()) throw nb::python_error();
      const nb::handle value = v ? nb::handle(v) : nb::handle(Py_None);
      sql::check_prepared_json_value(b, columns[c], value, checks[c]);
      nb::object sent = b.to_sql_value(value, columns[c], false);
      b.check_sendable(columns[c], value, sent, true);
      lists[c].append(sent);
    }
    // Each row's object id is read from its address and converted and checked as the field
    // "object_id", in the same row order as the column lists.
    nb::object id = address.attr(object_id);
    nb::object sent = b.to_sql_value(id, object_id, false);
    b.check_sendable(object_id, id, sent, true);
    ids.append(sent);
  }
  std::vector<BulkColumn> bulk;
  bulk.reserve(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c)
    bulk.push_back({py::str_view(columns[c]), types[c], std::move(lists[c])});
  return bulk_update_statement(b, rules, table, table_text, std::move(ids), bulk);
}

Statement bulk_update_statement(Builder& b, const EngineRules& rules, nb::handle table,
                                std::string_view table_text, nb::list ids,
                                const std::vector<BulkColumn>& columns) {
  // The parameter marker comes from the object's SUBSTITUTE_CHAR attribute, read at each call.
  std::string marker = py::to_str(b.self().attr("SUBSTITUTE_CHAR"));
  // The full type names of the table's columns, read at the first column that asks.
  nb::object full_types;
  // The column type query runs at most once per statement, and only when bulk_update_text asks for
  // a type. Its result rows map row[0], the column name, to row[1], its full type.
  auto type_name = [&](std::string_view column) -> std::string {
    if (!full_types.is_valid()) {
      nb::dict found;
      nb::object rows = b.self()
                            .attr("execute")(py::make_str(rules.column_types_statement), table)
                            .attr("fetchall")();
      for (nb::handle row : rows) found[nb::handle(row[0])] = nb::handle(row[1]);
      full_types = std::move(found);
    }
    PyObject* type = PyDict_GetItemWithError(full_types.ptr(), py::make_str(column).ptr());
    if (!type && PyErr_Occurred()) throw nb::python_error();
    // An unlisted column, or a type that is not a str, gives the empty string.
    return type && PyUnicode_Check(type) ? py::to_str(nb::handle(type)) : std::string();
  };
  Statement st;
  st.params.reserve(columns.size() + 1);
  // The id list is pushed before the text is built, so it is always the first parameter.
  // bulk_update_text receives st.params after it.
  st.params.push_back(std::move(ids));
  st.text = rules.bulk_update_text(table_text, b.table_separator(), b.column_separator(), marker,
                                   py::to_str(fw::primary_key()), columns, type_name, st.params);
  return st;
}

// ---------------------------------------------------------------- select

Statement select_statement(Builder& b, nb::handle table, std::string_view select_only,
                           nb::handle conditions, nb::handle pagination, nb::handle order_by,
                           bool is_internal_table) {
  // The table must be a str; the select is built over it under the model table alias.
  return sql::ops::detail::plain_select(b, text_argument(table, "table_name"), select_only,
                                        sql::kModelTableAlias, conditions, pagination, order_by,
                                        is_internal_table);
}

// ---------------------------------------------------------------- nested paths

// The builder's resolver in the state dialect (a JSON path read as text, then cast),
// with the names as given.
std::string resolve_nested_field_name(Builder& b, nb::handle table, nb::handle field_name,
                                      nb::handle nested_fields, nb::handle value_type,
                                      Flags flags) {
  // Both the field name and its nested path must be str; the path is resolved with the names used
  // as given.
  return sql::ops::detail::resolve_path(b, table, text_argument(field_name, "field_name"),
                                        text_argument(nested_fields, "nested_fields"), value_type,
                                        flags, sql::Names::kAsGiven);
}

}  // namespace orvane::store::state
