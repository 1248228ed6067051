// The SQL engines' nesting policies (engine/txn.h) and the version stores'
// transaction operations: the outermost level is the engine's transaction; inner
// levels are emulated (each records what it wrote, and an inner level that is
// rolled back deletes it, newest first) or savepoints.
#include "py/dispatch.h"
#include "sql/names.h"
#include "sql/ops.h"
#include "store/operations.h"
#include "store/revert_log.h"
#include "store/support.h"

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::store {

using namespace detail;

namespace {

void run_text(nb::handle self, std::string_view statement) {
  sql::Statement st;
  st.text = std::string(statement);
  detail::run_statement(self, st);
}

// Runs `head` followed by the savepoint name `name` (its str), unencoded until sent.
void run_with_name(nb::handle self, std::string_view head, nb::handle name) {
  nb::str tail = nb::str(name);
  PyObject* text = PyUnicode_Concat(py::make_str(head).ptr(), tail.ptr());
  if (!text) throw nb::python_error();
  sql::Statement st;
  st.text_object = nb::steal(text);
  detail::run_statement(self, st);
}

// Whether the engine still holds the transaction of the object's connection open:
// as its driver tells, and true where the driver cannot tell.
bool transaction_open(nb::handle self) {
  std::shared_ptr<engine::Driver> driver = engine::driver_of(getattr(self, names().connection));
  return !driver || driver->in_transaction().value_or(true);
}

// The object's `revert`: our own runs directly while it is the one found.
void revert_through_object(nb::handle self) {
  if (const StoreModule* store = own(self, kRevert, names().revert))
    revert(self, *store);
  else
    call_method(self, names().revert, {});
}

// What the SQL engines' policies share: the outermost level is the engine's
// transaction, and the revert log holds the levels' records.
class SqlLevels : public engine::TxnPolicy {
 public:
  void begin(nb::handle self, py::NamedLogger& logger) const override {
    RevertLog log(self);
    log.open();
    if (log.depth() == 1)
      run_text(self, "BEGIN");
    else
      nest(self, logger);
  }

  void commit(nb::handle self) const override {
    const bool outermost = RevertLog(self).close_keeping();
    unnest(self, outermost);
    if (outermost) end_transaction(self);
  }

  void revert(nb::handle self, const engine::Undo& undo) const override {
    RevertLog log(self);
    log.revert(undo);
    log.close_dropping();
    reverted(self, log.depth());
  }

  void complete(nb::handle self) const override { RevertLog(self).clear(); }

 protected:
  // Ends the transaction of the outermost level, which commit() has closed.
  virtual void end_transaction(nb::handle self) const { run_text(self, "COMMIT"); }
  // An inner level opens.
  virtual void nest(nb::handle self, py::NamedLogger& logger) const = 0;
  // A level closed by commit; `outermost` when no level stays open.
  virtual void unnest(nb::handle self, bool outermost) const = 0;
  // A level closed by revert; `depth` levels stay open.
  virtual void reverted(nb::handle self, Py_ssize_t depth) const = 0;
};

// Emulated levels: one real transaction; an inner level exists only in the revert
// log, and an inner level's rollback is its revert. `begin` of an inner level logs
// the engine's warning.
class EmulatedLevels final : public SqlLevels {
 public:
  explicit EmulatedLevels(std::string_view nesting_warning) : warning_(nesting_warning) {}

  void init(nb::handle) const override {}

  void rollback(nb::handle self) const override {
    RevertLog log(self);
    if (log.depth() == 1) {
      log.close_dropping();
      run_text(self, "ROLLBACK");
    } else {
      revert_through_object(self);
    }
  }

  void forget(nb::handle self) const override { RevertLog(self).clear(); }

 private:
  // A COMMIT the engine refuses can leave its transaction open (SQLite's "database is
  // locked", while another connection reads the file): open, it would keep the file
  // locked and have its writes committed by the next COMMIT. It is rolled back, and
  // the COMMIT's error raised; the next begin() starts afresh. A COMMIT that fails
  // with no transaction left open (one the engine ended itself, or a statement of
  // another user of the connection) is followed by nothing: a ROLLBACK would fail too.
  void end_transaction(nb::handle self) const override {
    py::UnlessDone committed(self, [&] {
      if (transaction_open(self)) run_text(self, "ROLLBACK");
    });
    run_text(self, "COMMIT");
    committed.done();
  }
  void nest(nb::handle, py::NamedLogger& logger) const override {
    logger.get().attr("warning")(nb::str(warning_.data(), warning_.size()));
  }
  void unnest(nb::handle, bool) const override {}
  void reverted(nb::handle, Py_ssize_t) const override {}

  const std::string warning_;
};

// PostgreSQL: each inner level is a savepoint, its name on `_savepoints`.
class Savepoints final : public SqlLevels {
 public:
  void init(nb::handle self) const override { setattr(self, names().savepoints, nb::list()); }

  void rollback(nb::handle self) const override {
    // The level's records are dropped: the server undoes its writes.
    RevertLog log(self);
    log.close_dropping();
    if (log.depth() == 0) {
      // At depth one the whole transaction ends, whatever names are left.
      setattr(self, names().savepoints, nb::list());
      run_text(self, "ROLLBACK");
      return;
    }
    nb::object names_left = getattr(self, names().savepoints);
    if (length(names_left) == 0) {
      run_text(self, "ROLLBACK");
      return;
    }
    nb::object name = names_left.attr("pop")();
    run_with_name(self, "ROLLBACK TO SAVEPOINT ", name);
  }

  void forget(nb::handle self) const override {
    RevertLog(self).clear();
    setattr(self, names().savepoints, nb::list());
  }

 private:
  // A name that is refused (or not given) leaves no level open: the caller's next
  // rollback must not take the outer levels' savepoint-less ROLLBACK path.
  void nest(nb::handle self, py::NamedLogger&) const override {
    nb::object name;
    try {
      name = new_savepoint_name(self);
    } catch (...) {
      RevertLog(self).close_dropping();
      throw;
    }
    getattr(self, names().savepoints).attr("append")(name);
    run_with_name(self, "SAVEPOINT ", name);
  }

  // The closed level's savepoint stays defined on the server until the transaction
  // ends; only its name is dropped, so that names and levels stay in step.
  void unnest(nb::handle self, bool outermost) const override {
    if (outermost) {
      setattr(self, names().savepoints, nb::list());
      return;
    }
    nb::object names_left = getattr(self, names().savepoints);
    if (length(names_left) > 0) names_left.attr("pop")();
  }

  // The reverted level's name goes with it, so that names and levels stay in step
  // (a later rollback of the outermost level sends ROLLBACK).
  void reverted(nb::handle self, Py_ssize_t depth) const override {
    nb::object names_left = getattr(self, names().savepoints);
    if (depth > 0 && length(names_left) >= depth) names_left.attr("pop")();
  }

  // The savepoint name of a new level, from the object's `_savepoint_name()`:
  // written bare into the statement, so it must be a plain identifier (a name with
  // no UTF-8 form is not one either).
  static nb::object new_savepoint_name(nb::handle self) {
    nb::object name = call_method(self, names().savepoint_name, {});
    if (!PyUnicode_Check(name.ptr())) {
      PyErr_Format(PyExc_TypeError, "_savepoint_name must return text, not %s",
                   Py_TYPE(name.ptr())->tp_name);
      throw nb::python_error();
    }
    sql::check_plain_name(py::Text(name), "Savepoint name");
    return name;
  }
};

const Savepoints kSavepoints;

}  // namespace

void begin(nb::handle self, const StoreModule& store) { store.txn->begin(self, store.logger); }

void commit(nb::handle self, const StoreModule& store) { store.txn->commit(self); }

void rollback(nb::handle self, const StoreModule& store) { store.txn->rollback(self); }

void revert(nb::handle self, const StoreModule& store) {
  // A version store undoes a write by deleting the version it wrote.
  const bool direct = own(self, kDelete, names().delete_) != nullptr;
  auto undo = [&](const engine::RevertRecord& record) {
    if (direct)
      delete_version(self, record.subject);
    else
      call_method(self, names().delete_, {record.subject});
  };
  store.txn->revert(self, engine::UndoBy(engine::Undo::Records::kWrites, undo));
}

std::string savepoint_name() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  static constexpr std::string_view letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  std::string name(10, ' ');
  std::lock_guard<std::mutex> lock(mutex);
  for (char& c : name) c = letters[pick(generator)];
  return name;
}

void on_transaction_complete(nb::handle self, const StoreModule& store) {
  store.txn->complete(self);
}

void delete_version(nb::handle self, nb::handle address) {
  const Names& n = names();
  const Framework& f = framework();
  nb::object object_version = getattr(address, n.object_version);
  int is_selector = PyObject_IsInstance(object_version.ptr(), f.versions);
  if (is_selector < 0) throw nb::python_error();
  if (is_selector) {
    // str(), not format(): Python 3.10 formats a str-mixin enum member as its value.
    nb::object text = nb::steal(PyObject_Str(object_version.ptr()));
    if (!text) throw nb::python_error();
    raise_connection_error("Deleting in reverse requires a specific version. Current version is " +
                           py::to_str(text) + ".");
  }
  nb::object table_name = resolve_table_name(self, address);
  nb::str table = table_name_text(table_name);
  nb::dict keys;
  keys[f.primary_key] = getattr(address, n.object_id);
  const bool internal = sql::is_internal_table_name(py::Text(table));
  if (!internal) keys[f.secondary_key] = object_version;
  sql::Builder builder(self);
  // The rows of an internal table share their partition key (an object's metadata
  // versions, its references): one revert record undoes one write, the newest row
  // with that key, so rows written by an enclosing level stay.
  run_statement(self, internal ? builder.build_delete_newest_row_statement(table, keys)
                               : builder.build_delete_statement(table, keys));
}

}  // namespace orvane::store

namespace orvane::engine {

const TxnPolicy& emulated_txn(std::string_view nesting_warning) {
  // Kept for the life of the process, as the engine's reference to it is.
  return *new store::EmulatedLevels(nesting_warning);
}

const TxnPolicy& kSavepointTxn = store::kSavepoints;

}  // namespace orvane::engine
