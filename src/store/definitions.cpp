// The Python faces of the store operations: one C++ function object per
// operation, created for the namespace of the class that holds it.
#include "store/operations.h"
#include "store/revert_log.h"
#include "store/support.h"

#include <stdexcept>

namespace orvane::store {

using namespace detail;

void bind_module(nb::module_ m, StoreModule& store) {
  bind_framework();
  nb::object logger = nb::module_::import_("logging").attr("getLogger")(store.name);
  store.logger = logger.inc_ref().ptr();  // kept for the life of the process
  m.attr("logger") = logger;
}

nb::object make_connection_class(nb::module_ m, const char* name, nb::tuple bases, nb::dict ns,
                                 const StoreModule& store, const char* doc) {
  // The levels are kept natively until Python code looks at them (revert_log.h):
  // `_revert_data` is set after the operations, behind them in the class's namespace.
  const bool levels = ns.contains("__init__");
  if (levels) ns["__dict__"] = dict_attribute();
  nb::object cls = py::make_class(m, name, bases, ns, doc);
  sql::register_dialect(cls, *store.dialect);
  if (levels) setattr(cls, names().revert_data, revert_data_attribute());
  return cls;
}

namespace {

constexpr const char* kConnectDoc =
    "Connect to the SQLite database.\n\n"
    "Raises OrvaneConnectionError if the connection is already established.\n\n"
    ":param db_path: the path to the database (a path); its directory is created when "
    "missing.\n"
    ":param kwargs: the connection parameters, mapped onto the SQLite library's open call:\n"
    "    timeout (seconds, default 5.0): how long a statement waits for a lock held by\n"
    "        another connection before it fails;\n"
    "    cached_statements (default 128): how many prepared statements are kept;\n"
    "    isolation_level: only None (the connection always runs in autocommit mode;\n"
    "        begin(), commit() and rollback() delimit transactions);\n"
    "    check_same_thread: only False (no thread check is made).\n"
    "    Any other parameter is refused with a TypeError.\n"
    ":return: None";

constexpr const char* kOnTransactionCompleteDoc =
    "Transaction is completed successfully. Clear the revert data.";

template <typename Func, typename... Extra>
nb::object method(const char* name, Func&& f, const Extra&... extra) {
  return nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(), extra...);
}

}  // namespace

void def_operation(nb::dict ns, Op op, const StoreModule& store) {
  const StoreModule* s = &store;
  auto doc = [s](const char* text) { return s->documented ? text : ""; };  // "": no text
  nb::object fn;
  const char* name = nullptr;
  switch (op) {
    case Op::Init:
      name = "__init__";
      fn = method(
          name, [s](nb::handle self, nb::handle flag) { init(self, flag, *s); }, nb::kw_only(),
          nb::arg("is_revert_supported").none() = nb::borrow(Py_True));
      break;
    case Op::TableSchemaManager: {
      name = "table_schema_manager";
      nb::object getter = nb::cpp_function(
          [s](nb::handle self) { return table_schema_manager(self, *s); }, nb::name(name),
          nb::is_method(),
          doc("A new table-schema service of this store, built with the connection."));
      fn = nb::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type))(getter);
      break;
    }
    case Op::Connect:
      name = "connect";
      fn = method(
          name, [](nb::handle self, nb::handle db_path, nb::kwargs kwargs) {
            connect(self, db_path, kwargs);
          },
          nb::arg("db_path"), nb::arg("kwargs"), kConnectDoc);
      break;
    case Op::Disconnect:
      name = "disconnect";
      fn = method(name, [s](nb::handle self) { disconnect(self, *s); },
                  doc("Close the database file without committing an open transaction."));
      break;
    case Op::Put:
    case Op::PutMapped:
    case Op::PutProcessed: {
      name = "put";
      bool mapped = op == Op::PutMapped, processed = op == Op::PutProcessed;
      fn = method(
          name, [mapped, processed](nb::handle self, nb::handle address, nb::dict data) {
            put(self, address, data, mapped, processed);
          },
          nb::arg("address"), nb::arg("data"),
          doc("Write one object version: the data as one row of its class-version table."));
      break;
    }
    case Op::ProcessValueBeforeInsert:
      name = "process_value_before_insert";
      if (!store.rules) throw std::logic_error("process_value_before_insert needs the engine's rules");
      fn = method(
          name, [s](nb::handle, nb::handle value, nb::handle data_type) {
            return s->rules->process_value(value, data_type);
          },
          nb::arg("value").none(), nb::arg("data_type").none(),
          "A text or integer bound for a column of type json, as its JSON text; other "
          "values unchanged.");
      break;
    case Op::BulkPut:
    case Op::BulkPutMapped: {
      name = "bulk_put";
      bool mapped = op == Op::BulkPutMapped;
      fn = method(
          name, [mapped](nb::handle self, nb::list data) { bulk_put(self, data, mapped); },
          nb::arg("data"),
          doc("Write many (address, data) pairs of one class version with multi-row INSERTs."));
      break;
    }
    case Op::Begin:
      name = "begin";
      fn = method(name, [s](nb::handle self) { begin(self, *s); },
                  doc("Open a transaction level; BEGIN when it is the outermost."));
      break;
    case Op::Commit:
      name = "commit";
      fn = method(name, [s](nb::handle self) { commit(self, *s); },
                  doc("Close the innermost transaction level; COMMIT when it is the outermost."));
      break;
    case Op::Revert:
      name = "revert";
      fn = method(name, [s](nb::handle self) { revert(self, *s); },
                  doc("Undo the innermost level by deleting what it wrote, newest first."));
      break;
    case Op::Rollback:
      name = "rollback";
      fn = method(name, [s](nb::handle self) { rollback(self, *s); },
                  doc("Undo the innermost transaction level; ROLLBACK when it is the outermost."));
      break;
    case Op::OnTransactionComplete:
      name = "on_transaction_complete";
      fn = method(name, [s](nb::handle self) { on_transaction_complete(self, *s); },
                  kOnTransactionCompleteDoc);
      break;
    case Op::Query:
    case Op::QueryByClassVersion: {
      name = "query";
      bool narrow = op == Op::QueryByClassVersion;
      fn = method(
          name,
          [narrow](nb::handle self, nb::handle address, nb::handle query_specifier,
                   nb::handle conditions, nb::handle pagination, nb::handle order_by) {
            return query(self, address, query_specifier, conditions, pagination, order_by,
                         narrow);
          },
          nb::arg("address"), nb::arg("query_specifier").none() = nb::none(),
          nb::arg("conditions").none() = nb::none(), nb::arg("pagination").none() = nb::none(),
          nb::arg("order_by").none() = nb::none(),
          doc("The row dictionaries matching the conditions over the class versions, sorted "
              "and paged."));
      break;
    }
    case Op::PaginateItems: {
      name = "_paginate_items";
      nb::object f = nb::cpp_function(
          [s](nb::handle items, nb::handle pagination) {
            return paginate_items(items, pagination, *s);
          },
          nb::name(name), nb::arg("items"), nb::arg("pagination").none(),
          doc("The items a number paginator selects; with any other paginator all of them."));
      fn = nb::borrow(reinterpret_cast<PyObject*>(&PyStaticMethod_Type))(f);
      break;
    }
    case Op::Execute:
      name = "execute";
      fn = method(
          name, [](nb::handle self, nb::handle query, nb::args args) {
            return execute(self, query, PySequence_Fast_ITEMS(args.ptr()),
                           static_cast<std::size_t>(PyTuple_GET_SIZE(args.ptr())));
          },
          nb::arg("query"), nb::arg("args"),
          doc("Run one statement with its parameter values; returns the cursor with the result."));
      break;
    case Op::Count:
      name = "count";
      fn = method(
          name, [](nb::handle self, nb::handle address, nb::handle conditions) {
            return count(self, address, conditions);
          },
          nb::arg("address"), nb::arg("conditions").none() = nb::none(),
          doc("The number of rows matching the conditions over the class versions."));
      break;
    case Op::PrepareConnection:
      name = "prepare_connection";
      fn = method(name, [](nb::handle self) { prepare_connection(self); },
                  doc("Create the internal tables (metadata and reference) when missing."));
      break;
    case Op::AddRevertData:
      name = "_add_revert_data";
      fn = method(
          name, [](nb::handle self, nb::handle address, nb::dict data) {
            add_write_record(self, address, data);
          },
          nb::arg("address").none(), nb::arg("data"),
          doc("Record a written (address, data) pair in the innermost revert level."));
      break;
    case Op::Delete:
      name = "_delete";
      fn = method(name, [](nb::handle self, nb::handle address) { delete_version(self, address); },
                  nb::arg("address").none(),
                  doc("Delete the row of one object version (revert's undo of a write)."));
      break;
    case Op::SavepointName:
      name = "_savepoint_name";
      fn = method(name, [](nb::handle) { return py::make_str(savepoint_name()); },
                  "A new savepoint name: 10 ASCII letters drawn at random.");
      break;
    case Op::QueryTable:
      name = "_query";
      fn = method(
          name,
          [](nb::handle self, nb::handle table_name, nb::handle query_specifier,
             nb::handle conditions, nb::handle pagination, nb::handle order_by) {
            return query_table(self, table_name, query_specifier, conditions, pagination,
                               order_by);
          },
          nb::arg("table_name").none(), nb::arg("query_specifier").none(),
          nb::arg("conditions").none(), nb::arg("pagination").none(),
          nb::arg("order_by").none(), doc("The row dictionaries of one table for a condition tree."));
      break;
  }
  ns[name] = fn;
  register_own(op, fn.ptr(), s);
}

}  // namespace orvane::store
