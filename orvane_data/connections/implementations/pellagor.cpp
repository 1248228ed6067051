// The PostgreSQL historical store: PostgresHistoricalConnection keeps every version
// of every object as one row of its class-version table on a PostgreSQL server, with
// nested transactions as savepoints and the PostgreSQL dialect of the builder.
//
// Its operations: the server connection, `execute` and savepoint transactions
// (src/store/server), the dialect's statements (src/sql/postgres), and the operations
// shared with the SQLite stores (src/store), run here with this module's logger and
// table-schema service. This module registers the libpq driver's handle, cursor and
// error types once for the process.
#include "pg/driver.h"
#include "py/py.h"
#include "sql/builder.h"
#include "sql/methods.h"
#include "sql/ops.h"
#include "sql/operator_template.h"
#include "sql/postgres.h"
#include "store/historical.h"
#include "store/server.h"
#include "sql/dialect.h"
#include "engine/txn.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

namespace {

namespace sql = orvane::sql;
namespace server = orvane::store::server;
using orvane::py::def_method;
using orvane::py::truthy;
using orvane::store::Op;

orvane::store::StoreModule kStore{
    "orvane_data.connections.implementations.pellagor",
    "orvane_data.table_schemas.implementations.pellagor",
    "PostgresHistoricalTableSchemaService",
    nullptr,
    &orvane::engine::kPostgresTxn,
    &sql::kPostgres,
};

constexpr server::EnvNames kEnv{"POSTGRES_HOST", "POSTGRES_PORT", "POSTGRES_USER",
                                "POSTGRES_PASSWORD", "POSTGRES_DATABASE"};

constexpr const char* kConnectDoc =
    "Connect to the PostgreSQL database.\n\n"
    "Raises OrvaneConnectionError if the connection is already established.\n\n"
    ":param dsn: an optional libpq connection string; the parameters below win over it.\n"
    ":param kwargs: the connection parameters: host, port, user, password, database (the\n"
    "    database name) and any other libpq connection keyword, by name. They are taken\n"
    "    over the POSTGRES_* environment variables (see _default_envs); a parameter whose\n"
    "    value is None is not passed. The connection exchanges text as UTF-8.\n"
    ":return: None";

sql::Flags flags(nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
  return sql::Flags{truthy(is_internal_table), truthy(use_internal_meta_tables)};
}

nb::handle or_null(const std::optional<nb::list>& list) {
  return list ? nb::handle(*list) : nb::handle(Py_None);
}

// The PostgreSQL operator map, in lookup order. The case-insensitive lookups
// upper-case the value on the server, as they do the column, so that both sides
// agree for every character.
nb::dict operator_map(nb::handle lookup, nb::handle template_class) {
  using sql::builtin_modifier_function;
  using sql::builtin_statement_function;
  using sql::ModifierKind;
  using sql::StatementKind;
  const std::string m = "%s";
  nb::object none = nb::none();
  nb::dict ops;
  auto put = [&](const char* name, nb::handle tmpl, nb::handle vt, nb::handle mod) {
    ops[lookup.attr(name)] = template_class(tmpl, vt, mod);
  };
  put("EQ", builtin_statement_function(StatementKind::EqBool, m), none, none);
  put("NEQ", builtin_statement_function(StatementKind::NeqBool, m), none, none);
  put("GT", nb::str("{field_name} > %s"), none, none);
  put("GTE", nb::str("{field_name} >= %s"), none, none);
  put("LT", nb::str("{field_name} < %s"), none, none);
  put("LTE", nb::str("{field_name} <= %s"), none, none);
  put("IN", builtin_statement_function(StatementKind::InList, m), none,
      builtin_modifier_function(ModifierKind::JsonArray));
  put("CONTAINS", nb::str("{field_name} LIKE %s"), nb::str("%{value}%"), none);
  put("ICONTAINS", nb::str("UPPER({field_name}) LIKE UPPER(%s)"), nb::str("%{value}%"), none);
  put("STARTSWITH", nb::str("{field_name} LIKE %s"), nb::str("{value}%"), none);
  put("ISTARTSWITH", nb::str("UPPER({field_name}) LIKE UPPER(%s)"), nb::str("{value}%"), none);
  put("ENDSWITH", nb::str("{field_name} LIKE %s"), nb::str("%{value}"), none);
  put("IENDSWITH", nb::str("UPPER({field_name}) LIKE UPPER(%s)"), nb::str("%{value}"), none);
  put("ISNULL", builtin_statement_function(StatementKind::IsNull, m), none,
      builtin_modifier_function(ModifierKind::AlwaysNoValue));
  return ops;
}

// The operations of the class, in definition order.
void define_operations(nb::dict ns) {
  const auto none = nb::none();
  const orvane::store::StoreModule& store = kStore;

  for (Op op : {Op::SavepointName, Op::Init, Op::TableSchemaManager})
    orvane::store::def_operation(ns, op, store);
  def_method(ns, "_default_envs", [](nb::handle) { return server::default_envs(kEnv); },
             "The connection parameters set in the environment (POSTGRES_HOST, "
             "POSTGRES_PORT, POSTGRES_USER, POSTGRES_PASSWORD, POSTGRES_DATABASE).");
  def_method(
      ns, "connect",
      [](nb::handle self, nb::handle dsn, nb::kwargs kwargs) { server::connect(self, dsn, kwargs); },
      nb::arg("dsn").none() = none, nb::arg("kwargs"), kConnectDoc);
  orvane::store::def_operation(ns, Op::Disconnect, store);
  // The builder's own description, which reads the dialect's statement (the columns
  // of the table the search path finds, in column order).
  def_method(
      ns, "_describe_table",
      [](nb::handle self, nb::str table_name) {
        sql::Builder b(self);
        return sql::ops::describe_table(b, table_name);
      },
      nb::arg("table_name"),
      "The table's columns (name -> data type) in column order, read once per connection.");
  sql::methods::build_insert_statement(ns, &sql::postgres::build_insert_statement);
  sql::methods::build_bulk_insert_statement(ns, &sql::postgres::build_bulk_insert_statement);
  sql::methods::build_delete_statement(ns, &sql::postgres::build_delete_statement);
  for (Op op : {Op::ProcessValueBeforeInsert, Op::PutProcessed, Op::BulkPut})
    orvane::store::def_operation(ns, op, store);
  for (Op op : {Op::Begin, Op::Commit, Op::Revert, Op::Rollback, Op::OnTransactionComplete,
                Op::Query, Op::PaginateItems, Op::Execute, Op::Count, Op::PrepareConnection,
                Op::AddRevertData, Op::Delete, Op::QueryTable})
    orvane::store::def_operation(ns, op, store);

  sql::methods::nested_filter_statement(ns, &sql::postgres::nested_filter_statement);
  sql::methods::resolve_nested_field_name(ns, &sql::postgres::resolve_nested_field_name);
  sql::methods::select_with_internal_meta_statement(
      ns, &sql::postgres::select_with_internal_meta_statement);
  def_method(
      ns, "_build_group_by_statement",
      [](nb::handle self, nb::str table_name, std::optional<nb::list> order_by,
         nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
        sql::Builder b(self);
        return sql::postgres::build_group_by_statement(
            b, table_name, or_null(order_by), flags(is_internal_table, use_internal_meta_tables));
      },
      nb::arg("table_name"), nb::arg("order_by").none(), nb::kw_only(),
      nb::arg("is_internal_table").none() = false,
      nb::arg("use_internal_meta_tables").none() = false,
      "The GROUP BY clause: the class table's key and every ordering expression.");
  sql::methods::build_select_statement(ns, &sql::postgres::build_select_statement);
}

// The C++ bodies of the builder hooks this class replaces, so that every caller (the
// builder's own operations, the shared store code) runs them without a Python call.
void register_native_hooks(nb::dict ns) {
  using H = sql::Builder;
  auto reg = [&](H::Hook hook, auto body) { sql::register_hook(hook, ns[H::hook_name(hook)], body); };
  reg(H::kDescribeTable, &sql::ops::describe_table);
  reg(H::kBuildInsert, &sql::postgres::build_insert_statement);
  reg(H::kBuildBulkInsert, &sql::postgres::build_bulk_insert_statement);
  reg(H::kBuildDelete, &sql::postgres::build_delete_statement);
  reg(H::kNestedFilter, &sql::postgres::nested_filter_statement);
  reg(H::kResolveNested, &sql::postgres::resolve_nested_field_name);
  reg(H::kSelectWithMeta, &sql::postgres::select_with_internal_meta_statement);
  reg(H::kBuildSelect, &sql::postgres::build_select_statement);
}

}  // namespace

NB_MODULE(pellagor, m) {
  orvane::store::attach_runtime(nb::detail::internals);
  // Names taken when the module loads, in this order; a missing one fails the load.
  nb::module_::import_("json");
  nb::module_::import_("logging");
  nb::module_::import_("os");
  nb::module_::import_("random");
  nb::module_::import_("string");
  nb::module_::import_("copy");
  nb::module_::import_("functools");
  orvane::py::import_attr("orvane_utils.models.data_models.address", "Address");
  orvane::py::import_attr("orvane_utils.models.enums", "Versions");
  orvane::py::import_attr("orvane_utils.query.data_models.order_by", "OrderBy");
  orvane::py::import_attr("orvane_utils.query.data_models.paginator", "CursorPaginator");
  orvane::py::import_attr("orvane_utils.query.data_models.paginator", "NumberPaginator");
  orvane::py::import_attr("orvane_utils.query.data_models.query_specifier", "QuerySpecifier");
  nb::object lookup = orvane::py::import_attr("orvane_utils.query.enums", "Lookup");
  orvane::py::import_attr("orvane_utils.query.utils", "Q");
  orvane::py::import_attr("orvane_data.connections.errors", "OrvaneConnectionError");
  nb::object base =
      orvane::py::import_attr("orvane_data.connections.historical_base", "HistoricalConnectionBase");
  nb::object mixin = orvane::py::import_attr(
      "orvane_data.connections.implementations.mixins.quenlith", "SqlHistoryConnectionMixin");
  const char* wendrify = "orvane_data.connections.implementations.mixins.wendrify";
  for (const char* name : {"ADDRESS_FIELD", "METADATA_FIELD"}) orvane::py::import_attr(wendrify, name);
  std::string meta_alias = orvane::py::to_str(orvane::py::import_attr(wendrify, "METADATA_TABLE_ALIAS"));
  orvane::py::import_attr(wendrify, "MODEL_TABLE_ALIAS");
  orvane::py::import_attr(wendrify, "NoValue");
  nb::object template_class = orvane::py::import_attr(wendrify, "SqlOperatorTemplate");
  orvane::py::import_attr("orvane_data.connections.utils", "sort_items");
  orvane::py::import_attr("orvane_data.table_schemas.base", "TableSchemaServiceBase");
  orvane::py::import_attr("orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY");
  orvane::py::import_attr("orvane_data.table_schemas.constants", "SECONDARY_PARTITION_KEY");

  orvane::store::bind_module(m, kStore);  // the shared operations' names; `logger`
  orvane::pg::register_types(
      m, "An error reported by libpq or the PostgreSQL server; `sqlstate` is its SQLSTATE "
         "code (None when there is none).");
  m.attr("METADATA_SELECT_STATEMENT") = orvane::py::make_str(sql::kPostgres.metadata_select_statement);
  m.attr("METADATA_SELECT_FIELD") = sql::kPostgres.metadata_select_field(meta_alias);
  nb::dict ops = operator_map(lookup, template_class);
  m.attr("sql_operator_map") = ops;

  nb::dict ns;
  ns["TABLE_SEPARATOR"] = "\"";
  ns["COLUMN_SEPARATOR"] = "\"";
  ns["SQL_OPERATOR_MAP"] = ops;
  // The page clause of the builder's plain select, in this dialect's markers.
  ns["LIMIT_OFFSET_CLAUSE"] = orvane::py::make_str(sql::kPostgres.page_clause);
  define_operations(ns);
  register_native_hooks(ns);
  orvane::store::make_connection_class(m, "PostgresHistoricalConnection",
                                       nb::make_tuple(mixin, base), ns, kStore);
}
