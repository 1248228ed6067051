// The PostgreSQL stores' dialects: quoted identifiers, "%s" markers, JSON operators,
// the metadata rows aggregated into one object, the json and jsonb types checked.
#include "pg/dialect.h"

#include "pg/store_rules.h"
#include "pg/types.h"
#include "sql/names.h"

namespace orvane::pg {

using sql::append_quoted;
using sql::ascii_iequals;

namespace {

// The json and jsonb types, which the server parses on input.
bool checks_json(std::string_view type) {
  return ascii_iequals(type, "json") || ascii_iequals(type, "jsonb");
}

// The json type, which keeps its input text as it is.
bool keeps_json_escapes(std::string_view type) { return ascii_iequals(type, "json"); }

constexpr std::string_view kMetadataSelect =
    "\n"
    "SELECT\n"
    "  _m.*,\n"
    "  trim('\"' FROM (\n"
    "    SELECT cast(_m2.object_version as text)\n"
    "    FROM metadata as _m2\n"
    "    WHERE\n"
    "        _m.object_version = _m2.prior_version\n"
    "        AND\n"
    "        _m.object_id = _m2.object_id\n"
    "    LIMIT 1\n"
    "  )::text) as next_version\n"
    "FROM metadata as _m\n";

std::string metadata_field(std::string_view alias_view) {
  const std::string t(alias_view);
  std::string s = "\njson_build_object(\n";
  s += "    'next_version', json_agg(" + t + ".\"next_version\")->0,\n";
  s += "    'address', json_agg(to_json(" + t + ".address))->0,\n";
  s += "    'object_id', json_agg(" + t + ".object_id)->0,\n";
  s += "    'object_version', json_agg(" + t + ".object_version)->0,\n";
  s += "    'prior_version', json_agg(" + t + ".prior_version)->0,\n";
  s += "    'class_schema_reference', json_agg(to_json(" + t + ".class_schema_reference))->0,\n";
  s += "    'class_meta_schema_reference', json_agg(to_json(" + t +
       ".class_meta_schema_reference))->0,\n";
  s += "    'class_schema_type', json_agg(" + t + ".class_schema_type)->0,\n";
  s += "    'is_deleted', json_agg(" + t + ".is_deleted)->0,\n";
  s += "    'created_at', json_agg(" + t + ".created_at)->0,\n";
  s += "    'updated_at', json_agg(" + t + ".updated_at)->0,\n";
  s += "    'transaction', json_agg(to_json(" + t + ".\"transaction\"))->0\n";
  s += ") AS _metadata\n";
  return s;
}

// cast(<open>column::json->'a'->'b'->>'c'<close> as cast): every step but the last
// reads JSON (->), the last reads the value as text (->>), which is a string decoded
// (without its quotes and escapes) and a number or boolean in the form the casts read
// (json itself casts to neither).
std::string cast_path(std::string_view open, std::string_view column,
                      const std::vector<std::string_view>& parts, std::string_view close,
                      std::string_view cast) {
  std::string s = "cast(";
  s.append(open);
  s.append(column);
  s += "::json";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    s += i + 1 == parts.size() ? "->>" : "->";
    append_quoted(s, parts[i], "'");
  }
  s.append(close);
  s += " as ";
  s.append(cast);
  s += ')';
  return s;
}

// cast(column::json->'a'->>'b' as cast)
std::string json_path(std::string_view column, const std::vector<std::string_view>& parts,
                      std::string_view cast) {
  return cast_path("", column, parts, "", cast);
}

// cast((column::json->'a'->>'b')::text as cast): the state store's form of the path.
std::string state_json_path(std::string_view column, const std::vector<std::string_view>& parts,
                            std::string_view cast) {
  return cast_path("(", column, parts, ")::text", cast);
}

// " <op> %s"
std::string compared(sql::NumberCompare compare) {
  std::string s(1, ' ');
  s.append(sql::compare_operator(compare));
  s += " %s";
  return s;
}

// The comparison of a double `real` with an int that no double is (between the two
// doubles nearest to it, `n.nearest` on `n.rounding`'s side): equality never holds,
// and a bound holds as it does against that double, taken in or left out by its side.
std::string past_double(std::string_view real, sql::NumberCompare compare,
                        const sql::NestedNumber& n, std::vector<nb::object>& params) {
  std::string_view op;
  switch (compare) {
    case sql::NumberCompare::kEq:
    case sql::NumberCompare::kIn:
      return "FALSE";
    case sql::NumberCompare::kNeq:
      return "TRUE";
    case sql::NumberCompare::kGt:
    case sql::NumberCompare::kGte:
      op = n.rounding > 0 ? " >= %s" : " > %s";
      break;
    case sql::NumberCompare::kLt:
    case sql::NumberCompare::kLte:
      op = n.rounding < 0 ? " <= %s" : " < %s";
      break;
  }
  params.push_back(nb::steal(PyFloat_FromDouble(n.nearest)));
  return std::string(real) + std::string(op);
}

// The number at the path compared exactly, as Python compares the value read back: a
// JSON number written with a fraction or an exponent reads back as a float, compared
// as the double (`real`, against the number's double, see past_double); one written
// as an integer reads back as that int, compared as a numeric (`integer`, against the
// number itself, a float as its exact decimal). The CASE keeps each cast from texts
// that are no number.
//   CASE WHEN json_typeof(c::json->'a') = 'number' THEN CASE WHEN c::json->>'a' ~ '[.eE]'
//   THEN cast(c::json->>'a' as double precision) = %s ELSE cast(c::json->>'a' as numeric)
//   = %s END END
sql::BoundText json_number(std::string_view column, const std::vector<std::string_view>& parts,
                           sql::NumberCompare compare,
                           const std::vector<sql::NestedNumber>& numbers) {
  std::string json(column), text;
  json += "::json";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i + 1 == parts.size()) text = json + "->>";
    json += "->";
    append_quoted(json, parts[i], "'");
    if (i + 1 == parts.size()) append_quoted(text, parts[i], "'");
  }
  const std::string real = "cast(" + text + " as double precision)";
  const std::string integer = "cast(" + text + " as numeric)";
  sql::BoundText out;
  std::vector<nb::object> integer_params;
  auto exact = [](const sql::NestedNumber& n) -> nb::object {
    if (!n.is_float) return nb::borrow(n.value);
    nb::object decimal = nb::steal(PyObject_CallOneArg(decimal_type().ptr(), n.value.ptr()));
    if (!decimal.is_valid()) throw nb::python_error();
    return decimal;
  };
  std::string real_test, integer_test;
  if (compare == sql::NumberCompare::kIn) {
    std::string reals, integers;
    for (const sql::NestedNumber& n : numbers) {
      if (n.rounding == 0) {
        reals += reals.empty() ? "%s" : ", %s";
        out.params.push_back(n.is_float ? n.value : nb::steal(PyFloat_FromDouble(n.nearest)));
      }
      integers += integers.empty() ? "%s" : ", %s";
      integer_params.push_back(exact(n));
    }
    real_test = reals.empty() ? "FALSE" : real + " IN (" + reals + ")";
    integer_test = integer + " IN (" + integers + ")";
  } else {
    const sql::NestedNumber& n = numbers.front();
    if (n.rounding == 0) {
      real_test = real + compared(compare);
      out.params.push_back(n.is_float ? n.value : nb::steal(PyFloat_FromDouble(n.nearest)));
    } else {
      real_test = past_double(real, compare, n, out.params);
    }
    integer_test = integer + compared(compare);
    integer_params.push_back(exact(n));
  }
  out.params.insert(out.params.end(), integer_params.begin(), integer_params.end());
  out.text = "CASE WHEN json_typeof(" + json + ") = 'number' THEN CASE WHEN " + text +
             " ~ '[.eE]' THEN " + real_test + " ELSE " + integer_test + " END END";
  return out;
}

}  // namespace

const sql::Dialect kPostgres{
    .name = "postgresql",
    .marker = "%s",
    .table_quote = "\"",
    .column_quote = "\"",
    .page_clause = " LIMIT %s OFFSET %s",
    // The server sorts NULL last ascending by default.
    .order_ascending = " ASC NULLS FIRST",
    .order_descending = " DESC NULLS LAST",
    .write_quote = "\"",
    .insert_table = sql::TableName::kSeparators,
    .delete_table = sql::TableName::kSeparators,
    .row_id = "",
    // PostgreSQL refuses an empty list: no value is in it, so the condition is false
    // (and its negation true).
    .empty_in_list = "FALSE",
    .template_marker = "%s",
    .bool_compare = sql::BoolCompare::kIs,
    .bool_as_integer = false,
    // The server upper-cases the value as it does the column, so that both sides
    // agree for every character.
    .case_fold = sql::CaseFold::kBothOnServer,
    .in_reads_json = true,
    .isnull_binds_none = false,
    // No text sent holds a NUL: the driver refuses it, as the server does (22021).
    .like_ends_at_nul = false,
    .metadata_select_statement = kMetadataSelect,
    .metadata_select_field = &metadata_field,
    .json_path = &json_path,
    .cast_integer = "integer",
    .cast_real = "double precision",
    .cast_text = "text",
    .cast_boolean = "boolean",
    .path_model_qualified = true,
    .path_keys_qualified = true,
    .path_parts_bare = false,
    .version_selectors = sql::VersionSelectors::kEveryPath,
    .version_in_row_metadata = false,
    .nested_cast = sql::NestedCast::kParameterType,
    .json_number = &json_number,
    .checks_json = &checks_json,
    .writes_check_json = &sql::checks_no_json,
    // A json value is kept as its text: \u0000 and a lone \udXXX are taken, then fail
    // every reading of it as text (jsonb refuses them when written).
    .keeps_json_escapes = &keeps_json_escapes,
    .refuse_json_text = &refuse_json_text,
    .refuse_json_column_value = &refuse_json_column_value,
    .refuse_unsendable = &refuse_unsendable,
    // No text sent holds a NUL; the server keeps NaN in a double column and refuses it
    // for an integer one.
    .json_text_ends_at_nul = false,
    .binds_nan_as_null = false,
    // A larger int is sent as numeric, which the server compares exactly and stores
    // where the column holds it (refusing it, as out of range, where it does not).
    .binds_int64_only = false,
    .latest_version_joined = "(t2.\"next_version\" IS NULL OR t2.\"next_version\" = '')",
    // ->> reads a JSON null (the framework's None) as NULL, where a cast of -> gives
    // the text "null".
    .latest_version_plain =
        "(_metadata::json->>'next_version' IS NULL OR _metadata::json->>'next_version' = '')",
    // The columns of the table the search path resolves the name to, in column order
    // (information_schema alone would list every schema's table of that name).
    .describe_statement =
        "SELECT column_name, data_type FROM information_schema.columns "
        "WHERE (table_schema, table_name) = (SELECT n.nspname, c.relname "
        "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.oid = to_regclass(quote_ident(%s))) ORDER BY ordinal_position",
    .describe_binds_table = true,
    .describe_quote = "\"",
    .describe_name_column = 0,
    .describe_type_column = 1,
    .describe_row_width = 0,
    .missing_table_state = "42P01",  // undefined_table
    // information_schema.columns shows a column to its table's owner's roles and to a
    // role holding one of these privileges on the column or the table.
    .hidden_table_statement =
        "SELECT 1 FROM pg_catalog.pg_class c WHERE c.oid = to_regclass(quote_ident(%s)) "
        "AND NOT pg_catalog.pg_has_role(c.relowner, 'USAGE') "
        "AND NOT pg_catalog.has_any_column_privilege(c.oid, 'SELECT, INSERT, UPDATE, REFERENCES')",
};

const sql::Dialect kPostgresState = [] {
  sql::Dialect d = kPostgres;
  d.name = "postgresql-state";
  d.json_path = &state_json_path;
  d.cast_real = "real";
  d.version_in_row_metadata = true;
  d.latest_version_joined =
      "(t2.\"next_version\"  = cast('null'::json as text) OR t2.\"next_version\" = '')";
  // The empty text is compared decoded (->>): its JSON form is "" with the quotes.
  d.latest_version_plain =
      "(cast(_metadata::json->'next_version' as text) = cast('null'::json as text) OR "
      "_metadata::json->>'next_version' = '')";
  return d;
}();

namespace {
const sql::ListedDialect kListed{kPostgres};
const sql::ListedDialect kListedState{kPostgresState};
}  // namespace

}  // namespace orvane::pg
