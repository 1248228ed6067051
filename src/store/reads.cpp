// Reading and counting across class versions: one statement per class version,
// rows merged in the order of the versions, sorted and paged once.
#include "engine/driver.h"
#include "py/arguments.h"
#include "store/operations.h"
#include "store/support.h"
#include "store/value_order.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace orvane::store {

using namespace detail;

namespace {

// The per-version trees of `self._build_queries_by_version(address, conditions)`,
// as (class version, tree) pairs in the dictionary's order.
VersionTrees queries_by_version(nb::handle self, nb::handle address, nb::handle conditions) {
  // Calls the Python method, then takes the mapping's items so any mapping works, each item split
  // into its (class version, tree) pair.
  nb::object split =
      call_method(self, names().build_queries_by_version, {address.ptr(), conditions.ptr()});
  nb::object entries = nb::steal(PyMapping_Items(split.ptr()));
  if (!entries) throw nb::python_error();
  VersionTrees out;
  for (nb::handle entry : entries) out.push_back(unpack2(entry));
  return out;
}

bool exempt_from_class_version_condition(nb::handle address) {
  nb::object class_name = getattr(address, names().class_name);
  // The class name is lowered by its own lower(); a result that is not a str means no exemption.
  nb::object lowered = call_method(class_name, names().lower, {});
  if (!PyUnicode_Check(lowered.ptr())) return false;
  // Only a lowered name listed in sql::kUnnarrowedClassNames skips the class-version condition.
  return sql::is_listed(sql::kUnnarrowedClassNames, py::Text(lowered));
}

}  // namespace

Py_ssize_t detail::page_bound(nb::handle value, const char* what) {
  // PyNumber_Index takes ints and objects with __index__, and raises TypeError for floats and
  // other values.
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index) throw nb::python_error();
  int sign = PyObject_RichCompareBool(index.ptr(), nb::int_(0).ptr(), Py_LT);
  if (sign < 0) throw nb::python_error();
  // Negative bounds are refused with ValueError, e.g. limit -1 gives "The pagination limit must
  // not be negative, got -1."
  if (sign) {
    nb::str message =
        nb::str("The pagination {} must not be negative, got {}.").format(nb::str(what), index);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
  }
  Py_ssize_t n = PyNumber_AsSsize_t(index.ptr(), nullptr);  // clamps huge values
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  return n;
}

void detail::check_page_bounds(nb::handle pagination) {
  // Only a number paginator with a limit is checked: with limit None its offset is not looked at,
  // matching number_page, which then ignores the offset.
  if (!pagination.is_valid() || pagination.is_none()) return;
  int is_number = PyObject_IsInstance(pagination.ptr(), framework().number_paginator);
  if (is_number < 0) throw nb::python_error();
  if (!is_number) return;
  nb::object limit = getattr(pagination, names().limit);
  if (limit.is_none()) return;
  page_bound(limit, "limit");
  nb::object offset = getattr(pagination, names().offset);
  if (!offset.is_none()) page_bound(offset, "offset");
}

namespace {

// A hashable key of `value` that is equal for two values read back exactly when they
// are equal, a boolean never equal to a number and NaN equal to NaN (as SQL's
// DISTINCT keeps one of them).
nb::object distinct_key(nb::handle value) {
  PyObject* v = value.ptr();
  auto tagged = [](const char* tag, nb::handle item) { return nb::make_tuple(nb::str(tag), item); };
  // Booleans get their own tag because True == 1 and both hash alike: rows holding True and 1 stay
  // apart.
  if (PyBool_Check(v)) return tagged("b", value);
  // Every NaN maps to the same key, although NaN != NaN, so a set keeps only one of them.
  if (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v))) return tagged("nan", nb::none());
  // A dict becomes a frozenset of key pairs, so key order does not matter, and its keys and values
  // are made keys in turn.
  if (PyDict_Check(v)) {
    nb::list items;
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &item))
      items.append(nb::make_tuple(distinct_key(key), distinct_key(item)));
    PyObject* set = PyFrozenSet_New(items.ptr());
    if (!set) throw nb::python_error();
    return tagged("d", nb::steal(set));
  }
  // Lists and tuples share the tag, so [1, 2] and (1, 2) give the same key.
  if (PyList_Check(v) || PyTuple_Check(v)) {
    nb::object fast = nb::steal(PySequence_Fast(v, "a sequence"));
    if (!fast.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    nb::object keys = nb::steal(PyTuple_New(n));
    if (!keys.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i)
      PyTuple_SET_ITEM(keys.ptr(), i,
                       distinct_key(PySequence_Fast_GET_ITEM(fast.ptr(), i)).release().ptr());
    return tagged("l", keys);
  }
  // A failing hash is cleared whatever raised it, and the value is keyed by its type and repr, so
  // two such values are equal here only when both match.
  if (PyObject_Hash(v) == -1) {
    // A value of no hash of its own: by its type and text.
    PyErr_Clear();
    nb::object text = nb::steal(PyObject_Repr(v));
    if (!text.is_valid()) throw nb::python_error();
    return nb::make_tuple(nb::str("r"), nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(v))), text);
  }
  // Any other hashable value is its own key, so 1 and 1.0 are equal, as Python finds them.
  return tagged("v", value);
}

}  // namespace

std::vector<nb::object> detail::distinct_fields(nb::handle query_specifier) {
  std::vector<nb::object> fields;
  // No specifier, or a falsy `distinct`, means no distinct filtering: an empty list.
  if (!query_specifier.is_valid() || query_specifier.is_none()) return fields;
  nb::object distinct = query_specifier.attr("distinct");
  if (!py::truthy(distinct)) return fields;
  nb::object only = query_specifier.attr("only");
  // The names come from `only` when it is truthy, else from `distinct`; each is kept once, in that
  // order, and only if `distinct` holds it: distinct [a, b] with only [b, c, b] gives [b].
  nb::object names = py::truthy(only) ? only : distinct;
  for (nb::handle name : names) {
    bool seen = false;
    for (const nb::object& field : fields) {
      // After a match, `seen` stays true with no further comparisons.
      int equal = seen ? 1 : PyObject_RichCompareBool(field.ptr(), name.ptr(), Py_EQ);
      if (equal < 0) throw nb::python_error();
      seen = equal != 0;
    }
    if (seen) continue;
    int in = PySequence_Contains(distinct.ptr(), name.ptr());
    if (in < 0) throw nb::python_error();
    if (in) fields.push_back(nb::borrow(name));
  }
  return fields;
}

nb::object detail::distinct_rows(nb::handle rows, const std::vector<nb::object>& fields) {
  // Without fields the rows are returned as they are, not copied.
  if (fields.empty()) return nb::borrow(rows);
  nb::list kept;
  nb::object seen = nb::steal(PySet_New(nullptr));
  if (!seen.is_valid()) throw nb::python_error();
  for (nb::handle row : rows) {
    nb::object key = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
    if (!key.is_valid()) throw nb::python_error();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A row that is not a dict, or that lacks a field, contributes None, so it matches a row
      // whose field is None.
      PyObject* value =
          PyDict_Check(row.ptr()) ? PyDict_GetItemWithError(row.ptr(), fields[i].ptr()) : nullptr;
      if (!value && PyErr_Occurred()) throw nb::python_error();
      PyTuple_SET_ITEM(key.ptr(), static_cast<Py_ssize_t>(i),
                       distinct_key(value ? nb::handle(value) : nb::none()).release().ptr());
    }
    // The first row of each key is kept and later ones are dropped, so the rows keep their order.
    int found = PySet_Contains(seen.ptr(), key.ptr());
    if (found < 0) throw nb::python_error();
    if (found) continue;
    if (PySet_Add(seen.ptr(), key.ptr()) != 0 || PyList_Append(kept.ptr(), row.ptr()) != 0)
      throw nb::python_error();
  }
  return kept;
}

nb::object query(nb::handle self, nb::handle address, nb::handle query_specifier,
                 nb::handle conditions, nb::handle pagination, nb::handle order_by,
                 bool narrow_by_class_version) {
  py::check_query_arguments(address, query_specifier, conditions, order_by);
  const Names& n = names();
  const Framework& f = framework();
  VersionTrees queries = queries_by_version(self, address, conditions);
  if (queries.empty()) return nb::list();

  // Narrowing is decided once, for all versions, by the address's class name.
  bool narrow = narrow_by_class_version && !exempt_from_class_version_condition(address);
  // When own() finds the store's own query_table on the object, the C++ query_table is called
  // directly instead of the method.
  bool direct = own(self, kQueryTable, n.query_table) != nullptr;
  return read_by_version(
      self, queries, pagination, order_by, VersionPage::kWhole,
      [&](nb::handle class_version, nb::handle tree, nb::handle page) {
        nb::object location = address_with_version(address, class_version);
        nb::str table = table_name_text(resolve_table_name(self, location));
        nb::object conditions_for_table = nb::borrow(tree);
        // The condition added is Q(class_version_path=class_version), joined to the version's tree
        // with &.
        if (narrow) {
          // A new tree: neither the split's entry nor the caller's tree changes.
          nb::dict condition;
          condition[n.class_version_path] = class_version;
          nb::object own_version = nb::borrow(f.q)(**condition);
          PyObject* joined = PyNumber_And(tree.ptr(), own_version.ptr());
          if (!joined) throw nb::python_error();
          conditions_for_table = nb::steal(joined);
        }
        return direct
                   ? query_table(self, table, query_specifier, conditions_for_table, page, order_by)
                   : call_method(self, n.query_table,
                                 {table.ptr(), query_specifier.ptr(), conditions_for_table.ptr(),
                                  page.ptr(), order_by.ptr()});
      },
      query_specifier);
}

nb::object read_by_version(nb::handle self, const VersionTrees& versions, nb::handle pagination,
                           nb::handle order_by, VersionPage page, const ReadVersion& read,
                           nb::handle query_specifier) {
  const Names& n = names();
  const Framework& f = framework();
  check_page_bounds(pagination);
  // Rows kept distinct are cut from the merged rows: each version is read whole.
  const std::vector<nb::object> distinct = distinct_fields(query_specifier);
  if (!distinct.empty()) page = VersionPage::kWhole;
  nb::list items;
  // Unless the page is kReach, each version is read with None (whole), and the caller's pagination
  // is applied once to the merged, sorted rows.
  nb::object per_version = nb::none(), final_page = nb::borrow(pagination);
  if (page == VersionPage::kReach) {
    per_version = nb::borrow(pagination);
    int is_number = PyObject_IsInstance(pagination.ptr(), f.number_paginator);
    if (is_number < 0) throw nb::python_error();
    nb::object limit = is_number ? getattr(pagination, n.limit) : nb::object();
    // With a number paginator and a limit, each version reads its first limit + offset rows and
    // the final page cuts the merge: limit 10 and offset 20 read 30 rows per version and keep rows
    // 20 to 29 of the sorted whole.
    if (limit.is_valid() && !limit.is_none()) {
      nb::object offset = getattr(pagination, n.offset);
      if (offset.is_none()) offset = nb::int_(0);
      nb::object reach = nb::steal(PyNumber_Add(limit.ptr(), offset.ptr()));
      if (!reach.is_valid()) throw nb::python_error();
      nb::handle number = f.number_paginator;
      per_version = nb::borrow(number)(nb::arg("limit") = reach, nb::arg("offset") = nb::none());
      final_page = nb::borrow(number)(nb::arg("limit") = limit, nb::arg("offset") = offset);
    }
  }
  auto read_all = [&](nb::handle page_of_version) {
    for (auto& [class_version, tree] : versions) {
      nb::object rows = read(class_version, tree, page_of_version);
      if (PyList_CheckExact(rows.ptr())) {
        // A list result is appended in place by slice assignment at its end; other iterables go
        // through extend.
        if (PyList_SetSlice(items.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, rows.ptr()) != 0)
          throw nb::python_error();
      } else {
        items.attr("extend")(rows);
      }
    }
  };
  read_all(per_version);
  // Each version's first rows were those of the engine's order, which may differ from the
  // one order among lists and among objects: every version is read whole then.
  if (!per_version.is(pagination) && !per_version.is_none() &&
      orders_lists_or_objects(items, order_by)) {
    items = nb::list();
    read_all(nb::none());
  }

  nb::object sorted = nb::borrow(f.sort_items)(items, order_by);
  // PyList_Check, so a list subclass is accepted too.
  if (!PyList_Check(sorted.ptr())) {
    PyErr_Format(PyExc_TypeError, "sort_items must return a list, not %s",
                 Py_TYPE(sorted.ptr())->tp_name);
    throw nb::python_error();
  }
  // Values of more than one kind, lists and objects sorted again in the one order.
  sorted = order_merged_rows(sorted, order_by);
  // Distinct filtering comes after sorting and before paging, so the page counts distinct rows and
  // each key keeps its first row in sorted order.
  if (!distinct.empty()) sorted = distinct_rows(sorted, distinct);
  // The store's own paginate_items runs directly when own() finds it; otherwise the object's
  // method is called.
  if (const StoreModule* store = own(self, kPaginateItems, n.paginate_items))
    return paginate_items(sorted, final_page, *store);
  return call_method(self, n.paginate_items, {sorted.ptr(), final_page.ptr()});
}

nb::object count_by_version(const VersionTrees& versions, const CountVersion& count) {
  // The total starts as int 0 and grows by PyNumber_Add, so any numeric result adds; a version
  // whose count is a null object is skipped: counts 3, none and 4 give 7.
  nb::object total = nb::int_(0);
  for (auto& [class_version, tree] : versions) {
    nb::object n = count(class_version, tree);
    if (!n.is_valid()) continue;
    PyObject* sum = PyNumber_Add(total.ptr(), n.ptr());
    if (!sum) throw nb::python_error();
    total = nb::steal(sum);
  }
  return total;
}

nb::object query_table(nb::handle self, nb::handle table_name, nb::handle query_specifier,
                       nb::handle conditions, nb::handle pagination, nb::handle order_by) {
  nb::str table = table_name_text(table_name);
  sql::Builder builder(self);
  builder.describes(table);
  sql::Statement statement = builder.build_select_statement(
      table, query_specifier, conditions, pagination, order_by, /*use_internal_meta_tables=*/true);

  // The same table is passed both as the one read and as the one described.
  return result_rows(self, builder, statement, table, table);
}

nb::list detail::result_rows(nb::handle self, sql::Builder& b, const sql::Statement& st,
                             nb::handle table, nb::handle described_table) {
  const Names& n = names();
  // Rows are made by the builder's plan only for a str table that the builder says it makes rows
  // for.
  const bool rows_made_here = PyUnicode_Check(table.ptr()) && b.makes_rows_directly(table);

  // The rows of the result set are made into row dictionaries while it is read,
  // when the object runs our own `execute` and row hooks (no Python code of the
  // object's runs while the database is in use); the description, served from its
  // cache after the first read, is taken first then. Python's cyclic garbage
  // collector is paused while each row is made, when that runs no Python code: a
  // result set makes many containers at once, none of them garbage, and each
  // collection would walk them all again.
  nb::object description;
  if (rows_made_here && own(self, kExecute, n.execute)) {
    description = b.describe_table(described_table);
    // A description that is not a dict skips the streaming path, but it is reused below rather
    // than fetched again.
    if (PyDict_Check(description.ptr())) {
      RowCollector collector(b, table, description);
      execute_statement_rows(self, st, collector);
      return std::move(collector.result);
    }
  }

  nb::object cursor = execute_statement(self, st);
  if (!description.is_valid()) description = b.describe_table(described_table);

  // Column names and rows: straight from our own cursor, else through the
  // cursor's description and fetchall().
  std::vector<nb::object> columns;
  nb::object rows;
  std::shared_ptr<engine::Driver> driver = engine::driver_of(getattr(self, n.connection));
  // driver_of may give no driver, and a driver may not own this cursor; either way the DB-API
  // route is taken.
  if (engine::Cursor* ours = driver ? driver->cursor_of(cursor) : nullptr) {
    columns = ours->column_names();
    rows = ours->fetchall();
  } else {
    nb::object desc = getattr(cursor, n.description);
    // A None description means no columns, so each row must then be empty.
    if (!desc.is_none())
      for (nb::handle entry : desc) {
        PyObject* name = PySequence_GetItem(entry.ptr(), 0);
        if (!name) throw nb::python_error();
        columns.push_back(nb::steal(name));
      }
    rows = call_method(cursor, n.fetchall, {});
  }

  // Each row as the builder's `_process_result` makes it: by the plan of its
  // columns while the row hooks are ours, else through the hook.
  std::optional<sql::RowMaker> maker;
  if (rows_made_here && PyDict_Check(description.ptr())) {
    maker.emplace(b, table, description);
    maker->columns(columns);
  }
  nb::list result;
  std::vector<nb::object> values(columns.size());
  for (nb::handle row : rows) {
    nb::object fast = nb::steal(PySequence_Fast(row.ptr(), "a result row must be a sequence"));
    if (!fast.is_valid()) throw nb::python_error();
    Py_ssize_t width = PySequence_Fast_GET_SIZE(fast.ptr());
    // Every row must have one value per column: 3 values for 2 columns raise ValueError.
    if (static_cast<std::size_t>(width) != columns.size()) {
      PyErr_Format(PyExc_ValueError, "a result row has %zd values for %zu columns", width,
                   columns.size());
      throw nb::python_error();
    }
    nb::object made;
    if (maker) {
      for (std::size_t i = 0; i < columns.size(); ++i)
        values[i] = nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), static_cast<Py_ssize_t>(i)));
      GcPause paused;
      made = maker->row(values.data(), &paused);
    } else {
      // Without a plan, the row becomes a column-to-value dict passed through process_result; a
      // repeated column name keeps its last value.
      nb::dict record;
      for (std::size_t i = 0; i < columns.size(); ++i)
        if (PyDict_SetItem(record.ptr(), columns[i].ptr(),
                           PySequence_Fast_GET_ITEM(fast.ptr(), static_cast<Py_ssize_t>(i))) != 0)
          throw nb::python_error();
      made = b.process_result(table, record, description);
    }
    if (PyList_Append(result.ptr(), made.ptr()) != 0) throw nb::python_error();
  }
  return result;
}

nb::object detail::number_page(nb::handle items, nb::handle pagination) {
  const Names& n = names();
  nb::object limit = getattr(pagination, n.limit);
  // A limit of None returns every item, ignoring any offset.
  if (limit.is_none()) return nb::borrow(items);
  nb::object offset_value = getattr(pagination, n.offset);
  Py_ssize_t lim = page_bound(limit, "limit");
  Py_ssize_t offset = offset_value.is_none() ? 0 : page_bound(offset_value, "offset");
  // The end is clamped rather than overflowing: offset PY_SSIZE_T_MAX - 5 with limit 10 ends at
  // PY_SSIZE_T_MAX.
  Py_ssize_t end = offset > PY_SSIZE_T_MAX - lim ? PY_SSIZE_T_MAX : offset + lim;
  // Slicing past the end gives fewer rows: 25 items with limit 10 and offset 20 give items 20 to
  // 24.
  PyObject* page = PyList_GetSlice(items.ptr(), offset, end);
  if (!page) throw nb::python_error();
  return nb::steal(page);
}

nb::object paginate_items(nb::handle items, nb::handle pagination, const StoreModule& store) {
  const Framework& f = framework();
  if (!PyList_Check(items.ptr())) {
    PyErr_Format(PyExc_TypeError, "items must be a list, not %s", Py_TYPE(items.ptr())->tp_name);
    throw nb::python_error();
  }
  int is_number = PyObject_IsInstance(pagination.ptr(), f.number_paginator);
  if (is_number < 0) throw nb::python_error();
  if (is_number) return number_page(items, pagination);
  int is_cursor = PyObject_IsInstance(pagination.ptr(), f.cursor_paginator);
  if (is_cursor < 0) throw nb::python_error();
  // A cursor paginator is logged as unsupported and every item returned; any other value, None
  // included, also returns the items unpaged.
  if (is_cursor)
    store.logger.get().attr("warning")(
        "The cursor pagination is not supported by SQLite. It will be ignored.");
  return nb::borrow(items);
}

nb::object count(nb::handle self, nb::handle address, nb::handle conditions) {
  py::check_count_arguments(address, conditions);
  const Names& n = names();
  // One builder serves the count statement of every version.
  sql::Builder builder(self);
  return count_by_version(
      queries_by_version(self, address, conditions),
      [&](nb::handle class_version, nb::handle tree) -> nb::object {
        nb::object location = address_with_version(address, class_version);
        nb::str table = table_name_text(resolve_table_name(self, location));
        builder.describes(table);
        nb::object cursor = execute_statement(
            self, builder.build_count_statement(table, tree, /*use_internal_meta_tables=*/true));
        nb::object row = call_method(cursor, n.fetchone, {});
        if (row.is_none()) return nb::object();  // a statement that gives no row adds nothing
        PyObject* first = PySequence_GetItem(row.ptr(), 0);
        if (!first) throw nb::python_error();
        return nb::steal(first);
      });
}

}  // namespace orvane::store
