// Column types: the engine's type texts parsed into the Iceberg type models, the
// framework's schema types mapped onto them, and table descriptions.
#include "spark/driver.h"
#include "spark/spark.h"

#include <string>

namespace orvane::spark {

namespace {

constexpr const char* kModels = "orvane_data.table_schemas.data_models.iceberg_table_column";
constexpr const char* kSchemas = "orvane_utils.models.data_models.table_schema";

nb::handle model(const char* name) { return fw(kModels, name); }

// Returns an empty view when the text is empty or all whitespace; otherwise the ends are cut on
// the same six whitespace characters.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Drops the prefix and the last character (taken to be the closing ">").
std::string_view inner_of(std::string_view s, size_t prefix) {
  // A text no longer than its prefix yields an empty view. Otherwise the last character is dropped
  // whatever it is, so "array<int>" with prefix 6 gives "int".
  if (s.size() <= prefix) return {};
  return s.substr(prefix, s.size() - prefix - 1);
}

// The first "," that is not inside parentheses: a decimal(10,2) stays whole.
size_t first_split_comma(std::string_view s) {
  // Only parentheses are counted, not angle brackets. A map's key can therefore be split off its
  // value only because the key comes first and holds no comma of its own.
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '(')
      ++depth;
    else if (c == ')' && depth > 0)
      --depth;
    else if (c == ',' && depth == 0)
      return i;
  }
  return std::string_view::npos;
}

nb::object primitive(std::string_view text) {
  return model("IcebergDataTypes")(py::make_str(text));
}

// Reads the fields of one struct, one after the other, into `out`.
void parse_struct_fields(std::string data_type, nb::dict out) {
  // Each pass takes "name:type" off the front and carries the text after that field's comma into
  // the next pass. "a:int,b:struct<c:int>,e:string" gives a, then b with "struct<c:int>", then e,
  // and stops when no text follows.
  std::string rest = std::move(data_type);
  while (true) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos)
      throw nb::value_error(("Invalid struct field: " + std::string(rest)).c_str());
    std::string name = rest.substr(0, colon);
    std::string_view leftover = std::string_view(rest).substr(colon + 1);
    std::string first;
    std::string second;
    bool has_second = false;
    size_t prefix = 0;
    // A nested type holds commas of its own, so its end is found by matching angle brackets rather
    // than at the first comma.
    if (starts_with(leftover, "struct<"))
      prefix = 7;
    else if (starts_with(leftover, "map<"))
      prefix = 4;
    else if (starts_with(leftover, "array<"))
      prefix = 6;
    if (prefix) {
      nb::list pieces = cut_nested_struct(leftover, static_cast<Py_ssize_t>(prefix));
      first = py::to_str(pieces[0]);
      if (nb::len(pieces) > 1) {
        second = py::to_str(pieces[1]);
        has_second = true;
      }
    } else {
      // A plain type ends at the first comma outside parentheses, which keeps "decimal(10,2)"
      // whole.
      size_t comma = first_split_comma(leftover);
      if (comma == std::string_view::npos) {
        first = std::string(leftover);
      } else {
        first = std::string(leftover.substr(0, comma));
        second = std::string(leftover.substr(comma + 1));
        has_second = true;
      }
    }
    // A later field with the same name overwrites the earlier one in `out`.
    out[py::make_str(name)] = process_table_description_type(first);
    if (!has_second) return;
    rest = std::move(second);
  }
}

}  // namespace

// Splits a nested type text into its complete first type and, when text follows, the rest after
// the separating comma. With "map<string,int>,x:int" and start 4 the result is ["map<string,int>",
// "x:int"].
nb::list cut_nested_struct(std::string_view data_type, Py_ssize_t start_index) {
  if (start_index < 0) start_index = 0;
  size_t i = std::min(static_cast<size_t>(start_index), data_type.size());
  std::string left(data_type.substr(0, i));
  // The count starts at 1 because the prefix already holds the opening "<". The scan stops right
  // after the matching ">".
  int opened = 1;
  while (opened > 0 && i < data_type.size()) {
    char c = data_type[i];
    left += c;
    if (c == '<')
      ++opened;
    else if (c == '>')
      --opened;
    ++i;
  }
  nb::list out;
  // Text left after the closing ">" must begin with ",", or the type is refused.
  if (i < data_type.size()) {
    if (data_type[i] != ',') throw nb::value_error("Invalid struct type");
    out.append(py::make_str(left));
    out.append(py::make_str(data_type.substr(i + 1)));
    return out;
  }
  // Running out of text before the brackets balance is refused. A start index past the end always
  // ends here, with the count still 1.
  if (opened != 0) throw nb::value_error("Invalid struct type");
  out.append(py::make_str(left));
  return out;
}

nb::dict process_struct_description_type(std::string_view data_type) {
  py::RecursionGuard guard(" while parsing a struct type");
  nb::dict out;
  parse_struct_fields(std::string(data_type), out);
  return out;
}

// Chooses by prefix, with no trimming of `data_type` first. A struct's fields and a map's or
// array's value are parsed recursively. A map key goes straight to IcebergDataTypes, so it is read
// as a plain type. Any other text is passed to IcebergDataTypes as it stands.
nb::object process_table_description_type(std::string_view data_type) {
  py::RecursionGuard guard(" while parsing a column type");
  if (starts_with(data_type, "struct<")) {
    nb::dict fields = process_struct_description_type(trim(inner_of(data_type, 7)));
    return model("StructType")(nb::arg("fields") = fields);
  }
  if (starts_with(data_type, "map<")) {
    std::string_view inner = inner_of(data_type, 4);
    size_t comma = first_split_comma(inner);
    if (comma == std::string_view::npos)
      throw nb::value_error(("Invalid map type: " + std::string(data_type)).c_str());
    nb::object key = primitive(trim(inner.substr(0, comma)));
    nb::object value = process_table_description_type(trim(inner.substr(comma + 1)));
    return model("MapType")(nb::arg("key_type") = key, nb::arg("value_type") = value);
  }
  if (starts_with(data_type, "array<")) {
    nb::object element = process_table_description_type(trim(inner_of(data_type, 6)));
    return model("ListType")(nb::arg("element_type") = element);
  }
  return primitive(data_type);
}

// The checks run in a fixed order. A type that is already a ComplexType is returned unchanged.
// Nested, array and dict schema models are rebuilt recursively as struct, list and map types.
// Anything else is looked up in primitive_to_iceberg_types, and a type that is not found becomes
// STRING.
nb::object to_sql_type(nb::handle type_) {
  py::RecursionGuard guard(" while mapping a schema type");
  nb::handle types = model("IcebergDataTypes");
  if (is_instance(type_, model("ComplexType"))) return nb::borrow(type_);
  if (is_instance(type_, fw(kSchemas, "NestedSchemaModel"))) {
    nb::dict fields;
    nb::object props = type_.attr("properties");
    for (nb::handle item : props.attr("items")()) {
      nb::object name = item[0];
      fields[name] = to_sql_type(item[1]);
    }
    return model("StructType")(nb::arg("fields") = fields);
  }
  if (is_instance(type_, fw(kSchemas, "ArraySchemaModel")))
    return model("ListType")(nb::arg("element_type") = to_sql_type(type_.attr("item_type")));
  if (is_instance(type_, fw(kSchemas, "DictSchemaModel")))
    return model("MapType")(nb::arg("key_type") = to_sql_type(type_.attr("key_type")),
                            nb::arg("value_type") = to_sql_type(type_.attr("value_type")));
  nb::handle table = model("primitive_to_iceberg_types");
  // An unhashable type cannot be a key of the table. Its hash error is cleared and it falls
  // through to STRING instead of raising.
  if (PyObject_Hash(type_.ptr()) != -1) {
    int has = PySequence_Contains(table.ptr(), type_.ptr());
    if (has < 0) throw nb::python_error();
    if (has) return table[type_];
  } else {
    PyErr_Clear();
  }
  return types.attr("STRING");
}

namespace {

// Refuses, naming the column, a struct member name of the column type `type` that is
// no plain identifier: the table's type text writes it bare.
void check_member_names(nb::handle column, nb::handle type) {
  py::RecursionGuard guard(" while checking a column type");
  // Struct member names are checked at every depth, along with list elements and map values. Map
  // keys are not walked.
  if (is_instance(type, model("StructType"))) {
    for (auto [name, member] : nb::borrow<nb::dict>(dict_of(type.attr("fields")))) {
      std::string what = "a member name of column " + py::to_str(nb::repr(column));
      plain_identifier(name, what.c_str());
      check_member_names(column, member);
    }
  } else if (is_instance(type, model("ListType"))) {
    check_member_names(column, type.attr("element_type"));
  } else if (is_instance(type, model("MapType"))) {
    check_member_names(column, type.attr("value_type"));
  }
}

}  // namespace

// Columns are numbered from 0 in schema order, and the key columns take the numbers after them.
nb::list build_columns_from_schema(nb::handle self, nb::handle table_schema) {
  nb::handle column_type = model("IcebergTableColumn");
  nb::handle complex = model("ComplexType");
  nb::handle nested = fw(kSchemas, "NestedSchemaModel");
  nb::handle string_type = model("IcebergDataTypes").attr("STRING");
  nb::list out;
  Py_ssize_t cid = 0;
  for (nb::handle column : table_schema.attr("columns")) {
    nb::object schema_type = column.attr("type");
    // The mapping goes through the object's own `_to_sql_type` attribute, not the function above.
    nb::object mapped = self.attr("_to_sql_type")(schema_type);
    // The table's columns are written bare into its statements: plain identifiers only.
    nb::object name = column.attr("name");
    plain_identifier(name, "column name");
    check_member_names(name, mapped);
    // A column is marked not null only when it is not nullable and neither its schema type nor its
    // mapped type is nested or complex. Struct, list and map columns therefore always stay
    // nullable.
    bool notnull = !py::truthy(column.attr("nullable")) && !is_instance(schema_type, nested) &&
                   !is_instance(schema_type, complex) && !is_instance(mapped, complex);
    out.append(column_type(nb::arg("cid") = cid++, nb::arg("name") = name, nb::arg("type") = mapped,
                           nb::arg("notnull") = notnull));
  }
  std::string class_name =
      py::to_str(table_schema.attr("address").attr("class_name").attr("lower")());
  // Metadata and reference tables get no key columns. Any other class gets the primary key, and
  // the secondary one only when has_version_column allows it. "Transaction" gets only the primary
  // key; "Order" gets both, at numbers n and n+1.
  if (class_name == "metadata" || class_name == "reference") return out;
  auto key_column = [&](const char* constant) {
    out.append(column_type(nb::arg("cid") = cid++,
                           nb::arg("name") = fw("orvane_data.table_schemas.constants", constant),
                           nb::arg("type") = string_type, nb::arg("notnull") = true));
  };
  key_column("PRIMARY_PARTITION_KEY");
  if (has_version_column(table_schema.attr("address").attr("class_name")))
    key_column("SECONDARY_PARTITION_KEY");
  return out;
}

// The comparison ignores case, since both sides are lowered.
bool has_version_column(nb::handle class_name) {
  std::string lower = py::to_str(class_name.attr("lower")());
  return lower != "transaction" && lower != "metadata" && lower != "reference";
}

nb::list get_table_description(nb::handle self, nb::handle table_name) {
  std::string stm = kSpark.describe_text(table_name_arg(table_name));
  nb::list rows;
  try {
    rows = collect(self.attr("execute")(py::make_str(stm)));
  } catch (nb::python_error& e) {
    // raise_if_table_missing gets the first chance to raise its own error. If it returns, the
    // engine's original error is rethrown.
    raise_if_table_missing(self, table_name, e.value());
    throw;
  }
  nb::dict by_name;  // name -> [position, type]
  nb::list order;
  for (nb::handle row : rows) {
    nb::object name = row.attr("col_name");
    // The columns come first; the walk ends at the first blank or section row
    // ("# Partition Information", "# Column Default Values", ...).
    if (name.is_none()) break;
    std::string_view n = py::str_view(name);
    if (n.empty() || n[0] == '#') break;
    nb::object type = process_table_description_type(py::str_view(row.attr("data_type")));
    // A null result means either a missing key or a lookup error. PyErr_Occurred tells the two
    // apart.
    PyObject* seen = PyDict_GetItemWithError(by_name.ptr(), name.ptr());
    if (!seen && PyErr_Occurred()) throw nb::python_error();
    // The entry is the list stored in `by_name`. A repeated name keeps its first position and
    // takes the type from its last row.
    if (seen) {
      nb::borrow<nb::list>(seen)[1] = type;
    } else {
      nb::list entry;
      entry.append(nb::len(order));
      entry.append(type);
      by_name[name] = entry;
      order.append(name);
    }
  }
  nb::handle column_type = model("IcebergTableColumn");
  nb::list out;
  // `cid` is the position of a name's first row. Every described column is reported as nullable.
  for (nb::handle name : order) {
    nb::list entry = nb::borrow<nb::list>(by_name[name]);
    out.append(column_type(nb::arg("cid") = entry[0], nb::arg("name") = name,
                           nb::arg("type") = entry[1], nb::arg("notnull") = false));
  }
  return out;
}

}  // namespace orvane::spark
