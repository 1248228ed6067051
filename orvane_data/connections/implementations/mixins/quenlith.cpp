// Version-aware history queries: SqlHistoryConnectionMixin splits a query over the
// objects of a class into one condition tree per concrete class version (every
// class version has its own table) and lists the tables of all versions of a class.
#include "py/module.h"
#include "py/operation.h"
#include "py/py.h"
#include "sql/builder.h"
#include "sql/framework.h"
#include "sql/internal.h"

#include <string_view>
#include <vector>

namespace {

// Conditions on this path are pulled out of each query part and used to choose which class
// versions the part applies to; they never reach a table's WHERE clause.
constexpr const char* kClassVersionPath = "_address__class_version";

namespace fw = orvane::sql::fw;

// Calls a Python callable with no arguments and returns an owned reference; a NULL result is
// rethrown as the pending Python exception.
nb::object call(PyObject* fn) {
  PyObject* r = PyObject_CallNoArgs(fn);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// Python `==`: an exception raised by `__eq__` propagates instead of reading as false.
bool equals(nb::handle a, PyObject* b) {
  int r = PyObject_RichCompareBool(a.ptr(), b, Py_EQ);
  if (r < 0) throw nb::python_error();
  return r != 0;
}

// A fresh condition tree from the framework's `q` factory called with no arguments; it stands for
// "no condition", so that version reads its whole table.
nb::object empty_tree() { return call(fw::q().ptr()); }

// The class name in lower case, computed on first need.
class LoweredClassName {
 public:
  // Keeps a non-owning handle, so the address must outlive this object; it is only used inside one
  // build_queries_by_version call.
  explicit LoweredClassName(nb::handle address) : address_(address) {}
  // Lower-cases `class_name` and checks it against the internal class names, once per address; the
  // cached answer serves every later falsy version that expand meets.
  bool is_framework_internal() {
    if (!done_) {
      nb::object lowered = address_.attr("class_name").attr("lower")();
      std::string_view s =
          PyUnicode_Check(lowered.ptr()) ? orvane::py::str_view(lowered) : std::string_view();
      internal_ = orvane::sql::is_listed(orvane::sql::kInternalClassNames, s);
      done_ = true;
    }
    return internal_;
  }

 private:
  nb::handle address_;
  // Tells whether `internal_` already holds the answer.
  bool done_ = false;
  bool internal_ = false;
};

// The concrete class versions one selection value stands for.
std::vector<nb::object> expand(nb::handle value, nb::handle address, LoweredClassName& lowered) {
  std::vector<nb::object> out;
  // Versions.ALL becomes every registered version of the class, in registry order, with repeats
  // dropped by `==`. For example, registry versions [1, 1, 2] give [1, 2].
  if (equals(value, fw::versions_all().ptr())) {
    nb::object registry = call(fw::class_version_manager().ptr());
    nb::object entries = registry.attr("get_class_versions")(address.attr("class_name"));
    for (nb::handle entry : entries) {
      nb::object version = entry.attr("version");
      bool repeated = false;
      for (const nb::object& seen : out)
        if (equals(version, seen.ptr())) {
          repeated = true;
          break;
        }
      if (repeated) continue;
      // A falsy version such as None or 0 is kept only for framework-internal classes. The `||`
      // short-circuits, so the class name is only looked up when a falsy version appears.
      if (orvane::py::truthy(version) || lowered.is_framework_internal())
        out.push_back(std::move(version));
    }
  } else if (equals(value, fw::versions_latest().ptr())) {
    // Versions.LATEST becomes the single latest registered version. A class with none raises
    // ValueError, naming the class.
    nb::object registry = call(fw::class_version_manager().ptr());
    nb::object class_name = address.attr("class_name");
    nb::object latest = registry.attr("get_latest_class_version")(class_name);
    // As the table-schema services say it for a class they cannot name a table of.
    if (latest.is_none()) {
      nb::str message = nb::str("No versions are registered for the class '{}'").format(class_name);
      PyErr_SetObject(PyExc_ValueError, message.ptr());
      throw nb::python_error();
    }
    out.push_back(latest.attr("version"));
  } else {
    // Any other value is already taken as a concrete version.
    out.push_back(nb::borrow(value));
  }
  return out;
}

// ORs `tree` into the entry of each concrete version that the selection stands for. Dict insertion
// order follows first appearance, so parts (v=1 & a) and (v in [1, 2] & b) give {1: a | b, 2: b}.
void store_part(nb::dict result, nb::handle selection, nb::handle tree, nb::handle address,
                LoweredClassName& lowered) {
  for (nb::handle value : selection) {
    for (nb::object& version : expand(value, address, lowered)) {
      // The result is borrowed; NULL without a pending error means the version has no entry yet.
      PyObject* stored = PyDict_GetItemWithError(result.ptr(), version.ptr());
      if (!stored && PyErr_Occurred()) throw nb::python_error();
      nb::object entry = stored ? fw::or_trees(stored, tree) : nb::borrow(tree);
      if (PyDict_SetItem(result.ptr(), version.ptr(), entry.ptr()) != 0) throw nb::python_error();
    }
  }
}

nb::dict build_queries_by_version(nb::handle address, nb::handle conditions) {
  nb::dict result;
  LoweredClassName lowered(address);
  // Kept as a one-element tuple so that it iterates like a pulled selection.
  nb::object own_version = nb::make_tuple(address.attr("class_version"));
  if (!orvane::py::truthy(conditions)) {
    // No conditions: the address's class version, expanded like any selection,
    // each concrete version reading its whole table.
    store_part(result, own_version, empty_tree(), address, lowered);
    return result;
  }
  // Each part from split_q is handled alone; parts that land on the same version are joined with
  // OR by store_part.
  nb::object parts = nb::borrow(fw::split_q())(conditions);
  nb::str path(kClassVersionPath);
  for (nb::handle part : parts) {
    // Returns a pair: the class-version selection of the part, and the rest of its conditions
    // (None when nothing else is left).
    nb::object pulled = nb::borrow(fw::pull_out_filter_from_query())(part, path);
    nb::object selection = pulled[0];
    nb::object rest = pulled[1];
    // A part that names no class version applies to the address's own version.
    if (!orvane::py::truthy(selection)) selection = own_version;
    // A part that held class-version conditions only concerns every row of its
    // versions: no condition.
    if (rest.is_none()) rest = empty_tree();
    store_part(result, selection, rest, address, lowered);
  }
  return result;
}

// Unlike expand, this keeps every registry entry as it comes: repeats and falsy versions are not
// dropped.
nb::list get_table_names(nb::handle self, nb::handle address) {
  nb::list names;
  nb::object class_version = address.attr("class_version");
  int differs = PyObject_RichCompareBool(class_version.ptr(), fw::versions_all().ptr(), Py_NE);
  if (differs < 0) throw nb::python_error();
  if (differs) {
    // Any class_version other than Versions.ALL names exactly one table.
    names.append(self.attr("table_schema_manager").attr("resolve_table_name")(address));
    return names;
  }
  nb::object registry = call(fw::class_version_manager().ptr());
  nb::object entries = registry.attr("get_class_versions")(address.attr("class_name"));
  for (nb::handle entry : entries) {
    // Copies the address for each version so that the caller's address keeps its Versions.ALL
    // value.
    nb::object location = address.attr("model_copy")();
    location.attr("class_version") = entry.attr("version");
    names.append(self.attr("table_schema_manager").attr("resolve_table_name")(location));
  }
  return names;
}

// The operations of the class, in definition order.
nb::object build_queries_by_version_body(const orvane::py::Operation& op,
                                         const orvane::store::StoreModule*) {
  // Conditions default to None, which is falsy, so the whole-table path runs.
  return orvane::py::static_method(
      op,
      [](nb::handle address, nb::handle conditions) {
        return build_queries_by_version(address, conditions);
      },
      nb::arg("address"), nb::arg("conditions").none() = nb::none());
}

constexpr orvane::py::Operation kBuildQueriesByVersion{
    "_build_queries_by_version", &build_queries_by_version_body,
    "The condition tree to run against each concrete class version's table, keyed by class "
    "version in the order the statements run."};

nb::object get_table_names_body(const orvane::py::Operation& op,
                                const orvane::store::StoreModule*) {
  return orvane::py::method(
      op, [](nb::handle self, nb::handle address) { return get_table_names(self, address); },
      nb::arg("address"));
}

constexpr orvane::py::Operation kGetTableNames{
    "_get_table_names", &get_table_names_body,
    "The table of the address's class version, or with Versions.ALL the tables of every "
    "registered version of the class."};

constexpr const orvane::py::Operation* kOperations[] = {&kBuildQueriesByVersion, &kGetTableNames};

}  // namespace

ORVANE_MODULE(quenlith, m) {
  m.doc() =
      "Version-aware history queries: SqlHistoryConnectionMixin splits a query of the SQL version "
      "stores into one condition tree per concrete class version and lists the tables of every "
      "version of a class.";
  // The mixin derives from SqliteStatementsMixin, so every builder operation stays reachable
  // through the same object.
  nb::object builder = orvane::py::import_attr(
      "orvane_data.connections.implementations.mixins.wendrify", "SqliteStatementsMixin");
  // The framework names it uses, bound while it loads (a missing one fails the load).
  fw::versions_all();
  fw::versions_latest();
  fw::q();
  fw::split_q();
  fw::pull_out_filter_from_query();
  fw::class_version_manager();

  nb::dict ns;
  orvane::py::define(ns, {kOperations});
  orvane::py::make_class(m, "SqlHistoryConnectionMixin", nb::make_tuple(builder), ns,
                         "Splits queries of the SQL version stores by class version.");
}
