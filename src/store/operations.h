// The store operations that only the class namespaces call (see historical.h for
// those other C++ code calls directly).
#pragma once

#include "store/historical.h"

namespace orvane::sqlite {
class RowReceiver;
}

namespace orvane::store {

void init(nb::handle self, nb::handle is_revert_supported);
nb::object table_schema_manager(nb::handle self, const StoreModule& store);
void connect(nb::handle self, nb::handle db_path, nb::kwargs kwargs);
void disconnect(nb::handle self);
void prepare_connection(nb::handle self);

void begin(nb::handle self, const StoreModule& store);
void commit(nb::handle self);
void rollback(nb::handle self);
void revert(nb::handle self);
void on_transaction_complete(nb::handle self);
void add_revert_data(nb::handle self, nb::handle address, nb::handle data);
void delete_version(nb::handle self, nb::handle address);

// `execute` whose rows go to `receiver` as they are read (see sqlite::run_rows); for
// the store's own reads when the object's `execute` is the store's own.
void execute_rows(nb::handle self, nb::handle query, PyObject* const* args, std::size_t nargs,
                  sqlite::RowReceiver& receiver);

}  // namespace orvane::store
