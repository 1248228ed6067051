// Spark SQL text of the Iceberg store: conditions with named markers, the select
// and count statements with the metadata join, and the metadata field lists.
#include "spark/driver.h"
#include "spark/spark.h"
#include "sql/condition_walk.h"
#include "sql/internal.h"
#include "sql/names.h"
#include "sql/statement_parts.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace orvane::spark {

namespace {

nb::object call(nb::handle self, const char* name, std::initializer_list<nb::handle> args) {
  nb::object fn = self.attr(name);
  nb::tuple t = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (nb::handle a : args) PyTuple_SET_ITEM(t.ptr(), i++, nb::borrow(a).release().ptr());
  PyObject* r = PyObject_Call(fn.ptr(), t.ptr(), nullptr);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

std::pair<nb::object, nb::object> unpack2(nb::handle x) {
  nb::object seq = nb::steal(PySequence_Fast(x.ptr(), "expected a pair"));
  if (!seq.is_valid()) throw nb::python_error();
  if (PySequence_Fast_GET_SIZE(seq.ptr()) != 2) throw nb::value_error("expected a pair");
  return {nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 0)),
          nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 1))};
}

// The field `name`, a plain identifier, as a column of the class table t1 in a select
// that joins the metadata rows as t2 (`joined`): qualified with t1 when they have a
// column of that name too, which Spark would otherwise find in both (Dialect::
// metadata_columns); else quoted when Spark reads it bare as a constant (true, false,
// null, in any letter case, which a condition would compare or an ordering order by);
// bare otherwise, as every other name.
std::string class_column(std::string name, bool joined = true) {
  if (joined && kSpark.metadata_columns->contains_any_case(name)) return "t1." + name;
  // Spark reads a bare true, false or null (in any letter case) as the constant.
  if (!kSpark.reserved_names->contains_any_case(name)) return name;
  std::string quoted;
  sql::append_quoted(quoted, name, kSpark.write_quote);
  return quoted;
}

bool text_is_empty(nb::handle text) {
  if (text.is_none()) return true;
  if (PyUnicode_Check(text.ptr())) return PyUnicode_GET_LENGTH(text.ptr()) == 0;
  return !py::truthy(text);
}

void merge_into(nb::dict target, nb::handle source) {
  if (source.is_none()) return;
  if (PyDict_Update(target.ptr(), source.ptr()) != 0) throw nb::python_error();
}

const IcebergTemplate& template_of(nb::handle obj) { return nb::cast<const IcebergTemplate&>(obj); }

}  // namespace

std::string concat_references(std::string_view field_prefix, std::string_view rename_field) {
  const std::string p(field_prefix);
  return "CONCAT('[', CONCAT_WS(',', COLLECT_LIST(CONCAT('{\"ref\":', '\"', " + p +
         "_address.resource, '#', " + p + "_address.class_name, ':', " + p +
         "_address.class_version, ':', " + p + "_address.object_id, ':', " + p +
         "_address.object_version, '\"}'))), ']') AS " + std::string(rename_field);
}

std::string metadata_next_version(std::string_view metadata_table_name) {
  std::string out = "COALESCE((SELECT FIRST(inner_sub_m.address.object_version) FROM ";
  out.append(metadata_table_name);
  out +=
      " inner_sub_m WHERE inner_sub_m.prior_version = outer_sub_m.address.object_version AND "
      "inner_sub_m.address.object_id = outer_sub_m.address.object_id ), NULL) AS next_version";
  return out;
}

namespace {

// The elements of a value IN can take here, as a new list: a list, tuple or set of
// values (no list, tuple or mapping among them), each compared as eq compares its
// value. An invalid object for any other value.
nb::object flat_items(nb::handle value) {
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()) && !PyAnySet_Check(value.ptr()))
    return nb::object();
  nb::object items = nb::steal(PySequence_List(value.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.ptr(), i);
    if (PyList_Check(item) || PyTuple_Check(item) || PyDict_Check(item)) return nb::object();
  }
  return items;
}

// Iceberg passes over a data file whose bounds rule a condition's value out, and it
// orders -0.0 before 0.0 there: a file holding only one of the zeros is passed over
// for the other, which Spark (as Python) takes as equal to it. Nor can a condition
// name both zeros in an IN or in equalities joined by OR: Spark's optimizer keeps one
// of two equal values. So a condition on a zero names the zero that no file's bounds
// rule out: -0.0 for a lower bound (gte), 0.0 for an upper one (lte), and equality
// with a zero, alone or in an IN, is the range from -0.0 to 0.0. The strict
// comparisons and neq lose no row to the bounds, as no zero meets them. An int zero is
// such a zero too: Spark compares it with a double column as 0.0.
bool is_zero(nb::handle value) {
  if (PyLong_CheckExact(value.ptr())) {
    int overflow = 0;
    return PyLong_AsLongLongAndOverflow(value.ptr(), &overflow) == 0 && overflow == 0;
  }
  return PyFloat_Check(value.ptr()) && PyFloat_AS_DOUBLE(value.ptr()) == 0.0;
}

nb::object zero(bool negative) { return nb::steal(PyFloat_FromDouble(negative ? -0.0 : 0.0)); }

// A number (an int or a float, no bool).
bool is_number(nb::handle value) {
  return PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr());
}

bool is_nan(nb::handle value) {
  return PyFloat_CheckExact(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
}

// A float at least 2**53 from zero that is a whole number Spark's decimals hold (below
// 10**38), bound as that decimal: Spark compares a bigint with a double as two doubles
// (-2.0**63 would find -9223372036854775807), with a decimal exactly; a double with a
// decimal still as two doubles, which this decimal gives back exactly. Any other value
// as it is (a smaller whole float compares alike either way, a fraction with a bigint on
// the side it lies).
nb::object exact_bound(nb::handle value) {
  if (!PyFloat_CheckExact(value.ptr())) return nb::borrow(value);
  const double x = PyFloat_AS_DOUBLE(value.ptr());
  if (!(std::fabs(x) >= 9007199254740992.0 && std::fabs(x) < 1e38)) return nb::borrow(value);
  static PyObject* decimal = py::import_kept("decimal", "Decimal");
  nb::object d = nb::steal(PyObject_CallOneArg(decimal, value.ptr()));
  if (!d.is_valid()) throw nb::python_error();
  return d;
}

// Spark orders NaN above every number, while Iceberg passes over a data file holding only
// NaN for a bound, as no NaN meets one: which NaN rows a bound found would depend on how
// the rows lie in files. So a bound on a number finds no NaN, as Python compares them:
// "(<bound> AND NOT isnan(column))", whose negation holds for NaN on both counts; a bound
// on NaN finds nothing, a row holding NULL neither the bound nor its negation.
std::string bound_without_nan(std::string_view column, const std::string& bound, nb::handle value) {
  std::string c(column);
  if (is_nan(value)) return "CASE WHEN " + c + " IS NOT NULL THEN FALSE END";
  return "(" + bound + " AND NOT isnan(" + c + "))";
}

// The template of `lookup` in the operator map; one the map lacks is refused.
nb::object operator_template(const Module& m, nb::handle lookup) {
  PyObject* found = PyDict_GetItemWithError(m.operator_map, lookup.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw nb::python_error();
    sql::ops::detail::refuse_lookup(lookup);
  }
  return nb::borrow(found);
}

// The condition that `column` is a zero, "(<gte -0.0> AND <lte 0.0>)" by the operator
// map's templates, its values under the markers <key>_z1 and <key>_z2.
std::string zero_range(const Module& m, std::string_view column, const std::string& key,
                       nb::dict values) {
  nb::handle lookups = fw("orvane_utils.query.enums", "Lookup");
  std::string out = "(";
  const char* bounds[] = {"GTE", "LTE"};
  for (int i = 0; i < 2; ++i) {
    nb::object bound_template = operator_template(m, lookups.attr(bounds[i]));
    nb::object value = zero(i == 0);
    std::string bound_key = key + "_z" + std::to_string(i + 1);
    if (i) out += " AND ";
    out += template_of(bound_template).build_statement(column, bound_key, value);
    values[py::make_str(bound_key)] = value;
  }
  return out + ")";
}

}  // namespace

std::string nested_column(nb::handle self, nb::handle field, std::string_view key,
                          nb::dict values) {
  std::string_view text = text_arg(field, "field_name");
  size_t cut = text.find("__");
  std::string_view head = text.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 2);
  std::vector<std::string_view> parts;
  bool plain = is_plain(head);
  for (size_t start = 0;;) {
    size_t end = rest.find("__", start);
    parts.push_back(rest.substr(start, end == std::string_view::npos ? rest.npos : end - start));
    if (!is_plain(parts.back())) plain = false;
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  nb::str head_text = py::make_str(head);
  bool of_class =
      head != "_address" && !sql::ops::detail::contains(module().nested_fields, head_text);
  if (plain || !of_class) {
    // Every name is written bare: anything but plain identifiers is refused.
    plain_identifier(field, "field_name");
    sql::Builder b(self);
    return sql::ops::detail::resolve_path(b, nb::str(""), head_text, py::make_str(rest),
                                          nb::handle(), sql::Flags{false, true},
                                          sql::Names::kAsGiven);
  }
  std::string column = "t1." + plain_identifier(head_text, "field_name");
  int n = 0;
  for (std::string_view part : parts) {
    if (is_plain(part)) {
      column += '.';
      column.append(part);
      continue;
    }
    std::string part_key = std::string(key) + "_p" + std::to_string(++n);
    column += "[";
    column += kSpark.marker;
    column += part_key + "]";
    values[py::make_str(part_key)] = py::make_str(part);
  }
  return column;
}

Built filter_statement(nb::handle self, nb::handle filter_item) {
  Module& m = module();
  nb::object lookup = filter_item.attr("lookup");
  nb::object tmpl_ref = operator_template(m, lookup);
  const IcebergTemplate& tmpl = template_of(tmpl_ref);

  // The marker name takes the connection's next number, whatever the filter yields.
  nb::object counter = self.attr("_filter_counter");
  std::string key = "filterValue" + py::to_str(counter);
  nb::object next = nb::steal(PyNumber_Add(counter.ptr(), nb::int_(1).ptr()));
  if (!next.is_valid()) throw nb::python_error();
  self.attr("_filter_counter") = next;

  SessionZone zone(self);
  nb::object value =
      call(self, "_to_sql_value", {condition_moment(filter_item.attr("value"), zone)});
  nb::object field_obj = filter_item.attr("field_name");
  nb::object bound;
  try {
    bound = tmpl.op.build_value(value);
  } catch (nb::python_error& e) {
    // A text with no UTF-8 form (a LIKE pattern or a folded value made from it) is
    // refused as a bound value is, naming the field.
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    check_bound_value(plain_identifier(field_obj, "field_name"), value);
    throw;
  }
  const bool nested = py::truthy(filter_item.attr("is_nested_selection"));
  // A nested path's parts after its head may be map keys of any text, bound as values.
  std::string field = nested ? std::string(text_arg(field_obj, "field_name"))
                             : plain_identifier(field_obj, "field_name");
  const bool is_in = equals(lookup, fw("orvane_utils.query.enums", "Lookup").attr("IN"));
  // IN compares each element as eq does: anything but a flat list is refused before a
  // statement is made (a text or a version selector included).
  nb::object items;
  if (is_in) {
    items = flat_items(bound);
    if (!items.is_valid())
      sql::OperatorTemplate::refuse(field, value,
                                    "a list of plain values (a list, tuple or set of them, "
                                    "not a text or a selector)");
  }

  nb::dict values;
  // Every select names the class table t1 (joined with the metadata rows but for an
  // internal table, whose own column the qualified name is then).
  std::string column = nested ? field : class_column(field);
  if (nested) {
    size_t cut = field.find("__");
    nb::str head = py::make_str(std::string_view(field).substr(0, cut));
    nb::str rest = py::make_str(cut == std::string::npos ? std::string_view()
                                                         : std::string_view(field).substr(cut + 2));
    switch (sql::ops::detail::version_selector(head, rest, bound, nb::handle(),
                                               kSpark.version_selectors)) {
      case sql::ops::detail::Selector::kLatest:
        return {py::make_str(kSpark.latest_version_joined), nb::dict()};
      case sql::ops::detail::Selector::kAll:
        return {nb::none(), nb::none()};
      case sql::ops::detail::Selector::kNone:
        break;
    }
    // Every select joins the metadata rows as t2.
    column = nested_column(self, field_obj, key, values);
  }

  nb::handle lookups = fw("orvane_utils.query.enums", "Lookup");
  // An IN is the equalities of its items joined by OR, each item converted, checked
  // and compared as eq compares its value: Spark's IN compares in the type common to
  // the column and every item (a bigint column with texts as texts, with a date not
  // at all), where its equality converts the value to the column's type. An empty
  // list matches nothing.
  if (is_in) {
    nb::object eq_ref = operator_template(m, lookups.attr("EQ"));
    const IcebergTemplate& eq = template_of(eq_ref);
    std::string joined;
    Py_ssize_t n = 0;
    for (nb::handle element : items) {
      nb::object item_value = call(self, "_to_sql_value", {condition_moment(element, zone)});
      std::string item_key = key + "_" + std::to_string(++n);
      nb::object item;
      try {
        item = eq.op.build_value(item_value);
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        check_bound_value(field, item_value);
        throw;
      }
      if (n > 1) joined += " OR ";
      if (is_zero(item)) {
        joined += zero_range(m, column, item_key, values);
        continue;
      }
      item = exact_bound(item);
      check_bound_value(field, item);
      joined += eq.build_statement(column, item_key, item_value);
      values[py::make_str(item_key)] = item;
    }
    if (n == 0) return {py::make_str(kSpark.empty_in_list), values};
    return {py::make_str(n == 1 ? joined : "(" + joined + ")"), values};
  }
  if (is_zero(bound)) {
    if (equals(lookup, lookups.attr("EQ")))
      return {py::make_str(zero_range(m, column, key, values)), values};
    if (equals(lookup, lookups.attr("GTE"))) bound = zero(true);
    if (equals(lookup, lookups.attr("LTE"))) bound = zero(false);
  }
  const bool bound_lookup =
      is_number(bound) &&
      (equals(lookup, lookups.attr("GT")) || equals(lookup, lookups.attr("GTE")) ||
       equals(lookup, lookups.attr("LT")) || equals(lookup, lookups.attr("LTE")));
  bound = exact_bound(bound);
  std::string text = tmpl.build_statement(column, key, value);
  if (bound_lookup) {
    text = bound_without_nan(column, text, bound);
    if (is_nan(bound)) return {py::make_str(text), values};
  }
  check_bound_value(field, bound);
  // A list compared as a whole has no SQL argument (a dict neither: check_bound_value).
  if (PyList_Check(bound.ptr()) || PyTuple_Check(bound.ptr())) {
    std::string msg = "Field '" + field + "': a value of type " + Py_TYPE(bound.ptr())->tp_name +
                      " cannot be taken by Spark SQL";
    throw nb::type_error(msg.c_str());
  }
  values[py::make_str(key)] = bound;
  return {py::make_str(text), values};
}

namespace {

// The walk of the Iceberg store: groups and filters through the object's hooks,
// their values under named markers.
struct SparkWalk {
  struct Part {
    std::string text;
    nb::dict values;
  };
  static constexpr const char* kGuard = " while building a condition";
  nb::handle self;

  static Part part_of(nb::handle built) {
    auto [text, values] = unpack2(built);
    Part p;
    if (!text_is_empty(text)) p.text = py::to_str(text);
    merge_into(p.values, values);
    return p;
  }
  Part subtree(nb::handle tree) {
    return part_of(self.attr("_get_conditions_statement")(tree, nb::arg("is_grouped") = true));
  }
  Part leaf(nb::handle filter) { return part_of(call(self, "_get_filter_statement", {filter})); }
  std::string prefix(nb::handle filter) { return py::to_str(filter.attr("field_name")) + "__"; }
  void keep(Part& out, Part& part) { merge_into(out.values, part.values); }
};

}  // namespace

Built conditions_statement(nb::handle self, nb::handle conditions, bool is_grouped) {
  SparkWalk walk{self};
  SparkWalk::Part part = sql::walk_conditions(conditions, is_grouped, walk);
  return {py::make_str(part.text), part.values};
}

Built select_statement(nb::handle self, nb::handle select_only, nb::handle table_name,
                       nb::handle main_table_name, nb::handle metadata_join_table,
                       nb::handle conditions, bool is_internal_table, bool versioned) {
  // The names are written bare: the table as up to three plain identifiers, the
  // aliases as one each (the select list is a text of the store's own making).
  std::string_view select = text_arg(select_only, "select_only");
  const std::string table = table_name_arg(table_name);
  const std::string main = plain_identifier(main_table_name, "main_table_name");
  const std::string join = plain_identifier(metadata_join_table, "metadata_join_table");
  nb::object values = nb::dict();
  std::string st = "SELECT " + std::string(select) + " FROM " + table + " " + main + " ";
  if (!is_internal_table) {
    std::string first_list = py::to_str(self.attr("_get_metadata_fields")(
        "m", "", nb::arg("needs_rename") = true, nb::arg("with_references") = false));
    std::string group_list = py::to_str(self.attr("_get_metadata_fields")(
        "m", "_metadata__", nb::arg("needs_rename") = false, nb::arg("with_references") = false));
    nb::object metadata_address =
        fw("orvane_utils.models.data_models.address", "Address").attr("from_string")("#metadata");
    std::string metadata_table =
        table_name_arg(call(self, "get_full_table_name", {metadata_address}));
    std::string next =
        py::to_str(call(self, "_metadata_next_version", {py::make_str(metadata_table)}));
    std::string sub = "SELECT *, " + next + " FROM " + metadata_table + " outer_sub_m";
    st += "JOIN (SELECT " + first_list + ", m.next_version AS next_version FROM (" + sub +
          ") m GROUP BY " + group_list + ", m.next_version) " + join + " ON (" + main +
          ".partition_key = " + join + ".address.object_id";
    if (versioned) st += " AND " + main + ".range_key = " + join + ".address.object_version";
    st += ')';
  }
  if (!conditions.is_none() && py::truthy(conditions)) {
    Built c = unpack2(call(self, "_get_conditions_statement", {conditions}));
    values = c.second;
    if (!text_is_empty(c.first)) st += " WHERE " + py::to_str(c.first);
  }
  return {py::make_str(st), values};
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The `_select_statement` of the table of `address`, aliased t1 and joined as t2; a
// table without the object-version column (of the class `transaction`) is joined
// by the object id alone.
nb::object select_statement_of(nb::handle self, nb::handle address, nb::handle select,
                               nb::handle table, nb::handle conditions, bool internal) {
  nb::object hook = self.attr("_select_statement");
  if (internal || has_version_column(address.attr("class_name")))
    return hook(select, table, "t1", "t2", conditions, nb::arg("is_internal_table") = internal);
  return hook(select, table, "t1", "t2", conditions, nb::arg("is_internal_table") = internal,
              nb::arg("versioned") = false);
}

}  // namespace

Built build_select_statement(nb::handle self, nb::handle address, nb::handle query_specifier,
                             nb::handle conditions, nb::handle pagination, nb::handle order_by) {
  namespace parts = sql::ops::detail;
  parts::refuse_cursor_pagination(pagination);
  nb::object table_obj = call(self, "get_full_table_name", {address});
  std::string table = py::to_str(table_obj);
  bool internal = ends_with(table, "writelog") || sql::is_internal_table_name(table);
  std::string metadata_list = py::to_str(self.attr("_get_metadata_fields")(
      "t2", "_metadata__", nb::arg("needs_rename") = true, nb::arg("with_references") = true));

  // Each selected field once, in code-point order, as "t1.<field> AS <field>"; Spark
  // takes DISTINCT only once, at the head of the select list.
  std::string select;
  if (!query_specifier.is_none() && py::truthy(query_specifier))
    select =
        parts::select_items(parts::sorted_names(query_specifier.attr("only"), false),
                            query_specifier.attr("distinct"), "t1.", "DISTINCT ", true,
                            [](nb::handle name) { return plain_identifier(name, "field name"); });
  if (select.empty()) select = "t1.*";
  if (!internal) select += ", " + metadata_list;

  Built st = unpack2(
      select_statement_of(self, address, py::make_str(select), table_obj, conditions, internal));
  std::string text = py::to_str(st.first);
  nb::object values = st.second;
  // Ordered by the field names as given; a nested path by the place its conditions
  // reach, its map keys bound as values.
  int nested_terms = 0;
  std::string terms = parts::order_terms(order_by, [&](nb::handle field_name) {
    if (PyUnicode_Check(field_name.ptr()) &&
        text_arg(field_name, "order field name").find("__") != std::string_view::npos) {
      nb::dict keys;
      std::string column =
          nested_column(self, field_name, "orderKey" + std::to_string(++nested_terms), keys);
      for (auto [name, part] : keys) values[name] = part;
      return column;
    }
    return class_column(plain_identifier(field_name, "order field name"), !internal);
  });
  if (!terms.empty()) text += " ORDER BY " + terms;
  if (auto bounds = parts::page_bounds(pagination)) {
    text += kSpark.page_clause;
    values[nb::str("limitParam")] = bounds->first;
    values[nb::str("offsetParam")] = bounds->second;
  }
  return {py::make_str(text), values};
}

Built build_count_statement(nb::handle self, nb::handle address, nb::handle conditions) {
  nb::object table_obj = call(self, "get_full_table_name", {address});
  std::string table = py::to_str(table_obj);
  bool internal = ends_with(table, "writeLog") || sql::is_internal_table_name(table);
  return unpack2(select_statement_of(self, address, nb::str("COUNT(*) AS row_count"), table_obj,
                                     conditions, internal));
}

}  // namespace orvane::spark
