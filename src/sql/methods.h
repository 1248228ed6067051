// The record of each builder hook (sql/hook_table.h), as a module lists it
// (py::Operation): `methods::build_insert_statement<&fn>` is the operation
// `_build_insert_statement` run by `fn` (the builder's own in sql/ops.h, or an
// engine's such as pg/statements.h), with the operation's signature, defaults and
// text. Each method is registered with the builder as the hook's C++ body
// (register_hook): a Builder for an object whose attribute is still that method runs
// `fn` without a Python call. The records are made from the hook table's rows; what
// is written here is how each hook's method is made (the table's `method` column).
#pragma once

#include "py/operation.h"
#include "sql/builder.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// A select list coming in as text, read as that text alone (the builder's own).
inline SelectList whole_text(std::string_view text) { return SelectList{std::string(text)}; }

// The makers of the hooks' methods: `detail::<method><H, body>` makes the method of
// hook `H` run by `body`, with the hook's signature and defaults.
namespace detail {

inline Flags flags(nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
  return Flags{py::truthy(is_internal_table), py::truthy(use_internal_meta_tables)};
}

inline nb::handle or_null(const std::optional<nb::list>& list) {
  return list ? nb::handle(*list) : nb::handle(Py_None);
}

// _fields_map, _field_reverse_map.
template <Builder::Hook H, typename HookTraits<H>::Fn Fn>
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
template <Builder::Hook H, typename HookTraits<H>::Fn Fn>
nb::object to_sql_value(const py::Operation& op, const store::StoreModule*) {
  return registered<H>(py::class_method(
                           op, [](nb::handle, nb::handle value) { return Fn(value); },
                           nb::arg("cls"), nb::arg("value").none()),
                       Fn);
}

template <Builder::Hook H, typename HookTraits<H>::Fn Fn>
nb::object select_statement(const py::Operation& op, const store::StoreModule*) {
  const auto none = nb::none();
  return hook_method<H>(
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

template <Builder::Hook H, typename HookTraits<H>::Fn Fn>
nb::object build_count_statement(const py::Operation& op, const store::StoreModule*) {
  const auto none = nb::none();
  return hook_method<H>(
      op, Fn,
      [](nb::handle self, nb::str table_name, nb::handle conditions,
         nb::handle use_internal_meta_tables) {
        Builder b(self);
        return Fn(b, table_name, conditions, py::truthy(use_internal_meta_tables)).read_result();
      },
      nb::arg("table_name"), nb::arg("conditions").none() = none, nb::kw_only(),
      nb::arg("use_internal_meta_tables").none() = false);
}

template <Builder::Hook H, typename HookTraits<H>::Fn Fn>
nb::object get_conditions_statement(const py::Operation& op, const store::StoreModule*) {
  return hook_method<H>(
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

template <Builder::Hook H, typename HookTraits<H>::Fn Fn>
nb::object get_filter_statement(const py::Operation& op, const store::StoreModule*) {
  return hook_method<H>(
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
template <Builder::Hook H, typename HookTraits<H>::Fn Fn>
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

template <Builder::Hook H, typename HookTraits<H>::Fn Fn>
nb::object process_result(const py::Operation& op, const store::StoreModule*) {
  return hook_method<H>(
      op, Fn,
      [](nb::handle self, nb::str table_name, nb::dict result, nb::dict table_description) {
        Builder b(self);
        return Fn(b, table_name, result, table_description);
      },
      nb::arg("table_name"), nb::arg("result"), nb::arg("table_description"));
}

// A static method.
template <Builder::Hook H, typename HookTraits<H>::Fn Fn>
nb::object process_field(const py::Operation& op, const store::StoreModule*) {
  return registered<H>(
      py::static_method(
          op, [](nb::str field_type, nb::handle value) { return Fn(field_type, value); },
          nb::arg("field_type"), nb::arg("value").none()),
      Fn);
}

template <Builder::Hook H, typename HookTraits<H>::Fn Fn>
nb::object describe_table(const py::Operation& op, const store::StoreModule*) {
  return hook_method<H>(
      op, Fn,
      [](nb::handle self, nb::str table_name) {
        Builder b(self);
        return Fn(b, table_name);
      },
      nb::arg("table_name"));
}

// _build_insert_statement, _build_delete_statement (`data` a dict) and
// _build_bulk_insert_statement, _build_bulk_delete_statement (a list of dicts).
template <Builder::Hook H, typename HookTraits<H>::Fn Fn>
nb::object write_statement(const py::Operation& op, const store::StoreModule*) {
  using Data = std::conditional_t<H == Builder::kBuildBulkInsert || H == Builder::kBuildBulkDelete,
                                  nb::list, nb::dict>;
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

template <Builder::Hook H, typename HookTraits<H>::Fn Fn>
nb::object build_select_statement(const py::Operation& op, const store::StoreModule*) {
  const auto none = nb::none();
  return hook_method<H>(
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

template <Builder::Hook H, typename HookTraits<H>::Fn Fn, SelectListOfText ListOfText = &whole_text>
nb::object select_with_internal_meta_statement(const py::Operation& op, const store::StoreModule*) {
  const auto none = nb::none();
  return hook_method<H>(
      op, Fn,
      [](nb::handle self, nb::str table_name, nb::str select_only, nb::handle conditions,
         nb::handle pagination, nb::handle order_by) {
        Builder b(self);
        const py::Text held(select_only);
        const std::string_view text = held;
        return Fn(b, table_name, ListOfText(text), conditions, pagination, order_by).read_result();
      },
      nb::arg("table_name"), nb::arg("select_only"), nb::arg("conditions").none() = none,
      nb::arg("pagination").none() = none, nb::arg("order_by").none() = none);
}

template <Builder::Hook H, typename HookTraits<H>::Fn Fn>
nb::object nested_filter_statement(const py::Operation& op, const store::StoreModule*) {
  return hook_method<H>(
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

template <Builder::Hook H, typename HookTraits<H>::Fn Fn>
nb::object resolve_nested_field_name(const py::Operation& op, const store::StoreModule*) {
  return hook_method<H>(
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

// The record of each hook: `methods::<record><&body>` (and, for
// _select_with_internal_meta_statement, the SelectListOfText that reads a select list
// coming in as text into the parts `body` reads; by default the text alone).
#define ORVANE_SQL_HOOK_RECORD(Id, name, Kind, own, record, method, doc) \
  template <hooks::Kind Fn, auto... More>                                \
  inline constexpr py::Operation record{hook_name(Builder::k##Id),       \
                                        &detail::method<Builder::k##Id, Fn, More...>, doc};
ORVANE_SQL_BUILDER_HOOKS(ORVANE_SQL_HOOK_RECORD)
#undef ORVANE_SQL_HOOK_RECORD

}  // namespace methods

}  // namespace orvane::sql
