// The PostgreSQL historical store: PostgresHistoricalConnection keeps every version
// of every object as one row of its class-version table on a PostgreSQL server, with
// nested transactions as savepoints and the PostgreSQL dialect of the builder.
//
// Its operations: the server connection, `execute` and savepoint transactions
// (src/pg/server), the dialect's statements (src/sql/postgres), and the operations
// shared with the SQLite stores (src/store), run here with this module's logger and
// table-schema service. This module registers the libpq driver's handle, cursor and
// error types once for the process.
#include "engine/txn.h"
#include "py/module.h"
#include "py/py.h"
#include "sql/dialect.h"
#include "sql/methods.h"
#include "sql/ops.h"
#include "pg/statements.h"
#include "pg/store_rules.h"
#include "store/historical.h"
#include "pg/server.h"

namespace {

namespace sql = orvane::sql;
namespace server = orvane::pg::server;
using orvane::store::Op;

orvane::store::StoreModule kStore{
    "orvane_data.connections.implementations.pellagor",
    "orvane_data.table_schemas.implementations.pellagor",
    "PostgresHistoricalTableSchemaService",
    nullptr,
    &orvane::engine::kPostgresTxn,
    &sql::kPostgres,
    false,  // only connect and on_transaction_complete carry a text
    &orvane::pg::kStoreRules,
};

// The operations of the class, in definition order.
void define_operations(nb::dict ns) {
  const orvane::store::StoreModule& store = kStore;

  for (Op op : {Op::SavepointName, Op::Init, Op::TableSchemaManager})
    orvane::store::def_operation(ns, op, store);
  server::def_connect(ns, server::kPostgresEnv);
  orvane::store::def_operation(ns, Op::Disconnect, store);
  sql::methods::describe_table(ns, &sql::ops::describe_table);
  sql::methods::build_insert_statement(ns, &orvane::pg::build_insert_statement);
  sql::methods::build_bulk_insert_statement(ns, &orvane::pg::build_bulk_insert_statement);
  sql::methods::build_delete_statement(ns, &orvane::pg::build_delete_statement);
  for (Op op : {Op::ProcessValueBeforeInsert, Op::PutProcessed, Op::BulkPut})
    orvane::store::def_operation(ns, op, store);
  for (Op op : {Op::Begin, Op::Commit, Op::Revert, Op::Rollback, Op::OnTransactionComplete,
                Op::Query, Op::PaginateItems, Op::Execute, Op::Count, Op::PrepareConnection,
                Op::AddRevertData, Op::Delete, Op::QueryTable})
    orvane::store::def_operation(ns, op, store);

  sql::methods::nested_filter_statement(ns, &orvane::pg::nested_filter_statement);
  sql::methods::resolve_nested_field_name(ns, &orvane::pg::resolve_nested_field_name);
  sql::methods::select_with_internal_meta_statement(
      ns, &orvane::pg::select_with_internal_meta_statement, &orvane::pg::select_list_of_text);
  sql::methods::build_group_by_statement(ns, &orvane::pg::build_group_by_statement);
  sql::methods::build_select_statement(ns, &orvane::pg::build_select_statement);
}

}  // namespace

ORVANE_MODULE(pellagor, m) {
  server::LoadedModule loaded = server::load_module(m, kStore, nullptr);

  nb::dict ns;
  ns["TABLE_SEPARATOR"] = orvane::py::make_str(sql::kPostgres.table_quote);
  ns["COLUMN_SEPARATOR"] = orvane::py::make_str(sql::kPostgres.column_quote);
  ns["SQL_OPERATOR_MAP"] = loaded.operator_map;
  // The page clause of the builder's plain select, in this dialect's markers.
  ns["LIMIT_OFFSET_CLAUSE"] = orvane::py::make_str(sql::kPostgres.page_clause);
  define_operations(ns);
  orvane::store::make_connection_class(m, "PostgresHistoricalConnection",
                                       nb::make_tuple(loaded.mixin, loaded.base), ns, kStore);
}
