// The Python faces of the store operations: one C++ function object per
// operation, created for the namespace of the class that holds it.
#include "store/operations.h"
#include "store/revert_log.h"
#include "store/support.h"

#include <stdexcept>

namespace orvane::store {

using namespace detail;

void bind_module(nb::module_ m, StoreModule& store) {
  // The framework is bound first, and then the module's `logger` attribute is set to the store's
  // logger.
  bind_framework();
  m.attr("logger") = store.logger.get();
}

std::string service_getter_signature(const StoreModule& store) {
  // Gives the property's signature a return type qualified by its module: for example, service
  // module "a.b" and class "C" give "def table_schema_manager(self) -> a.b.C".
  return std::string("def table_schema_manager(self) -> ") + store.service_module + "." +
         store.service_class;
}

nb::object make_connection_class(nb::module_ m, const char* name, nb::tuple bases, nb::dict ns,
                                 const StoreModule& store, const char* doc) {
  // The levels are kept natively until Python code looks at them (revert_log.h):
  // `_revert_data` is set after the operations, behind them in the class's namespace.
  const bool levels = ns.contains("__init__");
  if (levels) ns["__dict__"] = dict_attribute();
  nb::object cls = py::make_class(m, name, bases, ns, doc);
  sql::register_dialect(cls, *store.dialect);
  // Set after the class is made, so it follows the operations in the class's namespace; the
  // dialect is registered before it.
  if (levels) setattr(cls, names().revert_data, revert_data_attribute());
  return cls;
}

namespace {

constexpr const char* kOnTransactionCompleteDoc =
    "Transaction is completed successfully. Clear the revert data.";

// The store's own method of `op` (register_own).
template <typename Func, typename... Extra>
nb::object own_method(const py::Operation& op, const StoreModule* store, Func&& f,
                      const Extra&... extra) {
  // Wraps the callable as a Python method and registers it through register_own as the store's own
  // method of `op`.
  return register_own(op, py::method(op, std::forward<Func>(f), extra...), *store);
}

nb::object init_body(const py::Operation& op, const StoreModule* store) {
  // The lambda keeps the StoreModule only by its address, so the StoreModule has to outlive every
  // class built from it.
  const StoreModule* s = store;
  // is_revert_supported is keyword-only, accepts None and defaults to True.
  return own_method(
      op, store, [s](nb::handle self, nb::handle flag) { init(self, flag, *s); }, nb::kw_only(),
      nb::arg("is_revert_supported").none() = nb::borrow(Py_True));
}

nb::object table_schema_manager_body(const py::Operation& op, const StoreModule* store) {
  const StoreModule* s = store;
  // A property rather than a method, so each read of the attribute calls table_schema_manager and
  // builds a new service object.
  return register_own(op,
                      py::property(
                          op, [s](nb::handle self) { return table_schema_manager(self, *s); },
                          nb::sig(service_getter_signature(*store).c_str())),
                      *store);
}

nb::object disconnect_body(const py::Operation& op, const StoreModule* store) {
  const StoreModule* s = store;
  return own_method(op, store, [s](nb::handle self) { disconnect(self, *s); });
}

// Mapped and Processed are fixed at compile time. The operations below use three combinations:
// kPut (false, false), kPutMapped (true, false) and kPutProcessed (false, true).
template <bool Mapped, bool Processed>
nb::object put_body(const py::Operation& op, const StoreModule* store) {
  const StoreModule* s = store;
  return own_method(
      op, store,
      [s](nb::handle self, nb::handle address, nb::dict data) {
        put(self, *s, address, data, Mapped, Processed);
      },
      nb::arg("address").none(), nb::arg("data"));
}

nb::object process_value_body(const py::Operation& op, const StoreModule* store) {
  // Fails while the class is being defined, not on a call, when the store has no rules; the method
  // ignores `self` and forwards to the rules.
  if (!store->rules) throw std::logic_error("process_value_before_insert needs the engine's rules");
  const StoreModule* s = store;
  return own_method(
      op, store,
      [s](nb::handle, nb::handle value, nb::handle data_type) {
        return s->rules->process_value(value, data_type);
      },
      nb::arg("value").none(), nb::arg("data_type").none());
}

template <bool Mapped>
nb::object bulk_put_body(const py::Operation& op, const StoreModule* store) {
  const StoreModule* s = store;
  // data must be a list, which nanobind checks before bulk_put runs; Mapped is chosen by kBulkPut
  // (false) or kBulkPutMapped (true).
  return own_method(
      op, store, [s](nb::handle self, nb::list data) { bulk_put(self, *s, data, Mapped); },
      nb::arg("data"));
}

// A transaction operation: `f(self, store)`.
template <void (*F)(nb::handle, const StoreModule&)>
nb::object level_body(const py::Operation& op, const StoreModule* store) {
  const StoreModule* s = store;
  // F is fixed per instantiation (begin, commit, revert, rollback, on_transaction_complete), so
  // each one gives a separate function.
  return own_method(op, store, [s](nb::handle self) { F(self, *s); });
}

template <bool Narrow>
nb::object query_body(const py::Operation& op, const StoreModule* store) {
  // Captures no store; Narrow is false for kQuery and true for kQueryByClassVersion. Only
  // `address` is required, and every other argument defaults to None.
  return own_method(
      op, store,
      [](nb::handle self, nb::handle address, nb::handle query_specifier, nb::handle conditions,
         nb::handle pagination, nb::handle order_by) {
        return query(self, address, query_specifier, conditions, pagination, order_by, Narrow);
      },
      nb::arg("address").none(), nb::arg("query_specifier").none() = nb::none(),
      nb::arg("conditions").none() = nb::none(), nb::arg("pagination").none() = nb::none(),
      nb::arg("order_by").none() = nb::none());
}

nb::object paginate_items_body(const py::Operation& op, const StoreModule* store) {
  const StoreModule* s = store;
  // A static method, so Python passes no instance and the store comes from the captured pointer.
  return register_own(op,
                      py::static_method(
                          op,
                          [s](nb::handle items, nb::handle pagination) {
                            return paginate_items(items, pagination, *s);
                          },
                          nb::arg("items"), nb::arg("pagination").none()),
                      *store);
}

nb::object execute_body(const py::Operation& op, const StoreModule* store) {
  // Its result is the engine's cursor.
  const std::string sig = std::string("(self, query: str, *args: typing.Any) -> ") +
                          (store->cursor_type ? store->cursor_type : "typing.Any");
  // The copy differs only in its signature; register_own still gets the unchanged `op`.
  py::Operation typed = op;
  typed.sig = sig.c_str();
  return register_own(op,
                      py::method(
                          typed,
                          [](nb::handle self, nb::handle query, nb::args args) {
                            // `args` is a tuple, so PySequence_Fast_ITEMS yields its item array
                            // directly, borrowed for the length of the call, and PyTuple_GET_SIZE
                            // yields its length.
                            return execute(self, query, PySequence_Fast_ITEMS(args.ptr()),
                                           static_cast<std::size_t>(PyTuple_GET_SIZE(args.ptr())));
                          },
                          nb::arg("query"), nb::arg("args")),
                      *store);
}

nb::object count_body(const py::Operation& op, const StoreModule* store) {
  // Built through count_method with `count` as the template argument, and not through own_method.
  return count_method<&count>(op, *store);
}

nb::object prepare_connection_body(const py::Operation& op, const StoreModule* store) {
  return own_method(op, store, [](nb::handle self) { prepare_connection(self); });
}

nb::object add_revert_data_body(const py::Operation& op, const StoreModule* store) {
  return own_method(
      op, store,
      [](nb::handle self, nb::handle address, nb::dict data) {
        // Records the pair through add_write_record; data must be a dict.
        add_write_record(self, address, data);
      },
      nb::arg("address").none(), nb::arg("data"));
}

nb::object delete_body(const py::Operation& op, const StoreModule* store) {
  return own_method(
      op, store, [](nb::handle self, nb::handle address) { delete_version(self, address); },
      nb::arg("address").none());
}

nb::object savepoint_name_body(const py::Operation& op, const StoreModule* store) {
  // Returns a new Python str made from the C++ name on each call.
  return own_method(op, store, [](nb::handle) { return py::make_str(savepoint_name()); });
}

nb::object query_table_body(const py::Operation& op, const StoreModule* store) {
  return own_method(
      op, store,
      [](nb::handle self, nb::handle table_name, nb::handle query_specifier, nb::handle conditions,
         nb::handle pagination, nb::handle order_by) {
        return query_table(self, table_name, query_specifier, conditions, pagination, order_by);
      },
      nb::arg("table_name").none(), nb::arg("query_specifier").none(), nb::arg("conditions").none(),
      nb::arg("pagination").none(), nb::arg("order_by").none());
}

// Shared by kPut, kPutMapped and kPutProcessed, which differ only in the body's template
// arguments.
constexpr const char* kPutDoc =
    "Write one object version: the data as one row of its class-version table.\n\n"
    "Needs an open level (call begin() first) while the store records writes for revert. "
    "Raises IndexError without one, OrvaneConnectionError in a level that holds no "
    "transaction (\"Write refused\": its begin() failed, or the engine ended its transaction) "
    "before anything is recorded or sent, when not connected or the INSERT fails (the cause is the "
    "engine's error; for a table that does not exist, which has no "
    "columns, a note names the table), TypeError for an address that is not an Address, "
    "ValueError (or the engine's OrvaneConnectionError \"Value refused before anything was "
    "sent\") for a value the engine would not keep as given or whose JSON text its JSON "
    "functions could not read back (such as a NUL or a lone surrogate inside a list, "
    "dictionary or JSON text), naming the field and the place inside the value, before "
    "anything is recorded or written.";
// Shared by kBulkPut and kBulkPutMapped.
constexpr const char* kBulkPutDoc =
    "Write many (address, data) pairs of one class version with multi-row INSERTs.\n\n"
    "Every item goes to the first item's table: items that name another table (another "
    "class or class version) raise ValueError, naming two of the tables, before anything is "
    "recorded or written. "
    "Needs an open level (call begin() first) while the store records writes for revert. "
    "Raises IndexError without one, OrvaneConnectionError in a level that holds no "
    "transaction (\"Write refused\": its begin() failed, or the engine ended its transaction) "
    "before anything is recorded or written, when not connected or an INSERT fails (the cause is "
    "the engine's error; for a table that does not exist, which has no "
    "columns, a note names the table), TypeError for an item whose address is not an "
    "Address, ValueError for an item that is not a pair, and, before anything is recorded or "
    "written, ValueError (or the engine's OrvaneConnectionError \"Value refused before "
    "anything was sent\") for a value the engine would not keep as given or whose JSON text "
    "its JSON functions could not read back (such as a NUL or a lone surrogate inside a list, "
    "dictionary or JSON text), naming the field and the place inside the value.";

}  // namespace

const py::Operation kInit{"__init__", &init_body,
                          "A store not yet connected, recording writes for revert unless "
                          "is_revert_supported is false.",
                          "(self, *, is_revert_supported: bool = True) -> None"};
const py::Operation kTableSchemaManager{
    "table_schema_manager", &table_schema_manager_body,
    "A new table-schema service of this store, built with the connection."};
const py::Operation kDisconnect{
    "disconnect", &disconnect_body,
    "Close the database connection without committing an open transaction.\n\n"
    "Raises OrvaneConnectionError when not connected."};
// kPut, kPutMapped and kPutProcessed all name the Python method "put"; a store class uses only one
// of them.
const py::Operation kPut{"put", &put_body<false, false>, kPutDoc, kPutSig};
const py::Operation kPutMapped{"put", &put_body<true, false>, kPutDoc, kPutSig};
const py::Operation kPutProcessed{"put", &put_body<false, true>, kPutDoc, kPutSig};
const py::Operation kProcessValueBeforeInsert{
    "process_value_before_insert", &process_value_body,
    "A text or integer bound for a column of type json, as its JSON text; other values "
    "unchanged.",
    "(self, value: typing.Any, data_type: str) -> typing.Any"};
// kBulkPut and kBulkPutMapped both name "bulk_put", with the same docstring and signature.
const py::Operation kBulkPut{"bulk_put", &bulk_put_body<false>, kBulkPutDoc, kBulkPutSig};
const py::Operation kBulkPutMapped{"bulk_put", &bulk_put_body<true>, kBulkPutDoc, kBulkPutSig};
// kBegin, kCommit, kRevert, kRollback and kOnTransactionComplete share level_body and differ only
// in the function they call.
const py::Operation kBegin{"begin", &level_body<&begin>,
                           "Open a transaction level; BEGIN when it is the outermost.\n\n"
                           "Raises OrvaneConnectionError when not connected or the statement "
                           "fails; the level is kept all the same, never opened: it takes no "
                           "write, and closing it sends nothing. Inside a level whose "
                           "transaction the engine ended, raises OrvaneConnectionError "
                           "\"Begin refused\", naming why, and opens nothing."};
const py::Operation kCommit{
    "commit", &level_body<&commit>,
    "Close the innermost transaction level; COMMIT when it is the outermost.\n\n"
    "A COMMIT that fails closes the level all the same and raises its error; the transaction "
    "ends rolled back (where the engine keeps a refused transaction open, ROLLBACK follows "
    "the COMMIT): nothing of it is stored, and the next begin() opens a new one. A level that "
    "holds no transaction (its begin() failed, or the engine ended its transaction after a "
    "statement failed) is closed sending nothing, and the commit raises "
    "OrvaneConnectionError \"Nothing was committed\", naming why.\n\n"
    "Needs an open level (call begin() first). Raises IndexError without one, "
    "OrvaneConnectionError when the statement fails."};
const py::Operation kRevert{
    "revert", &level_body<&revert>,
    "Undo the innermost level by deleting what it wrote, newest first.\n\n"
    "Deletes exactly the rows the engine says the level wrote (each by its keys and its row "
    "handle). Closes the level; the outermost one's database transaction stays open. A level "
    "that holds no transaction (its begin() failed, or the engine ended its transaction) is "
    "closed sending nothing. Needs an open level. Raises OrvaneConnectionError without one, "
    "when the store does not record writes (is_revert_supported false), when a statement "
    "fails, or when a write of the level replaced a stored row (the transaction is then "
    "rolled back: no delete brings that row back)."};
// The docstring covers both engines because one operation serves the SQLite and PostgreSQL stores.
const py::Operation kRollback{
    "rollback", &level_body<&rollback>,
    "Undo the innermost transaction level; ROLLBACK when it is the outermost. A level that "
    "holds no transaction (its begin() failed, or the engine ended its transaction) is "
    "closed sending nothing.\n\n"
    "Needs an open level. Without one raises OrvaneConnectionError \"No active transaction\" "
    "on the SQLite stores, IndexError on the PostgreSQL stores. Raises OrvaneConnectionError "
    "when a statement fails or, for an inner level the store undoes by revert, when a write "
    "of it replaced a stored row. An inner SQLite level opened while the store records no "
    "writes is a savepoint, which its rollback returns to."};
const py::Operation kOnTransactionComplete{
    "on_transaction_complete", &level_body<&on_transaction_complete>, kOnTransactionCompleteDoc};
// kQuery and kQueryByClassVersion differ only in Narrow, and both name "query".
const py::Operation kQuery{"query", &query_body<false>, kQueryDoc, kQuerySig};
const py::Operation kQueryByClassVersion{"query", &query_body<true>, kQueryDoc, kQuerySig};
const py::Operation kPaginateItems{
    "_paginate_items", &paginate_items_body,
    "The items a number paginator selects; with any other paginator all of them."};
// No signature is given here, since execute_body builds one from the store's cursor type.
const py::Operation kExecute{
    "execute", &execute_body,
    "Run one statement with its parameter values; returns the cursor with the result.\n\n"
    "The values go to the statement's markers: ? on the SQLite stores, %s on the PostgreSQL "
    "stores (%s is a syntax error on SQLite). Raises OrvaneConnectionError when not "
    "connected or the statement fails (its cause is the engine's error): also a text holding "
    "a NUL, refused before anything is sent, and a statement that was to commit (COMMIT, END, "
    "PREPARE TRANSACTION, in any form) which the database answered by rolling the "
    "transaction back, or a PREPARE TRANSACTION sent with no transaction open."};
const py::Operation kCount{"count", &count_body, kCountDoc, kCountSig};
const py::Operation kPrepareConnection{
    "prepare_connection", &prepare_connection_body,
    "Create the internal tables (metadata and reference) when missing.\n\n"
    "Raises OrvaneConnectionError when not connected or a statement fails."};
const py::Operation kAddRevertData{
    "_add_revert_data", &add_revert_data_body,
    "Record a written (address, data) pair in the innermost revert level."};
const py::Operation kDelete{"_delete", &delete_body,
                            "Delete the row of one object version (revert's undo of a write)."};
// Takes no arguments besides `self`, which is ignored.
const py::Operation kSavepointName{"_savepoint_name", &savepoint_name_body,
                                   "A new savepoint name: 10 ASCII letters drawn at random."};
const py::Operation kQueryTable{"_query", &query_table_body,
                                "The row dictionaries of one table for a condition tree."};

}  // namespace orvane::store
