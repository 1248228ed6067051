// The SQL statement builder: field and alias constants, the SQLite dialect's
// metadata texts, operator templates with the SQLite operator map, and the
// builder class SqliteStatementsMixin whose operations are C++.
#include "py/py.h"
#include "sql/operator_template.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

namespace {

using orvane::sql::ModifierKind;
using orvane::sql::OperatorTemplate;
using orvane::sql::StatementKind;

constexpr const char* kModule = "orvane_data.connections.implementations.mixins.wendrify";

// Sub-select of every metadata row with the version that follows it.
constexpr const char* kMetadataSelectStatement =
    "\n"
    "SELECT\n"
    "  _m.*,\n"
    "  (\n"
    "    SELECT _m2.object_version\n"
    "    FROM metadata as _m2\n"
    "    WHERE\n"
    "        _m.object_version = _m2.prior_version\n"
    "        AND\n"
    "        _m.object_id = _m2.object_id\n"
    "    LIMIT 1\n"
    "  ) as next_version\n"
    "FROM metadata as _m\n";

// The select-list expression building a row's metadata object from the alias.
std::string metadata_select_field(const std::string& alias) {
  const std::string a = "    '";
  std::string s = "\njson_object(\n";
  s += a + "next_version', " + alias + ".next_version,\n";
  s += a + "address', json(" + alias + ".address),\n";
  s += a + "object_id', " + alias + ".object_id,\n";
  s += a + "object_version', " + alias + ".object_version,\n";
  s += a + "prior_version', " + alias + ".prior_version,\n";
  s += a + "class_schema_reference', json(" + alias + ".class_schema_reference),\n";
  s += a + "class_meta_schema_reference', json(" + alias + ".class_meta_schema_reference),\n";
  s += a + "class_schema_type', " + alias + ".class_schema_type,\n";
  s += a + "is_deleted', " + alias + ".is_deleted,\n";
  s += a + "created_at', " + alias + ".created_at,\n";
  s += a + "updated_at', " + alias + ".updated_at,\n";
  s += a + "transaction', json(" + alias + ".'transaction')\n";
  s += ") AS _metadata\n";
  return s;
}

nb::object make_template(nb::handle cls, nb::handle statement, nb::handle value_template,
                         nb::handle modifier) {
  return cls(statement, value_template, modifier);
}

}  // namespace

NB_MODULE(wendrify, m) {
  // Framework names the builder relies on: binding them fails the load when the
  // framework is missing, before any name of this module exists.
  nb::object lookup = orvane::py::import_attr("orvane_utils.query.enums", "Lookup");
  for (const char* mod : {"orvane_utils.models.enums", "orvane_utils.query.data_models.filter",
                          "orvane_utils.query.data_models.order_by",
                          "orvane_utils.query.data_models.paginator",
                          "orvane_utils.query.data_models.query_specifier",
                          "orvane_utils.query.mixin", "orvane_utils.query.utils",
                          "orvane_data.connections.errors", "orvane_data.table_schemas.constants"})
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
          [](OperatorTemplate& t, nb::handle v) { t.assign(v, t.value_template, t.value_modifier); })
      .def_prop_rw(
          "value_template", [](const OperatorTemplate& t) { return t.value_template; },
          [](OperatorTemplate& t, nb::handle v) { t.assign(t.statement, v, t.value_modifier); },
          nb::arg("value").none())
      .def_prop_rw(
          "value_modifier", [](const OperatorTemplate& t) { return t.value_modifier; },
          [](OperatorTemplate& t, nb::handle v) { t.assign(t.statement, t.value_template, v); },
          nb::arg("value").none())
      .def(
          "build_statement",
          [](const OperatorTemplate& t, std::string_view field_name, nb::handle value,
             std::string_view table_name, std::string_view column_separator) {
            return t.build_statement(field_name, value, table_name, column_separator);
          },
          nb::arg("field_name"), nb::arg("value").none(), nb::arg("table_name") = "",
          nb::arg("column_separator") = "'")
      .def(
          "build_value", [](const OperatorTemplate& t, nb::handle value) { return t.build_value(value); },
          nb::arg("value").none())
      .def("__eq__",
           [](const OperatorTemplate& a, const OperatorTemplate& b) {
             return a.statement.equal(b.statement) && a.value_template.equal(b.value_template) &&
                    a.value_modifier.equal(b.value_modifier);
           })
      .def("__repr__", [](const OperatorTemplate& t) {
        return "SqlOperatorTemplate(template=" + orvane::py::to_str(nb::repr(t.statement)) +
               ", value_template=" + orvane::py::to_str(nb::repr(t.value_template)) +
               ", value_modifier=" + orvane::py::to_str(nb::repr(t.value_modifier)) + ")";
      });
  nb::handle tcls = m.attr("SqlOperatorTemplate");

  // The SQLite dialect's operator map, in lookup order.
  using orvane::sql::builtin_modifier_function;
  using orvane::sql::builtin_statement_function;
  const std::string q = "?";
  nb::object none = nb::none();
  nb::object to_int = builtin_modifier_function(ModifierKind::BoolToInt);
  nb::object upper = builtin_modifier_function(ModifierKind::Upper);
  nb::dict ops;
  auto put = [&](const char* name, nb::handle tmpl, nb::handle vt, nb::handle mod) {
    ops[lookup.attr(name)] = make_template(tcls, tmpl, vt, mod);
  };
  put("EQ", builtin_statement_function(StatementKind::EqBool, q), none, to_int);
  put("NEQ", builtin_statement_function(StatementKind::NeqBool, q), none, to_int);
  put("GT", nb::str("{field_name} > ?"), none, none);
  put("GTE", nb::str("{field_name} >= ?"), none, none);
  put("LT", nb::str("{field_name} < ?"), none, none);
  put("LTE", nb::str("{field_name} <= ?"), none, none);
  put("IN", builtin_statement_function(StatementKind::InList, q), none,
      builtin_modifier_function(ModifierKind::JsonArray));
  put("CONTAINS", nb::str("{field_name} LIKE ?"), nb::str("%{value}%"), none);
  put("ICONTAINS", nb::str("UPPER({field_name}) LIKE ?"), nb::str("%{value}%"), upper);
  put("STARTSWITH", nb::str("{field_name} LIKE ?"), nb::str("{value}%"), none);
  put("ISTARTSWITH", nb::str("UPPER({field_name}) LIKE ?"), nb::str("{value}%"), upper);
  put("ENDSWITH", nb::str("{field_name} LIKE ?"), nb::str("%{value}"), none);
  put("IENDSWITH", nb::str("UPPER({field_name}) LIKE ?"), nb::str("%{value}"), upper);
  put("ISNULL", builtin_statement_function(StatementKind::IsNull, q), none,
      builtin_modifier_function(ModifierKind::AlwaysNoValue));
  m.attr("sql_operator_map") = ops;

  m.attr("METADATA_SELECT_STATEMENT") = kMetadataSelectStatement;
  m.attr("METADATA_SELECT_FIELD") = metadata_select_field(table_alias);

  // The builder class: no bases, no state; its dialect values are class constants
  // that a derived store replaces.
  nb::dict ns;
  ns["TABLE_SEPARATOR"] = "'";
  ns["COLUMN_SEPARATOR"] = "'";
  ns["SQL_OPERATOR_MAP"] = ops;
  ns["SUBSTITUTE_CHAR"] = "?";
  orvane::py::make_class(m, "SqliteStatementsMixin", nb::make_tuple(), ns,
                         "Builds the SQL statements of the SQL stores from the query model.");
}
