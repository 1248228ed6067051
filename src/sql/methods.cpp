/*
 * Each function here defines one builder method in the namespace dict `ns`, then registers the
 * given C++ body as that hook through `register_hook`. The generated method wraps `self` in a
 * `Builder` and converts its Python arguments into the body's types (truthiness flags, `None` for
 * an absent list, text views). It calls `fn` and turns the outcome into Python values with
 * `write_result`, `read_result` or `result`. Registration reads `ns[name]` back right after
 * `def_method` stored it, so the hook is tied to that function object.
 */
#include "sql/methods.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>

namespace orvane::sql::methods {

namespace {

using py::def_method;
using py::truthy;

// The `str` type object, used as the default `value_type` of `_resolve_nested_field_name`.
nb::handle text_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }

// Both flags are plain truthiness, so passing `None` counts as false. For example,
// `is_internal_table=None` gives false.
Flags flags(nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
  return Flags{truthy(is_internal_table), truthy(use_internal_meta_tables)};
}

// An absent `order_by` reaches the body as `None`, not as an empty list. The handle borrows from
// the optional, which outlives the body's call.
nb::handle or_null(const std::optional<nb::list>& list) {
  return list ? nb::handle(*list) : nb::handle(Py_None);
}

}  // namespace

void describe_table(nb::dict ns, hooks::DescribeTable fn) {
  def_method(
      ns, "_describe_table",
      [fn](nb::handle self, nb::str table_name) {
        // A `Builder` is made for each call and lives only for that call.
        Builder b(self);
        return fn(b, table_name);
      },
      nb::arg("table_name"),
      "The table's columns (name -> data type) in column order, read once per connection.");
  register_hook<Builder::kDescribeTable>(ns["_describe_table"], fn);
}

void build_insert_statement(nb::dict ns, hooks::WriteStatement fn) {
  def_method(
      ns, "_build_insert_statement",
      [fn](nb::handle self, nb::str table_name, nb::dict data) {
        Builder b(self);
        // `write_result` turns the body's result into the (statement, tuple of values) pair.
        return fn(b, table_name, data).write_result();
      },
      nb::arg("table_name"), nb::arg("data"),
      "INSERT of one row: (statement, tuple of values).");
  register_hook<Builder::kBuildInsert>(ns["_build_insert_statement"], fn);
}

void build_bulk_insert_statement(nb::dict ns, hooks::WriteStatement fn) {
  def_method(
      ns, "_build_bulk_insert_statement",
      [fn](nb::handle self, nb::str table_name, nb::list data) {
        Builder b(self);
        return fn(b, table_name, data).write_result();
      },
      nb::arg("table_name"), nb::arg("data"),
      "INSERT of many rows in one statement: (statement, tuple of values).");
  register_hook<Builder::kBuildBulkInsert>(ns["_build_bulk_insert_statement"], fn);
}

void build_delete_statement(nb::dict ns, hooks::WriteStatement fn) {
  def_method(
      ns, "_build_delete_statement",
      [fn](nb::handle self, nb::str table_name, nb::dict data) {
        Builder b(self);
        return fn(b, table_name, data).write_result();
      },
      nb::arg("table_name"), nb::arg("data"),
      "DELETE of the rows matching the given column values: (statement, tuple of values).");
  register_hook<Builder::kBuildDelete>(ns["_build_delete_statement"], fn);
}

void build_select_statement(nb::dict ns, hooks::BuildSelect fn) {
  // Created once and copied into each `None` default below.
  const auto none = nb::none();
  def_method(
      ns, "_build_select_statement",
      [fn](nb::handle self, nb::str table_name, nb::handle query_specifier, nb::handle conditions,
         nb::handle pagination, std::optional<nb::list> order_by,
         nb::handle use_internal_meta_tables) {
        Builder b(self);
        // `use_internal_meta_tables` reaches the body as a bool; a passed `None` becomes false.
        return fn(b, table_name, query_specifier, conditions,
                                                pagination, or_null(order_by),
                                                truthy(use_internal_meta_tables))
            .read_result();
      },
      nb::arg("table_name"), nb::arg("query_specifier").none() = none,
      nb::arg("conditions").none() = none, nb::arg("pagination").none() = none,
      nb::arg("order_by").none() = none, nb::kw_only(),
      nb::arg("use_internal_meta_tables").none() = false,
      "SELECT of one table, joined with the metadata rows when asked and the table is not "
      "internal: (statement, list of values).");
  register_hook<Builder::kBuildSelect>(ns["_build_select_statement"], fn);
}

void select_with_internal_meta_statement(nb::dict ns, hooks::SelectWithMeta fn,
                                         SelectListOfText list_of_text) {
  const auto none = nb::none();
  def_method(
      ns, "_select_with_internal_meta_statement",
      [fn, list_of_text](nb::handle self, nb::str table_name, nb::str select_only,
                         nb::handle conditions, nb::handle pagination, nb::handle order_by) {
        Builder b(self);
        std::string_view text = py::str_view(select_only);
        // With a `list_of_text` splitter, the select text is split into a `SelectList`. Without
        // one, the whole text becomes a single entry; for example, "a, b" stays one entry "a, b".
        return fn(b, table_name, list_of_text ? list_of_text(text) : SelectList{std::string(text)},
                  conditions, pagination, order_by)
            .read_result();
      },
      nb::arg("table_name"), nb::arg("select_only"), nb::arg("conditions").none() = none,
      nb::arg("pagination").none() = none, nb::arg("order_by").none() = none,
      "The SELECT of the class table as t1 joined with the metadata rows as t2: "
      "(statement, list of values).");
  register_hook<Builder::kSelectWithMeta>(ns["_select_with_internal_meta_statement"], fn);
}

void nested_filter_statement(nb::dict ns, hooks::NestedFilter fn) {
  const auto none = nb::none();
  def_method(
      ns, "_nested_filter_statement",
      [fn](nb::handle self, nb::str table_name, nb::str field_name, nb::str nested_fields,
         nb::handle sql_operator_template, nb::handle value, nb::handle value_type,
         nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
        Builder b(self);
        // `result()` gives the condition and its parameter.
        return fn(
                   b, table_name, field_name, nested_fields, sql_operator_template, value,
                   value_type, flags(is_internal_table, use_internal_meta_tables))
            .result();
      },
      nb::arg("table_name"), nb::arg("field_name"), nb::arg("nested_fields"),
      nb::arg("sql_operator_template").none(), nb::arg("value").none(),
      nb::arg("value_type").none(), nb::kw_only(), nb::arg("is_internal_table").none() = false,
      nb::arg("use_internal_meta_tables").none() = false,
      "The condition of a filter on a nested path and its parameter.");
  register_hook<Builder::kNestedFilter>(ns["_nested_filter_statement"], fn);
}

void resolve_nested_field_name(nb::dict ns, hooks::ResolveNested fn) {
  const auto none = nb::none();
  def_method(
      ns, "_resolve_nested_field_name",
      [fn](nb::handle self, nb::str table_name, nb::str field_name, nb::str nested_fields,
         nb::handle value_type, nb::handle is_internal_table,
         nb::handle use_internal_meta_tables) {
        Builder b(self);
        return fn(
            b, table_name, field_name, nested_fields, value_type,
            flags(is_internal_table, use_internal_meta_tables));
      },
      nb::arg("table_name"), nb::arg("field_name"), nb::arg("nested_fields"), nb::kw_only(),
      nb::arg("value_type").none() = text_type(), nb::arg("is_internal_table").none() = false,
      nb::arg("use_internal_meta_tables").none() = false,
      "The SQL expression of a nested path; the empty text when it has none.");
  register_hook<Builder::kResolveNested>(ns["_resolve_nested_field_name"], fn);
}

void build_group_by_statement(nb::dict ns, hooks::GroupBy fn) {
  def_method(
      ns, "_build_group_by_statement",
      [fn](nb::handle self, nb::str table_name, std::optional<nb::list> order_by,
           nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
        Builder b(self);
        // The body gets the ordering list, or `None` when the caller passed `None`.
        return fn(b, table_name, or_null(order_by),
                  flags(is_internal_table, use_internal_meta_tables));
      },
      nb::arg("table_name"), nb::arg("order_by").none(), nb::kw_only(),
      nb::arg("is_internal_table").none() = false,
      nb::arg("use_internal_meta_tables").none() = false,
      "The GROUP BY clause: the class table's key and every ordering expression.");
  register_hook<Builder::kBuildGroupBy>(ns["_build_group_by_statement"], fn);
}

}  // namespace orvane::sql::methods
