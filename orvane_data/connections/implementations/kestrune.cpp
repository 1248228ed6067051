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
#include "pg/dialect.h"
#include "pg/driver.h"
#include "pg/server.h"
#include "pg/statements.h"
#include "pg/store_rules.h"
#include "py/module.h"
#include "py/py.h"
#include "sql/dialect.h"
#include "sql/methods.h"
#include "sql/ops.h"
#include "store/historical.h"
#include "store/state.h"

namespace {

namespace sql = orvane::sql;
namespace server = orvane::pg::server;
namespace store = orvane::store;
namespace state = orvane::store::state;
namespace methods = orvane::sql::methods;
namespace pg = orvane::pg;

store::StoreModule kStore{
    .name = "orvane_data.connections.implementations.kestrune",
    .service_module = "orvane_data.table_schemas.implementations.kestrune",
    .service_class = "PostgresStateTableSchemaService",
    .txn = &orvane::engine::kSavepointTxn,
    .dialect = &orvane::pg::kPostgresState,
    .rules = &orvane::pg::kStoreRules,
    .cursor_type = orvane::pg::kCursorType,
};

constexpr server::EnvNames kEnv{"POSTGRES_STATE_HOST", "POSTGRES_STATE_PORT", "POSTGRES_STATE_USER",
                                "POSTGRES_STATE_PASSWORD", "POSTGRES_STATE_DATABASE"};

// The operations of the class, in definition order, after those every store on a
// server opens with (server::kServerStore).
constexpr const orvane::py::Operation* kOperations[] = {
    &methods::build_insert_statement<&pg::build_insert_statement>,
    &methods::build_bulk_insert_statement<&pg::build_bulk_insert_statement>,
    &methods::build_delete_statement<&pg::build_delete_statement>,
    &state::kBuildBulkDeleteStatement,
    &state::kBuildBulkUpdateStatement,
    &store::kProcessValueBeforeInsert,
    &state::kAddRevertData,
    &state::kInsert,
    &state::kBulkInsert,
    &state::kUpdate,
    &state::kBulkUpdate,
    &state::kDelete,
    &state::kBulkDelete,
    &store::kBegin,
    &store::kCommit,
    &state::kRevert,
    &store::kRollback,
    &store::kOnTransactionComplete,
    &state::kQuery,
    &state::kGetRecord,
    &store::kExecute,
    &state::kCount,
    &state::kPrepareConnection,
    &state::kSelectStatement,
    &state::kResolveNestedFieldName,
    &methods::nested_filter_statement<&pg::nested_filter_statement>,
};

}  // namespace

ORVANE_MODULE(kestrune, m) {
  m.doc() =
      "The PostgreSQL state store: PostgresStateConnection keeps one row per object in the table "
      "of its class, changed in place; it connects with the POSTGRES_STATE_* environment "
      "variables.";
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
  // The PostgreSQL handle, cursor and error types are the historical store's module's:
  // it is loaded first, so that this module shows the classes it defined.
  nb::module_::import_("orvane_data.connections.implementations.pellagor");
  orvane::pg::python_types.define(
      m,
      "An error reported by libpq or the PostgreSQL server; `sqlstate` is its SQLSTATE "
      "code (None when there is none).");
  nb::dict ops = orvane::pg::operator_map(lookup, template_class);
  m.attr("sql_operator_map") = ops;

  nb::dict ns;
  ns["TABLE_SEPARATOR"] = orvane::py::make_str(orvane::pg::kPostgresState.table_quote);
  ns["COLUMN_SEPARATOR"] = orvane::py::make_str(orvane::pg::kPostgresState.column_quote);
  ns["SQL_OPERATOR_MAP"] = ops;
  ns["SUBSTITUTE_CHAR"] = orvane::py::make_str(orvane::pg::kPostgresState.marker);
  orvane::py::define(ns, {server::kServerStore<kEnv>, kOperations}, &kStore);
  orvane::store::make_connection_class(
      m, "PostgresStateConnection", nb::make_tuple(mixin, base), ns, kStore,
      "The state store on a PostgreSQL server: one row per object, changed in place.");
}
