// Nested paths: the version selectors of a nested filter, the expression of a path
// (a key column, a joined metadata column or the dialect's JSON path), and the
// builder's own nested filter and resolver over them.
#include "sql/dialect.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "sql/operator_template.h"
#include "sql/ops.h"
#include "sql/statement_parts.h"

#include <cmath>
#include <optional>

namespace orvane::sql::ops {

using py::make_str;

namespace detail {

Selector version_selector(nb::handle field_name, nb::handle nested_fields, nb::handle value,
                          nb::handle value_type, VersionSelectors scope) {
  const bool on_version =
      text_equals(field_name, kAddressField) && text_equals(nested_fields, "object_version");
  if (scope == VersionSelectors::kObjectVersionOnly) {
    if (!on_version) return Selector::kNone;
  } else {
    bool selector = value_type.ptr() == fw::versions().ptr() ||
                    (PyUnicode_Check(value.ptr()) && (fw::equals(value, fw::versions_all()) ||
                                                      fw::equals(value, fw::versions_latest())));
    if (!selector) return Selector::kNone;
  }
  if (fw::equals(value, fw::versions_all())) return Selector::kAll;
  if (on_version && fw::equals(value, fw::versions_latest())) return Selector::kLatest;
  return Selector::kNone;
}

namespace {

// alias.<quote>name<quote>, the quote doubled inside.
std::string qualified(std::string_view alias, std::string_view name, std::string_view quote) {
  std::string s(alias);
  s += '.';
  append_quoted(s, name, quote);
  return s;
}

// The type a list parameter's items share (IN compares element by element: the path
// is read as their type when they all have one; the JSON text of the list would ask
// for text, which a typed engine cannot compare with numbers or booleans); text when
// no value is bound (ISNULL: every JSON value has a text, where the flag's own type
// would ask for a cast that numbers, texts and objects refuse); else `type`.
nb::handle parameter_type(nb::handle param, nb::handle type) {
  if (PyList_Check(param.ptr()) && PyList_GET_SIZE(param.ptr()) > 0) {
    PyTypeObject* first = Py_TYPE(PyList_GET_ITEM(param.ptr(), 0));
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(param.ptr()); ++i)
      if (Py_TYPE(PyList_GET_ITEM(param.ptr(), i)) != first) return type;
    return reinterpret_cast<PyObject*>(first);
  }
  if (param.ptr() == fw::no_value().ptr()) return reinterpret_cast<PyObject*>(&PyUnicode_Type);
  return type;
}

}  // namespace

namespace {

// What a nested path resolves to: an expression of its own (a key column, a column of
// the joined metadata rows, the empty text when the statement has none), or a JSON
// path, the column and its keys, into a model field's column or another.
struct Path {
  std::string expression;
  bool json = false;
  bool model_field = false;
  std::string column;
  std::string column_name;  // a model field's column as the table names it
  std::vector<std::string> keys;
  std::vector<std::string_view> parts() const {
    return std::vector<std::string_view>(keys.begin(), keys.end());
  }
};

Path expression_path(std::string expression) {
  Path p;
  p.expression = std::move(expression);
  return p;
}

Path path_of(Builder& b, nb::handle table, nb::handle field_name, nb::handle nested_fields,
             Flags flags, Names names) {
  const Dialect& d = b.dialect();
  const py::Text head_text(field_name), path_text(nested_fields);
  const std::string_view head = head_text, path = path_text;
  auto mapped = [&](std::string_view name) {
    return py::text_of(b.fields_map(table, make_str(name)));
  };
  // The name the rules look at: the mapped field, or the field as given.
  std::string name =
      names == Names::kFields ? py::text_of(b.fields_map(table, field_name)) : std::string(head);
  std::string rest(path);

  if (!flags.is_internal_table && name == kAddressField) {
    auto key_column = [&](nb::handle key) {
      std::string k = py::to_str(key);
      if (!flags.use_internal_meta_tables || !d.path_keys_qualified) return k;
      return qualified(kModelTableAlias, k, d.column_quote);
    };
    if (rest == "object_id") return expression_path(key_column(fw::primary_key()));
    if (flags.use_internal_meta_tables) {
      if (rest == "object_version") return expression_path(key_column(fw::secondary_key()));
    } else if (rest == "object_version" && d.version_in_row_metadata) {
      // A row's version is the one its own metadata names in its address.
      name = kMetadataField;
      rest = "address__object_version";
    } else {
      // No other part of the address has a column of its own.
      return expression_path("");
    }
  }

  std::string column, column_name;
  bool bare = false;  // the column is a name written bare
  const bool model_field =
      !flags.is_internal_table && name != kMetadataField && name != kAddressField;
  if (!flags.is_internal_table && flags.use_internal_meta_tables && name == kMetadataField) {
    std::size_t split = rest.find("__");
    if (split == std::string::npos)
      return expression_path(qualified(kMetadataTableAlias, rest, d.column_quote));
    column =
        qualified(kMetadataTableAlias, std::string_view(rest).substr(0, split), d.column_quote);
    rest = rest.substr(split + 2);
  } else if (flags.is_internal_table || !d.path_model_qualified) {
    column = name;
    bare = true;
  } else {
    column_name = names == Names::kAll ? mapped(name) : name;
    column = qualified(kModelTableAlias, column_name, d.column_quote);
  }
  // The column as a whole is looked up once more (an expression no map holds stays).
  if (names == Names::kAll) column = mapped(column);

  Path p;
  for (std::size_t pos = 0;;) {
    std::size_t hit = rest.find("__", pos);
    std::string_view part = std::string_view(rest).substr(
        pos, hit == std::string::npos ? std::string::npos : hit - pos);
    if (d.path_parts_bare) check_path_part(part, head, path);
    p.keys.push_back(names == Names::kAll ? mapped(part) : std::string(part));
    if (hit == std::string::npos) break;
    pos = hit + 2;
  }

  static const std::string address_head =
      std::string(kMetadataTableAlias) + "." + std::string(kAddressField);
  // A model field's column written bare, which the joined metadata rows may have too, is
  // the class table's: qualified where it would meet them (as ops::detail::as_class_column).
  const bool qualify = bare && model_field && flags.use_internal_meta_tables &&
                       d.metadata_columns->contains_any_case(column);
  if (bare && column == address_head) {
    // The address's id and version are columns of the metadata row.
    if (p.keys.size() == 1 && (p.keys[0] == "object_id" || p.keys[0] == "object_version"))
      return expression_path(std::string(kMetadataTableAlias) + "." + p.keys[0]);
  } else if (bare) {
    as_column(d, column, "Field name", /*head_only=*/!d.path_model_qualified);
  }
  p.json = true;
  p.model_field = model_field;
  p.column_name = bare ? column : std::move(column_name);
  if (qualify) column.insert(0, std::string(kModelTableAlias) + ".");
  p.column = std::move(column);
  return p;
}

// The comparison a template of the operator map makes (one of our own, comparing the
// field with its value or IN), or none for any other.
std::optional<NumberCompare> number_compare(nb::handle tmpl, const Dialect& d) {
  const OperatorTemplate* t = own_template(tmpl);
  if (!t || t->has_value_template) return std::nullopt;
  if (t->modifier_kind != ModifierKind::None && t->modifier_kind != ModifierKind::BoolToInt &&
      t->modifier_kind != ModifierKind::JsonArray)
    return std::nullopt;
  switch (t->statement_kind) {
    case StatementKind::EqBool:
      return NumberCompare::kEq;
    case StatementKind::NeqBool:
      return NumberCompare::kNeq;
    case StatementKind::InList:
      if (t->modifier_kind == ModifierKind::JsonArray) return NumberCompare::kIn;
      return std::nullopt;
    case StatementKind::Text:
      break;
    default:
      return std::nullopt;
  }
  // "{field_name} <op> <marker>"
  std::string_view text = t->statement_text;
  constexpr std::string_view head = "{field_name} ";
  const std::string_view marker = d.template_marker;
  if (text.size() < head.size() + marker.size() + 2 || text.substr(0, head.size()) != head ||
      text.substr(text.size() - marker.size()) != marker ||
      text[text.size() - marker.size() - 1] != ' ')
    return std::nullopt;
  const std::string_view op =
      text.substr(head.size(), text.size() - marker.size() - 1 - head.size());
  static constexpr std::pair<std::string_view, NumberCompare> kOperators[] = {
      {"=", NumberCompare::kEq},   {"!=", NumberCompare::kNeq}, {"<", NumberCompare::kLt},
      {"<=", NumberCompare::kLte}, {">", NumberCompare::kGt},   {">=", NumberCompare::kGte}};
  for (const auto& [name, compare] : kOperators)
    if (op == name) return compare;
  return std::nullopt;
}

bool is_number(PyObject* o) { return PyLong_CheckExact(o) || PyFloat_CheckExact(o); }

NestedNumber nested_number(PyObject* o) {
  NestedNumber n{nb::borrow(o), PyFloat_CheckExact(o) != 0, false, 0.0, 0};
  if (n.is_float) {
    n.nearest = PyFloat_AS_DOUBLE(o);
    return n;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  n.int64 = overflow == 0;
  // Every int up to 2**53 from zero is a double.
  if (n.int64 && v >= -(1LL << 53) && v <= (1LL << 53)) {
    n.nearest = static_cast<double>(v);
    return n;
  }
  n.nearest = PyLong_AsDouble(o);
  if (n.nearest == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    n.nearest = overflow > 0 ? HUGE_VAL : -HUGE_VAL;
  }
  // Python compares an int with a float exactly.
  nb::object nearest = nb::steal(PyFloat_FromDouble(n.nearest));
  int above = PyObject_RichCompareBool(nearest.ptr(), o, Py_GT);
  int below = PyObject_RichCompareBool(nearest.ptr(), o, Py_LT);
  if (above < 0 || below < 0) throw nb::python_error();
  n.rounding = above - below;
  return n;
}

// The kind of JSON value a condition's value (or an IN's item) finds: a number (an int
// or a float, no bool), a text or a boolean; none for any other value.
enum class ValueKind : unsigned char { kNumber, kText, kBoolean };

std::optional<ValueKind> kind_of(PyObject* o) {
  if (PyBool_Check(o)) return ValueKind::kBoolean;
  if (is_number(o)) return ValueKind::kNumber;
  if (PyUnicode_CheckExact(o)) return ValueKind::kText;
  return std::nullopt;
}

// "expression IN (m, m, ...)", one marker per item, the items into `params`.
std::string in_items(const Dialect& d, std::string_view expression,
                     const std::vector<PyObject*>& items, std::vector<nb::object>& params) {
  std::string s(expression);
  s += " IN (";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s.append(d.template_marker);
    params.push_back(nb::borrow(items[i]));
  }
  s += ')';
  return s;
}

// The condition of a filter that compares the value at a model field's JSON path with
// a number, a text or a boolean (an IN's items each in its own kind) in the kind of the
// value it is given: a value at the path of another kind, null or a missing key gives
// NULL, so that neither the condition nor its negation finds it. None for any other
// filter (another template, another value, a path into no model field), which the
// builder reads as the dialect casts it.
std::optional<Condition> kind_condition(Builder& b, nb::handle table, nb::handle field_name,
                                        nb::handle nested_fields, nb::handle tmpl, nb::handle value,
                                        nb::handle param, Flags flags, Names names) {
  const Dialect& d = b.dialect();
  const OperatorTemplate* t = own_template(tmpl);
  if (!t || t->statement_kind == StatementKind::IsNull ||
      t->statement_kind == StatementKind::Python || t->modifier_kind == ModifierKind::Python)
    return std::nullopt;
  const bool in = t->statement_kind == StatementKind::InList;
  std::vector<PyObject*> items;
  if (in) {
    if (t->modifier_kind != ModifierKind::JsonArray || !PyList_Check(param.ptr()) ||
        PyList_GET_SIZE(param.ptr()) == 0)
      return std::nullopt;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(param.ptr()); ++i)
      items.push_back(PyList_GET_ITEM(param.ptr(), i));
  } else {
    items.push_back(value.ptr());
  }
  // The items of each kind, in their order.
  std::vector<PyObject*> of_kind[3];
  for (PyObject* item : items) {
    std::optional<ValueKind> kind = kind_of(item);
    if (!kind) return std::nullopt;
    if (*kind == ValueKind::kNumber && PyFloat_CheckExact(item) &&
        std::isnan(PyFloat_AS_DOUBLE(item)) && d.binds_nan_as_null)
      return std::nullopt;
    of_kind[static_cast<int>(*kind)].push_back(item);
  }
  // Texts are compared through any of our templates (LIKE too); numbers and booleans
  // through one that compares the field with its value or IN.
  std::optional<NumberCompare> compare = number_compare(tmpl, d);
  if (!compare && (in || !of_kind[static_cast<int>(ValueKind::kText)].size())) return std::nullopt;

  Path p = path_of(b, table, field_name, nested_fields, flags, names);
  if (!p.json || !p.model_field) return std::nullopt;
  const std::string type = b.described_type(table, p.column_name);
  const JsonPlace place{p.column, p.parts(), type};
  auto field = [&] { return nested_path(field_name, nested_fields); };

  Condition c;
  std::vector<nb::object> params;
  std::vector<std::string> terms;
  for (int k = 0; k < 3; ++k) {
    const std::vector<PyObject*>& kind_items = of_kind[k];
    if (kind_items.empty()) continue;
    switch (static_cast<ValueKind>(k)) {
      case ValueKind::kNumber: {
        std::vector<NestedNumber> numbers;
        for (PyObject* item : kind_items) numbers.push_back(nested_number(item));
        BoundText bound = d.json_number(place, *compare, numbers);
        terms.push_back(std::move(bound.text));
        if (!in && bound.params.size() == 1) {
          // One value stays the parameter itself, as the template gives it.
          c.text = std::move(terms.front());
          c.param = std::move(bound.params.front());
          return c;
        }
        for (nb::object& item : bound.params) params.push_back(std::move(item));
        break;
      }
      case ValueKind::kText: {
        const std::string text = d.json_scalar(place, JsonKind::kText);
        if (!in) {
          c.text = template_statement(tmpl, text, value, "", b.column_separator());
          c.param = nb::borrow(param);
          check_nested_param(d, tmpl, c.param, value, field);
          return c;
        }
        for (PyObject* item : kind_items)
          if (d.json_text_ends_at_nul && holds_nul(item)) refuse_nested_nul(field(), value);
        terms.push_back(in_items(d, text, kind_items, params));
        break;
      }
      case ValueKind::kBoolean: {
        const std::string boolean = d.json_scalar(place, JsonKind::kBoolean);
        if (!in) {
          c.text = boolean + " " + std::string(compare_operator(*compare)) + " " +
                   std::string(d.template_marker);
          c.param = nb::borrow(param);
          return c;
        }
        terms.push_back(in_items(d, boolean, kind_items, params));
        break;
      }
    }
  }
  // IN: each kind's items compared by that kind's expression, which only a value of its
  // kind makes other than NULL.
  if (terms.size() == 1) {
    c.text = std::move(terms.front());
  } else {
    c.text = "COALESCE(";
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i) c.text += ", ";
      c.text += terms[i];
    }
    c.text += ')';
  }
  nb::list list;
  for (nb::object& item : params) list.append(item);
  c.param = std::move(list);
  return c;
}

}  // namespace

std::string resolve_path(Builder& b, nb::handle table, nb::handle field_name,
                         nb::handle nested_fields, nb::handle value_type, Flags flags,
                         Names names) {
  Path p = path_of(b, table, field_name, nested_fields, flags, names);
  if (!p.json) return std::move(p.expression);
  const Dialect& d = b.dialect();
  return d.json_path(p.column, p.parts(), cast_for(d, value_type));
}

Condition nested_filter(Builder& b, nb::handle table, nb::handle field_name,
                        nb::handle nested_fields, nb::handle sql_operator_template,
                        nb::handle value, nb::handle value_type, Flags flags, Names names,
                        bool checked) {
  const Dialect& d = b.dialect();
  switch (checked ? Selector::kNone
                  : version_selector(field_name, nested_fields, value, value_type,
                                     d.version_selectors)) {
    case Selector::kAll:
      return Condition{"", nb::none()};
    case Selector::kLatest:
      return Condition{std::string(flags.use_internal_meta_tables ? d.latest_version_joined
                                                                  : d.latest_version_plain),
                       nb::borrow(fw::no_value())};
    case Selector::kNone:
      break;
  }
  if (!checked)
    check_template_value(sql_operator_template, value,
                         [&] { return nested_path(field_name, nested_fields); });
  nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  nb::object param = template_value(sql_operator_template, value);
  // A number, a text or a boolean on a model field's JSON path is compared in its own
  // kind, where the dialect says how and the path is the builder's own.
  if (d.json_number && b.runs_natively(Builder::kResolveNested))
    if (std::optional<Condition> c = kind_condition(
            b, table, field_name, nested_fields, sql_operator_template, value, param, flags, names))
      return std::move(*c);
  if (d.nested_cast == NestedCast::kParameterType) type = parameter_type(param, type);
  std::string expression =
      b.resolve_nested_field_name(table, field_name, nested_fields, type, flags);
  if (expression.empty()) return Condition{"", nb::none()};
  if (names != Names::kAsGiven) expression = py::text_of(b.fields_map(table, make_str(expression)));
  Condition c;
  c.text = template_statement(sql_operator_template, expression, value, "", b.column_separator());
  c.param = std::move(param);
  check_nested_param(d, sql_operator_template, c.param, value,
                     [&] { return nested_path(field_name, nested_fields); });
  return c;
}

std::vector<std::string> nested_order_keys(Builder& b, nb::handle table, nb::handle field_name,
                                           nb::handle nested_fields, Flags flags) {
  const Dialect& d = b.dialect();
  if (d.json_order && b.runs_natively(Builder::kResolveNested)) {
    Path p = path_of(b, table, field_name, nested_fields, flags, Names::kFields);
    if (p.json)
      return d.json_order(JsonPlace{p.column, p.parts(), b.described_type(table, p.column_name)});
    if (p.expression.empty()) return {};
    return {std::move(p.expression)};
  }
  std::string expression =
      b.resolve_nested_field_name(table, field_name, nested_fields, nb::handle(), flags);
  if (expression.empty()) return {};
  return {std::move(expression)};
}

}  // namespace detail

using namespace detail;

Condition nested_filter_statement(Builder& b, nb::handle table, nb::handle field_name,
                                  nb::handle nested_fields, nb::handle sql_operator_template,
                                  nb::handle value, nb::handle value_type, Flags flags,
                                  bool checked) {
  return nested_filter(b, table, field_name, nested_fields, sql_operator_template, value,
                       value_type, flags, Names::kFields, checked);
}

std::string resolve_nested_field_name(Builder& b, nb::handle table, nb::handle field_name,
                                      nb::handle nested_fields, nb::handle value_type,
                                      Flags flags) {
  return resolve_path(b, table, field_name, nested_fields, value_type, flags, Names::kFields);
}

}  // namespace orvane::sql::ops
