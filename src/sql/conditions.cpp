// The builder's conditions: the condition tree walked through the object's hooks,
// and one filter's condition from the operator map.
#include "sql/condition_walk.h"
#include "sql/dialect.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "sql/operator_template.h"
#include "sql/ops.h"
#include "sql/statement_parts.h"

namespace orvane::sql::ops {

using py::make_str;
using namespace detail;

namespace {

// The walk of the SQL engines: groups and filters through the object's hooks, their
// values one per marker.
struct SqlWalk {
  using Part = Statement;
  static constexpr const char* kGuard = " while building a condition tree";
  Builder& b;
  nb::handle table;
  Flags flags;

  Statement subtree(nb::handle tree) {
    return b.get_conditions_statement(table, tree, flags, true, true);
  }
  Condition leaf(nb::handle filter) { return b.get_filter_statement(table, filter, flags); }
  std::string prefix(nb::handle filter) {
    return py::text_of(b.fields_map(table, filter.attr("field_name"))) + "__";
  }
  void keep(Statement& out, Statement& part) {
    for (auto& p : part.params) out.params.push_back(std::move(p));
  }
  void keep(Statement& out, Condition& leaf) { add_param(out.params, leaf.param); }
};

}  // namespace

Statement get_conditions_statement(Builder& b, nb::handle table, nb::handle conditions, Flags flags,
                                   bool is_grouped) {
  if (conditions.is_none()) return Statement{};
  SqlWalk walk{b, table, flags};
  return walk_conditions(conditions, is_grouped, walk);
}

namespace {

// Builder::check_sendable of a condition's parameter `param`, made of the filter's
// `value`, as add_param sends it: nothing for NoValue, each item of a list.
void check_sendable_param(Builder& b, nb::handle field, nb::handle value, nb::handle param) {
  if (param.ptr() == fw::no_value().ptr()) return;
  if (!PyList_Check(param.ptr())) return b.check_sendable(field, value, param);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(param.ptr()); ++i)
    b.check_sendable(field, value, PyList_GET_ITEM(param.ptr(), i));
}

// Refuses a dict or list compared as a whole (=, !=, <, ...) with a field: the engines
// would compare its JSON text, whose key order and spacing decide, or refuse the
// comparison. IN takes its list of values, ISNULL a flag, LIKE a pattern.
void refuse_whole_json(nb::handle tmpl, nb::handle raw, nb::handle field) {
  const bool dict = PyDict_Check(raw.ptr()) != 0;
  if (!dict && !PyList_Check(raw.ptr())) return;
  const OperatorTemplate* t = own_template(tmpl);
  if (!t) return;
  const bool compares = t->statement_kind == StatementKind::EqBool ||
                        t->statement_kind == StatementKind::NeqBool ||
                        (t->statement_kind == StatementKind::Text && !t->has_value_template);
  if (!compares) return;
  std::string msg = "The value of field '" + py::text_of(field) + "' must not be a " +
                    (dict ? "dict" : "list") +
                    ": a field is not compared with a whole dict or list (compare the values "
                    "inside it through their nested paths)";
  throw nb::value_error(msg.c_str());
}

// True for a value an IN's list holds that is bound as it is and has the same JSON
// text read back: None, and an exact str, int, float or bool.
bool json_plain(PyObject* v) {
  PyTypeObject* tp = Py_TYPE(v);
  return v == Py_None || tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyFloat_Type ||
         tp == &PyBool_Type;
}

// The value of an IN over the list `raw` with our own template, which reads an array:
// its items are the values eq compares, each converted as eq converts it (a date to its
// epoch seconds, an enumeration member to its value, a reference to its JSON text), and
// refused as eq refuses it, naming `field`. The JSON text of the converted items when
// each of them has one that reads back as it is (the text every list of plain values
// gets), else the list of them, which the template takes as its array. Null when the
// value is converted whole: not a list, another template, the object's own conversion,
// or a list of plain values only.
nb::object in_items(Builder& b, nb::handle tmpl, nb::handle raw, nb::handle field) {
  if (!PyList_Check(raw.ptr())) return {};
  const OperatorTemplate* t = own_template(tmpl);
  if (!t || !t->reads_array() || !b.ours(Builder::kToSqlValue)) return {};
  bool plain = true;
  for (Py_ssize_t i = 0; plain && i < PyList_GET_SIZE(raw.ptr()); ++i)
    plain = json_plain(PyList_GET_ITEM(raw.ptr(), i));
  if (plain) return {};
  nb::list items;
  bool all_plain = true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw.ptr()); ++i) {
    nb::object item = nb::borrow(PyList_GET_ITEM(raw.ptr(), i));
    // An item that is a list or mapping is no value IN compares.
    if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr()) || PyDict_Check(item.ptr()))
      OperatorTemplate::refuse(py::text_of(field), raw);
    nb::object converted = b.own_sql_value(item, field, false);
    all_plain = all_plain && json_plain(converted.ptr());
    items.append(converted);
  }
  if (all_plain) return b.own_sql_value(items, field, false);
  return items;
}

}  // namespace

Condition get_filter_statement(Builder& b, nb::handle table, nb::handle filter_item, Flags flags) {
  nb::object lookup = filter_item.attr("lookup");
  nb::handle map = b.operator_map();
  int has = PySequence_Contains(map.ptr(), lookup.ptr());
  if (has < 0) throw nb::python_error();
  if (!has) refuse_lookup(lookup);
  nb::object tmpl = nb::steal(PyObject_GetItem(map.ptr(), lookup.ptr()));
  if (!tmpl.is_valid()) throw nb::python_error();
  nb::object raw = filter_item.attr("value");
  nb::object field_name = filter_item.attr("field_name");
  // The value's parameter is the template's of it, checked as sent below.
  nb::object value = in_items(b, tmpl, raw, field_name);
  if (!value.is_valid()) value = b.to_sql_value(raw, field_name, false);
  nb::object column = b.fields_map(table, field_name);

  if (py::truthy(filter_item.attr("is_nested_selection"))) {
    std::string name = py::text_of(column);
    size_t split = name.find("__");
    if (split == std::string::npos)
      throw nb::value_error("not enough values to unpack (expected 2, got 1)");
    nb::object head = b.fields_map(table, make_str(std::string_view(name).substr(0, split)));
    check_name_bytes(b.dialect(), head, "Field name");
    nb::str rest = make_str(std::string_view(name).substr(split + 2));
    nb::handle value_type = reinterpret_cast<PyObject*>(Py_TYPE(raw.ptr()));
    // A value the template cannot take, or the engine cannot compare, is refused here,
    // naming the field as the caller gave it (the nested filter sees the mapped names
    // only), unless a version selector decides the filter.
    const bool checked = version_selector(head, rest, value, value_type,
                                          b.dialect().version_selectors) == Selector::kNone;
    if (checked) {
      auto caller_field = [&] { return py::text_of(filter_item.attr("field_name")); };
      check_template_value(tmpl, value, caller_field);
      check_nested_param(b.dialect(), tmpl, template_value(tmpl, value), value, caller_field);
    }
    Condition c =
        b.nested_filter_statement(table, head, rest, tmpl, value, value_type, flags, checked);
    check_sendable_param(b, field_name, raw, c.param);
    return c;
  }

  if (fw::is_instance(raw, fw::versions()) && fw::equals(raw, fw::versions_all()))
    return Condition{"", nb::none()};

  std::string_view alias = flags.use_internal_meta_tables ? kModelTableAlias : "";
  std::string name = py::text_of(column);
  check_name_bytes(b.dialect(), name, "Field name");
  check_template_value(tmpl, value, [&] { return py::text_of(filter_item.attr("field_name")); });
  refuse_whole_json(tmpl, raw, field_name);
  // Without the alias the column's name stands as the engine reads it (as_column).
  if (alias.empty()) as_column(b.dialect(), name);
  Condition c;
  c.text = template_statement(tmpl, name, value, alias, b.column_separator());
  c.param = template_value(tmpl, value);
  check_pattern(b.dialect(), tmpl, c.param, value,
                [&] { return py::text_of(filter_item.attr("field_name")); });
  check_sendable_param(b, field_name, raw, c.param);
  return c;
}

}  // namespace orvane::sql::ops
