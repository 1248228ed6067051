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

  std::string column;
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
    column =
        qualified(kModelTableAlias, names == Names::kAll ? mapped(name) : name, d.column_quote);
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
  if (bare && column == address_head) {
    // The address's id and version are columns of the metadata row.
    if (p.keys.size() == 1 && (p.keys[0] == "object_id" || p.keys[0] == "object_version"))
      return expression_path(std::string(kMetadataTableAlias) + "." + p.keys[0]);
  } else if (bare) {
    check_plain_name(column, "Field name", /*head_only=*/!d.path_model_qualified);
  }
  p.json = true;
  p.model_field = model_field;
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

// The numbers of a parameter compared as `compare` says: the value, a number, or IN's
// non-empty list of them (ints and floats, no bool, no NaN); false for any other (a
// boolean among them, which the parameter may hold as an int).
bool nested_numbers(NumberCompare compare, nb::handle value, nb::handle param,
                    std::vector<NestedNumber>& out) {
  auto number = [&](PyObject* o) {
    if (!is_number(o) || (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)))) return false;
    out.push_back(nested_number(o));
    return true;
  };
  if (compare != NumberCompare::kIn) return is_number(value.ptr()) && number(param.ptr());
  if (!PyList_Check(param.ptr()) || PyList_GET_SIZE(param.ptr()) == 0) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(param.ptr()); ++i)
    if (!number(PyList_GET_ITEM(param.ptr(), i))) return false;
  return true;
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
  // A number on a model field's JSON path is compared as a number, exactly, where the
  // dialect says how and the path is the builder's own.
  if (d.json_number && (is_number(value.ptr()) || PyList_Check(param.ptr())) &&
      b.runs_natively(Builder::kResolveNested)) {
    std::vector<NestedNumber> numbers;
    if (auto compare = number_compare(sql_operator_template, d);
        compare && nested_numbers(*compare, value, param, numbers)) {
      Path p = path_of(b, table, field_name, nested_fields, flags, names);
      if (p.json && p.model_field) {
        BoundText bound = d.json_number(p.column, p.parts(), *compare, numbers);
        // One value stays the parameter itself, as the template gives it; more are a
        // list, one marker each.
        if (bound.params.size() == 1 && *compare != NumberCompare::kIn)
          return Condition{std::move(bound.text), std::move(bound.params.front())};
        nb::list params;
        for (nb::object& item : bound.params) params.append(item);
        return Condition{std::move(bound.text), std::move(params)};
      }
    }
  }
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
