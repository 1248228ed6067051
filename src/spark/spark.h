// The Iceberg historical store on a Spark SQL session.
//
// Every operation takes the connection object and reaches its fields and its
// other operations through it (so a Python subclass decides), while the text
// building, value conversion, description parsing and row decoding run here.
// The session itself is PySpark's, driven through its Python API.
#pragma once

#include "py/py.h"
#include "sql/operator_template.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::spark {

// ---- Module-level values, set once when the module loads. ----

struct Module {
  PyObject* module = nullptr;         // the extension module
  py::NamedLogger* logger = nullptr;  // logging.getLogger(<module path>)
  PyObject* operator_map = nullptr;   // sql_operator_map
  PyObject* nested_fields = nullptr;  // SUPPORTED_NESTED_FIELDS
  PyObject* master_configs = nullptr;
  PyObject* common_configs = nullptr;
  PyObject* spark_envs = nullptr;
  PyObject* template_type = nullptr;  // SqlOperatorTemplate
};
Module& module();

// The module's own operator record: the builder's operator template, whose
// statement text carries a named marker, ":{filter_key}".
struct IcebergTemplate {
  sql::OperatorTemplate op;
  std::string build_statement(std::string_view field_name, std::string_view filter_key,
                              nb::handle value) const;
};

// ---- Names: identifiers written into Spark SQL. ----

// Whether `s` is a plain identifier: letters, digits and "_", not starting with a digit.
bool is_plain(std::string_view s);

// A name written bare into a statement: letters, digits and "_", not starting with
// a digit. Anything else is refused with ValueError naming `what` (a text that is
// not a str with TypeError).
std::string plain_identifier(nb::handle name, const char* what);

// A table name of up to three parts (catalog.namespace.table), each a plain
// identifier, or with `full` exactly three; anything else is refused with ValueError.
std::string table_name_arg(nb::handle name, bool full = false);

// Text with every single quote doubled, for a name inside a quoted literal.
std::string quote_literal_inner(std::string_view text);

// ---- The dialect's texts (dialect.cpp; the dialect itself is kSpark, driver.h). ----

// The metadata columns of the row joined as `join_table`, with " AS <prefix><column>"
// when `needs_rename`, `next_version` last when `with_references`.
std::string metadata_fields(std::string_view join_table, std::string_view prefix, bool needs_rename,
                            bool with_references);

// ---- Text builders (statements.cpp). ----

std::string concat_references(std::string_view field_prefix, std::string_view rename_field);
std::string metadata_next_version(std::string_view metadata_table_name);

using Built = std::pair<nb::object, nb::object>;  // (text or None, named values or None)

Built filter_statement(nb::handle self, nb::handle filter_item);
Built conditions_statement(nb::handle self, nb::handle conditions, bool is_grouped);
// `versioned`: the table has the object-version key column, which the metadata
// join matches as well as the object id.
Built select_statement(nb::handle self, nb::handle select_only, nb::handle table_name,
                       nb::handle main_table_name, nb::handle metadata_join_table,
                       nb::handle conditions, bool is_internal_table, bool versioned = true);
Built build_select_statement(nb::handle self, nb::handle address, nb::handle query_specifier,
                             nb::handle conditions, nb::handle pagination, nb::handle order_by);
Built build_count_statement(nb::handle self, nb::handle address, nb::handle conditions);
// The expression of the nested path `field` (head "__" rest) in a select of the
// class table t1 joined with the metadata rows t2: a column of t2 or a key column for
// `_metadata` and `_address` paths; otherwise the head's column of t1 and each part
// after it, a plain identifier as a member (t1.g.n), any other as a map key bound as
// a value under the marker `key`_p<n>, put into `values` (t1.attrs[:key_p1]). The
// empty text when the statement has no expression for it.
std::string nested_column(nb::handle self, nb::handle field, std::string_view key, nb::dict values);

// ---- Types (types.cpp). ----

nb::list cut_nested_struct(std::string_view data_type, Py_ssize_t start_index);
nb::dict process_struct_description_type(std::string_view data_type);
nb::object process_table_description_type(std::string_view data_type);
nb::object to_sql_type(nb::handle type_);
nb::list build_columns_from_schema(nb::handle self, nb::handle table_schema);
// Whether the tables of the class `class_name` have the object-version key column
// (SECONDARY_PARTITION_KEY) beside the object id's: every class's but `transaction`'s
// (and the internal tables', which have neither).
bool has_version_column(nb::handle class_name);
nb::list get_table_description(nb::handle self, nb::handle table_name);

// ---- Values and rows (values.cpp). ----

nb::object to_sql_value(nb::handle value);
// Refuses, naming `field` and the value's type, a bound value the engine cannot
// take: an integer outside 64 bits or a text with a lone surrogate (ValueError),
// a set or mapping (TypeError), a list, tuple or mapping that contains itself
// (ValueError); lists and tuples are checked element by element.
// With `nested`, a mapping (a value of a nested column) is checked key by key and
// value by value instead, and integers are left to the check of its type.
void check_bound_value(std::string_view field, nb::handle value, bool nested = false);
nb::tuple preprocess_data(nb::handle self, nb::handle value, nb::handle field_type);
// True for a text that the row decoding of a nested column turns into its JSON
// value when it stands at the column value's top level.
bool reads_back_decoded(nb::handle text);

// ---- Dates and timestamps (timestamps.cpp). ----

// True for a datetime.datetime (time::is_date tells a date, datetimes included).
bool is_datetime(nb::handle value);
// The date an ISO text names (date.fromisoformat); ValueError for any other text.
nb::object date_of_text(nb::handle text);

// The session's time zone of the connection `self`, read when first needed: the
// offset at which it shows a naive datetime.
class SessionZone {
 public:
  explicit SessionZone(nb::handle self);
  // The session zone's UTC offset, in microseconds, at the naive datetime `wall`;
  // false when the zone's name is none that Python's zone data reads.
  bool offset_at(nb::handle wall, int64_t* micros);

 private:
  nb::handle self_;
  nb::object zone_;
  bool fetched_ = false;
};

// The text a date column takes for a date or a datetime (its date, YYYY-MM-DD);
// TypeError naming what it takes for any other value.
nb::object date_text(nb::handle value);
// The text of a timestamp given as a datetime, a date (its midnight) or an ISO text
// (datetime.fromisoformat): an aware value as its instant in UTC, a naive one as it
// stands (a time of the session's zone). TypeError for another kind, ValueError for
// a text that is no ISO date and time and for an instant that a reader in some time
// zone, at an offset up to ±18:00, cannot read back (outside 0001-01-02T18:00Z to
// 9999-12-31T05:59:59.999999Z).
nb::object timestamp_text(nb::handle value, SessionZone& zone);
// The value of a condition, for a naive datetime with fold=1 at a time that the
// session's zone shows at two offsets (the hour repeated where clocks are set back,
// the one skipped where they go forward): an aware datetime at the offset of its
// fold, since its text alone is read as the time with fold=0. Any other value as it
// is.
nb::object condition_moment(nb::handle value, SessionZone& zone);

// ---- Decimals (nested_values.cpp). ----

bool is_decimal(nb::handle value);
// The precision and scale of a decimal type text: "decimal(p,s)", or "decimal",
// which the engine reads as decimal(10,0). False for any other text.
bool decimal_type_digits(std::string_view text, int* precision, int* scale);
// What decimal(precision,scale) holds, in words ("numbers of at most 8 digits before
// the point and 2 after it").
std::string decimal_rule(int precision, int scale);
// Whether decimal(precision,scale) holds the number `v` (an int, a float by its
// shortest text, a finite Decimal) without losing a digit; false for other kinds.
bool held_as_decimal(nb::handle v, int precision, int scale);
// The plain text (no exponent) of an int, float or finite Decimal that a decimal
// holds (held_as_decimal).
std::string decimal_literal(nb::handle v);

// ---- Nested values (nested_values.cpp). ----

// Refuses with ValueError, naming `field` and the place inside its value (scores['a'],
// profile.n, tags[1]), a value of a nested column of type `type` (a ComplexType) that
// would not read back as given: what from_json turns into NULL (a float, NaN, a truth
// value or a text for an integer, a mapping for an array, a date for a timestamp,
// ...), a number or truth value for a text, a non-text map key, a struct field the
// type lacks. None is taken at every place; `zone` is read for naive timestamps near
// the ends of years 1 to 9999.
void check_nested_value(std::string_view field, nb::handle value, nb::handle type,
                        SessionZone& zone);
// Refuses with a ValueError naming the field and the place, NaN or an infinity inside
// a list or mapping `value` that a text column keeps in Python's notation.
void check_text_notation(std::string_view field, nb::handle value, SessionZone& zone);
// The JSON text from_json reads a nested column's value from: dates and timestamps at
// their places as the texts their own columns take, decimals as their numbers.
nb::str nested_json(nb::handle value, nb::handle type, SessionZone& zone);
nb::object process_row_value(nb::handle value);
nb::object process_row_into_result(nb::handle row, nb::handle table_description);

// ---- Session (session.cpp). ----

void init(nb::handle self, nb::handle catalog_name, nb::handle namespace_name);
nb::object connection(nb::handle self);
void connect(nb::handle self, nb::handle app_name, nb::handle catalog_name,
             nb::handle namespace_name, nb::handle spark_master, nb::handle spark_remote,
             nb::handle log_level, nb::handle configs);
nb::object prepopulate_values_from_envs(nb::handle configs);
void apply_remote_configs(nb::handle self);
void disconnect(nb::handle self);
nb::object execute(nb::handle self, nb::handle stm, nb::handle values);
// Whether `error` is the Spark Connect client giving up on a server that does not
// answer (remote mode only).
bool unanswered(nb::handle self, nb::handle error);
// Whether the store's catalog serves one program at a time: `_configs` shows it kept
// in a SQLite database (its uri on "jdbc:sqlite:"). Any other catalog (PostgreSQL,
// or one set up on the server alone) can take several programs' writes at once.
bool catalog_serves_one_program(nb::handle self);
void prepare_connection(nb::handle self);
nb::object table_schema_manager(nb::handle self);

// ---- Transaction levels (levels.cpp): the snapshot policy, kSnapshotTxn. ----

nb::str random_string(nb::handle length);
void begin(nb::handle self);
void commit(nb::handle self);
void revert(nb::handle self);
void rollback(nb::handle self);
void on_transaction_complete(nb::handle self);
nb::object current_branch_name(nb::handle self);
// A write to the full table name `table` in the level `branch`: before it, the
// table's snapshot is recorded as the level's revert point unless the level has one.
void record_snapshot_before_write(nb::handle self, nb::handle branch, nb::handle table);
// After it: the rows the write made, each by its key (`keys`, in their order), with
// the table's snapshot read right after the write, which is also recorded as the
// level's latest change. A key is a tuple of (column, value) pairs that find the
// row with "column <=> value" (the object id and version the store wrote into its
// key columns or into a metadata row's address; in a table without them, the
// values it sent for its columns compared as sent), or None for a row written
// without one. A revert deletes the level's rows by these keys where several
// programs can write the catalog, and where another connection committed to the
// table since the level's first write to it, which the snapshots tell.
void record_written_rows(nb::handle self, nb::handle branch, nb::handle table, nb::handle keys);
// The rows of a write whose commit may or may not have landed (Iceberg cannot tell):
// their keys, with no snapshot, so that a revert deletes them by their keys should
// they be there, and never takes a snapshot of another program's for their write's.
void record_written_keys(nb::handle self, nb::handle branch, nb::handle table, nb::handle keys);

// ---- Store operations (store.cpp). ----

nb::object get_latest_snapshot_id(nb::handle self, nb::handle table_name);
nb::object get_full_table_name(nb::handle self, nb::handle address);
nb::str table_name_with_catalog(nb::handle self, nb::handle table_name);
void put(nb::handle self, nb::handle address, nb::handle data);
// The engine's error `error` for a statement on `table`: when the table does not
// exist, OrvaneConnectionError saying so (caused by `error`); otherwise returns.
void raise_if_table_missing(nb::handle self, nb::handle table, nb::handle error);
void bulk_put(nb::handle self, nb::handle data);
nb::dict split_conditions_by_class_version(nb::handle self, nb::handle address,
                                           nb::handle conditions);
nb::object query(nb::handle self, nb::handle address, nb::handle query_specifier,
                 nb::handle conditions, nb::handle pagination, nb::handle order_by);
nb::object query_version(nb::handle self, nb::handle address, nb::handle class_version,
                         nb::handle query_specifier, nb::handle query, nb::handle pagination,
                         nb::handle order_by);
nb::object count(nb::handle self, nb::handle address, nb::handle conditions);
nb::object count_version(nb::handle self, nb::handle address, nb::handle class_version,
                         nb::handle conditions);

// ---- Shared small pieces (spark.cpp). ----

// Framework names bound on first use.
nb::handle fw(const char* module, const char* name);
// OrvaneConnectionError(message), with `cause` as its cause when one is given.
[[noreturn]] void raise_connection_error(const std::string& message,
                                         nb::handle cause = nb::handle());
// type(message) raised from `cause`.
[[noreturn]] void raise_from(PyObject* type, const std::string& message, nb::handle cause);
// obj == other, Python's semantics.
bool equals(nb::handle a, nb::handle b);
bool is_instance(nb::handle obj, nb::handle cls);
// UTF-8 text of a str argument; TypeError naming `what` for any other value,
// ValueError naming it for a text with no UTF-8 form (a lone surrogate).
std::string_view text_arg(nb::handle value, const char* what);
// dict(src): a new dictionary of a mapping's items.
nb::dict dict_of(nb::handle src);
// The rows of a result set (`collect()`), as a list.
nb::list collect(nb::handle result);

}  // namespace orvane::spark

#pragma GCC visibility pop
