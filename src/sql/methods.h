// The record of each builder hook (sql/hook_table.h), as a module lists it
// (py::Operation): `methods::build_insert_statement<&fn>` is the operation
// `_build_insert_statement` run by `fn` (the builder's own in sql/ops.h, or an
// engine's such as pg/statements.h), with the operation's signature, defaults and
// text. Each method is registered with the builder as the hook's C++ body
// (register_hook): a Builder for an object whose attribute is still that method runs
// `fn` without a Python call.
#pragma once

#include "py/operation.h"
#include "sql/builder.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::sql {

// `function` (what a class namespace holds for hook `H`), registered with its C++
// body `fn`, so that it runs natively from every caller.
template <Builder::Hook H>
nb::object registered(nb::object function, typename HookTraits<H>::Fn fn) {
  register_hook<H>(function, fn);
  return function;
}

// The method of hook `H` of `op`, registered with its C++ body `fn`.
template <Builder::Hook H, typename Func, typename... Extra>
nb::object hook_method(const py::Operation& op, typename HookTraits<H>::Fn fn, Func&& f,
                       const Extra&... extra) {
  return registered<H>(py::method(op, std::forward<Func>(f), extra...), fn);
}

namespace methods {

using SelectListOfText = SelectList (*)(std::string_view text);

namespace detail {

inline Flags flags(nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
  return Flags{py::truthy(is_internal_table), py::truthy(use_internal_meta_tables)};
}

inline nb::handle or_null(const std::optional<nb::list>& list) {
  return list ? nb::handle(*list) : nb::handle(Py_None);
}

// _fields_map, _field_reverse_map.
template <Builder::Hook H, hooks::NameMap Fn>
nb::object name_map(const py::Operation& op, const store::StoreModule*) {
  return hook_method<H>(
      op, Fn,
      [](nb::handle self, nb::str table_name, nb::str field_name, nb::handle class_version) {
        Builder b(self);
        return Fn(b, table_name, field_name, class_version);
      },
      nb::arg("table_name"), nb::arg("field_name"), nb::arg("class_version").none());
}

// A class method: its first argument is the class.
template <hooks::ToSqlValue Fn>
nb::object to_sql_value(const py::Operation& op, const store::StoreModule*) {
  return registered<Builder::kToSqlValue>(
      py::class_method(
          op, [](nb::handle, nb::handle value) { return Fn(value); }, nb::arg("cls"),
          nb::arg("value").none()),
      Fn);
}

template <hooks::SelectStatement Fn>
nb::object select_statement(const py::Operation& op, const store::StoreModule*) {
  const auto none = nb::none();
  return hook_method<Builder::kSelectStatement>(
      op, Fn,
      [](nb::handle self, nb::str table_name, nb::str select_only, nb::handle conditions,
         nb::handle pagination, nb::handle order_by, nb::handle is_internal_table) {
        Builder b(self);
        return Fn(b, table_name, py::str_view(select_only), conditions, pagination, order_by,
                  py::truthy(is_internal_table))
            .read_result();
      },
      nb::arg("table_name"), nb::arg("select_only"), nb::arg("conditions").none() = none,
      nb::arg("pagination").none() = none, nb::arg("order_by").none() = none, nb::kw_only(),
      nb::arg("is_internal_table").none() = false);
}

template <hooks::BuildCount Fn>
nb::object build_count_statement(const py::Operation& op, const store::StoreModule*) {
  const auto none = nb::none();
  return hook_method<Builder::kBuildCount>(
      op, Fn,
      [](nb::handle self, nb::str table_name, nb::handle conditions,
         nb::handle use_internal_meta_tables) {
        Builder b(self);
        return Fn(b, table_name, conditions, py::truthy(use_internal_meta_tables)).read_result();
      },
      nb::arg("table_name"), nb::arg("conditions").none() = none, nb::kw_only(),
      nb::arg("use_internal_meta_tables").none() = false);
}

template <hooks::GetConditions Fn>
nb::object get_conditions_statement(const py::Operation& op, const store::StoreModule*) {
  return hook_method<Builder::kGetConditions>(
      op, Fn,
      [](nb::handle self, nb::str table_name, nb::handle conditions, nb::handle is_internal_table,
         nb::handle use_internal_meta_tables, nb::handle is_grouped) {
        Builder b(self);
        return Fn(b, table_name, conditions, flags(is_internal_table, use_internal_meta_tables),
                  py::truthy(is_grouped))
            .read_result();
      },
      nb::arg("table_name"), nb::arg("conditions").none(), nb::kw_only(),
      nb::arg("is_internal_table").none() = false,
      nb::arg("use_internal_meta_tables").none() = false, nb::arg("is_grouped").none() = false);
}

template <hooks::GetFilter Fn>
nb::object get_filter_statement(const py::Operation& op, const store::StoreModule*) {
  return hook_method<Builder::kGetFilter>(
      op, Fn,
      [](nb::handle self, nb::str table_name, nb::handle filter_item, nb::handle is_internal_table,
         nb::handle use_internal_meta_tables) {
        Builder b(self);
        return Fn(b, table_name, filter_item, flags(is_internal_table, use_internal_meta_tables))
            .result();
      },
      nb::arg("table_name"), nb::arg("filter_item"), nb::kw_only(),
      nb::arg("is_internal_table").none() = false,
      nb::arg("use_internal_meta_tables").none() = false);
}

// _build_order_by_statement, _build_group_by_statement.
template <Builder::Hook H, hooks::OrderBy Fn>
nb::object order_by(const py::Operation& op, const store::StoreModule*) {
  return hook_method<H>(
      op, Fn,
      [](nb::handle self, nb::str table_name, std::optional<nb::list> order_by,
         nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
        Builder b(self);
        return Fn(b, table_name, or_null(order_by),
                  flags(is_internal_table, use_internal_meta_tables));
      },
      nb::arg("table_name"), nb::arg("order_by").none(), nb::kw_only(),
      nb::arg("is_internal_table").none() = false,
      nb::arg("use_internal_meta_tables").none() = false);
}

template <hooks::ProcessResult Fn>
nb::object process_result(const py::Operation& op, const store::StoreModule*) {
  return hook_method<Builder::kProcessResult>(
      op, Fn,
      [](nb::handle self, nb::str table_name, nb::dict result, nb::dict table_description) {
        Builder b(self);
        return Fn(b, table_name, result, table_description);
      },
      nb::arg("table_name"), nb::arg("result"), nb::arg("table_description"));
}

// A static method.
template <hooks::ProcessField Fn>
nb::object process_field(const py::Operation& op, const store::StoreModule*) {
  return registered<Builder::kProcessField>(
      py::static_method(
          op, [](nb::str field_type, nb::handle value) { return Fn(field_type, value); },
          nb::arg("field_type"), nb::arg("value").none()),
      Fn);
}

template <hooks::DescribeTable Fn>
nb::object describe_table(const py::Operation& op, const store::StoreModule*) {
  return hook_method<Builder::kDescribeTable>(
      op, Fn,
      [](nb::handle self, nb::str table_name) {
        Builder b(self);
        return Fn(b, table_name);
      },
      nb::arg("table_name"));
}

// _build_insert_statement, _build_bulk_insert_statement, _build_delete_statement:
// `Data` the type of `data` (a dict, or a list of dicts for the bulk form).
template <Builder::Hook H, typename Data, typename HookTraits<H>::Fn Fn>
nb::object write_statement(const py::Operation& op, const store::StoreModule*) {
  return hook_method<H>(
      op, Fn,
      [](nb::handle self, nb::str table_name, Data data) {
        Builder b(self);
        if constexpr (H == Builder::kBuildDelete)
          return Fn(b, table_name, data, /*newest_row_only=*/false).write_result();
        else
          return Fn(b, table_name, data).write_result();
      },
      nb::arg("table_name"), nb::arg("data"));
}

template <hooks::BuildSelect Fn>
nb::object build_select_statement(const py::Operation& op, const store::StoreModule*) {
  const auto none = nb::none();
  return hook_method<Builder::kBuildSelect>(
      op, Fn,
      [](nb::handle self, nb::str table_name, nb::handle query_specifier, nb::handle conditions,
         nb::handle pagination, std::optional<nb::list> order_by,
         nb::handle use_internal_meta_tables) {
        Builder b(self);
        return Fn(b, table_name, query_specifier, conditions, pagination, or_null(order_by),
                  py::truthy(use_internal_meta_tables))
            .read_result();
      },
      nb::arg("table_name"), nb::arg("query_specifier").none() = none,
      nb::arg("conditions").none() = none, nb::arg("pagination").none() = none,
      nb::arg("order_by").none() = none, nb::kw_only(),
      nb::arg("use_internal_meta_tables").none() = false);
}

template <hooks::SelectWithMeta Fn, SelectListOfText ListOfText>
nb::object select_with_internal_meta_statement(const py::Operation& op, const store::StoreModule*) {
  const auto none = nb::none();
  return hook_method<Builder::kSelectWithMeta>(
      op, Fn,
      [](nb::handle self, nb::str table_name, nb::str select_only, nb::handle conditions,
         nb::handle pagination, nb::handle order_by) {
        Builder b(self);
        const py::Text held(select_only);
        const std::string_view text = held;
        auto list = [text] {
          if constexpr (ListOfText != nullptr)
            return ListOfText(text);
          else
            return SelectList{std::string(text)};
        }();
        return Fn(b, table_name, list, conditions, pagination, order_by).read_result();
      },
      nb::arg("table_name"), nb::arg("select_only"), nb::arg("conditions").none() = none,
      nb::arg("pagination").none() = none, nb::arg("order_by").none() = none);
}

template <hooks::NestedFilter Fn>
nb::object nested_filter_statement(const py::Operation& op, const store::StoreModule*) {
  return hook_method<Builder::kNestedFilter>(
      op, Fn,
      [](nb::handle self, nb::str table_name, nb::str field_name, nb::str nested_fields,
         nb::handle sql_operator_template, nb::handle value, nb::handle value_type,
         nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
        Builder b(self);
        return Fn(b, table_name, field_name, nested_fields, sql_operator_template, value,
                  value_type, flags(is_internal_table, use_internal_meta_tables),
                  /*checked=*/false)
            .result();
      },
      nb::arg("table_name"), nb::arg("field_name"), nb::arg("nested_fields"),
      nb::arg("sql_operator_template").none(), nb::arg("value").none(),
      nb::arg("value_type").none(), nb::kw_only(), nb::arg("is_internal_table").none() = false,
      nb::arg("use_internal_meta_tables").none() = false);
}

template <hooks::ResolveNested Fn>
nb::object resolve_nested_field_name(const py::Operation& op, const store::StoreModule*) {
  return hook_method<Builder::kResolveNested>(
      op, Fn,
      [](nb::handle self, nb::str table_name, nb::str field_name, nb::str nested_fields,
         nb::handle value_type, nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
        Builder b(self);
        return Fn(b, table_name, field_name, nested_fields, value_type,
                  flags(is_internal_table, use_internal_meta_tables));
      },
      nb::arg("table_name"), nb::arg("field_name"), nb::arg("nested_fields"), nb::kw_only(),
      nb::arg("value_type").none() = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)),
      nb::arg("is_internal_table").none() = false,
      nb::arg("use_internal_meta_tables").none() = false);
}

}  // namespace detail

template <hooks::NameMap Fn>
inline constexpr py::Operation fields_map{hook_name(Builder::kFieldsMap),
                                          &detail::name_map<Builder::kFieldsMap, Fn>,
                                          "The column name of a field: the field name itself."};

template <hooks::NameMap Fn>
inline constexpr py::Operation field_reverse_map{
    hook_name(Builder::kFieldReverseMap), &detail::name_map<Builder::kFieldReverseMap, Fn>,
    "The field name of a column: the column name itself."};

template <hooks::ToSqlValue Fn>
inline constexpr py::Operation to_sql_value{hook_name(Builder::kToSqlValue),
                                            &detail::to_sql_value<Fn>,
                                            "A value as it is bound to a statement parameter."};

template <hooks::WriteStatement Fn>
inline constexpr py::Operation build_bulk_delete_statement{
    hook_name(Builder::kBuildBulkDelete),
    &detail::write_statement<Builder::kBuildBulkDelete, nb::list, Fn>,
    "DELETE of the rows matching any of the given sets of values: (statement, tuple)."};

template <hooks::SelectStatement Fn>
inline constexpr py::Operation select_statement{
    hook_name(Builder::kSelectStatement), &detail::select_statement<Fn>,
    "The plain SELECT around a select list: (statement, list of values)."};

template <hooks::BuildCount Fn>
inline constexpr py::Operation build_count_statement{
    hook_name(Builder::kBuildCount), &detail::build_count_statement<Fn>,
    "COUNT of the rows matching the conditions: (statement, list of values)."};

template <hooks::GetConditions Fn>
inline constexpr py::Operation get_conditions_statement{
    hook_name(Builder::kGetConditions), &detail::get_conditions_statement<Fn>,
    "The condition text of a tree (without WHERE) and its values in marker order."};

template <hooks::GetFilter Fn>
inline constexpr py::Operation get_filter_statement{
    hook_name(Builder::kGetFilter), &detail::get_filter_statement<Fn>,
    "The condition of one filter and its parameter."};

template <hooks::OrderBy Fn>
inline constexpr py::Operation build_order_by_statement{
    hook_name(Builder::kBuildOrderBy), &detail::order_by<Builder::kBuildOrderBy, Fn>,
    "The ORDER BY clause (with its leading blank), or the empty text."};

template <hooks::ProcessResult Fn>
inline constexpr py::Operation process_result{hook_name(Builder::kProcessResult),
                                              &detail::process_result<Fn>,
                                              "The row dictionary of one result row."};

template <hooks::ProcessField Fn>
inline constexpr py::Operation process_field{
    hook_name(Builder::kProcessField), &detail::process_field<Fn>, "One column value, decoded."};

template <hooks::DescribeTable Fn>
inline constexpr py::Operation describe_table{
    hook_name(Builder::kDescribeTable), &detail::describe_table<Fn>,
    "The table's columns (name -> data type) in column order, read once per connection."};

template <hooks::WriteStatement Fn>
inline constexpr py::Operation build_insert_statement{
    hook_name(Builder::kBuildInsert), &detail::write_statement<Builder::kBuildInsert, nb::dict, Fn>,
    "INSERT of one row: (statement, tuple of values)."};

template <hooks::WriteStatement Fn>
inline constexpr py::Operation build_bulk_insert_statement{
    hook_name(Builder::kBuildBulkInsert),
    &detail::write_statement<Builder::kBuildBulkInsert, nb::list, Fn>,
    "INSERT of many rows in one statement: (statement, tuple of values)."};

template <hooks::DeleteStatement Fn>
inline constexpr py::Operation build_delete_statement{
    hook_name(Builder::kBuildDelete), &detail::write_statement<Builder::kBuildDelete, nb::dict, Fn>,
    "DELETE of the rows matching the given column values: (statement, tuple of values)."};

template <hooks::BuildSelect Fn>
inline constexpr py::Operation build_select_statement{
    hook_name(Builder::kBuildSelect), &detail::build_select_statement<Fn>,
    "SELECT of one table, joined with the metadata rows when asked and the table is not "
    "internal: (statement, list of values)."};

// `ListOfText` reads a select list that comes in as text (from Python) into the parts
// `Fn` reads (null: the text alone).
template <hooks::SelectWithMeta Fn, SelectListOfText ListOfText = nullptr>
inline constexpr py::Operation select_with_internal_meta_statement{
    hook_name(Builder::kSelectWithMeta),
    &detail::select_with_internal_meta_statement<Fn, ListOfText>,
    "The SELECT of the class table as t1 joined with the metadata rows as t2: "
    "(statement, list of values)."};

template <hooks::NestedFilter Fn>
inline constexpr py::Operation nested_filter_statement{
    hook_name(Builder::kNestedFilter), &detail::nested_filter_statement<Fn>,
    "The condition of a filter on a nested path and its parameter."};

template <hooks::ResolveNested Fn>
inline constexpr py::Operation resolve_nested_field_name{
    hook_name(Builder::kResolveNested), &detail::resolve_nested_field_name<Fn>,
    "The SQL expression of a nested path; the empty text when it has none."};

template <hooks::GroupBy Fn>
inline constexpr py::Operation build_group_by_statement{
    hook_name(Builder::kBuildGroupBy), &detail::order_by<Builder::kBuildGroupBy, Fn>,
    "The GROUP BY clause: the class table's key and every ordering expression."};

}  // namespace methods

}  // namespace orvane::sql
