// The SQLite historical store: SqliteHistoricalConnection keeps every version of
// every object as one row of its class-version table in a SQLite file, with
// emulated nested transactions and revert by deletion.
//
// The operations live in src/store (shared with the SQLite immutable store), its
// connect in src/sqlite; this module registers the SQLite handle, cursor and error
// types once for the process and assembles the class.
#include "py/module.h"
#include "py/py.h"
#include "sqlite/connect.h"
#include "sqlite/driver.h"
#include "store/historical.h"

namespace {

namespace store = orvane::store;

store::StoreModule kStore{
    .name = "orvane_data.connections.implementations.morrible",
    .service_module = "orvane_data.table_schemas.implementations.morrible",
    .service_class = "SqliteHistoricalTableSchemaService",
    .txn = &orvane::sqlite::kEmulatedTxn,
    .dialect = &orvane::sql::kSqlite,
    .cursor_type = orvane::sqlite::kCursorType,
};

// The class's operations, in definition order: its head, the transaction levels
// (store::kLevels), its query, what follows the query in every version store
// (store::kAfterQuery), its tail.
constexpr const orvane::py::Operation* kHead[] = {
    &store::kInit,
    &store::kTableSchemaManager,
    &orvane::sqlite::kConnect,
    &store::kDisconnect,
    &store::kPut,
    &store::kBulkPut,
};

}  // namespace

ORVANE_MODULE(morrible, m) {
  m.doc() =
      "The SQLite historical store: SqliteHistoricalConnection keeps every version of every object "
      "as one row of its class-version table in a SQLite file; with the SQLite handle, cursor and "
      "error types.";
  nb::object mixin = orvane::py::import_attr(
      "orvane_data.connections.implementations.mixins.quenlith", "SqlHistoryConnectionMixin");
  nb::object base = orvane::py::import_attr("orvane_data.connections.historical_base",
                                            "HistoricalConnectionBase");
  orvane::store::bind_module(m, kStore);
  orvane::sqlite::python_types.define(
      m,
      "An error reported by the SQLite library; `sqlite_errorcode` is its extended result code.");

  nb::dict ns;
  orvane::py::define(
      ns, {kHead, store::kLevels, store::kQuery, store::kAfterQuery, store::kQueryTable}, &kStore);
  orvane::store::make_connection_class(
      m, "SqliteHistoricalConnection", nb::make_tuple(mixin, base), ns, kStore,
      "The historical store in a SQLite database file: every version of every object is one "
      "row of its class-version table.");
}
