// The state store's reads: queries, counts and the look-up of one object's record.
#include "store/state_parts.h"

#include "py/arguments.h"
#include "py/dispatch.h"
#include "sql/statement_parts.h"
#include "store/operations.h"
#include "store/prior_rows.h"
#include "store/revert_log.h"
#include "store/support.h"

#include <memory>
#include <vector>

namespace orvane::store::state {

using namespace detail;

nb::object current_record(nb::handle self, nb::handle address) {
  if (runs_own(self, kGetRecord, sn().get_record)) return get_record(self, address);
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
  lookup_failed(found, address);
}

void lookup_failed(Py_ssize_t found, nb::handle address) {
  nb::object text = nb::steal(PyObject_Format(address.ptr(), nullptr));
  if (!text) throw nb::python_error();
  raise_connection_error((found > 1 ? "Multiple records found for " : "Record not found for ") +
                         py::to_str(text));
}

// True when `_get_record`'s look-up of an object in `table` is the store's own from end
// to end (`_get_record`, `query`, `execute`, `_get_table_name`, `_add_revert_data`
// and the select builders), so that its select may be written here.
bool lookup_is_ours(nb::handle self, sql::Builder& b, nb::handle table) {
  using H = sql::Builder;
  if (!runs_own(self, kGetRecord, sn().get_record) || !runs_own(self, kQuery, sn().query_name) ||
      !runs_own(self, kAddRevertData, names().add_revert_data) ||
      !detail::own(self, store::kExecute, names().execute) || !framework_table_name(self))
    return false;
  for (H::Hook hook : {H::kBuildSelect, H::kSelectStatement, H::kGetConditions, H::kGetFilter,
                       H::kNestedFilter, H::kResolveNested, H::kBuildOrderBy, H::kToSqlValue})
    if (!b.runs_natively(hook)) return false;
  return PyUnicode_Check(table.ptr()) && b.makes_rows_directly(table);
}

namespace {

// `query` of the table `table` (resolved for `address`).
nb::object query_in(nb::handle self, sql::Builder& b, nb::handle table, nb::handle address,
                    nb::handle query_specifier, nb::handle conditions, nb::handle pagination,
                    nb::handle order_by) {
  b.describes(table);
  sql::Statement st =
      b.build_select_statement(table, query_specifier, conditions, pagination, order_by, false);
  // The framework's `_get_table_name` asks the same service for the same address:
  // its answer is the table just resolved.
  nb::object described_table = framework_table_name(self)
                                   ? nb::borrow(table)
                                   : call_method(self, sn().get_table_name, {address.ptr()});

  return result_rows(self, b, st, table, described_table);
}

// `_get_record`'s condition tree for `address`.
nb::object lookup_tree(nb::handle address) {
  nb::dict condition;
  condition["_address__object_id"] = object_id_of(address);
  return nb::borrow(framework().q)(**condition);
}

}  // namespace

nb::object query(nb::handle self, nb::handle address, nb::handle query_specifier,
                 nb::handle conditions, nb::handle pagination, nb::handle order_by) {
  py::check_query_arguments(address, query_specifier, conditions, order_by);
  // The server refuses a negative limit or offset, which ends the open transaction.
  check_page_bounds(pagination);
  nb::object table = resolve_table_name(self, address);
  sql::Builder b(self);
  const std::vector<nb::object> distinct = distinct_fields(query_specifier);
  if (distinct.empty())
    return query_in(self, b, table, address, query_specifier, conditions, pagination, order_by);
  // Rows kept distinct are kept and paged here: the statement reads them all, in the
  // query's order, its selection with no field marked distinct (the row's `_metadata`,
  // a json column, has no equality on the server).
  sql::ops::detail::refuse_cursor_pagination(pagination);
  nb::object selection = nb::module_::import_("copy").attr("copy")(query_specifier);
  selection.attr("distinct") = nb::list();
  nb::object rows = distinct_rows(
      query_in(self, b, table, address, selection, conditions, nb::none(), order_by), distinct);
  if (!pagination.is_valid() || pagination.is_none()) return rows;
  int is_number = PyObject_IsInstance(pagination.ptr(), framework().number_paginator);
  if (is_number < 0) throw nb::python_error();
  return is_number ? number_page(rows, pagination) : rows;
}

RecordData kept_record(sql::RowMaker& maker, const std::shared_ptr<const engine::KeptRows>& kept,
                       std::size_t row, bool unread, nb::object& holder) {
  if (unread && maker.plan().self_contained() && surely_made(maker.plan(), *kept, row)) {
    if (!holder.is_valid()) holder = keep_prior_rows(kept, maker.plan());
    return {holder, static_cast<std::ptrdiff_t>(row)};
  }
  std::vector<nb::object> values(kept->column_names().size());
  for (std::size_t c = 0; c < values.size(); ++c) values[c] = kept->value(row, c);
  GcPause paused;
  return {maker.row(values.data(), &paused)};
}

RecordData prior_record(nb::handle self, nb::handle address, const Recording& recording) {
  if (!recording.keeps_rows_unread() || !runs_own(self, kGetRecord, sn().get_record) ||
      !runs_own(self, kQuery, sn().query_name))
    return {current_record(self, address)};
  // `_get_record` and `query` as they run, the row kept as the server returned it
  // while the look-up is ours from end to end.
  nb::object tree = lookup_tree(address);
  nb::object table = resolve_table_name(self, address);
  sql::Builder b(self);
  const CallerFields fields(b, table);  // the look-up's key is the address's object id
  nb::object none = nb::none();
  if (lookup_is_ours(self, b, table)) {
    sql::Statement st = b.build_select_statement(table, none, tree, none, none, false);
    if (std::shared_ptr<const engine::KeptRows> kept = keep_statement_rows(self, st)) {
      nb::object description = describe(b, table);  // a dict: the store's own
      sql::RowMaker maker(b, table, description);
      maker.columns(kept->column_names());
      nb::object holder;
      if (kept->size() == 1) return kept_record(maker, kept, 0, true, holder);
      // Every row is made, as `query` makes them, before the look-up fails.
      for (std::size_t r = 0; r < kept->size(); ++r) kept_record(maker, kept, r, false, holder);
      lookup_failed(static_cast<Py_ssize_t>(kept->size()), address);
    }
  }
  return {single_record(query_in(self, b, table, address, none, tree, none, none), address)};
}

nb::object get_record(nb::handle self, nb::handle address) {
  nb::object tree = lookup_tree(address);
  nb::object rows;
  if (runs_own(self, kQuery, sn().query_name)) {
    nb::object none = nb::none();
    rows = query(self, address, none, tree, none, none);
  } else {
    PyObject* args[] = {self.ptr(), address.ptr(), tree.ptr()};
    nb::object kwnames = nb::make_tuple(nb::handle(sn().conditions_kw));
    PyObject* r = PyObject_VectorcallMethod(sn().query_name, args, 2, kwnames.ptr());
    if (!r) throw nb::python_error();
    rows = nb::steal(r);
  }
  return single_record(rows, address);
}

nb::object count(nb::handle self, nb::handle address, nb::handle conditions) {
  py::check_count_arguments(address, conditions);
  nb::object table = resolve_table_name(self, address);
  sql::Builder b(self);
  b.describes(table);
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

}  // namespace orvane::store::state
