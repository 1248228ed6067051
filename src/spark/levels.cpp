// The Iceberg store's transaction levels: the snapshot policy (engine/txn.h).
//
// A level is a branch name on `_branches_lineage` (outermost first) with two maps
// of its own, full table name -> snapshot id or None: in `_branches_revert` the
// table's snapshot before the level's first write to it (what revert returns it
// to), in `_branches_changes` its snapshot after the level's latest write. The maps
// of closed levels stay until `on_transaction_complete`. No statement opens or
// closes a level; branch names never reach the engine.
#include "spark/driver.h"
#include "spark/spark.h"

#include <optional>
#include <string>
#include <utility>

namespace orvane::spark {

namespace {

nb::list lineage(nb::handle self) {
  nb::object l = self.attr("_branches_lineage");
  return nb::borrow<nb::list>(l);
}

nb::object level_map(nb::handle self, const char* field, nb::handle branch) {
  return self.attr(field)[branch];
}

class SnapshotLevels final : public engine::TxnPolicy {
 public:
  void init(nb::handle self) const override {
    self.attr("_branches_lineage") = nb::list();
    self.attr("_branches_changes") = nb::dict();
    self.attr("_branches_revert") = nb::dict();
  }

  void begin(nb::handle self, py::NamedLogger&) const override {
    nb::object name = nb::handle(module().module).attr("random_string")(10);
    nb::list l = lineage(self);
    l.append(name);
    self.attr("_branches_changes")[name] = nb::dict();
    self.attr("_branches_revert")[name] = nb::dict();
    if (nb::len(l) == 1) self.attr("_set_branch")(name);
  }

  // An inner level's records go to its parent, whose own revert points win; the
  // outermost level's stay where they are.
  void commit(nb::handle self) const override {
    nb::list l = lineage(self);
    if (nb::len(l) == 0) engine::raise_no_open_level();
    nb::object closing = l.attr("pop")();
    nb::object parent = nb::len(l) ? nb::object(l[nb::len(l) - 1]) : nb::object(nb::str("main"));
    if (equals(parent, nb::str("main"))) return;
    nb::object parent_revert = level_map(self, "_branches_revert", parent);
    for (auto [table, snapshot] :
         nb::borrow<nb::dict>(level_map(self, "_branches_revert", closing))) {
      int has = PySequence_Contains(parent_revert.ptr(), table.ptr());
      if (has < 0) throw nb::python_error();
      if (!has) parent_revert[table] = snapshot;
    }
    level_map(self, "_branches_changes", parent)
        .attr("update")(level_map(self, "_branches_changes", closing));
  }

  void rollback(nb::handle self) const override { self.attr("revert")(); }

  // The level is closed first; each table it wrote is then undone, in the order of
  // its first write.
  void revert(nb::handle self, const engine::Undo& undo) const override {
    nb::list l = lineage(self);
    if (nb::len(l) == 0) raise_connection_error("No active transaction");
    nb::object level = l.attr("pop")();
    nb::object records = level_map(self, "_branches_revert", level);
    for (auto [table, snapshot] : nb::borrow<nb::dict>(records))
      undo(engine::RevertRecord{nullptr, table.ptr(), snapshot.ptr()});
    if (nb::len(l) == 0) self.attr("_set_branch")("main");
  }

  void complete(nb::handle self) const override {
    self.attr("_branches_revert").attr("clear")();
    self.attr("_branches_lineage").attr("clear")();
    self.attr("_branches_changes").attr("clear")();
  }

  // The records outlive the connection.
  void forget(nb::handle) const override {}
};

const SnapshotLevels kSnapshotLevels;

}  // namespace

const engine::TxnPolicy& kSnapshotTxn = kSnapshotLevels;

nb::str random_string(nb::handle length) {
  if (!PyLong_Check(length.ptr())) {
    PyErr_Format(PyExc_TypeError, "length must be an integer, not %s",
                 Py_TYPE(length.ptr())->tp_name);
    throw nb::python_error();
  }
  long n = PyLong_AsLong(length.ptr());
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  if (n <= 0) return nb::str("");
  nb::object letters = nb::module_::import_("random").attr("choices")("abcdefghijklmnopqrstuvwxyz",
                                                                      nb::arg("k") = n);
  return nb::borrow<nb::str>(nb::str("").attr("join")(letters));
}

void begin(nb::handle self) { kSnapshotTxn.begin(self, *module().logger); }

void commit(nb::handle self) { kSnapshotTxn.commit(self); }

void revert(nb::handle self) {
  // A table returns to its recorded snapshot; one that had none was empty before
  // the level, so undoing the level removes every row written since.
  //
  // Iceberg refuses a snapshot that is no longer an ancestor of the table's state:
  // another level (another program's) rolled that table back meanwhile. Such a
  // table is left as it is and the level's other tables are still rolled back;
  // the first refusal is raised at the end, with a note naming its table. The
  // store's own connection error (no session) and a server that does not answer
  // end the rollback at once: every later table would fail the same way.
  std::string catalog;
  std::optional<nb::python_error> first;
  std::string first_note;
  auto restore = [&](const engine::RevertRecord& record) {
    nb::handle snapshot = record.data;
    std::string name = py::to_str(record.subject);
    std::string stm;
    if (snapshot.is_none()) {
      stm = "DELETE FROM " + name;
    } else {
      if (!py::truthy(snapshot)) return;
      if (catalog.empty()) catalog = plain_identifier(self.attr("catalog_name"), "catalog_name");
      stm = "CALL " + catalog + ".system.rollback_to_snapshot('" + quote_literal_inner(name) +
            "', " + py::to_str(nb::int_(snapshot)) + ")";
    }
    try {
      self.attr("execute")(py::make_str(stm));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception) ||
          e.matches(fw("orvane_data.connections.errors", "OrvaneConnectionError")) ||
          unanswered(self, e.value()))
        throw;
      if (first) return;
      first_note = (snapshot.is_none() ? "Raised emptying " + name
                                       : "Raised rolling back " + name + " to snapshot " +
                                             py::to_str(nb::int_(snapshot))) +
                   "; the level is closed, its other tables were rolled back where they could be.";
      first.emplace(std::move(e));
    }
  };
  kSnapshotTxn.revert(self, engine::UndoBy(engine::Undo::Records::kSnapshots, restore));
  if (!first) return;
  py::add_note(first->value(), first_note);
  throw std::move(*first);
}

void rollback(nb::handle self) { kSnapshotTxn.rollback(self); }

void on_transaction_complete(nb::handle self) { kSnapshotTxn.complete(self); }

nb::object current_branch_name(nb::handle self) {
  nb::list l = lineage(self);
  if (nb::len(l) == 0) return nb::none();
  return l[nb::len(l) - 1];
}

void record_snapshot_before_write(nb::handle self, nb::handle branch, nb::handle table) {
  nb::object revert_map = level_map(self, "_branches_revert", branch);
  int has = PySequence_Contains(revert_map.ptr(), table.ptr());
  if (has < 0) throw nb::python_error();
  if (!has) revert_map[table] = self.attr("_get_latest_snapshot_id")(table);
}

void record_snapshot_after_write(nb::handle self, nb::handle branch, nb::handle table) {
  level_map(self, "_branches_changes", branch)[table] = self.attr("_get_latest_snapshot_id")(table);
}

}  // namespace orvane::spark
