// The PostgreSQL state store: PostgresStateConnection keeps one row per object in
// the table of its class on a PostgreSQL server, inserted, updated and deleted in
// place, singly and in bulk, and undoes a transaction level by compensating writes.
//
// Its own operations are the state store's (src/store/state.h); the server
// connection, `execute`, savepoint transactions, the table description and the
// insert, bulk insert and delete builders are the PostgreSQL historical store's
// (src/store, src/pg/statements.h), run here with this module's constants, logger,
// environment variables and table-schema service.
#include "engine/txn.h"
#include "pg/driver.h"
#include "py/module.h"
#include "py/py.h"
#include "sql/dialect.h"
#include "sql/methods.h"
#include "sql/ops.h"
#include "pg/statements.h"
#include "pg/store_rules.h"
#include "store/historical.h"
#include "pg/server.h"
#include "store/state.h"

namespace {

namespace sql = orvane::sql;
namespace server = orvane::pg::server;
namespace state = orvane::store::state;
using orvane::store::Op;

orvane::store::StoreModule kStore{
    "orvane_data.connections.implementations.kestrune",
    "orvane_data.table_schemas.implementations.kestrune",
    "PostgresStateTableSchemaService",
    nullptr,
    &orvane::engine::kPostgresTxn,
    &sql::kPostgresState,
    true,
    &orvane::pg::kStoreRules,
};

constexpr server::EnvNames kEnv{"POSTGRES_STATE_HOST", "POSTGRES_STATE_PORT",
                                "POSTGRES_STATE_USER", "POSTGRES_STATE_PASSWORD",
                                "POSTGRES_STATE_DATABASE"};

// The operations of the class, in definition order.
void define_operations(nb::dict ns) {
  const orvane::store::StoreModule& store = kStore;

  for (Op op : {Op::SavepointName, Op::Init, Op::TableSchemaManager})
    orvane::store::def_operation(ns, op, store);
  server::def_connect(ns, kEnv);
  orvane::store::def_operation(ns, Op::Disconnect, store);
  sql::methods::describe_table(ns, &sql::ops::describe_table);
  sql::methods::build_insert_statement(ns, &orvane::pg::build_insert_statement);
  sql::methods::build_bulk_insert_statement(ns, &orvane::pg::build_bulk_insert_statement);
  sql::methods::build_delete_statement(ns, &orvane::pg::build_delete_statement);
  state::def_operation(ns, state::Op::BuildBulkDeleteStatement, store);
  state::def_operation(ns, state::Op::BuildBulkUpdateStatement, store);
  orvane::store::def_operation(ns, Op::ProcessValueBeforeInsert, store);
  for (state::Op op : {state::Op::AddRevertData, state::Op::Insert, state::Op::BulkInsert,
                       state::Op::Update, state::Op::BulkUpdate, state::Op::Delete,
                       state::Op::BulkDelete})
    state::def_operation(ns, op, store);
  orvane::store::def_operation(ns, Op::Begin, store);
  orvane::store::def_operation(ns, Op::Commit, store);
  state::def_operation(ns, state::Op::Revert, store);
  orvane::store::def_operation(ns, Op::Rollback, store);
  orvane::store::def_operation(ns, Op::OnTransactionComplete, store);
  state::def_operation(ns, state::Op::Query, store);
  state::def_operation(ns, state::Op::GetRecord, store);
  orvane::store::def_operation(ns, Op::Execute, store);
  for (state::Op op : {state::Op::Count, state::Op::PrepareConnection, state::Op::SelectStatement,
                       state::Op::ResolveNestedFieldName})
    state::def_operation(ns, op, store);
  sql::methods::nested_filter_statement(ns, &orvane::pg::nested_filter_statement);
}

}  // namespace

ORVANE_MODULE(kestrune, m) {
  // Names taken when the module loads, in this order; a missing one fails the load.
  nb::module_::import_("logging");
  const char* wendrify = "orvane_data.connections.implementations.mixins.wendrify";
  for (const char* name : {"ADDRESS_FIELD", "METADATA_FIELD", "METADATA_TABLE_ALIAS",
                           "MODEL_TABLE_ALIAS", "NoValue", "SqlOperatorTemplate"})
    m.attr(name) = orvane::py::import_attr(wendrify, name);
  nb::object template_class = m.attr("SqlOperatorTemplate");
  nb::object mixin = orvane::py::import_attr(
      "orvane_data.connections.implementations.mixins.sql_state_connection_mixin",
      "SqlStateConnectionMixin");
  nb::object base =
      orvane::py::import_attr("orvane_data.connections.state_base", "StateConnectionBase");
  orvane::py::import_attr("orvane_data.table_schemas.base", "TableSchemaServiceBase");
  orvane::py::import_attr("orvane_data.connections.enums", "ModifyOperation");
  orvane::py::import_attr("orvane_data.connections.errors", "OrvaneConnectionError");
  orvane::py::import_attr("orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY");
  orvane::py::import_attr("orvane_data.table_schemas.constants", "SECONDARY_PARTITION_KEY");
  orvane::py::import_attr("orvane_utils.models.data_models.address", "Address");
  orvane::py::import_attr("orvane_utils.models.enums", "Versions");
  orvane::py::import_attr("orvane_utils.query.utils", "Q");
  nb::object lookup = orvane::py::import_attr("orvane_utils.query.enums", "Lookup");
  orvane::py::import_attr("orvane_utils.query.data_models.order_by", "OrderBy");
  orvane::py::import_attr("orvane_utils.query.data_models.paginator", "NumberPaginator");
  orvane::py::import_attr("orvane_utils.query.data_models.paginator", "CursorPaginator");
  orvane::py::import_attr("orvane_utils.query.data_models.query_specifier", "QuerySpecifier");

  orvane::store::bind_module(m, kStore);  // the shared operations' names; `logger`
  orvane::pg::register_types(
      m, "An error reported by libpq or the PostgreSQL server; `sqlstate` is its SQLSTATE "
         "code (None when there is none).");
  nb::dict ops = orvane::pg::operator_map(lookup, template_class);
  m.attr("sql_operator_map") = ops;

  nb::dict ns;
  ns["TABLE_SEPARATOR"] = orvane::py::make_str(sql::kPostgresState.table_quote);
  ns["COLUMN_SEPARATOR"] = orvane::py::make_str(sql::kPostgresState.column_quote);
  ns["SQL_OPERATOR_MAP"] = ops;
  ns["SUBSTITUTE_CHAR"] = orvane::py::make_str(sql::kPostgresState.marker);
  define_operations(ns);
  orvane::store::make_connection_class(
      m, "PostgresStateConnection", nb::make_tuple(mixin, base), ns, kStore,
      "The state store on a PostgreSQL server: one row per object, changed in place.");
}
