// The preupdate hook tells the rows a statement inserts and deletes (watch_writes);
// declared by sqlite3.h only where asked for, before its first inclusion.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "sqlite/driver.h"

#include "py/gil.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace orvane::sqlite {

namespace {

// Takes the database lock; waits without the GIL so that the thread holding the
// lock can take the GIL back to build its rows. A second use from the thread that
// holds the lock is refused. (Here, around each step and around each prepare
// (Database::prepare) the GIL is given up with ReleasedGil: a daemon thread still
// waiting while the interpreter shuts down is parked instead of aborting the
// process.)
class DbLock {
 public:
  explicit DbLock(Database& db) : db_(db), lock_(db.mutex(), std::try_to_lock) {
    if (!lock_.owns_lock()) {
      if (db.owner().load() == std::this_thread::get_id())
        throw Error(SQLITE_MISUSE, "Recursive use of the database is not allowed.");
      py::ReleasedGil unlocked;
      lock_.lock();
    }
    db.owner().store(std::this_thread::get_id());
  }
  ~DbLock() { db_.owner().store(std::thread::id()); }

 private:
  Database& db_;
  std::unique_lock<std::mutex> lock_;
};

// Where the text after the blanks and SQL comments at the start of `text` begins: its
// size when nothing follows them, npos at an unterminated comment.
std::size_t after_blanks_and_comments(std::string_view text) {
  std::size_t i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++i;
    } else if (c == '-' && i + 1 < n && text[i + 1] == '-') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return std::string_view::npos;
      i = end + 2;
    } else {
      break;
    }
  }
  return i;
}

// True when `rest` holds only blanks and SQL comments (an unterminated comment is
// ignored).
bool only_blanks_or_comments(std::string_view rest) {
  const std::size_t i = after_blanks_and_comments(rest);
  return i == std::string_view::npos || i == rest.size();
}

// Whether the statement `sql` may change the schema, or undo a change of it, when it
// runs: any statement but those whose first word names a read, a write of rows, or the
// start, savepoint or end of a transaction that keeps its work (a ROLLBACK may bring
// back a trigger that a statement of the transaction dropped).
bool may_change_schema(std::string_view sql) {
  std::size_t i = after_blanks_and_comments(sql);
  if (i == std::string_view::npos) return true;
  const std::size_t n = sql.size();
  std::size_t start = i;
  while (i < n && ((sql[i] >= 'a' && sql[i] <= 'z') || (sql[i] >= 'A' && sql[i] <= 'Z'))) ++i;
  const std::string_view word = sql.substr(start, i - start);
  static constexpr std::string_view kKeeping[] = {"SELECT",  "INSERT", "UPDATE", "DELETE",
                                                  "REPLACE", "WITH",   "VALUES", "SAVEPOINT",
                                                  "RELEASE", "BEGIN",  "COMMIT", "END"};
  for (std::string_view k : kKeeping)
    if (word.size() == k.size() &&
        sqlite3_strnicmp(word.data(), k.data(), static_cast<int>(k.size())) == 0)
      return false;
  return true;
}

// Binds a text without a copy: the text stays alive in the caller's argument list
// while the statement runs, and the bindings are cleared before run() returns.
int bind_text(sqlite3_stmt* st, int pos, PyObject* v) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(v, &size);
  if (!data) throw nb::python_error();
  return sqlite3_bind_text64(st, pos, data, static_cast<sqlite3_uint64>(size), SQLITE_STATIC,
                             SQLITE_UTF8);
}

void bind_one(Database& db, sqlite3_stmt* st, int pos, PyObject* v) {
  int rc;
  if (Py_IS_TYPE(v, &PyUnicode_Type)) {  // the common kind first, by its exact type
    rc = bind_text(st, pos, v);
  } else if (v == Py_None) {
    rc = sqlite3_bind_null(st, pos);
  } else if (PyLong_Check(v)) {  // bool included: True -> 1, False -> 0
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
      throw nb::python_error();
    }
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    rc = sqlite3_bind_int64(st, pos, x);
  } else if (PyFloat_Check(v)) {
    rc = sqlite3_bind_double(st, pos, PyFloat_AsDouble(v));
  } else if (PyUnicode_Check(v)) {
    rc = bind_text(st, pos, v);
  } else if (PyBytes_CheckExact(v)) {
    rc = sqlite3_bind_blob64(st, pos, PyBytes_AS_STRING(v),
                             static_cast<sqlite3_uint64>(PyBytes_GET_SIZE(v)), SQLITE_STATIC);
  } else if (PyObject_CheckBuffer(v)) {
    Py_buffer view;
    if (PyObject_GetBuffer(v, &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    rc = sqlite3_bind_blob64(st, pos, view.buf, static_cast<sqlite3_uint64>(view.len),
                             SQLITE_TRANSIENT);
    PyBuffer_Release(&view);
  } else {
    throw Error(SQLITE_MISUSE, "Error binding parameter " + std::to_string(pos) + ": type '" +
                                   std::string(Py_TYPE(v)->tp_name) + "' is not supported");
  }
  if (rc != SQLITE_OK) throw db.last_error();
}

PyObject* column_value(Database& db, sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return PyLong_FromLongLong(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return PyFloat_FromDouble(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      int size = sqlite3_column_bytes(st, i);
      if (!text) throw db.last_error();
      PyObject* s = PyUnicode_DecodeUTF8(text, size, nullptr);
      if (!s) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
        PyErr_Clear();
        const char* name = sqlite3_column_name(st, i);
        throw Error(SQLITE_MISUSE, "Could not decode to UTF-8 column '" +
                                       std::string(name ? name : "") + "' with text '" +
                                       std::string(text, static_cast<std::size_t>(size)) + "'");
      }
      return s;
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(st, i);
      int size = sqlite3_column_bytes(st, i);
      return PyBytes_FromStringAndSize(static_cast<const char*>(blob), blob ? size : 0);
    }
    default:
      Py_RETURN_NONE;
  }
}

nb::object description_of(sqlite3_stmt* st) {
  int n = sqlite3_column_count(st);
  if (n == 0) return nb::none();
  nb::object none = nb::none();
  PyObject* desc = PyTuple_New(n);
  if (!desc) throw nb::python_error();
  nb::object owner = nb::steal(desc);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st, i);
    PyObject* entry = PyTuple_New(7);
    if (!entry) throw nb::python_error();
    PyObject* pyname = PyUnicode_FromString(name ? name : "");
    if (!pyname) {
      Py_DECREF(entry);
      throw nb::python_error();
    }
    PyTuple_SET_ITEM(entry, 0, pyname);
    for (int k = 1; k < 7; ++k) PyTuple_SET_ITEM(entry, k, none.inc_ref().ptr());
    PyTuple_SET_ITEM(desc, i, entry);
  }
  return owner;
}

// Hands the statement back to the cache however run() ends.
struct Returner {
  Database& db;
  std::string_view sql;
  Statement& st;
  ~Returner() { db.give_back(sql, std::move(st)); }
};

nb::object make_error(const engine::DriverError& e) {
  // A message may quote stored bytes that are not UTF-8 (a damaged file, a text
  // that could not be decoded).
  nb::object err = nb::borrow(python_types.error_type())(py::decode_replacing(e.what()));
  err.attr("sqlite_errorcode") = e.code();
  return err;
}

}  // namespace

engine::HandleTypes<Driver, Cursor> python_types(
    kEngine, "SqliteDatabase", "An open SQLite database file, held by a connection.",
    "SqliteCursor", "SqliteError", &make_error,
    // a database error of Python's own sqlite3, so handlers written for it catch it
    "sqlite3", "DatabaseError");

// A statement that fails under the FAIL conflict resolution (or a trigger's
// RAISE(FAIL)) keeps the rows it wrote before the failure.
const engine::TxnPolicy& kEmulatedTxn = engine::emulated_txn(
    "SQLite does not support nested transactions. It will use the outermost transaction.",
    /*keeps_partial_work=*/true);

void Driver::close() {
  DbLock lock(*db_);
  db_->close();
}

std::optional<bool> Driver::in_transaction() {
  DbLock lock(*db_);
  if (!db_->is_open()) return std::nullopt;
  return sqlite3_get_autocommit(db_->handle()) == 0;
}

namespace {

// The preupdate hook of one watch: the rowids the statements themselves (depth 0, not
// a trigger) insert into the table, and whether they delete a row of it (a REPLACE
// conflict resolution). Runs inside sqlite3_step, without the interpreter lock: it
// keeps plain numbers.
class Watch final : public engine::WriteWatch {
 public:
  Watch(std::shared_ptr<Database> db, std::string_view table) : db_(std::move(db)), table_(table) {
    DbLock lock(*db_);
    if (db_->is_open()) {
      previous_ = sqlite3_preupdate_hook(db_->handle(), &Watch::noted, this);
      installed_ = true;
    }
  }
  ~Watch() override {
    DbLock lock(*db_);
    if (installed_ && db_->is_open()) sqlite3_preupdate_hook(db_->handle(), nullptr, previous_);
  }

  engine::Written written() const override {
    engine::Written w;
    w.handles.reserve(rowids_.size());
    for (sqlite3_int64 id : rowids_) w.handles.push_back(nb::int_(id));
    w.replaced = replaced_;
    return w;
  }

 private:
  static void noted(void* self, sqlite3* db, int op, const char* database, const char* table,
                    sqlite3_int64 old_rowid, sqlite3_int64 new_rowid) {
    (void)old_rowid;
    auto* watch = static_cast<Watch*>(self);
    if (sqlite3_preupdate_depth(db) != 0 || !database || std::strcmp(database, "main") != 0 ||
        !table || sqlite3_stricmp(table, watch->table_.c_str()) != 0)
      return;
    if (op == SQLITE_INSERT)
      watch->rowids_.push_back(new_rowid);
    else if (op == SQLITE_DELETE)
      watch->replaced_ = true;
  }

  std::shared_ptr<Database> db_;
  std::string table_;
  void* previous_ = nullptr;
  bool installed_ = false;
  std::vector<sqlite3_int64> rowids_;
  bool replaced_ = false;
};

}  // namespace

std::unique_ptr<engine::WriteWatch> Driver::watch_writes(std::string_view table) {
  return std::make_unique<Watch>(db_, table);
}

std::optional<bool> Driver::writes(std::string_view sql) {
  Database& db = *db_;
  DbLock lock(db);
  if (!db.is_open()) return std::nullopt;
  std::string_view tail;
  Statement st = db.prepare(sql, tail);
  if (!st) return false;  // no statement in the text
  // A text of more statements than one is refused when it runs; only whole texts
  // reach the cache.
  if (!only_blanks_or_comments(tail)) return std::nullopt;
  Returner give_back{db, sql, st};
  return sqlite3_stmt_readonly(st.get()) == 0;
}

namespace {

// Runs one statement, the database's lock held: `first(stmt)` after the first step,
// `row(stmt)` for each row.
template <typename First, typename Row>
void run_locked(Database& db, std::string_view sql, const engine::Params& params, First&& first,
                Row&& row) {
  PyObject* const* args = params.values;
  const std::size_t nargs = params.size;
  std::string_view tail;
  Statement st = db.prepare(sql, tail);
  if (!st) return;
  // Refused before the statement can reach the cache: the cache holds only
  // statements prepared from their whole text (a cached one runs with no tail).
  if (!only_blanks_or_comments(tail))
    throw Error(SQLITE_MISUSE, "You can only execute one statement at a time.");
  Returner give_back{db, sql, st};

  sqlite3_stmt* s = st.get();
  int expected = sqlite3_bind_parameter_count(s);
  if (static_cast<std::size_t>(expected) != nargs)
    throw Error(SQLITE_MISUSE,
                "Incorrect number of bindings supplied. The current statement uses " +
                    std::to_string(expected) + ", and there are " + std::to_string(nargs) +
                    " supplied.");
  for (std::size_t i = 0; i < nargs; ++i) bind_one(db, s, static_cast<int>(i + 1), args[i]);

  // The columns are read after the first step: a statement from the cache is
  // prepared again there when the schema changed since.
  auto step = [&] {
    py::ReleasedGil unlocked;
    return sqlite3_step(s);
  };
  // A statement that fails may have ended the transaction, and its changes of the schema.
  auto failed = [&] {
    ++db.schema_epoch();
    return db.last_error();
  };
  if (may_change_schema(sql)) ++db.schema_epoch();
  int rc = step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw failed();
  first(s);
  for (; rc == SQLITE_ROW; rc = step()) row(s);
  if (rc != SQLITE_DONE) throw failed();
}

// run_locked() with the database's lock taken.
template <typename First, typename Row>
void run_statement(Database& db, std::string_view sql, const engine::Params& params, First&& first,
                   Row&& row) {
  if (params.named) throw Error(SQLITE_MISUSE, "named parameters are not supported");
  DbLock lock(db);
  if (!db.is_open()) throw Error(SQLITE_MISUSE, "Cannot operate on a closed database.");
  run_locked(db, sql, params, std::forward<First>(first), std::forward<Row>(row));
}

// Steps `s`, a statement of own_statement(), to its end and resets it, throwing its
// error; `row(s)` for each row.
// `may_wait`: the step may wait for another connection's lock (and runs without the
// interpreter lock): a RELEASE that ends the transaction its SAVEPOINT opened commits, a
// read that begins the transaction's reads takes the file's lock.
template <typename Row>
void step_own(Database& db, sqlite3_stmt* s, Row&& row, bool may_wait = true) {
  int rc;
  for (;;) {
    if (may_wait) {
      py::ReleasedGil unlocked;
      rc = sqlite3_step(s);
    } else {
      rc = sqlite3_step(s);
    }
    if (rc != SQLITE_ROW) break;
    row(s);
  }
  if (rc != SQLITE_DONE) {
    ++db.schema_epoch();
    Error error = db.last_error();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    throw error;
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
}

// Whether an INSERT of the store's builder into `table` (of one row, or more) keeps
// nothing of what it wrote when it fails, as the schema stands now; the lock is held.
// SQLite keeps a failed statement's earlier work only under the FAIL resolution (a
// constraint's ON CONFLICT FAIL, a trigger's RAISE(FAIL)): every other failure undoes
// the statement (a statement of several rows runs in a statement journal; one row is
// checked whole before it is written) or ends the transaction. So one row is written
// whole unless a trigger acts on the table (a statement of its own, a RAISE(FAIL)
// after the row), or REPLACE deletes rows before a FAIL or in the actions of foreign
// keys; several rows, unless FAIL may stop them part-way too. Looked up in the schema
// (its text searched for the words, whatever they are part of), the table's own
// (`main`, found there as a table) and nothing of its name in `temp` (a temporary
// table of the name would take the INSERT, a temporary trigger act on it); kept
// while the schema's version and this handle's epoch stay. Only in a transaction that
// has read or written the file already: it holds the file's read lock (or its
// snapshot) until it ends, so that no other connection changes the schema before the
// INSERT runs. (A look that began the transaction's reads would take a snapshot of
// its own before the INSERT's: in WAL mode another program's commit in between would
// make the INSERT fail with SQLITE_BUSY_SNAPSHOT, where it would have read that commit.)
bool writes_whole(Database& db, std::string_view table, bool one_row) {
  if (sqlite3_get_autocommit(db.handle()) ||
      sqlite3_txn_state(db.handle(), "main") == SQLITE_TXN_NONE)
    return false;
  int version = 0;
  step_own(
      db, db.own_statement("PRAGMA main.schema_version"),
      [&](sqlite3_stmt* s) { version = sqlite3_column_int(s, 0); }, /*may_wait=*/false);
  auto& known = db.whole_writes();
  for (const Database::WholeWrites& w : known)
    if (w.schema_version == version && w.epoch == db.schema_epoch() &&
        w.table.size() == table.size() &&
        sqlite3_strnicmp(w.table.data(), table.data(), static_cast<int>(table.size())) == 0)
      return one_row ? w.one_row : w.rows;
  sqlite3_stmt* s = db.own_statement(
      "SELECT (SELECT count(*) FROM main.sqlite_master WHERE type = 'table' AND name = ?1 "
      "COLLATE NOCASE), (SELECT count(*) FROM main.sqlite_master WHERE tbl_name = ?1 COLLATE "
      "NOCASE AND (type = 'trigger' OR instr(upper(sql), 'REPLACE') > 0)), (SELECT count(*) "
      "FROM main.sqlite_master WHERE tbl_name = ?1 COLLATE NOCASE AND instr(upper(sql), "
      "'FAIL') > 0), (SELECT count(*) FROM temp.sqlite_master WHERE tbl_name = ?1 COLLATE "
      "NOCASE)");
  if (sqlite3_bind_text64(s, 1, table.data(), table.size(), SQLITE_STATIC, SQLITE_UTF8) !=
      SQLITE_OK) {
    Error error = db.last_error();
    sqlite3_clear_bindings(s);
    throw error;
  }
  Database::WholeWrites w{std::string(table), version, db.schema_epoch()};
  step_own(db, s, [&](sqlite3_stmt* r) {
    const bool own = sqlite3_column_int(r, 0) == 1 && sqlite3_column_int(r, 3) == 0;
    w.one_row = own && sqlite3_column_int(r, 1) == 0;
    w.rows = w.one_row && sqlite3_column_int(r, 2) == 0;
  });
  // A handful of tables; those of an older schema go.
  std::erase_if(known, [&](const Database::WholeWrites& k) {
    return k.schema_version != version || k.epoch != db.schema_epoch();
  });
  if (known.size() >= 64) known.clear();
  known.push_back(w);
  return one_row ? w.one_row : w.rows;
}

}  // namespace

void Driver::run_own(std::string_view sql) {
  Database& db = *db_;
  DbLock lock(db);
  if (!db.is_open()) throw Error(SQLITE_MISUSE, "Cannot operate on a closed database.");
  if (may_change_schema(sql)) ++db.schema_epoch();
  step_own(db, db.own_statement(sql), [](sqlite3_stmt*) {});
}

nb::object Driver::execute(std::string_view sql, const engine::Params& params) {
  Database& db = *db_;
  Cursor cursor;
  cursor.description = nb::none();
  int ncols = 0;
  run_statement(
      db, sql, params,
      [&](sqlite3_stmt* s) {
        cursor.description = description_of(s);
        ncols = sqlite3_column_count(s);
      },
      [&](sqlite3_stmt* s) {
        PyObject* row = PyTuple_New(ncols);
        if (!row) throw nb::python_error();
        nb::object owner = nb::steal(row);
        for (int i = 0; i < ncols; ++i) {
          PyObject* v = column_value(db, s, i);
          if (!v) throw nb::python_error();
          PyTuple_SET_ITEM(row, i, v);
        }
        cursor.rows.push_back(std::move(owner));
      });
  return nb::cast(std::move(cursor), nb::rv_policy::move);
}

namespace {

// Driver::read() with the database's lock held.
void read_locked(Database& db, std::string_view sql, const engine::Params& params,
                 engine::RowSink& receiver) {
  std::vector<nb::object> values;
  bool told = false;
  run_locked(
      db, sql, params,
      [&](sqlite3_stmt* s) {
        int n = sqlite3_column_count(s);
        std::vector<nb::object> names;
        names.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
          const char* name = sqlite3_column_name(s, i);
          PyObject* pyname = PyUnicode_FromString(name ? name : "");
          if (!pyname) throw nb::python_error();
          names.push_back(nb::steal(pyname));
        }
        values.resize(static_cast<std::size_t>(n));
        told = true;
        receiver.columns(std::move(names));
      },
      [&](sqlite3_stmt* s) {
        for (std::size_t i = 0; i < values.size(); ++i) {
          PyObject* v = column_value(db, s, static_cast<int>(i));
          if (!v) throw nb::python_error();
          values[i] = nb::steal(v);
        }
        receiver.row(values.data());
        for (nb::object& v : values) v.reset();
      });
  if (!told) receiver.columns({});
}

}  // namespace

void Driver::read(std::string_view sql, const engine::Params& params, engine::RowSink& receiver) {
  if (params.named) throw Error(SQLITE_MISUSE, "named parameters are not supported");
  Database& db = *db_;
  DbLock lock(db);
  if (!db.is_open()) throw Error(SQLITE_MISUSE, "Cannot operate on a closed database.");
  read_locked(db, sql, params, receiver);
}

bool Driver::read_whole(std::string_view sql, const engine::Params& params, engine::RowSink& sink,
                        std::string_view table, bool one_row) {
  if (params.named) throw Error(SQLITE_MISUSE, "named parameters are not supported");
  Database& db = *db_;
  DbLock lock(db);
  if (!db.is_open()) throw Error(SQLITE_MISUSE, "Cannot operate on a closed database.");
  if (!writes_whole(db, table, one_row)) return false;
  read_locked(db, sql, params, sink);
  return true;
}

}  // namespace orvane::sqlite
