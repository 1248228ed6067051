// The PostgreSQL historical store: PostgresHistoricalConnection keeps every version
// of every object as one row of its class-version table on a PostgreSQL server, with
// nested transactions as savepoints and the PostgreSQL dialect of the builder.
//
// Its operations: the server connection, `execute` and savepoint transactions
// (src/pg/server), the dialect's statements (src/pg/statements), and the operations
// shared with the SQLite stores (src/store), run here with this module's logger and
// table-schema service. This module registers the libpq driver's handle, cursor and
// error types once for the process.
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

namespace {

namespace sql = orvane::sql;
namespace server = orvane::pg::server;
namespace store = orvane::store;
namespace methods = orvane::sql::methods;
namespace pg = orvane::pg;

store::StoreModule kStore{
    .name = "orvane_data.connections.implementations.pellagor",
    .service_module = "orvane_data.table_schemas.implementations.pellagor",
    .service_class = "PostgresHistoricalTableSchemaService",
    .txn = &orvane::engine::kSavepointTxn,
    .dialect = &orvane::pg::kPostgres,
    .rules = &orvane::pg::kStoreRules,
    .cursor_type = orvane::pg::kCursorType,
};

// The class's operations, in definition order: those every store on a server opens
// with (server::kServerStore), its head, the transaction levels
// (store::kLevels), its query, what follows the query in every version store
// (store::kAfterQuery), its tail.
constexpr const orvane::py::Operation* kHead[] = {
    &methods::build_insert_statement<&pg::build_insert_statement>,
    &methods::build_bulk_insert_statement<&pg::build_bulk_insert_statement>,
    &methods::build_delete_statement<&pg::build_delete_statement>,
    &store::kProcessValueBeforeInsert,
    &store::kPutProcessed,
    &store::kBulkPut,
};
constexpr const orvane::py::Operation* kTail[] = {
    &store::kQueryTable,
    &methods::nested_filter_statement<&pg::nested_filter_statement>,
    &methods::resolve_nested_field_name<&pg::resolve_nested_field_name>,
    &methods::select_with_internal_meta_statement<&pg::select_with_internal_meta_statement,
                                                  &pg::select_list_of_text>,
    &methods::build_group_by_statement<&pg::build_group_by_statement>,
    &methods::build_select_statement<&pg::build_select_statement>,
};

}  // namespace

ORVANE_MODULE(pellagor, m) {
  m.doc() =
      "The PostgreSQL historical store: PostgresHistoricalConnection keeps every version of every "
      "object as one row of its class-version table on a PostgreSQL server, nested levels as "
      "savepoints; with the libpq handle, cursor and error types.";
  server::LoadedModule loaded = server::load_module(m, kStore, nullptr);

  nb::dict ns;
  ns["TABLE_SEPARATOR"] = orvane::py::make_str(orvane::pg::kPostgres.table_quote);
  ns["COLUMN_SEPARATOR"] = orvane::py::make_str(orvane::pg::kPostgres.column_quote);
  ns["SQL_OPERATOR_MAP"] = loaded.operator_map;
  // The page clause of the builder's plain select, in this dialect's markers.
  ns["LIMIT_OFFSET_CLAUSE"] = orvane::py::make_str(orvane::pg::kPostgres.page_clause);
  orvane::py::define(ns,
                     {server::kServerStore<server::kPostgresEnv>, kHead, store::kLevels,
                      store::kQuery, store::kAfterQuery, kTail},
                     &kStore);
  orvane::store::make_connection_class(
      m, "PostgresHistoricalConnection", nb::make_tuple(loaded.mixin, loaded.base), ns, kStore,
      "The historical store on a PostgreSQL server: every version of every object is one row "
      "of its class-version table, nested transactions as savepoints.");
}
