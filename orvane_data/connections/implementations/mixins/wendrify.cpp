// The SQL statement builder: field and alias constants, the SQLite dialect's
// metadata texts, operator templates with the SQLite operator map, and the
// builder class SqliteStatementsMixin whose operations are C++.
#include "py/module.h"
#include "py/py.h"
#include "sql/builder.h"
#include "sql/dialect.h"
#include "sql/methods.h"
#include "sql/operator_template.h"
#include "sql/ops.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

namespace {

using orvane::sql::OperatorTemplate;

nb::object make_template(nb::handle cls, nb::handle statement, nb::handle value_template,
                         nb::handle modifier) {
  return cls(statement, value_template, modifier);
}

namespace sql = orvane::sql;
using orvane::py::Operation;
using orvane::py::truthy;
using orvane::sql::hook_name;
using Hook = orvane::sql::Builder::Hook;

sql::Flags flags(nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
  return sql::Flags{truthy(is_internal_table), truthy(use_internal_meta_tables)};
}

nb::handle or_null(const std::optional<nb::list>& list) {
  return list ? nb::handle(*list) : nb::handle(Py_None);
}

// The operations of SqliteStatementsMixin. Each is the C++ implementation in
// src/sql; it reaches the other operations, hooks and dialect values through the
// object (sql::Builder).
nb::object fields_map_body(const Operation& op, const orvane::store::StoreModule*) {
  return orvane::py::method(
      op,
      [](nb::handle, nb::str, nb::str field_name, nb::handle) -> nb::object { return field_name; },
      nb::arg("table_name"), nb::arg("field_name"), nb::arg("class_version").none());
}

constexpr Operation kFieldsMap{hook_name(Hook::kFieldsMap), &fields_map_body,
                               "The column name of a field: the field name itself."};

nb::object field_reverse_map_body(const Operation& op, const orvane::store::StoreModule*) {
  return orvane::py::method(
      op,
      [](nb::handle, nb::str, nb::str field_name, nb::handle) -> nb::object { return field_name; },
      nb::arg("table_name"), nb::arg("field_name"), nb::arg("class_version").none());
}

constexpr Operation kFieldReverseMap{hook_name(Hook::kFieldReverseMap), &field_reverse_map_body,
                                     "The field name of a column: the column name itself."};

nb::object build_bulk_delete_statement_body(const Operation& op,
                                            const orvane::store::StoreModule*) {
  return orvane::py::method(
      op,
      [](nb::handle self, nb::str table_name, nb::list data) {
        sql::Builder b(self);
        return sql::ops::build_bulk_delete_statement(b, table_name, data).write_result();
      },
      nb::arg("table_name"), nb::arg("data"));
}

constexpr Operation kBuildBulkDeleteStatement{
    hook_name(Hook::kBuildBulkDelete), &build_bulk_delete_statement_body,
    "DELETE of the rows matching any of the given sets of values: (statement, tuple)."};

nb::object select_statement_body(const Operation& op, const orvane::store::StoreModule*) {
  const auto none = nb::none();
  return orvane::py::method(
      op,
      [](nb::handle self, nb::str table_name, nb::str select_only, nb::handle conditions,
         nb::handle pagination, nb::handle order_by, nb::handle is_internal_table) {
        sql::Builder b(self);
        return sql::ops::select_statement(b, table_name, orvane::py::str_view(select_only),
                                          conditions, pagination, order_by,
                                          truthy(is_internal_table))
            .read_result();
      },
      nb::arg("table_name"), nb::arg("select_only"), nb::arg("conditions").none() = none,
      nb::arg("pagination").none() = none, nb::arg("order_by").none() = none, nb::kw_only(),
      nb::arg("is_internal_table").none() = false);
}

constexpr Operation kSelectStatement{
    hook_name(Hook::kSelectStatement), &select_statement_body,
    "The plain SELECT around a select list: (statement, list of values)."};

nb::object build_count_statement_body(const Operation& op, const orvane::store::StoreModule*) {
  const auto none = nb::none();
  return orvane::py::method(
      op,
      [](nb::handle self, nb::str table_name, nb::handle conditions,
         nb::handle use_internal_meta_tables) {
        sql::Builder b(self);
        return sql::ops::build_count_statement(b, table_name, conditions,
                                               truthy(use_internal_meta_tables))
            .read_result();
      },
      nb::arg("table_name"), nb::arg("conditions").none() = none, nb::kw_only(),
      nb::arg("use_internal_meta_tables").none() = false);
}

constexpr Operation kBuildCountStatement{
    hook_name(Hook::kBuildCount), &build_count_statement_body,
    "COUNT of the rows matching the conditions: (statement, list of values)."};

nb::object get_conditions_statement_body(const Operation& op, const orvane::store::StoreModule*) {
  return orvane::py::method(
      op,
      [](nb::handle self, nb::str table_name, nb::handle conditions, nb::handle is_internal_table,
         nb::handle use_internal_meta_tables, nb::handle is_grouped) {
        sql::Builder b(self);
        return sql::ops::get_conditions_statement(
                   b, table_name, conditions, flags(is_internal_table, use_internal_meta_tables),
                   truthy(is_grouped))
            .read_result();
      },
      nb::arg("table_name"), nb::arg("conditions").none(), nb::kw_only(),
      nb::arg("is_internal_table").none() = false,
      nb::arg("use_internal_meta_tables").none() = false, nb::arg("is_grouped").none() = false);
}

constexpr Operation kGetConditionsStatement{
    hook_name(Hook::kGetConditions), &get_conditions_statement_body,
    "The condition text of a tree (without WHERE) and its values in marker order."};

nb::object get_filter_statement_body(const Operation& op, const orvane::store::StoreModule*) {
  return orvane::py::method(
      op,
      [](nb::handle self, nb::str table_name, nb::handle filter_item, nb::handle is_internal_table,
         nb::handle use_internal_meta_tables) {
        sql::Builder b(self);
        return sql::ops::get_filter_statement(b, table_name, filter_item,
                                              flags(is_internal_table, use_internal_meta_tables))
            .result();
      },
      nb::arg("table_name"), nb::arg("filter_item"), nb::kw_only(),
      nb::arg("is_internal_table").none() = false,
      nb::arg("use_internal_meta_tables").none() = false);
}

constexpr Operation kGetFilterStatement{hook_name(Hook::kGetFilter), &get_filter_statement_body,
                                        "The condition of one filter and its parameter."};

nb::object build_order_by_statement_body(const Operation& op, const orvane::store::StoreModule*) {
  return orvane::py::method(
      op,
      [](nb::handle self, nb::str table_name, std::optional<nb::list> order_by,
         nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
        sql::Builder b(self);
        return sql::ops::build_order_by_statement(
            b, table_name, or_null(order_by), flags(is_internal_table, use_internal_meta_tables));
      },
      nb::arg("table_name"), nb::arg("order_by").none(), nb::kw_only(),
      nb::arg("is_internal_table").none() = false,
      nb::arg("use_internal_meta_tables").none() = false);
}

constexpr Operation kBuildOrderByStatement{
    hook_name(Hook::kBuildOrderBy), &build_order_by_statement_body,
    "The ORDER BY clause (with its leading blank), or the empty text."};

nb::object to_sql_value_body(const Operation& op, const orvane::store::StoreModule*) {
  return orvane::py::class_method(
      op, [](nb::handle, nb::handle value) { return sql::to_sql_value(value); }, nb::arg("cls"),
      nb::arg("value").none());
}

constexpr Operation kToSqlValue{hook_name(Hook::kToSqlValue), &to_sql_value_body,
                                "A value as it is bound to a statement parameter."};

nb::object describe_table_body(const Operation& op, const orvane::store::StoreModule*) {
  return orvane::py::method(
      op,
      [](nb::handle self, nb::str table_name) {
        sql::Builder b(self);
        return sql::ops::describe_table(b, table_name);
      },
      nb::arg("table_name"));
}

constexpr Operation kDescribeTable{
    hook_name(Hook::kDescribeTable), &describe_table_body,
    "Column name to declared type of a table, memoised per connection object and table."};

nb::object process_result_body(const Operation& op, const orvane::store::StoreModule*) {
  return orvane::py::method(
      op,
      [](nb::handle self, nb::str table_name, nb::dict result, nb::dict table_description) {
        sql::Builder b(self);
        return sql::ops::process_result(b, table_name, result, table_description);
      },
      nb::arg("table_name"), nb::arg("result"), nb::arg("table_description"));
}

constexpr Operation kProcessResult{hook_name(Hook::kProcessResult), &process_result_body,
                                   "The row dictionary of one result row."};

nb::object process_field_body(const Operation& op, const orvane::store::StoreModule*) {
  return orvane::py::static_method(
      op,
      [](nb::str field_type, nb::handle value) { return sql::process_field(field_type, value); },
      nb::arg("field_type"), nb::arg("value").none());
}

constexpr Operation kProcessField{hook_name(Hook::kProcessField), &process_field_body,
                                  "One column value, decoded."};

// The operations of the class, in definition order.
constexpr const Operation* kOperations[] = {
    &kFieldsMap,
    &kFieldReverseMap,
    &sql::methods::build_insert_statement<&sql::ops::build_insert_statement>,
    &sql::methods::build_bulk_insert_statement<&sql::ops::build_bulk_insert_statement>,
    &sql::methods::build_delete_statement<&sql::ops::build_delete_statement>,
    &kBuildBulkDeleteStatement,
    &sql::methods::build_select_statement<&sql::ops::build_select_statement>,
    &kSelectStatement,
    &sql::methods::select_with_internal_meta_statement<
        &sql::ops::select_with_internal_meta_statement>,
    &kBuildCountStatement,
    &kGetConditionsStatement,
    &kGetFilterStatement,
    &sql::methods::nested_filter_statement<&sql::ops::nested_filter_statement>,
    &sql::methods::resolve_nested_field_name<&sql::ops::resolve_nested_field_name>,
    &kBuildOrderByStatement,
    &kToSqlValue,
    &kDescribeTable,
    &kProcessResult,
    &kProcessField,
};

}  // namespace

ORVANE_MODULE(wendrify, m) {
  // Framework names the builder relies on: binding them fails the load when the
  // framework is missing, before any name of this module exists.
  nb::object lookup = orvane::py::import_attr("orvane_utils.query.enums", "Lookup");
  for (const char* mod :
       {"orvane_utils.models.enums", "orvane_utils.query.data_models.filter",
        "orvane_utils.query.data_models.order_by", "orvane_utils.query.data_models.paginator",
        "orvane_utils.query.data_models.query_specifier", "orvane_utils.query.mixin",
        "orvane_utils.query.utils", "orvane_data.connections.errors",
        "orvane_data.table_schemas.constants"})
    nb::module_::import_(mod);

  const std::string table_alias = "t2";
  m.attr("ADDRESS_FIELD") = "_address";
  m.attr("METADATA_FIELD") = "_metadata";
  m.attr("MODEL_TABLE_ALIAS") = "t1";
  m.attr("METADATA_TABLE_ALIAS") = table_alias;

  // NoValue: the class itself is the marker meaning "no parameter".
  nb::object no_value = orvane::py::make_class(
      m, "NoValue", nb::make_tuple(), nb::dict(),
      "Marker meaning that a condition takes no parameter; the class itself is the value.");
  orvane::sql::set_no_value(no_value);

  nb::class_<OperatorTemplate>(m, "SqlOperatorTemplate",
                               "One operator of an SQL dialect: a condition template, an "
                               "optional value template and an optional value modifier.")
      .def(
          "__init__",
          [](OperatorTemplate* self, nb::handle tmpl, nb::handle value_template,
             nb::handle value_modifier) {
            new (self) OperatorTemplate();
            self->assign(tmpl, value_template, value_modifier);
          },
          nb::arg("template").none(), nb::arg("value_template").none() = nb::none(),
          nb::arg("value_modifier").none() = nb::none())
      .def_prop_rw(
          "template", [](const OperatorTemplate& t) { return t.statement; },
          [](OperatorTemplate& t, nb::handle v) {
            t.assign(v, t.value_template, t.value_modifier);
          },
          "The condition text with \"{field_name}\", or a function of the value giving it.")
      .def_prop_rw(
          "value_template", [](const OperatorTemplate& t) { return t.value_template; },
          [](OperatorTemplate& t, nb::handle v) { t.assign(t.statement, v, t.value_modifier); },
          nb::arg("value").none(), "Text the parameter value is put into at \"{value}\", or None.")
      .def_prop_rw(
          "value_modifier", [](const OperatorTemplate& t) { return t.value_modifier; },
          [](OperatorTemplate& t, nb::handle v) { t.assign(t.statement, t.value_template, v); },
          nb::arg("value").none(), "A function applied to the value first, or None.")
      .def(
          "build_statement",
          [](const OperatorTemplate& t, std::string_view field_name, nb::handle value,
             std::string_view table_name, std::string_view column_separator) {
            return t.build_statement(field_name, value, table_name, column_separator);
          },
          nb::arg("field_name"), nb::arg("value").none(), nb::arg("table_name") = "",
          nb::arg("column_separator") = "'", "The condition text for a column and a value.")
      .def(
          "build_value",
          [](const OperatorTemplate& t, nb::handle value) { return t.build_value(value); },
          nb::arg("value").none(),
          "The parameter for a value: modified, then put into the value template.")
      // Another kind of value gets NotImplemented (is_operator), so == is False.
      .def(
          "__eq__",
          [](const OperatorTemplate& a, const OperatorTemplate& b) { return a.same_fields(b); },
          nb::is_operator())
      .def("__repr__", [](const OperatorTemplate& t) {
        return "SqlOperatorTemplate(template=" + orvane::py::to_str(nb::repr(t.statement)) +
               ", value_template=" + orvane::py::to_str(nb::repr(t.value_template)) +
               ", value_modifier=" + orvane::py::to_str(nb::repr(t.value_modifier)) + ")";
      });
  nb::handle tcls = m.attr("SqlOperatorTemplate");

  // The SQLite dialect's operator map, in lookup order.
  nb::dict ops = orvane::sql::operator_map(orvane::sql::kSqlite, lookup, tcls, &make_template);
  m.attr("sql_operator_map") = ops;

  m.attr("METADATA_SELECT_STATEMENT") = std::string(orvane::sql::kSqlite.metadata_select_statement);
  m.attr("METADATA_SELECT_FIELD") = orvane::sql::kSqlite.metadata_select_field(table_alias);

  // The builder class: no bases, no state; its dialect values are class constants
  // that a derived store replaces, and its operations are C++ (kOperations).
  nb::dict ns;
  ns["TABLE_SEPARATOR"] = std::string(orvane::sql::kSqlite.table_quote);
  ns["COLUMN_SEPARATOR"] = std::string(orvane::sql::kSqlite.column_quote);
  ns["SQL_OPERATOR_MAP"] = ops;
  ns["SUBSTITUTE_CHAR"] = std::string(orvane::sql::kSqlite.marker);
  orvane::py::define(m, "SqliteStatementsMixin", ns, {kOperations});
  nb::object cls =
      orvane::py::make_class(m, "SqliteStatementsMixin", nb::make_tuple(), ns,
                             "Builds the SQL statements of the SQL stores from the query model.");
  orvane::sql::register_builder_class(cls);
  orvane::sql::register_dialect(cls, orvane::sql::kSqlite);
}
