// The Iceberg store's transaction levels: the snapshot policy (engine/txn.h).
//
// A level is a branch name on `_branches_lineage` (outermost first) with two maps
// of its own, full table name -> snapshot id or None: in `_branches_revert` the
// table's snapshot before the level's first write to it (what revert returns it
// to), in `_branches_changes` its snapshot after the level's latest write. Beside
// them, `_branches_written` holds per level and table the rows the level wrote, each
// as (key, the table's snapshot right after its write) (see record_written_rows):
// the keys let a revert take back the level's rows alone, and on a catalog that
// serves one program the snapshots tell it whether another connection committed to
// the table meanwhile (if not, the table returns to its snapshot). The maps of
// closed levels stay until `on_transaction_complete`. No statement opens or closes
// a level; branch names never reach the engine.
#include "spark/driver.h"
#include "spark/retry.h"
#include "spark/spark.h"
#include "sql/operator_template.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::spark {

namespace {

nb::list lineage(nb::handle self) {
  nb::object l = self.attr("_branches_lineage");
  return nb::borrow<nb::list>(l);
}

nb::object level_map(nb::handle self, const char* field, nb::handle branch) {
  return self.attr(field)[branch];
}

// The level's rows by table: a new empty map for a level that has none (one opened
// before the records were read, or set from Python).
nb::dict written_map(nb::handle self, nb::handle branch) {
  nb::object all = self.attr("_branches_written");
  nb::object found = all.attr("get")(branch);
  if (!found.is_none()) {
    if (!PyDict_Check(found.ptr()))
      throw nb::type_error("_branches_written holds a dict per level");
    return nb::borrow<nb::dict>(found);
  }
  nb::dict made;
  all[branch] = made;
  return made;
}

class SnapshotLevels final : public engine::TxnPolicy {
 public:
  void init(nb::handle self) const override {
    self.attr("_branches_lineage") = nb::list();
    self.attr("_branches_changes") = nb::dict();
    self.attr("_branches_revert") = nb::dict();
    self.attr("_branches_written") = nb::dict();
  }

  void begin(nb::handle self, py::NamedLogger&) const override {
    nb::object name = nb::handle(module().module).attr("random_string")(10);
    nb::list l = lineage(self);
    l.append(name);
    self.attr("_branches_changes")[name] = nb::dict();
    self.attr("_branches_revert")[name] = nb::dict();
    self.attr("_branches_written")[name] = nb::dict();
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
    // The rows the inner level wrote are the parent's now.
    nb::dict parent_written = written_map(self, parent);
    for (auto [table, rows] : written_map(self, closing)) {
      PyObject* own = PyDict_GetItemWithError(parent_written.ptr(), table.ptr());
      if (!own && PyErr_Occurred()) throw nb::python_error();
      if (own)
        nb::handle(own).attr("extend")(rows);
      else
        parent_written[table] = nb::steal(PySequence_List(rows.ptr()));
    }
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
    self.attr("_branches_written").attr("clear")();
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

namespace {

long long snapshot_number(nb::handle id) {
  long long n = PyLong_AsLongLong(id.ptr());
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  return n;
}

// A snapshot's parent, and whether it was an append.
struct Link {
  std::optional<long long> parent;
  bool append = false;
};

// The table's current snapshot and its ancestors, each with its parent.
struct Chain {
  std::map<long long, Link> links;
  std::optional<long long> current;
  bool forked = false;  // more than one snapshot is no other's parent
};

Chain read_chain(nb::handle self, const std::string& table) {
  Chain chain;
  std::set<long long> parents;
  for (nb::handle entry :
       collect(self.attr("execute")(py::make_str("SELECT snapshot_id, parent_id FROM " + table +
                                                 ".history WHERE is_current_ancestor")))) {
    Link link;
    nb::object parent_id = entry.attr("parent_id");
    if (!parent_id.is_none()) {
      link.parent = snapshot_number(parent_id);
      parents.insert(*link.parent);
    }
    chain.links[snapshot_number(entry.attr("snapshot_id"))] = link;
  }
  // The current snapshot: the one ancestor that is no other's parent.
  for (const auto& [id, link] : chain.links) {
    if (parents.count(id)) continue;
    if (chain.current) chain.forked = true;
    chain.current = id;
  }
  return chain;
}

// The snapshot ids that `rows` name (each (key, snapshot)); `all` is cleared where a
// row names none.
std::set<long long> named_snapshots(nb::handle rows, bool* all = nullptr) {
  std::set<long long> own;
  if (all) *all = true;
  for (nb::handle row : rows) {
    nb::object id = row[1];
    if (!id.is_none())
      own.insert(snapshot_number(id));
    else if (all)
      *all = false;
  }
  return own;
}

// Whether the chain of `links` from `current` back to `snapshot` (a revert point;
// None: to the table's first snapshot) holds only snapshots of `own`.
bool chain_of_own(const std::map<long long, Link>& links, std::optional<long long> current,
                  nb::handle snapshot, const std::set<long long>& own) {
  std::optional<long long> revert_point;
  if (!snapshot.is_none()) revert_point = snapshot_number(snapshot);
  std::optional<long long> at = current;
  while (!(revert_point && at && *at == *revert_point)) {
    if (!at) return !revert_point;
    if (!own.count(*at)) return false;
    auto found = links.find(*at);
    if (found == links.end()) return false;
    at = found->second.parent;
  }
  return true;
}

// Whether every snapshot of `table` since `snapshot` (its revert point; None: since
// it was made) is one of the level's own writes: the chain from the table's current
// snapshot back to the revert point holds only snapshots that `rows` name (each row
// the level wrote is (key, the table's snapshot read right after its INSERT)).
// Another program's commit in that chain is named by none: a read after the
// level's INSERT that already gives a later commit names that commit, and leaves
// the INSERT's own snapshot unnamed, which fails the test all the same. Another
// program's rollback past the revert point leaves it off the chain.
bool only_own_snapshots(nb::handle self, const std::string& table, nb::handle snapshot,
                        nb::handle rows) {
  Chain chain = read_chain(self, table);
  if (chain.forked) return false;
  return chain_of_own(chain.links, chain.current, snapshot, named_snapshots(rows));
}

// The keys of rows a level wrote to a table that name the same columns: each key a
// tuple of (column, value) pairs, or (column, value, cast) for a value stored through
// a cast (see record_written_rows).
struct KeyGroup {
  std::vector<std::string> columns;
  std::vector<nb::handle> keys;
};

// The keys of `rows` (each (key, snapshot)) by their columns, each group in the order
// of its first row; sets `unkeyed` when a row was written without a key (None).
std::vector<KeyGroup> key_groups(nb::handle rows, bool& unkeyed) {
  std::vector<KeyGroup> groups;
  std::map<std::string, size_t> found;
  for (nb::handle row : rows) {
    nb::handle key = row[0];
    if (key.is_none() || nb::len(key) == 0) {
      unkeyed = true;
      continue;
    }
    std::string columns;
    for (nb::handle pair : key) columns += py::to_str(pair[0]) + ",";
    auto [it, added] = found.try_emplace(columns, groups.size());
    if (added) {
      groups.emplace_back();
      for (nb::handle pair : key) groups.back().columns.push_back(py::to_str(pair[0]));
    }
    groups[it->second].keys.push_back(key);
  }
  return groups;
}

// A condition on a table's rows with its named values.
struct Condition {
  std::string weighed;             // the first column tested alone, or empty
  std::string matches;             // the keys' tests, joined by OR
  std::vector<std::string> tests;  // each key's test
  nb::dict values;

  std::string text() const {
    return (weighed.empty() ? "" : weighed + " AND ") + "(" + matches + ")";
  }
};

// The condition that finds the rows of `group`'s keys [from, to): a row matches when
// each of its key's columns holds the value ("<=>": NULL matches NULL); the key values
// go as named parameters, the columns after `alias` (a table's, with its dot). The
// first column is also tested alone (when no key has NULL
// there), which lets Iceberg skip the data files that cannot hold the rows: it weighs
// an IN list against a file's bounds up to kKeysWeighed values.
constexpr size_t kKeysWeighed = 200;

Condition matching(const KeyGroup& group, size_t from, size_t to, const std::string& alias = "") {
  Condition out;
  std::string firsts;
  std::string& matches = out.matches;
  bool firsts_known = true;
  int number = 1;
  for (size_t i = from; i < to; ++i) {
    std::string test;
    size_t place = 0;
    for (nb::handle pair : group.keys[i]) {
      std::string marker = ":k" + std::to_string(number++);
      nb::handle value = pair[1];
      out.values[py::make_str(marker.substr(1))] = value;
      if (place) test += " AND ";
      // A value stored through a cast (a date, timestamp or decimal) is compared
      // through the same cast.
      test +=
          alias + group.columns[place] + " <=> " +
          (nb::len(pair) > 2 ? sql::fill_placeholder(py::to_str(pair[2]), "{}", marker.substr(1))
                             : marker);
      if (place == 0) {
        if (value.is_none()) firsts_known = false;
        if (!firsts.empty()) firsts += ", ";
        firsts += marker;
      }
      ++place;
    }
    matches += (i == from ? "(" : " OR (") + test + ')';
    out.tests.push_back(std::move(test));
  }
  if (firsts_known) out.weighed = alias + group.columns.front() + " IN (" + firsts + ")";
  return out;
}

// Whether `group`'s keys find rows by values that another program's UPDATE can
// change: columns beside the object's own keys (a class table's object id and
// version, the address's in metadata), as in a table without the version column.
bool found_by_values(const KeyGroup& group) {
  std::string primary =
      py::to_str(fw("orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY"));
  std::string secondary =
      py::to_str(fw("orvane_data.table_schemas.constants", "SECONDARY_PARTITION_KEY"));
  for (const std::string& column : group.columns)
    if (column != primary && column != secondary && column != "address.object_id" &&
        column != "address.object_version")
      return true;
  return false;
}

// A rollback deletes a level's rows by their keys, at most kKeysPerStatement in one
// statement, and then reads whether any of them remains: another program's UPDATE,
// MERGE or compaction that commits while the DELETE runs can keep a copy of a row in
// files of its own, which a DELETE in snapshot isolation (a table's owner may set it)
// does not see. Rows found again are deleted again, up to kDeleteRounds DELETEs.
constexpr size_t kKeysPerStatement = 1000;
constexpr int kDeleteRounds = 4;

// Deletes the rows that keys [from, to) of `group` find in `table`: one DELETE. With
// more keys than Iceberg weighs against a file's bounds, the DELETE reads every file
// of the table and, where the table keeps serializable isolation (Iceberg's default),
// any file that another program appends meanwhile refuses it: it is then sent as
// statements of kKeysWeighed keys, each sent again while refused. Each statement can
// be sent again: it finds the same rows, or none once they are gone.
void delete_rows(nb::handle self, const std::string& table, const KeyGroup& group, size_t from,
                 size_t to, std::string& doing) {
  auto send = [&](size_t first, size_t last) {
    Condition rows = matching(group, first, last);
    self.attr("execute")(py::make_str("DELETE FROM " + table + " WHERE " + rows.text()),
                         rows.values);
  };
  if (to - from > kKeysWeighed) {
    try {
      send(from, to);
      return;
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception) || !refused_for_another_commit(e.value())) throw;
    }
  }
  for (size_t at = from; at < to; at += kKeysWeighed)
    repeat_when_refused([&] { send(at, std::min(to, at + kKeysWeighed)); }, doing);
}

// The appends that hold the rows of the level's INSERTs into `table`: those among
// the snapshots between each INSERT's predecessor (the snapshot the level knew
// before it: the revert point `snapshot`, or the one read after the level's
// previous INSERT) and the snapshot read right after it (each row of `rows` is
// (key, that snapshot); none where it could not be read: up to the current
// snapshot). An INSERT is one append of files of its own, so rows in the files these
// appends added are the level's as it wrote them; another program's UPDATE, MERGE or
// compaction writes a row of them into files of its own (an overwrite or replace),
// or marks it deleted. `untouched` tells whether every snapshot since the revert
// point is one that `rows` name (see only_own_snapshots), every row naming one, the
// last of them current: no other program committed to the table since the level's
// first write to it, so the level's rows are all there, in its own files, and every
// other row of the table was there before.
std::set<long long> own_appends(nb::handle self, const std::string& table, nb::handle snapshot,
                                nb::handle rows, bool& untouched) {
  std::map<long long, Link> links;
  std::set<long long> parents;
  // The table's current snapshot comes in the same read, from its `main` reference.
  std::optional<long long> referenced;
  for (nb::handle entry : collect(self.attr("execute")(
           py::make_str("SELECT snapshot_id, parent_id, operation, false AS ref FROM " + table +
                        ".snapshots UNION ALL SELECT snapshot_id, NULL, NULL, true FROM " + table +
                        ".refs WHERE name = 'main'")))) {
    if (py::truthy(entry.attr("ref"))) {
      referenced = snapshot_number(entry.attr("snapshot_id"));
      continue;
    }
    Link link;
    nb::object parent_id = entry.attr("parent_id");
    if (!parent_id.is_none()) {
      link.parent = snapshot_number(parent_id);
      parents.insert(*link.parent);
    }
    nb::object operation = entry.attr("operation");
    link.append = !operation.is_none() && py::to_str(operation) == "append";
    links[snapshot_number(entry.attr("snapshot_id"))] = link;
  }
  // The current snapshot, where a row's snapshot is not known: the referenced one,
  // or where the two reads of the statement saw the table apart (a commit between
  // them), the one snapshot that is no other's parent, or else the history's.
  std::optional<long long> current;
  bool current_read = false;
  auto current_snapshot = [&] {
    if (!current_read) {
      current_read = true;
      if (referenced && links.count(*referenced)) {
        current = referenced;
        return current;
      }
      std::optional<long long> leaf;
      bool several = false;
      for (const auto& [id, link] : links)
        if (!parents.count(id)) {
          several = several || leaf.has_value();
          leaf = id;
        }
      current = several ? read_chain(self, table).current : leaf;
    }
    return current;
  };
  bool all_named = false;
  std::set<long long> own = named_snapshots(rows, &all_named);
  // The table's current snapshot is still the one read after the level's last write
  // (another program's rollback of the table moves it back), and the chain back
  // from it to the revert point holds the level's own snapshots alone.
  untouched = all_named && nb::len(rows) > 0 && referenced &&
              snapshot_number(nb::handle(rows[nb::len(rows) - 1])[1]) == *referenced &&
              links.count(*referenced) && chain_of_own(links, referenced, snapshot, own);
  std::set<long long> appends;
  std::optional<long long> before;
  if (!snapshot.is_none()) before = snapshot_number(snapshot);
  std::optional<long long> previous_after;
  bool first = true;
  for (nb::handle row : rows) {
    nb::object id = row[1];
    std::optional<long long> after;
    if (!id.is_none()) after = snapshot_number(id);
    if (!first && after == previous_after) continue;  // the same INSERT's rows
    first = false;
    std::optional<long long> at = after && links.count(*after) ? after : current_snapshot();
    while (at && !(before && *at == *before)) {
      auto found = links.find(*at);
      if (found == links.end()) break;
      if (found->second.append) appends.insert(*at);
      at = found->second.parent;
    }
    if (after) before = after;
    previous_after = after;
  }
  return appends;
}

// What the rows of `table` that keys [from, to) of a group find are: per key, how
// many of them are in the level's own files (`mine`) and how many elsewhere
// (`other`); a key equal to an earlier one counts with it (`same`: the index of the
// first). `objects`: the rows of the keys' objects (those of the keys' object ids
// where the object id leads the keys, every row of the table otherwise), which
// another program's UPDATE neither adds to nor takes from.
struct Found {
  std::vector<long long> mine, other;
  std::vector<size_t> same;
  long long objects = 0;

  long long matching(const std::vector<bool>& among) const {
    long long n = 0;
    for (size_t i = 0; i < mine.size(); ++i)
      if (among[i]) n += mine[i] + other[i];
    return n;
  }

  // Counted without telling where the rows are, in a table that no other program
  // committed to since the level's first write: per key, the `expected` rows the
  // level wrote are its own and the others were there before. False (nothing
  // changed) where a key finds fewer rows than the level wrote.
  bool take_own(const std::vector<long long>& expected) {
    for (size_t i = 0; i < mine.size(); ++i)
      if (same[i] == i && other[i] < expected[i]) return false;
    for (size_t i = 0; i < mine.size(); ++i) {
      if (same[i] != i) continue;
      mine[i] = expected[i];
      other[i] -= expected[i];
    }
    return true;
  }
};

Found rows_found(nb::handle self, const std::string& table, const KeyGroup& group, size_t from,
                 size_t to, const std::set<long long>& appends) {
  Condition rows = matching(group, from, to, "r.");
  Found out;
  size_t n = to - from;
  out.mine.assign(n, 0);
  out.other.assign(n, 0);
  out.same.resize(n);
  // Equal keys by a dict of the keys, or by comparing each with the earlier ones
  // where a value has no hash.
  nb::dict first;
  for (size_t i = 0; i < n; ++i) {
    out.same[i] = i;
    PyObject* found = PyDict_SetDefault(first.ptr(), group.keys[from + i].ptr(), nb::int_(i).ptr());
    if (found) {
      out.same[i] = nb::cast<size_t>(nb::handle(found));
      continue;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    for (size_t j = 0; j < i; ++j) {
      if (out.same[j] != j) continue;
      int equal =
          PyObject_RichCompareBool(group.keys[from + i].ptr(), group.keys[from + j].ptr(), Py_EQ);
      if (equal < 0) throw nb::python_error();
      if (equal) {
        out.same[i] = j;
        break;
      }
    }
  }
  std::string which = "CASE";
  for (size_t i = 0; i < n; ++i)
    if (out.same[i] == i) which += " WHEN " + rows.tests[i] + " THEN " + std::to_string(i);
  which += " END";
  // A row is in the level's files where its file (`_file`) is one of those that the
  // level's appends added and the table still has (its `entries`).
  std::string from_table = table + " r";
  std::string mine = "false";
  if (!appends.empty()) {
    std::string ids;
    for (long long id : appends) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    from_table += " LEFT JOIN (SELECT DISTINCT data_file.file_path AS path FROM " + table +
                  ".entries WHERE status < 2 AND data_file.content = 0 AND snapshot_id IN (" + ids +
                  ")) o ON r._file = o.path";
    mine = "o.path IS NOT NULL";
  }
  bool by_object = group.columns.front() == py::to_str(fw("orvane_data.table_schemas.constants",
                                                          "PRIMARY_PARTITION_KEY")) ||
                   group.columns.front() == "address.object_id";
  std::string stm =
      "SELECT " + which + " AS i, " + mine + " AS mine, count(*) AS n FROM " + from_table +
      (by_object && !rows.weighed.empty() ? " WHERE " + rows.weighed : "") + " GROUP BY 1, 2";
  for (nb::handle found : collect(self.attr("execute")(py::make_str(stm), rows.values))) {
    long long count = nb::cast<long long>(found.attr("n"));
    out.objects += count;
    nb::object i = found.attr("i");
    if (i.is_none()) continue;
    size_t at = nb::cast<size_t>(i);
    (py::truthy(found.attr("mine")) ? out.mine : out.other).at(at) += count;
  }
  return out;
}

// The store's own OrvaneConnectionError, caught as Spark's errors are.
nb::python_error connection_error(const std::string& message) {
  nb::object error = nb::borrow(fw("orvane_data.connections.errors", "OrvaneConnectionError"))(
      py::make_str(message));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  return nb::python_error();
}

// What a rollback left of its level in one table: the error that says why (Spark's,
// with what the store was `doing` then, or the store's own, whose message names the
// table and `doing` is empty), and whether that error `ends` the rollback (see
// ends_rollback).
struct Left {
  nb::python_error error;
  std::string doing;
  bool ends = false;
};

// Deletes the level's `rows` from `table` (named `name` as recorded; `snapshot` its
// revert point) by their keys, those alone that find nothing but rows in the
// level's own files (see own_appends); what stays is returned.
//
// A row of the level that is no longer in those files was changed, rewritten or
// deleted by another program (an UPDATE, a MERGE, a compaction): it is left, and said
// so. Where rows outside them hold the same keys (another program's row with the
// same values, or one that its UPDATE moved onto them), a DELETE by the keys would
// take those too: the level's rows of those keys are left, and said so. Rows that a
// program's UPDATE moves while the DELETE runs are told by counting the rows of the
// keys' objects before and after it, which an UPDATE leaves as many: rows that the
// keys found before the DELETE and no longer after it, beyond the objects' rows it
// took, were moved off them meanwhile (where rows are found by values: see
// found_by_values).
std::optional<Left> delete_own_rows(nb::handle self, const std::string& table,
                                    const std::string& name, nb::handle snapshot, nb::handle rows,
                                    std::string& doing) {
  bool unkeyed = false;
  long long remaining = 0;
  long long changed = 0;
  long long alike = 0;
  std::vector<KeyGroup> groups = key_groups(rows, unkeyed);
  std::set<long long> appends;
  bool untouched = false;
  if (!groups.empty()) appends = own_appends(self, table, snapshot, rows, untouched);
  // Where no other program committed to the table since the level's first write, the
  // rows are counted by their keys alone, without reading which files hold them:
  // where each key's rows are all the level's in one statement's count (one group of
  // keys, every row keyed), what else they find was there before.
  bool counted = untouched && !unkeyed && groups.size() == 1 &&
                 groups.front().keys.size() <= kKeysPerStatement;
  for (const KeyGroup& group : groups) {
    for (size_t from = 0; from < group.keys.size(); from += kKeysPerStatement) {
      size_t to = std::min(group.keys.size(), from + kKeysPerStatement);
      Found before =
          rows_found(self, table, group, from, to, counted ? std::set<long long>() : appends);
      std::vector<long long> expected(to - from, 0);
      for (size_t i = 0; i < to - from; ++i) ++expected[before.same[i]];
      if (counted && !before.take_own(expected))
        before = rows_found(self, table, group, from, to, appends);
      KeyGroup own{group.columns, {}};
      std::vector<bool> deleted(to - from, false);
      for (size_t i = 0; i < to - from; ++i) {
        if (before.same[i] != i) continue;
        changed += std::max(0LL, expected[i] - before.mine[i]);
        if (before.other[i]) {
          alike += std::min(expected[i], before.mine[i]);
        } else if (before.mine[i]) {
          deleted[i] = true;
          own.keys.push_back(group.keys[from + i]);
        }
      }
      if (own.keys.empty()) continue;
      long long found = before.matching(deleted);
      Found now = before;
      for (int round = 1;; ++round) {
        delete_rows(self, table, own, 0, own.keys.size(), doing);
        now = rows_found(self, table, group, from, to, {});  // where they are no longer matters
        if (!now.matching(deleted)) break;
        if (round == kDeleteRounds) {
          remaining += now.matching(deleted);
          break;
        }
      }
      if (found_by_values(group))
        changed += std::max(0LL, found - now.matching(deleted) - (before.objects - now.objects));
    }
  }
  std::vector<std::string> why;
  if (remaining)
    why.push_back(std::to_string(remaining) + " rows that the level wrote to " + name +
                  " were there still after " + std::to_string(kDeleteRounds) +
                  " DELETEs of them: other programs rewrote them meanwhile (an UPDATE, a MERGE or "
                  "a compaction keeps a copy of each row it rewrites), and they were left");
  if (changed)
    why.push_back(std::to_string(changed) + " rows that the level wrote to " + name +
                  " were no longer as it wrote them: other programs changed, rewrote or deleted "
                  "them before the rollback could. A row that another program changed holds that "
                  "program's change: such rows were left");
  if (alike)
    why.push_back(std::to_string(alike) + " rows that the level wrote to " + name +
                  " have the same values as rows there that other programs wrote or changed: "
                  "nothing tells them apart, and they were left");
  if (unkeyed)
    why.push_back("Rows the level wrote to " + name +
                  " have nothing that tells them from other programs' rows, and other programs "
                  "can write the table: those rows were left");
  if (why.empty()) return std::nullopt;
  std::string message;
  for (const std::string& reason : why) message += (message.empty() ? "" : "; ") + reason;
  return Left{connection_error(message), ""};
}

// Returns `name` to its revert point `snapshot` (None: empties it).
void restore_snapshot(nb::handle self, const std::string& name, nb::handle snapshot,
                      std::string& doing) {
  std::string stm;
  if (snapshot.is_none()) {
    stm = "DELETE FROM " + name;
    doing = "emptying " + name;
  } else {
    std::string catalog = plain_identifier(self.attr("catalog_name"), "catalog_name");
    std::string id = py::to_str(nb::int_(snapshot));
    stm = "CALL " + catalog + ".system.rollback_to_snapshot('" + quote_literal_inner(name) + "', " +
          id + ")";
    doing = "rolling back " + name + " to snapshot " + id;
  }
  self.attr("execute")(py::make_str(stm));
}

// Whether `e` ends the rollback at once: the store's own connection error (no
// session), a server that does not answer (every later table would fail the same
// way), or no Exception at all. The tables after it are not reached.
bool ends_rollback(nb::handle self, nb::python_error& e) {
  return !e.matches(PyExc_Exception) ||
         e.matches(fw("orvane_data.connections.errors", "OrvaneConnectionError")) ||
         unanswered(self, e.value());
}

// Whether a table's record holds nothing to undo: a revert point that is neither a
// snapshot nor None.
bool nothing_to_undo(nb::handle snapshot) { return !snapshot.is_none() && !py::truthy(snapshot); }

// Undoes the level's writes to the table `subject` (its full name) whose revert point
// is `snapshot`, given the rows the level wrote there; returns what stays. Where only
// this program can write the catalog (`alone`) and every snapshot of the table since
// the revert point is the level's own, the table returns to that snapshot; otherwise
// the level's rows are deleted by their keys.
std::optional<Left> undo_table(nb::handle self, nb::handle subject, nb::handle snapshot,
                               nb::handle rows, bool alone) {
  if (nothing_to_undo(snapshot)) return std::nullopt;
  std::string name = py::to_str(subject);
  std::string doing = "reading the snapshots of " + name;
  try {
    std::string table = table_name_arg(subject);
    if (alone && only_own_snapshots(self, table, snapshot, rows)) {
      restore_snapshot(self, name, snapshot, doing);
      return std::nullopt;
    }
    doing = "deleting the level's rows from " + name;
    return delete_own_rows(self, table, name, snapshot, rows, doing);
  } catch (nb::python_error& e) {
    bool ends = ends_rollback(self, e);
    return Left{std::move(e), "Raised " + doing, ends};
  }
}

// The first line of `error`'s text, its type before it.
std::string first_line(nb::python_error& error) {
  std::string text = py::to_str(error.value());
  text = text.substr(0, text.find('\n'));
  return py::to_str(nb::handle(Py_TYPE(error.value().ptr())).attr("__name__")) + ": " + text;
}

// Raises the error that ended the rollback (the last of `left`, whose `ends` is set)
// or else the first table's, with a note for its own table (a Spark error's), one for
// each other table left (why), one naming the tables `unreached`, and one saying the
// rest was undone.
[[noreturn]] void raise_left(std::vector<Left>& left, const std::vector<std::string>& unreached) {
  size_t first = left.back().ends ? left.size() - 1 : 0;
  nb::python_error& raised = left[first].error;
  if (!left[first].doing.empty()) py::add_note(raised.value(), left[first].doing);
  for (size_t i = 0; i < left.size(); ++i) {
    if (i == first) continue;
    Left& also = left[i];
    py::add_note(raised.value(),
                 "Left too: " + (also.doing.empty() ? py::to_str(also.error.value())
                                                    : also.doing + ": " + first_line(also.error)));
  }
  if (!unreached.empty()) {
    std::string names;
    for (const std::string& name : unreached) names += (names.empty() ? "" : ", ") + name;
    py::add_note(raised.value(), "Not reached, so the level's rows stay there: " + names);
  }
  py::add_note(raised.value(), "The level is closed; its tables not named here were undone.");
  throw std::move(raised);
}

}  // namespace

void revert(nb::handle self) {
  // Each table the level wrote loses the level's rows, and nothing else. Where
  // several programs can write the catalog, the rows the level wrote are deleted by
  // their keys, where those find no row outside the files of the level's own INSERTs
  // (see delete_own_rows): between any check of a table's history and a call returning it to a
  // snapshot, another program can commit to it, and the call would remove that
  // commit. Where only this program can (a SQLite catalog), a table whose every
  // snapshot since the revert point is the level's own returns to that snapshot (a
  // table that had none is emptied), and one that another connection of the program
  // wrote meanwhile loses the level's rows by their keys. Rows written without a key
  // cannot be told from the others': they stay, and an error says so.
  //
  // A table that keeps some of the level's rows is left as it is and the level's
  // other tables are still undone; one error then names every table left, and why.
  // An error that ends the rollback (no session, no server) is that error, naming
  // besides the tables left before it and those not reached.
  nb::object level = current_branch_name(self);
  nb::dict written = level.is_none() ? nb::dict() : written_map(self, level);
  bool alone = catalog_serves_one_program(self);
  std::vector<Left> left;
  std::vector<std::string> unreached;
  auto undo = [&](const engine::RevertRecord& record) {
    if (!left.empty() && left.back().ends) {
      if (!nothing_to_undo(record.data)) unreached.push_back(py::to_str(record.subject));
      return;
    }
    nb::object rows = written.attr("get")(nb::handle(record.subject), nb::list());
    if (auto stays = undo_table(self, record.subject, record.data, rows, alone))
      left.push_back(std::move(*stays));
  };
  kSnapshotTxn.revert(self, engine::UndoBy(engine::Undo::Records::kSnapshots, undo));
  if (!left.empty()) raise_left(left, unreached);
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

namespace {

// The level's rows in `table`, with `keys` appended without a snapshot; `from` is
// where they start.
nb::object append_keys(nb::handle self, nb::handle branch, nb::handle table, nb::handle keys,
                       size_t& from) {
  nb::dict written = written_map(self, branch);
  PyObject* rows = PyDict_GetItemWithError(written.ptr(), table.ptr());
  if (!rows && PyErr_Occurred()) throw nb::python_error();
  nb::object list = nb::borrow(rows);
  if (!rows) {
    list = nb::list();
    written[table] = list;
  }
  from = nb::len(list);
  for (nb::handle key : keys) list.attr("append")(nb::make_tuple(key, nb::none()));
  return list;
}

}  // namespace

void record_written_keys(nb::handle self, nb::handle branch, nb::handle table, nb::handle keys) {
  size_t from = 0;
  append_keys(self, branch, table, keys, from);
}

void record_written_rows(nb::handle self, nb::handle branch, nb::handle table, nb::handle keys) {
  size_t from = 0;
  nb::object list = append_keys(self, branch, table, keys, from);
  // The snapshot is read after the rows are recorded: rows whose read fails are still
  // deleted by their keys.
  nb::object snapshot = self.attr("_get_latest_snapshot_id")(table);
  level_map(self, "_branches_changes", branch)[table] = snapshot;
  size_t i = from;
  for (nb::handle key : keys) list[i++] = nb::make_tuple(key, snapshot);
}

}  // namespace orvane::spark
