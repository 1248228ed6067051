// The Iceberg store's dialect: Spark SQL's markers, names, struct paths, metadata
// columns and table description.
#include "spark/driver.h"
#include "spark/spark.h"

#include <span>

namespace orvane::spark {

namespace {

// The metadata columns the join gives (each select writes the join itself), the next
// version it derives last.
constexpr std::string_view kJoinedColumns[] = {"address",           "class_schema_reference",
                                               "class_schema_type", "is_deleted",
                                               "prior_version",     "created_at",
                                               "updated_at",        "transaction",
                                               "next_version"};
constexpr sql::NameSet kJoinedColumnSet{kJoinedColumns};

// The metadata columns of the row joined as `alias`, each renamed to its field of
// the `_metadata` object ("_metadata__<column>"), `next_version` included.
std::string metadata_field(std::string_view alias) {
  return metadata_fields(alias, "_metadata__", true, true);
}

// column.a.b: struct members are read with dots, in the column's own type (Spark
// compares without a cast).
std::string json_path(std::string_view column, const std::vector<std::string_view>& parts,
                      std::string_view) {
  std::string s(column);
  for (std::string_view part : parts) {
    s += '.';
    s.append(part);
  }
  return s;
}

// The words Spark SQL (its ANSI mode off, Spark 3's default) reads as constants where a
// bare column name stands; it reads its other keywords as names. The store's statements
// write their names themselves, plain identifiers bare, qualified by the table's alias
// but in a condition or an ordering, where a name the slot holds (in any letter case) is
// quoted.
constexpr std::string_view kReservedList[] = {"false", "null", "true"};
constexpr sql::NameSet kReservedNames{kReservedList};

}  // namespace

std::string metadata_fields(std::string_view join_table, std::string_view prefix, bool needs_rename,
                            bool with_references) {
  std::string out;
  const std::span<const std::string_view> columns(kJoinedColumns);
  for (std::string_view column : with_references ? columns : columns.first(columns.size() - 1)) {
    if (!out.empty()) out += ", ";
    out.append(join_table);
    out += '.';
    out.append(column);
    if (needs_rename) {
      out += " AS ";
      out.append(prefix);
      out.append(column);
    }
  }
  return out;
}

const sql::Dialect kSpark{
    .name = "spark",
    .marker = ":",
    .table_quote = "`",
    .column_quote = "",  // names are plain identifiers, written bare
    .page_clause = " LIMIT :limitParam OFFSET :offsetParam",
    // The engine sorts NULL first ascending.
    .order_ascending = " ASC",
    .order_descending = " DESC",
    .write_quote = "`",
    .insert_table = sql::TableName::kBareWhenPlain,
    .delete_table = sql::TableName::kBareWhenPlain,
    .row_id = "",
    .row_handle = "",
    .returning_row_handle = "",
    .reserved_names = &kReservedNames,
    .empty_in_list = "FALSE",
    .template_marker = ":{filter_key}",
    .bool_compare = sql::BoolCompare::kEquals,
    .bool_as_integer = false,
    .case_fold = sql::CaseFold::kValue,
    .in_reads_json = false,
    .isnull_binds_none = true,
    .like_ends_at_nul = false,
    // The metadata join names the store's metadata table: each select writes it.
    .metadata_select_statement = "",
    .metadata_select_field = &metadata_field,
    .metadata_columns = &kJoinedColumnSet,
    .json_path = &json_path,
    .cast_integer = "INT",
    .cast_real = "DOUBLE",
    .cast_text = "STRING",
    .cast_boolean = "BOOLEAN",
    .path_model_qualified = true,
    .path_keys_qualified = false,
    // The filter's whole field name is one plain identifier already.
    .path_parts_bare = false,
    .version_selectors = sql::VersionSelectors::kObjectVersionOnly,
    .version_in_row_metadata = false,
    .nested_cast = sql::NestedCast::kValueType,
    // Struct members are compared in their own type.
    .json_number = nullptr,
    .json_scalar = nullptr,
    .json_place_typed = false,
    .json_order = nullptr,
    .checks_json = &sql::checks_no_json,
    .writes_check_json = &sql::checks_no_json,
    .keeps_json_escapes = &sql::checks_no_json,
    .refuse_json_text = nullptr,
    .refuse_json_column_value = nullptr,
    .refuse_unsendable = nullptr,
    .takes_array = &sql::checks_no_json,
    .json_text_ends_at_nul = false,
    .binds_nan_as_null = false,
    // Its statements check their values themselves (check_bound_value).
    .binds_int64_only = false,
    .name_bytes_max = 0,
    .latest_version_joined = "(t2.next_version IS NULL OR t2.next_version = '')",
    // Its selects always join the metadata rows.
    .latest_version_plain = "",
    .describe_statement = "DESCRIBE {table};",
    .describe_binds_table = false,
    .describe_quote = "",
    .describe_name_column = 0,
    .describe_type_column = 1,
    .describe_row_width = 0,
    // The store's own statements let Spark's errors through unwrapped.
    .missing_table_state = "",
    .hidden_table_statement = "",
};

namespace {
const sql::ListedDialect kListed{kSpark};
}  // namespace

}  // namespace orvane::spark
