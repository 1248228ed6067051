/*
 * Resolves Python names (classes, enum members, functions, constants) from their modules on first
 * call and caches each one for the life of the process in a function-local static slot. Two macros
 * generate the accessors. One imports a module attribute. The other reads a member off another
 * accessor's result, so asking for a member first resolves and caches its parent. `connector_map`
 * builds its dict once in the same way. `or_trees` and `equals` wrap Python's `Q` construction,
 * `|` and `==`, and turn a failed call into `nb::python_error`.
 */
#include "sql/framework.h"

#include "sql/operator_template.h"

namespace orvane::sql::fw {

namespace {

constexpr const char* kWendrify = "orvane_data.connections.implementations.mixins.wendrify";

// A value computed once and kept for the life of the process (never released: these
// are module globals of the framework and outlive every caller).
template <typename F>
nb::handle once(PyObject*& slot, F make) {
  // The owned reference is released into the slot, so the cached object is never decremented. If
  // `make` throws, the slot stays null and the next call tries again.
  if (!slot) slot = nb::object(make()).release().ptr();
  return slot;
}

}  // namespace

// Each expansion declares its own static slot, so no two accessors share a cache entry.
#define ORVANE_FW_ATTR(fn, module, name)                             \
  nb::handle fn() {                                                  \
    static PyObject* slot = nullptr;                                 \
    return once(slot, [] { return py::import_attr(module, name); }); \
  }
// `parent()` runs inside the lambda, on the member's first use. For example, the first
// `versions_all()` call imports `Versions` through `versions()` and then reads `ALL`.
#define ORVANE_FW_MEMBER(fn, parent, member)                 \
  nb::handle fn() {                                          \
    static PyObject* slot = nullptr;                         \
    return once(slot, [] { return parent().attr(member); }); \
  }

// The enums whose members are looked up here only.
namespace {
ORVANE_FW_ATTR(lookup, "orvane_utils.query.enums", "Lookup")
ORVANE_FW_ATTR(order_direction, "orvane_utils.query.enums", "OrderDirection")
ORVANE_FW_ATTR(connector_enum, "orvane_utils.query.utils", "ConnectorEnum")
}  // namespace

ORVANE_FW_ATTR(versions, "orvane_utils.models.enums", "Versions")
ORVANE_FW_MEMBER(versions_all, versions, "ALL")
ORVANE_FW_MEMBER(versions_latest, versions, "LATEST")
ORVANE_FW_ATTR(q, "orvane_utils.query.utils", "Q")
ORVANE_FW_ATTR(queryable_mixin, "orvane_utils.query.mixin", "QueryableMixin")
ORVANE_FW_MEMBER(lookup_eq, lookup, "EQ")
ORVANE_FW_MEMBER(lookup_neq, lookup, "NEQ")
ORVANE_FW_MEMBER(order_asc, order_direction, "ASC")
ORVANE_FW_ATTR(number_paginator, "orvane_utils.query.data_models.paginator", "NumberPaginator")
ORVANE_FW_ATTR(cursor_paginator, "orvane_utils.query.data_models.paginator", "CursorPaginator")
ORVANE_FW_ATTR(connection_error, "orvane_data.connections.errors", "OrvaneConnectionError")
ORVANE_FW_ATTR(primary_key, "orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY")
ORVANE_FW_ATTR(secondary_key, "orvane_data.table_schemas.constants", "SECONDARY_PARTITION_KEY")
ORVANE_FW_ATTR(model_base, "orvane_utils.models.base", "ModelBase")
ORVANE_FW_ATTR(reference, "orvane_utils.models.data_models.reference", "Reference")
ORVANE_FW_ATTR(enum_base, "enum", "Enum")
ORVANE_FW_ATTR(operator_template_type, kWendrify, "SqlOperatorTemplate")
ORVANE_FW_ATTR(split_q, "orvane_utils.query.split", "split_q")
ORVANE_FW_ATTR(pull_out_filter_from_query, "orvane_utils.query.pull_out_filter",
               "pull_out_filter_from_query")
ORVANE_FW_ATTR(class_version_manager, "orvane_utils.classes.version_manager", "ClassVersionManager")
ORVANE_FW_ATTR(sort_items, "orvane_data.connections.utils", "sort_items")
ORVANE_FW_ATTR(table_schemas_manager, "orvane_data.table_schemas.manager", "TableSchemasManager")
ORVANE_FW_ATTR(deepcopy, "copy", "deepcopy")

#undef ORVANE_FW_ATTR
#undef ORVANE_FW_MEMBER

nb::handle connector_map() {
  static PyObject* slot = nullptr;
  return once(slot, [] {
    // The keys are the enum member objects themselves, so a lookup needs the member, not its name.
    nb::dict map;
    map[connector_enum().attr("AND")] = "AND";
    map[connector_enum().attr("OR")] = "OR";
    return nb::object(map);
  });
}

// Forwards to `sql::no_value`, which holds its own value; no slot is kept here.
nb::handle no_value() { return sql::no_value(); }

nb::object or_trees(nb::handle stored, nb::handle tree) {
  // If either side is falsy, a fresh `Q()` is built instead of OR-ing. OR-ing a tree of conditions
  // with an empty one gives an empty tree, never the other tree unchanged.
  PyObject* r = !py::truthy(stored) || !py::truthy(tree) ? PyObject_CallNoArgs(q().ptr())
                                                         : PyNumber_Or(stored.ptr(), tree.ptr());
  // Both C-API calls return null with a Python error set when they fail; `python_error` captures
  // that error.
  if (!r) throw nb::python_error();
  // Both calls return a new reference, which `steal` takes over.
  return nb::steal(r);
}

bool equals(nb::handle obj, nb::handle other) {
  // -1 means `__eq__` or the truth test of its result raised.
  int r = PyObject_RichCompareBool(obj.ptr(), other.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r != 0;
}

}  // namespace orvane::sql::fw
