// The SQL engines' nesting policies (engine/txn.h) and the version stores'
// transaction operations: the outermost level is the engine's transaction; inner
// levels are emulated (each records what it wrote, and an inner level that is
// rolled back deletes it, newest first) or savepoints; and what marks a level that
// holds no transaction (its begin failed, or the engine ended its transaction).
#include "py/dispatch.h"
#include "sql/names.h"
#include "sql/ops.h"
#include "store/operations.h"
#include "store/revert_log.h"
#include "store/support.h"
#include "store/written_rows.h"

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
// as its driver tells, true where the driver cannot tell, and false with no driver
// or a closed one (a transaction ends with its connection).
bool transaction_open(nb::handle self) {
  std::shared_ptr<engine::Driver> driver = engine::driver_of(getattr(self, names().connection));
  return driver && driver->is_open() && driver->in_transaction().value_or(true);
}

// Marks of levels by their depth, kept in a list on an instance attribute of the
// object (set at the first mark): each an int depth, or a pair (depth, str). A mark
// deeper than the levels (Python code changed them) is stale: ignored, and dropped by
// the next begin at its depth.
class DepthMarks {
 public:
  DepthMarks(nb::handle self, PyObject* name) : self_(self), name_(name), marks_(marks_of()) {}

  bool any() const { return size() > 0; }

  bool has(Py_ssize_t depth) const { return find(depth) >= 0; }

  // Drops the marks of `depth` and deeper.
  void drop_from(Py_ssize_t depth) const {
    for (Py_ssize_t i = size() - 1; i >= 0; --i)
      if (at(i) >= depth && PySequence_DelItem(marks_.ptr(), i) != 0) throw nb::python_error();
  }

  void clear() const { drop_from(PY_SSIZE_T_MIN); }

 protected:
  void append(nb::handle mark) {
    if (!marks_.is_valid() || !PyList_CheckExact(marks_.ptr())) {
      marks_ = nb::list();
      setattr(self_, name_, marks_);
    }
    if (PyList_Append(marks_.ptr(), mark.ptr()) != 0) throw nb::python_error();
  }
  Py_ssize_t size() const {
    return marks_.is_valid() && PyList_CheckExact(marks_.ptr()) ? PyList_GET_SIZE(marks_.ptr()) : 0;
  }
  PyObject* item(Py_ssize_t i) const { return PyList_GET_ITEM(marks_.ptr(), i); }
  // The depth of mark `i`; PY_SSIZE_T_MAX (stale) for anything that is no mark.
  Py_ssize_t at(Py_ssize_t i) const {
    PyObject* mark = item(i);
    if (PyTuple_Check(mark)) {
      if (PyTuple_GET_SIZE(mark) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(mark, 1)))
        return PY_SSIZE_T_MAX;
      mark = PyTuple_GET_ITEM(mark, 0);
    }
    Py_ssize_t depth = PyLong_Check(mark) ? PyLong_AsSsize_t(mark) : PY_SSIZE_T_MAX;
    if (depth == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return PY_SSIZE_T_MAX;
    }
    return depth;
  }
  Py_ssize_t find(Py_ssize_t depth) const {
    for (Py_ssize_t i = 0; i < size(); ++i)
      if (at(i) == depth) return i;
    return -1;
  }

 private:
  // Read from the instance's __dict__, where setattr puts them: no look-up through
  // the class, no AttributeError made while there are none.
  nb::object marks_of() const {
    PyObject* dict = PyObject_GenericGetDict(self_.ptr(), nullptr);
    if (!dict) {
      PyErr_Clear();
      return py::optional_attr(self_, name_);
    }
    nb::object owner = nb::steal(dict);
    PyObject* found = PyDict_GetItemWithError(dict, name_);
    if (!found && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(found);
  }

  nb::handle self_;
  PyObject* name_;
  nb::object marks_;
};

// The levels that hold no transaction of their own, on the object's
// `_levels_not_open`: a level whose opening statement (BEGIN, SAVEPOINT) the engine
// refused is marked by its depth, set at the first refusal; each level whose
// transaction the engine ended by itself (SQLite rolls a transaction back on a full
// disk; a PostgreSQL server that ends the session ends it too) by its depth and the
// error after which the driver found no transaction open, as the pair (depth, str).
// Such a level stays open, so that the caller's commit or rollback of it stays
// balanced, but it takes no write, its commit raises, its rollback closes it sending
// nothing; and a begin that finds no opened level below it sends BEGIN.
class NotOpen : public DepthMarks {
 public:
  explicit NotOpen(nb::handle self) : DepthMarks(self, name()) {}

  // Why the level at `depth` (which has a mark) holds no transaction: the error that
  // ended its transaction, or none when its begin failed.
  nb::object ended_by(Py_ssize_t depth) const {
    PyObject* mark = item(find(depth));
    return PyTuple_Check(mark) ? nb::borrow(PyTuple_GET_ITEM(mark, 1)) : nb::object();
  }

  // The number of levels below `depth` that hold no transaction.
  Py_ssize_t below(Py_ssize_t depth) const {
    Py_ssize_t n = 0;
    for (Py_ssize_t i = 0; i < size(); ++i)
      if (at(i) < depth) ++n;
    return n;
  }

  // Marks the level at `depth` as never opened (in place of any mark it has).
  void add(Py_ssize_t depth) {
    drop_from(depth);
    append(nb::int_(depth));
  }

  // Marks each level up to `depth` that has no mark as ended by `error` (a str).
  void add_ended(Py_ssize_t depth, nb::handle error) {
    for (Py_ssize_t d = 1; d <= depth; ++d)
      if (!has(d)) append(nb::make_tuple(d, error));
  }

 private:
  static PyObject* name() {
    static PyObject* const n = py::interned("_levels_not_open");
    return n;
  }
};

// The inner levels of an emulated policy that are savepoints: those opened while
// writes record nothing, which their rollback could not undo by deletion. Marked by
// their depth on the object's `_savepoint_levels`.
class SavepointLevels : public DepthMarks {
 public:
  explicit SavepointLevels(nb::handle self) : DepthMarks(self, name()) {}

  void add(Py_ssize_t depth) {
    drop_from(depth);
    append(nb::int_(depth));
  }

 private:
  static PyObject* name() {
    static PyObject* const n = py::interned("_savepoint_levels");
    return n;
  }
};

// What refuses `what` ("Write refused", "Nothing was committed") in the level at
// `depth`, which holds no transaction: why, then `then` (what the caller does next).
std::string refusal(const NotOpen& marks, Py_ssize_t depth, std::string_view what,
                    std::string_view then) {
  nb::object error = marks.ended_by(depth);
  std::string message(what);
  if (error.is_valid())
    message +=
        ": the engine ended the transaction of this level (no transaction was open "
        "after a statement failed: " +
        py::to_str(error) + ")";
  else
    message += ": this transaction level was never opened (its begin() failed)";
  message += "; ";
  message += then;
  return message;
}

// The innermost level, as the policies close it.
struct Innermost {
  Py_ssize_t depth = 0;  // 0: no level is open
  bool opened = true;    // it holds a transaction: its BEGIN or SAVEPOINT was not refused,
                         // and the engine has not ended its transaction
  bool nested = false;   // an opened level lies below it: it is (or was to be) an inner level

  // The level that holds the engine's transaction.
  bool outermost() const { return opened && !nested; }
  // An open level that holds no transaction.
  bool not_open() const { return depth > 0 && !opened; }
};

Innermost innermost(nb::handle self) {
  Innermost level;
  level.depth = RevertLog(self).depth();
  if (level.depth == 0) return level;
  NotOpen not_open(self);
  level.opened = !not_open.has(level.depth);
  level.nested = level.depth - 1 - not_open.below(level.depth) > 0;
  return level;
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
  // The new level is the outermost one (BEGIN) while no opened level lies below it.
  // One whose statement fails stays open, marked as not opened.
  // A begin inside a level whose transaction the engine ended is refused, as a write
  // there is, before anything changes: its transaction would be one of its own (SQLite
  // in autocommit), committed while the ended level's commit says that nothing was.
  void begin(nb::handle self, py::NamedLogger& logger) const override {
    RevertLog log(self);
    {
      const Innermost below = innermost(self);
      const NotOpen marks(self);
      if (below.not_open() && marks.ended_by(below.depth).is_valid())
        raise_connection_error(
            refusal(marks, below.depth, "Begin refused", "close the level with rollback()"));
    }
    log.open();
    const Py_ssize_t depth = log.depth();
    NotOpen not_open(self);
    not_open.drop_from(depth);
    const bool nested = depth - 1 - not_open.below(depth) > 0;
    // A refused BEGIN that finds a transaction open on the connection all the same
    // (SQLite's "within a transaction", after a revert of the outermost level left it
    // open) makes the level that transaction's: closing it ends the transaction.
    py::UnlessDone opened(self, [&] {
      if (RevertLog(self).depth() >= depth && (nested || !transaction_open(self)))
        NotOpen(self).add(depth);
    });
    if (nested)
      nest(self, logger);
    else
      run_text(self, "BEGIN");
    opened.done();
  }

  // A level that holds no transaction is closed, sending nothing, and the commit
  // raises: nothing of it was committed.
  void commit(nb::handle self) const override {
    const Innermost level = innermost(self);
    RevertLog log(self);
    if (level.not_open()) {
      const std::string message =
          refusal(NotOpen(self), level.depth, "Nothing was committed", "the level is closed");
      close_not_open(self, level);
      raise_connection_error(message);
    }
    if (level.depth > 0 && level.outermost()) {
      // Its records go with it, into the transaction's COMMIT.
      log.close_dropping();
      unnest(self, level);
      end_transaction(self);
      return;
    }
    log.close_keeping();
    NotOpen(self).drop_from(level.depth);
    unnest(self, level);
  }

  // A level that holds no transaction has nothing to undo (one never opened took no
  // write; the writes of one whose transaction the engine ended went with it): it is
  // closed, sending nothing.
  void revert(nb::handle self, const engine::Undo& undo) const override {
    RevertLog log(self);
    const auto nothing = [](const engine::RevertRecord&) {};
    const engine::UndoBy<decltype(nothing)> undo_nothing(undo.records, nothing);
    log.revert(innermost(self).not_open() ? undo_nothing : undo);
    const Innermost level = innermost(self);
    if (level.not_open()) {
      close_not_open(self, level);
      return;
    }
    log.close_dropping();
    NotOpen(self).drop_from(level.depth);
    if (level.nested) drop_name(self, level.depth);
  }

  void complete(nb::handle self) const override {
    RevertLog(self).clear();
    NotOpen(self).clear();
  }

 protected:
  // Closes the innermost level, which holds no transaction, sending nothing; its
  // records are dropped.
  void close_not_open(nb::handle self, const Innermost& level) const {
    RevertLog(self).close_dropping();
    NotOpen(self).drop_from(level.depth);
    if (level.nested)
      drop_name(self, level.depth, /*send=*/false);
    else
      drop_names(self);
  }

  // Ends the transaction of the outermost level, which commit() has closed.
  virtual void end_transaction(nb::handle self) const { run_text(self, "COMMIT"); }
  // An inner level opens.
  virtual void nest(nb::handle self, py::NamedLogger& logger) const = 0;
  // `level` was closed by commit.
  virtual void unnest(nb::handle self, const Innermost& level) const = 0;
  // The nested level at `depth` was closed by revert (`send`: a statement may end
  // what it opened) or by a rollback that sends nothing (`send` false: its
  // transaction is gone).
  virtual void drop_name(nb::handle self, Py_ssize_t depth, bool send = true) const = 0;
  // A level with no opened level below it was closed, sending nothing: no
  // transaction is left whose inner levels have names.
  virtual void drop_names(nb::handle self) const = 0;
};

// Emulated levels: one real transaction; an inner level exists only in the revert
// log, and an inner level's rollback is its revert. `begin` of an inner level logs
// the engine's warning. An inner level opened while writes record nothing is a
// savepoint (a fixed name, the engine's savepoints nesting by it), so that its
// rollback undoes its writes all the same: it sends "ROLLBACK TO" and "RELEASE", its
// commit "RELEASE"; a revert of it still needs recording on.
class EmulatedLevels final : public SqlLevels {
 public:
  EmulatedLevels(std::string_view nesting_warning, bool keeps_partial_work)
      : warning_(nesting_warning), keeps_partial_work_(keeps_partial_work) {}

  void init(nb::handle) const override {}

  void rollback(nb::handle self) const override {
    const Innermost level = innermost(self);
    // A level that holds no transaction has nothing to end or undo.
    if (level.not_open()) {
      close_not_open(self, level);
      return;
    }
    if (level.nested && SavepointLevels(self).has(level.depth)) {
      RevertLog(self).close_dropping();
      NotOpen(self).drop_from(level.depth);
      SavepointLevels(self).drop_from(level.depth);
      run_text(self, std::string("ROLLBACK TO ") + kLevelSavepoint);
      run_text(self, std::string("RELEASE ") + kLevelSavepoint);
      return;
    }
    if (level.depth == 0 || level.nested) {
      revert_through_object(self);
      return;
    }
    RevertLog(self).close_dropping();
    NotOpen(self).drop_from(level.depth);
    SavepointLevels(self).clear();
    run_text(self, "ROLLBACK");
  }

  void complete(nb::handle self) const override {
    SqlLevels::complete(self);
    SavepointLevels(self).clear();
  }

  void forget(nb::handle self) const override { complete(self); }

  // The write runs inside a savepoint of its own, sent straight to the driver (it
  // belongs to the one statement, not to the levels, and an `execute` override never
  // sees it): released when the write succeeds; when it fails, while the engine still
  // holds the transaction, rolled back to (then released), so that no row of the
  // failed statement stays. Outside any transaction the savepoint opens one, which
  // the release commits; a release that fails there is followed by ROLLBACK. No
  // savepoint where `by_engine` finds that the engine writes the statement whole.
  void write_whole(nb::handle self, const std::function<void()>& write,
                   const std::function<bool()>& by_engine) const override {
    if (!keeps_partial_work_) {
      write();
      return;
    }
    if (by_engine && by_engine()) return;
    const OwnTexts& texts = own_texts();
    execute_own(self, texts.savepoint);
    try {
      write();
    } catch (...) {
      quietly(self, {texts.rollback_to, texts.release});
      throw;
    }
    try {
      execute_own(self, texts.release);
    } catch (...) {
      if (RevertLog(self).depth() == 0) quietly(self, {texts.rollback});
      throw;
    }
  }

 private:
  static constexpr const char* kLevelSavepoint = "orvane_level";

  // The statements of the write's savepoint, made once.
  struct OwnTexts {
    PyObject* savepoint;
    PyObject* release;
    PyObject* rollback_to;
    PyObject* rollback;
  };
  static const OwnTexts& own_texts() {
    static const OwnTexts texts{py::interned("SAVEPOINT orvane_write"),
                                py::interned("RELEASE orvane_write"),
                                py::interned("ROLLBACK TO orvane_write"), py::interned("ROLLBACK")};
    return texts;
  }

  // Runs `texts` in turn while the engine holds the transaction; a failure (an
  // Exception) ends them unreported: the caller's error is the call's one error.
  static void quietly(nb::handle self, std::initializer_list<PyObject*> texts) {
    if (!transaction_open(self)) return;
    try {
      for (PyObject* text : texts) execute_own(self, text);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }

  // A COMMIT the engine refuses can leave its transaction open (SQLite's "database is
  // locked", while another connection reads the file): open, it would keep the file
  // locked and have its writes committed by the next COMMIT. It is rolled back, and
  // the COMMIT's error raised; the next begin() starts afresh. A COMMIT that fails
  // with no transaction left open (one the engine ended itself, a statement of
  // another user of the connection, or a connection that is gone) is followed by
  // nothing: a ROLLBACK would fail too. (Not a scope guard: the ROLLBACK may raise
  // the error the caller must see in place of the COMMIT's, see roll_back_if_open.)
  void end_transaction(nb::handle self) const override {
    try {
      run_text(self, "COMMIT");
    } catch (nb::python_error& e) {
      roll_back_if_open(self, e.value());
      throw;
    } catch (...) {
      roll_back_if_open(self, nb::handle());
      throw;
    }
  }

  // The ROLLBACK's own failure is not reported: the COMMIT's error is the call's one
  // error. It fails when another user of the connection ended the transaction, or
  // disconnected, meanwhile (threads sharing the store); a transaction it left open
  // would refuse the next begin's BEGIN, which says so. An error that is no
  // Exception (KeyboardInterrupt, SystemExit: the program is to stop) is raised in
  // place of the COMMIT's, which becomes its context.
  static void roll_back_if_open(nb::handle self, nb::handle commit_error) {
    if (!transaction_open(self)) return;
    try {
      run_text(self, "ROLLBACK");
    } catch (nb::python_error& e) {
      if (e.matches(PyExc_Exception)) return;
      if (commit_error.is_valid()) {
        PyObject* context = PyException_GetContext(e.value().ptr());
        if (context)
          Py_DECREF(context);
        else
          PyException_SetContext(e.value().ptr(), nb::borrow(commit_error).release().ptr());
      }
      throw;
    }
  }

  void nest(nb::handle self, py::NamedLogger& logger) const override {
    logger.get().attr("warning")(nb::str(warning_.data(), warning_.size()));
    if (RevertLog(self).recording()) return;
    const Py_ssize_t depth = RevertLog(self).depth();
    run_text(self, std::string("SAVEPOINT ") + kLevelSavepoint);
    SavepointLevels(self).add(depth);
  }
  void unnest(nb::handle self, const Innermost& level) const override {
    if (level.outermost()) {
      SavepointLevels(self).clear();
    } else if (level.nested && SavepointLevels(self).has(level.depth)) {
      SavepointLevels(self).drop_from(level.depth);
      run_text(self, std::string("RELEASE ") + kLevelSavepoint);
    }
  }
  void drop_name(nb::handle self, Py_ssize_t depth, bool send) const override {
    SavepointLevels levels(self);
    if (!levels.has(depth)) return;
    levels.drop_from(depth);
    if (send) run_text(self, std::string("RELEASE ") + kLevelSavepoint);
  }
  void drop_names(nb::handle self) const override { SavepointLevels(self).clear(); }

  const std::string warning_;
  const bool keeps_partial_work_;
};

// PostgreSQL: each inner level is a savepoint, its name on `_savepoints` (a level
// whose SAVEPOINT was refused keeps its name there too, so that names and levels
// stay in step).
class Savepoints final : public SqlLevels {
 public:
  void init(nb::handle self) const override { drop_names(self); }

  void rollback(nb::handle self) const override {
    // The level's records are dropped: the server undoes its writes.
    const Innermost level = innermost(self);
    if (level.not_open()) {
      // No savepoint to return to, no transaction to end: the server's state is the
      // enclosing level's, or the transaction is gone.
      close_not_open(self, level);
      return;
    }
    RevertLog(self).close_dropping();
    if (!level.nested) {
      // The outermost level ends the whole transaction, whatever names are left.
      drop_names(self);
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
    complete(self);
    drop_names(self);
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
  void unnest(nb::handle self, const Innermost& level) const override {
    if (level.outermost())
      drop_names(self);
    else if (level.nested)
      drop_name(self, level.depth);
  }

  void drop_name(nb::handle self, Py_ssize_t, bool = true) const override {
    nb::object names_left = getattr(self, names().savepoints);
    if (length(names_left) > 0) names_left.attr("pop")();
  }

  void drop_names(nb::handle self) const override { setattr(self, names().savepoints, nb::list()); }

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

namespace {

// A revert cannot bring back a stored row that a write of its level replaced (a
// REPLACE conflict resolution deleted it): only the engine's transaction holds it
// still. The transaction is rolled back, every open level marked as ended by it, and
// the revert raises, naming the table.
void refuse_revert_of_replaced_rows(nb::handle self, nb::handle table) {
  const std::string message =
      "Revert cannot undo this level: a write of it replaced a stored row of table " +
      py::to_str(table) +
      ", which deleting the level's rows cannot bring back; the transaction was rolled back "
      "(close its levels with rollback())";
  if (transaction_open(self)) run_text(self, "ROLLBACK");
  NotOpen(self).add_ended(RevertLog(self).depth(), py::make_str(message));
  raise_connection_error(message);
}

}  // namespace

void revert(nb::handle self, const StoreModule& store) {
  // A version store undoes a write by deleting the version it wrote: the row the
  // engine told it wrote, where it told.
  const bool direct = own(self, kDelete, names().delete_) != nullptr;
  RevertLog log(self);
  nb::object written;
  if (direct && log.recording() && log.depth() > 0 && !innermost(self).not_open()) {
    written = WrittenRows(self).innermost(log.depth());
    if (nb::object table = WrittenRows::replaced_table(written); table.is_valid())
      refuse_revert_of_replaced_rows(self, table);
  }
  auto undo = [&](const engine::RevertRecord& record) {
    if (direct)
      delete_version(self, record.subject, written);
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

namespace detail {

void refuse_write_in_level_not_open(nb::handle self) {
  const NotOpen marks(self);
  if (!marks.any()) return;
  const Py_ssize_t depth = RevertLog(self).depth();
  if (depth > 0 && marks.has(depth))
    raise_connection_error(
        refusal(marks, depth, "Write refused", "close the level with rollback()"));
}

void refuse_write_in_ended_level(nb::handle self, engine::Driver& driver, std::string_view text) {
  const NotOpen marks(self);
  if (!marks.any()) return;
  const Py_ssize_t depth = RevertLog(self).depth();
  if (depth == 0 || !marks.has(depth) || !marks.ended_by(depth).is_valid()) return;
  if (driver.writes(text).value_or(false))
    raise_connection_error(
        refusal(marks, depth, "Write refused", "close the level with rollback()"));
}

void note_failed_statement(nb::handle self, engine::Driver& driver, nb::handle error) {
  const Py_ssize_t depth = RevertLog(self).depth();
  if (depth == 0 || driver.in_transaction().value_or(true)) return;
  NotOpen(self).add_ended(depth, nb::str(error));
}

}  // namespace detail

void on_transaction_complete(nb::handle self, const StoreModule& store) {
  store.txn->complete(self);
}

void delete_version(nb::handle self, nb::handle address, nb::handle written) {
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
  nb::object object_id = getattr(address, n.object_id);
  keys[f.primary_key] = object_id;
  const bool internal = sql::is_internal_table_name(py::Text(table));
  if (!internal) keys[f.secondary_key] = object_version;
  sql::Builder builder(self);
  if (written.is_valid() && WrittenRows::known(written, table) == WrittenRows::kKnown) {
    // The row the level wrote under these keys, by its handle beside the keys; none
    // when the engine skipped the write.
    nb::object handle =
        WrittenRows::take(written, table, object_id, internal ? nb::none() : object_version);
    if (!handle.is_valid()) return;
    keys[py::make_str(builder.dialect().row_handle)] = handle;
    run_statement(self, builder.build_delete_statement(table, keys));
    return;
  }
  // The rows of an internal table share their partition key (an object's metadata
  // versions, its references): one revert record undoes one write, the newest row
  // with that key, so rows written by an enclosing level stay.
  run_statement(self, internal ? builder.build_delete_newest_row_statement(table, keys)
                               : builder.build_delete_statement(table, keys));
}

}  // namespace orvane::store

namespace orvane::engine {

const TxnPolicy& emulated_txn(std::string_view nesting_warning, bool keeps_partial_work) {
  // Kept for the life of the process, as the engine's reference to it is.
  return *new store::EmulatedLevels(nesting_warning, keeps_partial_work);
}

const TxnPolicy& kSavepointTxn = store::kSavepoints;

}  // namespace orvane::engine
