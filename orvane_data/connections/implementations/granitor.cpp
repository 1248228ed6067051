// The PostgreSQL immutable store: PostgresImmutableConnection keeps every object
// version as one appended row of its class-version table on a PostgreSQL server, as
// the PostgreSQL historical store does, with every field stored and read under the
// column name of the framework's schema maps, as the SQLite immutable store does.
//
// Its operations: those of the PostgreSQL historical store (connection, `execute`,
// savepoint transactions, table description, metadata join; src/pg/server,
// src/sql/postgres), the mapped writes and the query narrowed by class version of
// the SQLite immutable store (src/store), the schema-map naming hooks
// (src/store/schema_maps), and the mapped forms of the insert and delete statements,
// nested paths, nested filters, grouping and selects (src/sql/postgres, `mapped`);
// run here with this module's logger and table-schema service.
#include "engine/txn.h"
#include "pg/server.h"
#include "py/module.h"
#include "py/py.h"
#include "sql/dialect.h"
#include "sql/methods.h"
#include "sql/ops.h"
#include "pg/statements.h"
#include "pg/store_rules.h"
#include "store/historical.h"
#include "store/schema_maps.h"

namespace {

namespace sql = orvane::sql;
namespace server = orvane::pg::server;
namespace store = orvane::store;
namespace methods = orvane::sql::methods;
namespace pg = orvane::pg;
namespace mapped = orvane::pg::mapped;

store::StoreModule kStore{
    "orvane_data.connections.implementations.granitor",
    "orvane_data.table_schemas.implementations.granitor",
    "PostgresImmutableTableSchemaService",
    nullptr,
    &orvane::engine::kPostgresTxn,
    &sql::kPostgres,
    &orvane::pg::kStoreRules,
};

// The naming hooks of the schema maps, then those every store on a server opens
// with (server::kServerStore), then the class's own, in definition order.
constexpr const orvane::py::Operation* kNaming[] = {&store::kFieldsMap, &store::kFieldReverseMap};
constexpr const orvane::py::Operation* kOperations[] = {
    &methods::build_insert_statement<&mapped::build_insert_statement>,
    &methods::build_bulk_insert_statement<&pg::build_bulk_insert_statement>,
    &methods::build_delete_statement<&mapped::build_delete_statement>,
    &store::kProcessValueBeforeInsert,
    &store::kBegin,
    &store::kCommit,
    &store::kRevert,
    &store::kRollback,
    &store::kOnTransactionComplete,
    &store::kQueryByClassVersion,
    &store::kPaginateItems,
    &store::kExecute,
    &store::kCount,
    &store::kPrepareConnection,
    &store::kAddRevertData,
    &store::kDelete,
    &methods::nested_filter_statement<&mapped::nested_filter_statement>,
    &methods::resolve_nested_field_name<&mapped::resolve_nested_field_name>,
    &methods::select_with_internal_meta_statement<&pg::select_with_internal_meta_statement,
                                                  &pg::select_list_of_text>,
    &methods::build_group_by_statement<&mapped::build_group_by_statement>,
    &methods::build_select_statement<&mapped::build_select_statement>,
    &store::kPutMapped,
    &store::kQueryTable,
    &store::kBulkPutMapped,
};

}  // namespace

ORVANE_MODULE(granitor, m) {
  // The libpq driver's types are registered once per process, by the historical
  // store's module.
  server::LoadedModule loaded =
      server::load_module(m, kStore, "orvane_data.connections.implementations.pellagor");
  orvane::py::import_attr("orvane_data.table_schemas.manager", "TableSchemasManager");

  nb::dict ns;
  ns["TABLE_SEPARATOR"] = orvane::py::make_str(sql::kPostgres.table_quote);
  ns["COLUMN_SEPARATOR"] = orvane::py::make_str(sql::kPostgres.column_quote);
  ns["SQL_OPERATOR_MAP"] = loaded.operator_map;
  orvane::py::define(m, "PostgresImmutableConnection", ns,
                     {kNaming, server::kServerStore<server::kPostgresEnv>, kOperations}, &kStore);
  orvane::store::make_connection_class(
      m, "PostgresImmutableConnection", nb::make_tuple(loaded.mixin, loaded.base), ns, kStore,
      "The immutable store on a PostgreSQL server: every version of every object is one row "
      "of its class-version table, field names mapped to columns.");
}
