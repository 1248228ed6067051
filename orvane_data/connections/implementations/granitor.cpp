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
#include "py/module.h"
#include "py/py.h"
#include "sql/dialect.h"
#include "sql/methods.h"
#include "sql/ops.h"
#include "pg/statements.h"
#include "pg/store_rules.h"
#include "store/historical.h"
#include "store/schema_maps.h"
#include "pg/server.h"

namespace {

namespace sql = orvane::sql;
namespace server = orvane::pg::server;
namespace mapped = orvane::pg::mapped;
using orvane::store::Op;

orvane::store::StoreModule kStore{
    "orvane_data.connections.implementations.granitor",
    "orvane_data.table_schemas.implementations.granitor",
    "PostgresImmutableTableSchemaService",
    nullptr,
    &orvane::engine::kPostgresTxn,
    &sql::kPostgres,
    true,
    &orvane::pg::kStoreRules,
};

// The operations of the class, in definition order.
void define_operations(nb::dict ns) {
  const orvane::store::StoreModule& store = kStore;

  orvane::store::def_schema_map_hooks(ns);
  for (Op op : {Op::SavepointName, Op::Init, Op::TableSchemaManager})
    orvane::store::def_operation(ns, op, store);
  server::def_connect(ns, server::kPostgresEnv);
  orvane::store::def_operation(ns, Op::Disconnect, store);
  sql::methods::describe_table(ns, &sql::ops::describe_table);
  sql::methods::build_insert_statement(ns, &mapped::build_insert_statement);
  sql::methods::build_bulk_insert_statement(ns, &orvane::pg::build_bulk_insert_statement);
  sql::methods::build_delete_statement(ns, &mapped::build_delete_statement);
  for (Op op : {Op::ProcessValueBeforeInsert, Op::Begin, Op::Commit, Op::Revert, Op::Rollback,
                Op::OnTransactionComplete, Op::QueryByClassVersion, Op::PaginateItems,
                Op::Execute, Op::Count, Op::PrepareConnection, Op::AddRevertData, Op::Delete})
    orvane::store::def_operation(ns, op, store);
  sql::methods::nested_filter_statement(ns, &mapped::nested_filter_statement);
  sql::methods::resolve_nested_field_name(ns, &mapped::resolve_nested_field_name);
  sql::methods::select_with_internal_meta_statement(
      ns, &orvane::pg::select_with_internal_meta_statement, &orvane::pg::select_list_of_text);
  sql::methods::build_group_by_statement(ns, &mapped::build_group_by_statement);
  sql::methods::build_select_statement(ns, &mapped::build_select_statement);
  for (Op op : {Op::PutMapped, Op::QueryTable, Op::BulkPutMapped})
    orvane::store::def_operation(ns, op, store);
}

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
  define_operations(ns);
  orvane::store::make_connection_class(
      m, "PostgresImmutableConnection", nb::make_tuple(loaded.mixin, loaded.base), ns, kStore,
      "The immutable store on a PostgreSQL server: every version of every object is one row "
      "of its class-version table, field names mapped to columns.");
}
