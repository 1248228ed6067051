// Pieces of statement building shared by the builder's own operations and those an
// engine writes in its own form (sql/statement_parts.h).
#include "sql/statement_parts.h"

#include "py/dispatch.h"
#include "sql/dialect.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "sql/operator_template.h"

#include <algorithm>

namespace orvane::sql::ops::detail {

using py::make_str;

// A snapshot of a dict's items, so that hooks run while it is read cannot disturb
// the iteration.
ItemList dict_items(nb::handle d) {
  // Borrowed key and value pointers become owned nb::object references. The pairs therefore stay
  // alive even if a hook later changes or empties the dict.
  ItemList items;
  items.reserve(static_cast<size_t>(PyDict_GET_SIZE(d.ptr())));
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(d.ptr(), &pos, &k, &v)) items.emplace_back(nb::borrow(k), nb::borrow(v));
  return items;
}

// The elements of a list, held while hooks run.
std::vector<nb::object> list_items(nb::handle l) {
  std::vector<nb::object> items;
  // The length is read once, so the copy holds exactly the elements present at this moment.
  Py_ssize_t n = PyList_GET_SIZE(l.ptr());
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) items.push_back(nb::borrow(PyList_GET_ITEM(l.ptr(), i)));
  return items;
}

void require_dict_row(nb::handle row) {
  // PyDict_Check also accepts dict subclasses. The error names the offending type, cut to 100
  // characters.
  if (!PyDict_Check(row.ptr())) {
    PyErr_Format(PyExc_TypeError, "each row must be a dict, not %.100s",
                 Py_TYPE(row.ptr())->tp_name);
    throw nb::python_error();
  }
}

// One condition's parameter into the statement's list: none for NoValue, one per
// item for a list, else the value itself.
void add_param(std::vector<nb::object>& params, nb::handle param) {
  // NoValue is matched by identity, so equal but distinct objects still count as values. A list is
  // flattened: [1, 2] adds two parameters. A tuple is added as one value.
  if (param.ptr() == fw::no_value().ptr()) return;
  if (PyList_Check(param.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(param.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
      params.push_back(nb::borrow(PyList_GET_ITEM(param.ptr(), i)));
    return;
  }
  params.push_back(nb::borrow(param));
}

// A constructed SqlOperatorTemplate of our own (not a subclass, not an instance whose
// __init__ never ran): its C++ body can be used directly.
static bool is_own_template(nb::handle tmpl) {
  // The exact type test excludes subclasses, which may override build_statement in Python.
  // inst_ready excludes instances whose C++ body was never constructed.
  return reinterpret_cast<PyObject*>(Py_TYPE(tmpl.ptr())) == fw::operator_template_type().ptr() &&
         nb::inst_ready(tmpl);
}

const OperatorTemplate* own_template(nb::handle tmpl) {
  // Returns null for anything else, and callers then use the Python-level methods.
  return is_own_template(tmpl) ? nb::inst_ptr<OperatorTemplate>(tmpl) : nullptr;
}

std::string template_statement(nb::handle tmpl, std::string_view field, nb::handle value,
                               std::string_view table, std::string_view sep) {
  // Own templates take the direct C++ call. Any other template goes through its Python
  // build_statement, with the arguments as str, and the result is read back as text.
  if (is_own_template(tmpl))
    return nb::inst_ptr<OperatorTemplate>(tmpl)->build_statement(field, value, table, sep);
  nb::object text =
      tmpl.attr("build_statement")(make_str(field), value, make_str(table), make_str(sep));
  return py::text_of(text);
}

bool template_accepts(nb::handle tmpl, nb::handle value) {
  // Only own templates can reject a value. Any other template is taken to accept everything.
  return !is_own_template(tmpl) || nb::inst_ptr<OperatorTemplate>(tmpl)->accepts(value);
}

bool holds_nul(nb::handle param) {
  if (!PyUnicode_Check(param.ptr())) return false;
  const Py_ssize_t size = PyUnicode_GET_LENGTH(param.ptr());
  // This searches forward for code point 0 across the whole string. It returns -1 when there is
  // none and -2 on error.
  const Py_ssize_t at = PyUnicode_FindChar(param.ptr(), 0, 0, size, 1);
  if (at == -2) throw nb::python_error();
  return at >= 0;
}

// Cheap checks come first: non-str values, then own templates without a value template. Only after
// that does the string scan run, and for a foreign template the attribute lookup runs last. A
// foreign template counts as having a pattern when value_template exists and is not None.
bool nul_in_pattern(nb::handle tmpl, nb::handle param) {
  if (!PyUnicode_Check(param.ptr())) return false;
  const OperatorTemplate* own = own_template(tmpl);
  if (own && !own->has_value_template) return false;
  if (!holds_nul(param)) return false;
  if (own) return true;
  // The attribute name is interned once and reused on later calls.
  static PyObject* const value_template = py::interned("value_template");
  nb::object pattern = py::optional_attr(tmpl, value_template);
  return pattern.is_valid() && !pattern.is_none();
}

namespace {

[[noreturn]] void refuse_nul(std::string_view field, std::string_view must, nb::handle value) {
  // The message reads "The value of field '<field>'", then the `must` text, then ", got: " and the
  // value's repr.
  const std::string msg = "The value of field '" + std::string(field) + "'" + std::string(must) +
                          ", got: " + py::text_of(nb::repr(value));
  PyErr_SetObject(PyExc_ValueError, py::make_str(msg).ptr());
  throw nb::python_error();
}

}  // namespace

void refuse_nul_pattern(std::string_view field, nb::handle value) {
  refuse_nul(field,
             " for a LIKE pattern must not hold a NUL character (the engine's LIKE ends the "
             "pattern there)",
             value);
}

void refuse_nested_nul(std::string_view field, nb::handle value) {
  refuse_nul(field,
             " must not hold a NUL character (the engine's JSON functions end a nested text "
             "there, so that it cannot be compared exactly)",
             value);
}

std::string nested_path(nb::handle field_name, nb::handle nested_fields) {
  // Joins with "__", the same separator that order_by_terms and sorted_names split on. For
  // example, "data" and "x" give "data__x".
  return py::text_of(field_name) + "__" + py::text_of(nested_fields);
}

nb::object template_value(nb::handle tmpl, nb::handle value) {
  // Uses the same dispatch as template_statement.
  if (is_own_template(tmpl)) return nb::inst_ptr<OperatorTemplate>(tmpl)->build_value(value);
  return tmpl.attr("build_value")(value);
}

bool text_equals(nb::handle obj, std::string_view text) {
  // A non-str object never equals any text.
  return PyUnicode_Check(obj.ptr()) && py::Text(obj).view() == text;
}

// Names of a query specifier's field list: each once, in code-point order.
std::vector<nb::object> sorted_names(nb::handle names, bool add_metadata) {
  std::vector<nb::object> out;
  if (!names.is_none()) {
    // Any iterable is accepted. A null iterator means Python has already set an error, which is
    // raised here.
    nb::object it = nb::steal(PyObject_GetIter(names.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    // PyIter_Next returns null both at the end and on an error. The check after the loop tells the
    // two apart.
    while (PyObject* item = PyIter_Next(it.ptr())) {
      nb::object name = nb::steal(item);
      if (!PyUnicode_Check(name.ptr())) {
        PyErr_Format(PyExc_TypeError, "selected field names must be str, not %.100s",
                     Py_TYPE(name.ptr())->tp_name);
        throw nb::python_error();
      }
      // A nested path reaches a value inside a field in conditions and orderings; a
      // selection takes whole fields.
      const py::Text name_text(name);
      const std::string_view text = name_text;
      // Any "__" rejects the name. The message suggests the part before the first one, so
      // "data__x" points to "data".
      if (std::size_t split = text.find("__"); split != std::string_view::npos) {
        std::string msg = "The selected field '" + std::string(text) +
                          "' is a nested path, which a selection cannot name: select the field '" +
                          std::string(text.substr(0, split)) + "'";
        throw nb::value_error(msg.c_str());
      }
      out.push_back(std::move(name));
    }
    // Raises an error that the iterator itself set partway through iteration.
    if (PyErr_Occurred()) throw nb::python_error();
  }
  // The metadata field is added before sorting, so it is ordered and de-duplicated with the user's
  // names. If the user also selected it, only one copy remains.
  if (add_metadata) out.push_back(make_str(kMetadataField));
  // Sorting by code point makes the statement text independent of the input's iteration order. For
  // example, {"b", "a"} always gives "a", "b", and "B" sorts before "a".
  std::sort(out.begin(), out.end(), [](const nb::object& a, const nb::object& b) {
    return PyUnicode_Compare(a.ptr(), b.ptr()) < 0;
  });
  // After sorting, equal names are adjacent, so unique drops every duplicate.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const nb::object& a, const nb::object& b) {
                          return PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
                        }),
            out.end());
  return out;
}

bool contains(nb::handle container, nb::handle item) {
  // A None container holds nothing. Otherwise Python's containment test is used, and its errors
  // propagate.
  if (container.is_none()) return false;
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

std::string_view cast_for(const Dialect& d, nb::handle value_type) {
  // A missing type is treated as str. The comparisons are exact, so an int or float subclass falls
  // through to the text cast.
  PyObject* vt =
      value_type.is_valid() ? value_type.ptr() : reinterpret_cast<PyObject*>(&PyUnicode_Type);
  if (vt == reinterpret_cast<PyObject*>(&PyBool_Type)) return d.cast_boolean;
  if (vt == reinterpret_cast<PyObject*>(&PyLong_Type)) return d.cast_integer;
  if (vt == reinterpret_cast<PyObject*>(&PyFloat_Type)) return d.cast_real;
  return d.cast_text;
}

void as_class_column(const Dialect& d, std::string& name, bool joined, const char* what) {
  // The decision is made on the name before as_column changes it. Metadata columns match in any
  // case, and the name is qualified only when joined, giving "<alias>.<column>".
  const bool qualify = joined && d.metadata_columns->contains_any_case(name);
  as_column(d, name, what);
  if (!qualify) return;
  std::string qualified(kModelTableAlias);
  qualified += '.';
  qualified += name;
  name = std::move(qualified);
}

std::string select_items(const std::vector<nb::object>& names, nb::handle distinct,
                         std::string_view prefix, std::string_view distinct_keyword, bool as_name,
                         const ColumnOf& column_of) {
  std::string items;
  bool any_distinct = false;
  // Example: columns a and b, distinct containing "b", an empty prefix and "distinct " give
  // "distinct a, b". The keyword appears once, however many names are distinct.
  for (const nb::object& name : names) {
    std::string column = column_of(name);
    if (!items.empty()) items += ", ";
    items.append(prefix);
    items += column;
    if (as_name) {
      items += " AS ";
      items += py::Text(name).view();
    }
    // The containment test stops running once one distinct name has been found.
    if (!any_distinct && contains(distinct, name)) any_distinct = true;
  }
  if (any_distinct) items.insert(0, distinct_keyword);
  return items;
}

std::optional<std::pair<nb::object, nb::object>> page_bounds(nb::handle pagination) {
  // Only a number paginator with a limit gives bounds. A falsy offset, None or 0, becomes 0, so
  // limit 10 with offset None gives (10, 0).
  if (!pagination.is_valid() || pagination.is_none() ||
      !fw::is_instance(pagination, fw::number_paginator()))
    return std::nullopt;
  nb::object limit = pagination.attr("limit");
  if (limit.is_none()) return std::nullopt;
  nb::object offset = pagination.attr("offset");
  return std::make_pair(limit, py::truthy(offset) ? offset : nb::object(nb::int_(0)));
}

void append_page_clause(Builder& b, Statement& st, nb::handle pagination) {
  auto bounds = page_bounds(pagination);
  if (!bounds) return;
  // Limit then offset are appended after the condition parameters, matching the clause's place at
  // the end of the text.
  st.text.append(b.page_clause());
  st.params.push_back(std::move(bounds->first));
  st.params.push_back(std::move(bounds->second));
}

void refuse_cursor_pagination(nb::handle pagination) {
  if (pagination.is_valid() && !pagination.is_none() &&
      fw::is_instance(pagination, fw::cursor_paginator())) {
    // The error is the framework's connection error type, not a ValueError.
    PyErr_SetString(fw::connection_error().ptr(), "Cursor pagination is not supported");
    throw nb::python_error();
  }
}

void refuse_lookup(nb::handle lookup) {
  // Equivalent to format(lookup) with an empty format spec.
  nb::object text = nb::steal(PyObject_Format(lookup.ptr(), nullptr));
  if (!text.is_valid()) throw nb::python_error();
  std::string msg = "Lookup '" + py::to_str(text) + "' is not supported for this connection.";
  throw nb::value_error(msg.c_str());
}

std::string order_terms(nb::handle order_by, const OrderKeys& keys_of, std::string_view ascending,
                        std::string_view descending) {
  if (!order_by.is_valid() || order_by.is_none()) return "";
  // A copy of the items, held while the keys run hooks.
  nb::object items = nb::steal(PySequence_List(order_by.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  std::string terms;
  // The loop reads the copy, so hooks run by keys_of cannot change what is iterated.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    nb::handle item = PyList_GET_ITEM(items.ptr(), i);
    std::vector<std::string> keys = keys_of(item.attr("field_name"));
    // An item that gives no keys adds no term and no separator.
    if (keys.empty()) continue;
    const std::string_view direction =
        fw::equals(item.attr("direction"), fw::order_asc()) ? ascending : descending;
    for (const std::string& key : keys) {
      if (!terms.empty()) terms += ", ";
      terms += key;
      terms += direction;
    }
  }
  return terms;
}

std::string order_terms(nb::handle order_by, const OrderKey& key_of, std::string_view ascending,
                        std::string_view descending) {
  // Adapts a single-key function to the many-key form.
  return order_terms(order_by, OrderKeys([&](nb::handle field_name) {
                       std::string key = key_of(field_name);
                       // A path the statement cannot express gives no term.
                       if (key.empty()) return std::vector<std::string>{};
                       return std::vector<std::string>{std::move(key)};
                     }),
                     ascending, descending);
}

// Conditions, ordering and paging: the tail shared by both select writers.
void append_tail(Builder& b, Statement& st, nb::handle table, nb::handle conditions,
                 nb::handle pagination, nb::handle order_by, Flags flags) {
  // Falsy conditions add no WHERE and no parameters.
  if (conditions.is_valid() && py::truthy(conditions)) {
    Statement where = b.get_conditions_statement(table, conditions, flags);
    // The parameters are assigned, not appended. Both select writers call this on a fresh
    // Statement, so nothing is lost.
    st.params = std::move(where.params);
    // An empty condition text adds no WHERE, but its parameters are still kept.
    if (!where.text.empty()) {
      st.text += " WHERE ";
      st.text += where.text;
    }
  }
  if (order_by.is_valid() && py::truthy(order_by))
    st.text += b.build_order_by_statement(table, order_by, flags);
  // Paging comes last in both the text and the parameters.
  append_page_clause(b, st, pagination);
}

std::string joined_select_head(Builder& b, nb::handle table, std::string_view select_only) {
  // Builds "SELECT <list> FROM <table> AS <model alias> JOIN (<metadata select>) AS <metadata
  // alias>". The rows are matched on partition_key to object_id and range_key to object_version.
  // As an inner join, it leaves out model rows that have no matching metadata row.
  std::string s = "SELECT ";
  s.append(select_only);
  s += " FROM ";
  append_quoted(s, py::Text(table), b.table_separator());
  s += " AS ";
  s += kModelTableAlias;
  s += " JOIN (";
  s.append(b.metadata_select_statement());
  s += ") AS ";
  s += kMetadataTableAlias;
  s += " ON ";
  s += kModelTableAlias;
  s += ".partition_key = ";
  s += kMetadataTableAlias;
  s += ".object_id AND ";
  s += kModelTableAlias;
  s += ".range_key = ";
  s += kMetadataTableAlias;
  s += ".object_version";
  return s;
}

}  // namespace orvane::sql::ops::detail
