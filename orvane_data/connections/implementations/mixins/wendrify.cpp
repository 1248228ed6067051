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

// The factory that operator_map uses for each entry: it calls the template class with its three
// parts, so the entries are instances of the class passed in.
nb::object make_template(nb::handle cls, nb::handle statement, nb::handle value_template,
                         nb::handle modifier) {
  return cls(statement, value_template, modifier);
}

namespace sql = orvane::sql;
namespace methods = orvane::sql::methods;
namespace ops = orvane::sql::ops;
namespace face = orvane::sql::template_face;
using orvane::py::Operation;

// The operations of the class, in definition order: the builder's hooks, each run by
// the builder's own body (src/sql), which reaches the other operations, hooks and
// dialect values through the object (sql::Builder).
constexpr const Operation* kOperations[] = {
    &methods::fields_map<&ops::fields_map>,
    &methods::field_reverse_map<&ops::field_reverse_map>,
    &methods::build_insert_statement<&ops::build_insert_statement>,
    &methods::build_bulk_insert_statement<&ops::build_bulk_insert_statement>,
    &methods::build_delete_statement<&ops::build_delete_statement>,
    &methods::build_bulk_delete_statement<&ops::build_bulk_delete_statement>,
    &methods::build_select_statement<&ops::build_select_statement>,
    &methods::select_statement<&ops::select_statement>,
    &methods::select_with_internal_meta_statement<&ops::select_with_internal_meta_statement>,
    &methods::build_count_statement<&ops::build_count_statement>,
    &methods::get_conditions_statement<&ops::get_conditions_statement>,
    &methods::get_filter_statement<&ops::get_filter_statement>,
    &methods::nested_filter_statement<&ops::nested_filter_statement>,
    &methods::resolve_nested_field_name<&ops::resolve_nested_field_name>,
    &methods::build_order_by_statement<&ops::build_order_by_statement>,
    &methods::to_sql_value<&sql::to_sql_value>,
    &methods::describe_table<&ops::describe_table>,
    &methods::process_result<&ops::process_result>,
    &methods::process_field<&sql::process_field>,
};

}  // namespace

ORVANE_MODULE(wendrify, m) {
  m.doc() =
      "The SQL statement builder of the SQL stores: SqliteStatementsMixin builds their statements "
      "from the query model in the SQLite dialect (a store's class constants give its own), with "
      "the operator templates (SqlOperatorTemplate) of the dialect's operator map.";
  // Framework names the builder relies on: binding them fails the load when the
  // framework is missing, before any name of this module exists.
  nb::object lookup = orvane::py::import_attr("orvane_utils.query.enums", "Lookup");
  // Imported only for their side effect, so that a missing framework module fails the load before
  // any attribute of this module is set.
  for (const char* mod :
       {"orvane_utils.models.enums", "orvane_utils.query.data_models.filter",
        "orvane_utils.query.data_models.order_by", "orvane_utils.query.data_models.paginator",
        "orvane_utils.query.data_models.query_specifier", "orvane_utils.query.mixin",
        "orvane_utils.query.utils", "orvane_data.connections.errors",
        "orvane_data.table_schemas.constants"})
    nb::module_::import_(mod);

  // One string feeds both METADATA_TABLE_ALIAS and METADATA_SELECT_FIELD, keeping the exported
  // alias and the select text in step.
  const std::string table_alias = "t2";
  m.attr("ADDRESS_FIELD") = "_address";
  m.attr("METADATA_FIELD") = "_metadata";
  m.attr("MODEL_TABLE_ALIAS") = "t1";
  m.attr("METADATA_TABLE_ALIAS") = table_alias;

  // NoValue: the class itself is the marker meaning "no parameter".
  nb::object no_value = orvane::py::make_class(
      m, "NoValue", nb::make_tuple(), nb::dict(),
      "Marker meaning that a condition takes no parameter; the class itself is the value.");
  // The marker is handed to the C++ builder before the operator map is built and before any
  // operation of the builder class exists.
  orvane::sql::set_no_value(no_value);

  nb::class_<OperatorTemplate>(m, "SqlOperatorTemplate",
                               "One operator of an SQL dialect: a condition template, an "
                               "optional value template and an optional value modifier.")
      .def(
          "__init__",
          [](OperatorTemplate* self, nb::handle tmpl, nb::handle value_template,
             nb::handle value_modifier) {
            // Constructs in place, then routes all three values through assign. Each setter below
            // calls assign with the other two current values, so construction and every property
            // write go through the same path.
            new (self) OperatorTemplate();
            self->assign(tmpl, value_template, value_modifier);
          },
          nb::arg("template").none(), nb::arg("value_template").none() = nb::none(),
          nb::arg("value_modifier").none() = nb::none(), nb::sig(face::kInit), face::kInitDoc)
      .def_prop_rw(
          "template", [](const OperatorTemplate& t) { return t.statement; },
          [](OperatorTemplate& t, nb::handle v) {
            t.assign(v, t.value_template, t.value_modifier);
          },
          nb::for_getter(nb::sig(face::kTemplate)), nb::for_setter(nb::sig(face::kTemplateSetter)),
          "The condition text with \"{field_name}\", or a function of the value giving it.")
      .def_prop_rw(
          "value_template", [](const OperatorTemplate& t) { return t.value_template; },
          [](OperatorTemplate& t, nb::handle v) { t.assign(t.statement, v, t.value_modifier); },
          nb::for_setter(nb::arg("value").none()), nb::for_getter(nb::sig(face::kValueTemplate)),
          nb::for_setter(nb::sig(face::kValueTemplateSetter)),
          "Text the parameter value is put into at \"{value}\", or None.")
      .def_prop_rw(
          "value_modifier", [](const OperatorTemplate& t) { return t.value_modifier; },
          [](OperatorTemplate& t, nb::handle v) { t.assign(t.statement, t.value_template, v); },
          nb::for_setter(nb::arg("value").none()), nb::for_getter(nb::sig(face::kValueModifier)),
          nb::for_setter(nb::sig(face::kValueModifierSetter)),
          "A function applied to the value first, or None.")
      .def(
          "build_statement",
          [](const OperatorTemplate& t, std::string_view field_name, nb::handle value,
             std::string_view table_name, std::string_view column_separator) {
            // Without arguments, the table name is empty and columns are quoted with a single
            // quote.
            return t.build_statement(field_name, value, table_name, column_separator);
          },
          nb::arg("field_name"), nb::arg("value").none(), nb::arg("table_name") = "",
          nb::arg("column_separator") = "'",
          nb::sig("def build_statement(self, field_name: str, value: typing.Any, table_name: str "
                  "= '', column_separator: str = \"'\") -> str"),
          "The condition text for a column and a value.")
      .def(
          "build_value",
          [](const OperatorTemplate& t, nb::handle value) { return t.build_value(value); },
          nb::arg("value").none(), nb::sig(face::kBuildValue),
          "The parameter for a value: modified, then put into the value template.")
      // Another kind of value gets NotImplemented (is_operator), so == is False.
      .def(
          "__eq__",
          [](const OperatorTemplate& a, const OperatorTemplate& b) { return a.same_fields(b); },
          nb::is_operator(), nb::sig(face::kEq))
      .def("__repr__", [](const OperatorTemplate& t) {
        // Shows each field by its Python repr, in constructor order, so the text reads like the
        // constructor call.
        return "SqlOperatorTemplate(template=" + orvane::py::to_str(nb::repr(t.statement)) +
               ", value_template=" + orvane::py::to_str(nb::repr(t.value_template)) +
               ", value_modifier=" + orvane::py::to_str(nb::repr(t.value_modifier)) + ")";
      });
  // The registered class object, passed to operator_map as the class that make_template calls.
  nb::handle tcls = m.attr("SqlOperatorTemplate");

  // The SQLite dialect's operator map, in lookup order.
  nb::dict ops = orvane::sql::operator_map(orvane::sql::kSqlite, lookup, tcls, &make_template);
  // The same dict object also becomes the class's SQL_OPERATOR_MAP, so changes to one show in the
  // other.
  m.attr("sql_operator_map") = ops;

  m.attr("METADATA_SELECT_STATEMENT") = std::string(orvane::sql::kSqlite.metadata_select_statement);
  // Built from the metadata alias "t2", the same value exported as METADATA_TABLE_ALIAS.
  m.attr("METADATA_SELECT_FIELD") = orvane::sql::kSqlite.metadata_select_field(table_alias);

  // The builder class: no bases, no state; its dialect values are class constants
  // that a derived store replaces, and its operations are C++ (kOperations).
  nb::dict ns;
  // These class constants carry the SQLite values. A derived store's namespace replaces them, as
  // both PostgreSQL connection classes in this document do for the quoting and operator map.
  ns["TABLE_SEPARATOR"] = std::string(orvane::sql::kSqlite.table_quote);
  ns["COLUMN_SEPARATOR"] = std::string(orvane::sql::kSqlite.column_quote);
  ns["SQL_OPERATOR_MAP"] = ops;
  ns["SUBSTITUTE_CHAR"] = std::string(orvane::sql::kSqlite.marker);
  orvane::py::define(ns, {kOperations});
  nb::object cls =
      orvane::py::make_class(m, "SqliteStatementsMixin", nb::make_tuple(), ns,
                             "Builds the SQL statements of the SQL stores from the query model.");
  // Called right after the class exists; register_dialect then pairs the class with the SQLite
  // dialect.
  orvane::sql::builder_class_created();
  orvane::sql::register_dialect(cls, orvane::sql::kSqlite);
}
