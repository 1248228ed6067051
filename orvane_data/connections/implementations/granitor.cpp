// The PostgreSQL immutable store: PostgresImmutableConnection keeps every object
// version as one appended row of its class-version table on a PostgreSQL server, as
// the PostgreSQL historical store does, with every field stored and read under the
// column name of the framework's schema maps, as the SQLite immutable store does.
//
// Its operations: those of the PostgreSQL historical store (connection, `execute`,
// savepoint transactions, table description, metadata join; src/pg/server,
// src/pg/statements), the mapped writes and the query narrowed by class version of
// the SQLite immutable store (src/store), the schema-map naming hooks
// (src/store/schema_maps), and the mapped forms of the insert and delete statements,
// nested paths, nested filters, grouping and selects (src/pg/statements, `mapped`);
// run here with this module's logger and table-schema service.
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
#include "store/schema_maps.h"

namespace {

namespace sql = orvane::sql;
namespace server = orvane::pg::server;
namespace store = orvane::store;
namespace methods = orvane::sql::methods;
namespace pg = orvane::pg;
namespace mapped = orvane::pg::mapped;

store::StoreModule kStore{
    .name = "orvane_data.connections.implementations.granitor",
    .service_module = "orvane_data.table_schemas.implementations.granitor",
    .service_class = "PostgresImmutableTableSchemaService",
    .txn = &orvane::engine::kSavepointTxn,
    .dialect = &orvane::pg::kPostgres,
    .rules = &orvane::pg::kStoreRules,
    .cursor_type = orvane::pg::kCursorType,
};

// The class's operations, in definition order: the naming hooks of the schema maps,
// those every store on a server opens with (server::kServerStore), its head, the
// transaction levels (store::kLevels), its query, what follows the query in every
// version store (store::kAfterQuery), its tail.
constexpr const orvane::py::Operation* kHead[] = {
    &methods::build_insert_statement<&mapped::build_insert_statement>,
    &methods::build_bulk_insert_statement<&pg::build_bulk_insert_statement>,
    &methods::build_delete_statement<&mapped::build_delete_statement>,
    &store::kProcessValueBeforeInsert,
};
constexpr const orvane::py::Operation* kTail[] = {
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
  m.doc() =
      "The PostgreSQL immutable store: PostgresImmutableConnection is the PostgreSQL historical "
      "store with each field stored under the column name the framework's schema maps give it.";
  // The libpq driver's types are registered once per process, by the historical
  // store's module.
  server::LoadedModule loaded =
      server::load_module(m, kStore, "orvane_data.connections.implementations.pellagor");
  orvane::py::import_attr("orvane_data.table_schemas.manager", "TableSchemasManager");

  nb::dict ns;
  ns["TABLE_SEPARATOR"] = orvane::py::make_str(orvane::pg::kPostgres.table_quote);
  ns["COLUMN_SEPARATOR"] = orvane::py::make_str(orvane::pg::kPostgres.column_quote);
  ns["SQL_OPERATOR_MAP"] = loaded.operator_map;
  orvane::py::define(
      ns,
      {store::kFieldsMap, store::kFieldReverseMap, server::kServerStore<server::kPostgresEnv>,
       kHead, store::kLevels, store::kQueryByClassVersion, store::kAfterQuery, kTail},
      &kStore);
  orvane::store::make_connection_class(
      m, "PostgresImmutableConnection", nb::make_tuple(loaded.mixin, loaded.base), ns, kStore,
      "The immutable store on a PostgreSQL server: every version of every object is one row "
      "of its class-version table, field names mapped to columns.");
}
