// The Iceberg store's writes, and queries and counts by class version (its
// transaction levels are in levels.cpp).
#include "py/arguments.h"
#include "spark/retry.h"
#include "spark/spark.h"
#include "sql/framework.h"
#include "store/historical.h"

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::spark {

namespace {

nb::object versions() { return nb::borrow(fw("orvane_utils.models.enums", "Versions")); }

nb::object address_with_version(nb::handle address, nb::handle class_version) {
  nb::object copy = address.attr("model_copy")();
  copy.attr("class_version") = class_version;
  return copy;
}

// OR of two per-version trees; None means "no conditions", which wins.
nb::object or_trees(nb::handle a, nb::handle b) {
  if (a.is_none()) return nb::borrow(a);
  if (b.is_none()) return nb::borrow(b);
  return sql::fw::or_trees(a, b);
}

void merge_entry(nb::dict map, nb::handle key, nb::handle tree) {
  PyObject* found = PyDict_GetItemWithError(map.ptr(), key.ptr());
  if (!found && PyErr_Occurred()) throw nb::python_error();
  if (!found)
    map[key] = tree;
  else
    map[key] = or_trees(found, tree);
}

// The split with the selectors expanded: ALL into every registered class version,
// LATEST into the registered latest one (when the registry knows it), each entry
// merged by OR into the concrete version's, so that no table is read twice. `any`
// says whether the split had an entry at all.
store::VersionTrees expanded_versions(nb::handle self, nb::handle address, nb::handle conditions,
                                      bool* any = nullptr) {
  nb::object split = self.attr("_split_conditions_by_class_version")(address, conditions);
  if (any) *any = nb::len(split) > 0;
  nb::dict out;
  nb::object all = versions().attr("ALL");
  nb::object latest = versions().attr("LATEST");
  for (auto [version, tree] : nb::borrow<nb::dict>(split)) {
    if (equals(version, all)) {
      nb::object manager = fw("orvane_utils.classes.version_manager", "ClassVersionManager")();
      for (nb::handle v : manager.attr("get_class_versions")(address.attr("class_name")))
        merge_entry(out, v.attr("version"), tree);
    } else if (equals(version, latest)) {
      nb::object manager = fw("orvane_utils.classes.version_manager", "ClassVersionManager")();
      nb::object found = manager.attr("get_latest_class_version")(address.attr("class_name"));
      merge_entry(out, found.is_none() ? nb::handle(version) : nb::handle(found.attr("version")),
                  tree);
    } else {
      merge_entry(out, version, tree);
    }
  }
  store::VersionTrees trees;
  for (auto [version, tree] : out) trees.emplace_back(nb::borrow(version), nb::borrow(tree));
  return trees;
}

}  // namespace

nb::object get_latest_snapshot_id(nb::handle self, nb::handle table_name) {
  std::string table = table_name_arg(table_name);
  nb::list history = collect(self.attr("execute")(py::make_str(
      "SELECT * FROM " + table +
      ".history WHERE is_current_ancestor = true ORDER BY made_current_at DESC LIMIT 1")));
  nb::list snapshots = collect(self.attr("execute")(
      py::make_str("SELECT * FROM " + table + ".snapshots ORDER BY committed_at DESC LIMIT 1")));
  bool has_h = nb::len(history) > 0;
  bool has_s = nb::len(snapshots) > 0;
  if (has_h && has_s) {
    nb::object h = history[0];
    nb::object s = snapshots[0];
    int later = PyObject_RichCompareBool(h.attr("made_current_at").ptr(),
                                         s.attr("committed_at").ptr(), Py_GT);
    if (later < 0) throw nb::python_error();
    return later ? h.attr("snapshot_id") : s.attr("snapshot_id");
  }
  if (has_s) return snapshots[0].attr("snapshot_id");
  if (has_h) return history[0].attr("snapshot_id");
  return nb::none();
}

nb::object get_full_table_name(nb::handle self, nb::handle address) {
  py::check_address(address);
  try {
    nb::object bare = self.attr("table_schema_manager").attr("resolve_table_name")(address);
    return self.attr("_table_name_with_catalog")(bare);
  } catch (nb::python_error& e) {
    // A class name with no UTF-8 form fails where its table name is made: it is
    // named as the class's.
    nb::object class_name = nb::steal(PyObject_GetAttrString(address.ptr(), "class_name"));
    if (!class_name.is_valid()) PyErr_Clear();
    if (!class_name.is_valid() || !PyUnicode_Check(class_name.ptr())) throw;
    if (PyUnicode_AsUTF8AndSize(class_name.ptr(), nullptr)) throw;
    PyErr_Clear();
    raise_from(PyExc_ValueError,
               "class_name must be a text with a UTF-8 form (no lone surrogate): " +
                   py::to_str(nb::repr(class_name)),
               e.value());
  }
}

nb::str table_name_with_catalog(nb::handle self, nb::handle table_name) {
  text_arg(table_name, "table_name");
  // Each part is written bare into Spark SQL: only plain identifiers are taken.
  std::string catalog = plain_identifier(self.attr("catalog_name"), "catalog_name");
  std::string ns = plain_identifier(self.attr("namespace_name"), "namespace_name");
  std::string table = plain_identifier(table_name, "table_name");
  return py::make_str(catalog + "." + ns + "." + table);
}

namespace {

// One value of a row: its column, the expression that takes it in the VALUES list
// ("{}" where its parameter goes) and the value bound to that parameter.
struct Cell {
  std::string column;
  std::string expression;
  nb::object value;
};

// One row ready to insert: every value converted for its column and checked.
struct Row {
  nb::object table;
  nb::object data;  // the mapping it is built from, the partition keys filled in
  std::vector<Cell> cells;
  nb::object key = nb::none();  // the row's key, as record_written_rows takes it
  Py_ssize_t item = -1;         // its bulk_put item, or -1 for a put's
};

// The target of `data` at `address` (of the bulk_put item `item`, or of a put when
// negative); the partition keys are filled into the caller's mapping.
Row start_row(nb::handle self, nb::handle address, nb::handle data, Py_ssize_t item = -1) {
  const char* operation = item < 0 ? nullptr : "bulk_put";
  if (!is_instance(data, fw("collections.abc", "Mapping"))) {
    if (item < 0) throw nb::type_error("data must be a mapping");
    py::refuse_kind("data", "a mapping", data, operation, item);
  }
  py::check_address(address, "address", operation, item);
  nb::object object_id = address.attr("object_id");
  if (!object_id.is_none() && py::truthy(object_id)) {
    data[fw("orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY")] = object_id;
    nb::object object_version = address.attr("object_version");
    if (!object_version.is_none() && py::truthy(object_version))
      data[fw("orvane_data.table_schemas.constants", "SECONDARY_PARTITION_KEY")] = object_version;
  }
  Row row;
  row.item = item;
  row.data = nb::borrow(data);
  row.table = self.attr("get_full_table_name")(address);
  // Written into the INSERT and the snapshot statements: a name of another form (an
  // override's) is refused before anything runs.
  table_name_arg(row.table, true);
  return row;
}

// The table's columns, name -> type, as its description gives them.
nb::dict existing_columns(nb::handle self, nb::handle table) {
  nb::dict existing;
  for (nb::handle column : self.attr("get_table_description")(table))
    existing[column.attr("name")] = column.attr("type");
  return existing;
}

// Spark cannot write NULL into a key column (it fails inside its optimizer): a key
// the address did not give, and the data does not hold, is refused.
void refuse_null_keys(const Row& row, nb::handle existing, nb::handle data) {
  const char* constants[][2] = {{"PRIMARY_PARTITION_KEY", "object_id"},
                                {"SECONDARY_PARTITION_KEY", "object_version"}};
  for (const auto& [constant, member] : constants) {
    nb::handle key = fw("orvane_data.table_schemas.constants", constant);
    int described = PyDict_Contains(existing.ptr(), key.ptr());
    if (described < 0) throw nb::python_error();
    if (!described) continue;
    PyObject* value = PyObject_GetItem(data.ptr(), key.ptr());
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
      PyErr_Clear();
    }
    nb::object held = nb::steal(value);
    if (value && value != Py_None) continue;
    std::string msg = "Key column '" + py::to_str(key) + "' of " + py::to_str(row.table) +
                      " cannot be NULL: the address has no " + member;
    throw nb::value_error(msg.c_str());
  }
}

// Column types whose stored value equals, under "<=>", the value the INSERT bound
// for it: a value of any other type (float, decimal, timestamp, map, list, nested)
// may be stored in another form than it was sent.
bool compared_as_sent(nb::handle type) {
  if (!PyUnicode_Check(type.ptr())) return false;
  static constexpr std::string_view kExact[] = {"string",   "int",     "long",   "bigint",
                                                "smallint", "tinyint", "double", "boolean",
                                                "binary",   "date"};
  std::string_view text = py::str_view(type.ptr());
  for (std::string_view exact : kExact)
    if (text == exact) return true;
  return false;
}

// What finds the row that `data` makes among other programs' rows: the object id
// and version written into the table's key columns; in a table without them whose
// rows name an object version (metadata), that address's object id and version;
// in any other table (one without the version column, such as the class
// `transaction`'s), the values sent for its columns of the types compared as sent
// and its dates, timestamps and decimals (with the cast that stored them), the
// object id first (`sent`: (column, value) pairs in column order). None when
// nothing finds it.
nb::object row_key(nb::handle existing, nb::handle data, nb::handle sent) {
  nb::handle primary = fw("orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY");
  nb::handle secondary = fw("orvane_data.table_schemas.constants", "SECONDARY_PARTITION_KEY");
  nb::list pairs;
  auto add = [&](nb::handle column, nb::handle value) {
    if (value.is_none()) return false;
    pairs.append(nb::make_tuple(column, value));
    return true;
  };
  int keyed = PyDict_Contains(existing.ptr(), primary.ptr());
  if (keyed < 0) throw nb::python_error();
  int ranged = PyDict_Contains(existing.ptr(), secondary.ptr());
  if (ranged < 0) throw nb::python_error();
  if (keyed && ranged) {
    if (!add(primary, data.attr("get")(primary)) || !add(secondary, data.attr("get")(secondary)))
      return nb::none();
    return nb::tuple(pairs);
  }
  nb::str address("address");
  int named = PyDict_Contains(existing.ptr(), address.ptr());
  if (named < 0) throw nb::python_error();
  if (named && !keyed) {
    nb::object of = data.attr("get")(address);
    if (!PyDict_Check(of.ptr())) return nb::none();
    for (const char* part : {"object_id", "object_version"}) {
      nb::object value = of.attr("get")(part);
      if (!PyUnicode_Check(value.ptr()) ||
          !add(py::make_str(std::string("address.") + part), value))
        return nb::none();
    }
    return nb::tuple(pairs);
  }
  // The object id leads: a statement tests it alone too, which spares the files
  // that cannot hold the rows.
  for (nb::handle pair : sent)
    if (equals(pair[0], primary)) pairs.append(pair);
  for (nb::handle pair : sent)
    if (!equals(pair[0], primary)) pairs.append(pair);
  if (nb::len(pairs) == 0) return nb::none();
  return nb::tuple(pairs);
}

// The cells of `row`, from its data, for the table whose columns `existing` gives:
// every value converted for its column and checked. Writes nothing: a value that
// cannot be written fails here.
void build_row(nb::handle self, Row& row, nb::dict existing, SessionZone& zone) {
  nb::handle data = row.data;
  row.cells.clear();
  nb::list sent;  // (column, value) of the columns compared as sent
  auto add = [&](nb::handle name, nb::handle value, nb::handle type) {
    std::string field = py::to_str(name);
    // A nested column's value travels as JSON text: its parts are checked as given.
    if (is_instance(type, fw("orvane_data.table_schemas.data_models.iceberg_table_column",
                             "ComplexType"))) {
      check_bound_value(field, value, true);
      check_nested_value(field, value, type, zone);
    }
    nb::object prepared;
    try {
      prepared = self.attr("_preprocess_data")(value, type);
    } catch (nb::python_error& e) {
      // A value out of its column's range (an infinity for an integer: OverflowError) is
      // a value error, as NaN is; a value without the form its column needs (no date
      // form for a date: AttributeError) a type error.
      bool wrong_kind = e.matches(PyExc_TypeError) || e.matches(PyExc_AttributeError);
      if (!wrong_kind && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
      // Raised as the plain kind: a subclass (UnicodeEncodeError) takes other arguments.
      raise_from(wrong_kind ? PyExc_TypeError : PyExc_ValueError,
                 "Field '" + field + "': a value of type " + Py_TYPE(value.ptr())->tp_name +
                     " cannot be converted for its column: " + py::to_str(e.value()),
                 e.value());
    }
    check_bound_value(field, prepared[1]);
    std::string tmpl = py::to_str(prepared[0]);
    // A list or mapping written as its text: what that text cannot say is refused.
    if (tmpl == ":{}" && PyUnicode_Check(prepared[1].ptr()) &&
        (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) || PyDict_Check(value.ptr())))
      check_text_notation(field, value, zone);
    if (tmpl == ":{}" && compared_as_sent(type))
      sent.append(nb::make_tuple(nb::borrow(name), prepared[1]));
    else if (tmpl.rfind("CAST(:{} AS ", 0) == 0 && !prepared[1].is_none())
      // A date, timestamp or decimal: compared as the INSERT's own cast of the text
      // sent makes it.
      sent.append(nb::make_tuple(nb::borrow(name), prepared[1], prepared[0]));
    row.cells.push_back(Cell{std::move(field), std::move(tmpl), prepared[1]});
  };
  nb::dict written;
  for (nb::handle name : data) {
    PyObject* type = PyDict_GetItemWithError(existing.ptr(), name.ptr());
    if (!type) {
      if (PyErr_Occurred()) throw nb::python_error();
      continue;
    }
    add(name, data[name], type);
    written[name] = true;
  }
  // Spark refuses an INSERT that leaves a column out: a field the data lacks is
  // written as null, as the other stores store it.
  for (auto [name, type] : existing) {
    int done = PyDict_Contains(written.ptr(), name.ptr());
    if (done < 0) throw nb::python_error();
    if (!done) add(name, nb::none(), type);
  }
  refuse_null_keys(row, existing, data);
  row.key = row_key(existing, data, sent);
}

// One INSERT of `rows` (all into one table, each with a cell for every column of
// the table), their values as named parameters v1, v2, ... numbered across the
// statement into `values`. The columns stand in the first row's order; the other
// rows' cells are placed by their column names.
nb::str insert_statement(const std::vector<Row*>& rows, nb::dict values) {
  const std::vector<Cell>& first = rows.front()->cells;
  std::map<std::string_view, size_t> place;
  std::string stm = "INSERT INTO " + py::to_str(rows.front()->table) + " (";
  for (size_t i = 0; i < first.size(); ++i) {
    place.emplace(first[i].column, i);
    if (i) stm += ',';
    stm += first[i].column;
  }
  stm += ") VALUES ";
  int number = 1;
  std::vector<const Cell*> ordered(first.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<Cell>& cells = rows[r]->cells;
    if (cells.size() != first.size())
      throw std::logic_error("rows of one INSERT hold different columns");
    for (const Cell& cell : cells) {
      auto found = place.find(cell.column);
      if (found == place.end()) throw std::logic_error("rows of one INSERT hold different columns");
      ordered[found->second] = &cell;
    }
    stm += r ? ",(" : "(";
    for (size_t i = 0; i < ordered.size(); ++i) {
      std::string key(1, 'v');
      key += std::to_string(number++);
      if (i) stm += ',';
      stm += sql::fill_placeholder(ordered[i]->expression, "{}", key);
      values[py::make_str(key)] = ordered[i]->value;
    }
    stm += ')';
  }
  return py::make_str(stm);
}

// The object id and version that `row` writes into its table's key columns, as
// sent; false for a table without both key columns (metadata, the class
// `transaction`'s), whose rows name no object version.
bool version_of(const Row& row, nb::object* id, nb::object* version) {
  const std::string primary =
      py::to_str(fw("orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY"));
  const std::string secondary =
      py::to_str(fw("orvane_data.table_schemas.constants", "SECONDARY_PARTITION_KEY"));
  for (const Cell& cell : row.cells) {
    if (cell.column == primary) *id = cell.value;
    if (cell.column == secondary) *version = cell.value;
  }
  return id->is_valid() && version->is_valid();
}

[[noreturn]] void refuse_version_again(nb::handle id, nb::handle version,
                                       const std::string& where) {
  raise_connection_error("Object " + py::to_str(nb::repr(id)) + " version " +
                         py::to_str(nb::repr(version)) + " is written once: " + where);
}

// Refuses, before anything is written, rows (all of one table) that write an object
// version the table holds already, or one that an earlier row of `rows` writes too:
// OrvaneConnectionError naming the object, the version and the table. One read of
// the table's key columns finds the versions stored.
void refuse_versions_again(nb::handle self, const std::vector<Row*>& rows) {
  nb::dict seen;      // (object id, version) -> the item of the row that writes it
  nb::dict ids;       // the object ids, each once, in their order
  nb::dict versions;  // the versions alike
  for (const Row* row : rows) {
    nb::object id;
    nb::object version;
    if (!version_of(*row, &id, &version)) return;
    nb::object pair = nb::make_tuple(id, version);
    PyObject* earlier = PyDict_GetItemWithError(seen.ptr(), pair.ptr());
    if (!earlier && PyErr_Occurred()) throw nb::python_error();
    if (earlier)
      refuse_version_again(id, version,
                           "bulk_put items " + py::to_str(nb::handle(earlier)) + " and " +
                               std::to_string(row->item) + " both write it to " +
                               py::to_str(row->table));
    seen[pair] = nb::int_(row->item);
    ids[id] = true;
    versions[version] = true;
  }
  const std::string primary =
      py::to_str(fw("orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY"));
  const std::string secondary =
      py::to_str(fw("orvane_data.table_schemas.constants", "SECONDARY_PARTITION_KEY"));
  nb::dict values;
  auto in_list = [&](nb::dict items, const char* prefix) {
    std::string markers;
    Py_ssize_t n = 0;
    for (auto [value, unused] : items) {
      std::string key = prefix + std::to_string(++n);
      if (n > 1) markers += ", ";
      markers += ":" + key;
      values[py::make_str(key)] = value;
    }
    return markers;
  };
  const std::string table = py::to_str(rows.front()->table);
  std::string statement = "SELECT " + primary + ", " + secondary + " FROM " + table + " WHERE " +
                          primary + " IN (" + in_list(ids, "k") + ") AND " + secondary + " IN (" +
                          in_list(versions, "r") + ")";
  nb::dict stored;
  for (nb::handle found : collect(self.attr("execute")(py::make_str(statement), values)))
    stored[nb::make_tuple(found[0], found[1])] = true;
  if (nb::len(stored) == 0) return;
  for (const Row* row : rows) {
    nb::object id;
    nb::object version;
    version_of(*row, &id, &version);
    int held = PyDict_Contains(stored.ptr(), nb::make_tuple(id, version).ptr());
    if (held < 0) throw nb::python_error();
    if (held) refuse_version_again(id, version, table + " holds it already");
  }
}

nb::object current_level(nb::handle self) {
  nb::object branch = self.attr("_current_branch_name")();
  if (branch.is_none()) raise_connection_error("No active transaction");
  return branch;
}

// Whether `error` is Spark's refusal of a statement before it ran (an
// AnalysisException) of the error class `kind` or one of its subclasses, as the
// head of its message names it ("[KIND.SUBCLASS] ...").
bool refused_as(nb::handle error, std::string_view kind) {
  if (!is_instance(error, fw("pyspark.errors", "AnalysisException"))) return false;
  std::string text = py::to_str(error);
  if (text.size() <= kind.size() + 1 || text[0] != '[' || text.compare(1, kind.size(), kind) != 0)
    return false;
  char next = text[kind.size() + 1];
  return next == ']' || next == '.';
}

// The columns of `before` that `now` no longer has, each between backticks.
std::string columns_gone(nb::dict before, nb::dict now) {
  std::string gone;
  for (auto [name, type] : before) {
    int kept = PyDict_Contains(now.ptr(), name.ptr());
    if (kept < 0) throw nb::python_error();
    if (!kept) gone += (gone.empty() ? "`" : ", `") + py::to_str(name) + '`';
  }
  return gone;
}

// Writes `rows`, all of one table whose columns `columns` gives, in one INSERT (one
// Iceberg commit), recorded in the level `branch`: the table's revert point before
// the write, each row's key with the snapshot read after it.
void write_rows(nb::handle self, nb::handle branch, const std::vector<Row*>& rows, nb::dict columns,
                SessionZone& zone) {
  nb::handle table = rows.front()->table;
  nb::dict values;
  nb::str statement = insert_statement(rows, values);
  nb::list keys;
  auto key_rows = [&] {
    keys = nb::list();
    for (const Row* row : rows) keys.append(row->key);
  };
  key_rows();
  record_snapshot_before_write(self, branch, table);
  // A commit that another program's came before is refused with nothing committed:
  // the INSERT is sent again. One whose state Iceberg cannot tell may have landed:
  // it is not sent again (its rows could be written twice), and its rows' keys are
  // recorded, so that a revert takes them back should they be there.
  // An INSERT names every column of the table, as its columns were read: Spark
  // refuses it, before it writes anything, when another program has added a column
  // since. The columns are read again, the rows built anew (the new columns NULL)
  // and the INSERT sent again, up to kAttempts times in all. A column gone since
  // (dropped or renamed) is no such case: the refusal is raised, naming it.
  std::string note;
  int sends = 1;
  try {
    repeat_while(
        refused_uncommitted,
        [&] {
          for (;;) {
            try {
              self.attr("execute")(statement, values);
              return;
            } catch (nb::python_error& e) {
              if (!e.matches(PyExc_Exception)) throw;
              bool added = refused_as(e.value(), "INCOMPATIBLE_DATA_FOR_TABLE.CANNOT_FIND_DATA");
              if (!added && !refused_as(e.value(), "UNRESOLVED_COLUMN")) throw;
              nb::dict now = existing_columns(self, table);
              std::string gone = columns_gone(columns, now);
              if (!gone.empty()) {
                note = ": its column " + gone +
                       " was dropped or renamed by another program after the store read the "
                       "table's columns; nothing of this INSERT was stored";
                throw;
              }
              if (!added) throw;
              if (sends == kAttempts) {
                note = " (refused " + std::to_string(kAttempts) +
                       " times for columns that other programs added to the table meanwhile; "
                       "this is the last refusal)";
                throw;
              }
              ++sends;
              columns = now;
              for (Row* row : rows) build_row(self, *row, columns, zone);
              values = nb::dict();
              statement = insert_statement(rows, values);
              key_rows();
            }
          }
        },
        note);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_Exception) && commit_state_unknown(e.value()))
      record_written_keys(self, branch, table, keys);
    if (!note.empty()) py::add_note(e.value(), "Raised writing to " + py::to_str(table) + note);
    throw;
  }
  record_written_rows(self, branch, table, keys);
}

}  // namespace

void raise_if_table_missing(nb::handle self, nb::handle table, nb::handle error) {
  if (is_instance(error, fw("orvane_data.connections.errors", "OrvaneConnectionError")) ||
      unanswered(self, error))
    return;
  std::string full = table_name_arg(table);
  size_t dot = full.rfind('.');
  if (dot == std::string::npos) return;
  nb::list rows;
  try {
    rows = collect(self.attr("execute")(py::make_str("SHOW TABLES IN " + full.substr(0, dot) +
                                                     " LIKE '" + full.substr(dot + 1) + "'")));
  } catch (nb::python_error&) {
    return;  // the namespace cannot be listed either: the first error stands
  }
  if (nb::len(rows) == 0) raise_connection_error("Table " + full + " does not exist", error);
}

void put(nb::handle self, nb::handle address, nb::handle data) {
  Row row = start_row(self, address, data);
  nb::object branch = current_level(self);
  SessionZone zone(self);
  nb::dict columns = existing_columns(self, row.table);
  build_row(self, row, columns, zone);
  refuse_versions_again(self, {&row});
  write_rows(self, branch, {&row}, columns, zone);
}

void bulk_put(nb::handle self, nb::handle data) {
  if (!PyList_Check(data.ptr())) throw nb::type_error("data must be a list");
  if (PyList_GET_SIZE(data.ptr()) == 0) return;
  nb::object branch = current_level(self);
  // Every item is converted and checked before the first row is written; each table
  // is described once.
  struct Table {
    nb::dict columns;
    std::vector<Row*> rows;
  };
  std::vector<Row> rows;
  std::map<std::string, Table> tables;
  std::vector<Table*> order;  // the tables in the order of their first item
  SessionZone zone(self);
  // The items as they are now, held: a hook that changes the caller's list meanwhile
  // changes nothing of this call.
  nb::object items = nb::steal(PyList_AsTuple(data.ptr()));
  if (!items) throw nb::python_error();
  Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
  rows.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle item = PyTuple_GET_ITEM(items.ptr(), i);
    if (!(PyTuple_Check(item.ptr()) || PyList_Check(item.ptr())) || nb::len(item) != 2) {
      PyErr_Format(PyExc_TypeError, "bulk_put item %zd must be an (address, data) pair, not %s", i,
                   Py_TYPE(item.ptr())->tp_name);
      throw nb::python_error();
    }
    nb::object address = item[0];
    nb::object values = item[1];
    rows.push_back(start_row(self, address, values, i));
    auto [found, added] = tables.try_emplace(py::to_str(rows.back().table));
    Table& table = found->second;
    if (added) {
      table.columns = existing_columns(self, rows.back().table);
      order.push_back(&table);
    }
    build_row(self, rows.back(), table.columns, zone);
  }
  for (Row& row : rows) tables[py::to_str(row.table)].rows.push_back(&row);
  for (Table* table : order) refuse_versions_again(self, table->rows);
  for (Table* table : order) write_rows(self, branch, table->rows, table->columns, zone);
}

nb::dict split_conditions_by_class_version(nb::handle /*self*/, nb::handle address,
                                           nb::handle conditions) {
  nb::dict result;
  nb::object own_version = address.attr("class_version");
  if (conditions.is_none() || !py::truthy(conditions)) {
    result[own_version] = conditions;
    return result;
  }
  nb::handle split_q = fw("orvane_utils.query.split", "split_q");
  nb::handle pull_out = fw("orvane_utils.query.pull_out_filter", "pull_out_filter_from_query");
  for (nb::handle part : nb::borrow(split_q)(conditions)) {
    nb::object pulled = nb::borrow(pull_out)(part, "_address__class_version");
    nb::object found = pulled[0];
    nb::object rest = pulled[1];
    nb::object version_list;
    if (found.is_none() || !py::truthy(found)) {
      version_list = nb::list();
      nb::borrow<nb::list>(version_list).append(own_version);
    } else {
      version_list = found;
    }
    if (rest.is_none()) {
      nb::dict kw;
      kw[fw("orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY")] = "empty";
      nb::object tree = nb::borrow(fw("orvane_utils.query.utils", "Q"))(**kw);
      PyObject* inv = PyNumber_Invert(tree.ptr());
      if (!inv) throw nb::python_error();
      rest = nb::steal(inv);
    }
    for (nb::handle version : version_list) {
      PyObject* entry = PyDict_GetItemWithError(result.ptr(), version.ptr());
      if (!entry && PyErr_Occurred()) throw nb::python_error();
      result[version] = entry ? or_trees(entry, rest) : rest;
    }
  }
  return result;
}

nb::object query(nb::handle self, nb::handle address, nb::handle query_specifier,
                 nb::handle conditions, nb::handle pagination, nb::handle order_by) {
  py::check_query_arguments(address, query_specifier, conditions, order_by);
  bool any = false;
  store::VersionTrees by_version = expanded_versions(self, address, conditions, &any);
  if (!any) return nb::list();
  // Each version reads at most offset + limit rows; the merged, sorted rows are paged once.
  return store::read_by_version(
      self, by_version, pagination, order_by, store::VersionPage::kReach,
      [&](nb::handle version, nb::handle tree, nb::handle page) {
        return self.attr("_query")(address, version, query_specifier, tree, page, order_by);
      },
      query_specifier);
}

nb::object query_version(nb::handle self, nb::handle address, nb::handle class_version,
                         nb::handle query_specifier, nb::handle query, nb::handle pagination,
                         nb::handle order_by) {
  nb::object copy = address_with_version(address, class_version);
  nb::object built =
      self.attr("_build_select_statement")(copy, query_specifier, query, pagination, order_by);
  nb::object table = self.attr("get_full_table_name")(copy);
  nb::list collected;
  try {
    collected = collect(self.attr("execute")(built[0], built[1]));
  } catch (nb::python_error& e) {
    raise_if_table_missing(self, table, e.value());
    throw;
  }
  nb::dict description;
  for (nb::handle column : self.attr("get_table_description")(table))
    description[column.attr("name")] = column;
  nb::list out;
  nb::object process = self.attr("_process_row_into_result");
  for (nb::handle row : collected)
    out.append(process(nb::arg("row") = row, nb::arg("table_description") = description));
  return out;
}

nb::object count(nb::handle self, nb::handle address, nb::handle conditions) {
  py::check_count_arguments(address, conditions);
  return store::count_by_version(expanded_versions(self, address, conditions),
                                 [&](nb::handle version, nb::handle tree) {
                                   return self.attr("_count")(address, version, tree);
                                 });
}

nb::object count_version(nb::handle self, nb::handle address, nb::handle class_version,
                         nb::handle conditions) {
  nb::object copy = address_with_version(address, class_version);
  nb::object built = self.attr("_build_count_statement")(copy, conditions);
  nb::list rows;
  try {
    rows = collect(self.attr("execute")(built[0], built[1]));
  } catch (nb::python_error& e) {
    raise_if_table_missing(self, self.attr("get_full_table_name")(copy), e.value());
    throw;
  }
  return rows[0].attr("row_count");
}

}  // namespace orvane::spark
