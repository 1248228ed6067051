// Nested paths: the version selectors of a nested filter, the expression of a path
// (a key column, a joined metadata column or the dialect's JSON path), and the
// builder's own nested filter and resolver over them.
#include "sql/dialect.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "sql/operator_template.h"
#include "sql/ops.h"
#include "sql/statement_parts.h"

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

std::string resolve_path(Builder& b, nb::handle table, nb::handle field_name,
                         nb::handle nested_fields, nb::handle value_type, Flags flags,
                         Names names) {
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
    if (rest == "object_id") return key_column(fw::primary_key());
    // Without the metadata join only the object id has a column.
    if (!flags.use_internal_meta_tables) return "";
    if (rest == "object_version") return key_column(fw::secondary_key());
  }

  std::string column;
  bool bare = false;  // the column is a name written bare
  if (!flags.is_internal_table && flags.use_internal_meta_tables && name == kMetadataField) {
    std::size_t split = rest.find("__");
    if (split == std::string::npos) return qualified(kMetadataTableAlias, rest, d.column_quote);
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

  std::vector<std::string> keys;
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    std::size_t hit = rest.find("__", pos);
    std::string_view part = std::string_view(rest).substr(
        pos, hit == std::string::npos ? std::string::npos : hit - pos);
    if (d.path_parts_bare) check_path_part(part, head, path);
    if (names == Names::kAll) keys.push_back(mapped(part));
    parts.push_back(part);
    if (hit == std::string::npos) break;
    pos = hit + 2;
  }
  if (names == Names::kAll) parts.assign(keys.begin(), keys.end());

  static const std::string address_head =
      std::string(kMetadataTableAlias) + "." + std::string(kAddressField);
  if (bare && column == address_head) {
    // The address's id and version are columns of the metadata row.
    if (parts.size() == 1 && (parts[0] == "object_id" || parts[0] == "object_version"))
      return std::string(kMetadataTableAlias) + "." + std::string(parts[0]);
  } else if (bare) {
    check_plain_name(column, "Field name", /*head_only=*/!d.path_model_qualified);
  }
  return d.json_path(column, parts, cast_for(d, value_type));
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
  nb::object param;
  if (d.nested_cast == NestedCast::kParameterType) {
    param = template_value(sql_operator_template, value);
    type = parameter_type(param, type);
  }
  std::string expression =
      b.resolve_nested_field_name(table, field_name, nested_fields, type, flags);
  if (expression.empty()) return Condition{"", nb::none()};
  if (names != Names::kAsGiven) expression = py::text_of(b.fields_map(table, make_str(expression)));
  Condition c;
  c.text = template_statement(sql_operator_template, expression, value, "", b.column_separator());
  c.param = param.is_valid() ? std::move(param) : template_value(sql_operator_template, value);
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
