// What the shared store operations need of one engine beyond its driver, dialect and
// transaction policy: its value rules and the statement forms only it has. An
// engine's library defines one (src/pg/store_rules.cpp); the store modules of that
// engine hand it to the operations in StoreModule::rules. A store whose engine has
// none leaves the pointer null and binds none of the operations that use it
// (`process_value_before_insert`, the state store's).
#pragma once

#include "py/py.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::store {

// One column of the state store's bulk update: its name, its type as the table's
// description gives it, and its values as sent, one per object (None where an object
// sends none).
struct BulkColumn {
  std::string_view name;
  std::string_view type;
  nb::list values;
};

struct EngineRules {
  // `process_value_before_insert(value, data_type)`: the value written into a column
  // of the declared type `data_type`, which must be text (else TypeError).
  nb::object (*process_value)(nb::handle value, nb::handle data_type);
  // `process_value` as the writes run it for the column `field`: the same value, or,
  // for a value the engine cannot keep in a column of that type, its error naming
  // `field`, raised before anything is sent.
  nb::object (*process_value_to_write)(nb::handle value, nb::handle data_type, nb::handle field);
  // False when `process_value` passes every value for a column of `type` on unchanged.
  bool (*processes_type)(std::string_view type);
  // `process_value_to_write` for a column of a type that `processes_type` accepted,
  // the type not read again: the same value.
  nb::object (*process_value_of_processed_type)(PyObject* value, nb::handle field);

  // True when a column of `type` keeps a text as it was written, so that a key read
  // back is the text it matched.
  bool (*keeps_text)(std::string_view type);
  // Appends the comparison of `column` (an SQL expression) with every element of one
  // array parameter, written with `marker`.
  void (*append_equals_any)(std::string& s, std::string_view column, std::string_view marker);

  // The state store's bulk update: UPDATE of `columns` (any names) of `table` from
  // array parameters unnested into the derived table `data_table` joined to `table` on
  // the key column `key`, whose array (the object ids) is the first parameter, already in
  // `params`; the columns' arrays are appended to `params`, in the order of their markers
  // (`marker`). Each value is converted by the engine as it converts that value sent
  // alone for the column (the state store's `update`): a column's values go in one array
  // per kind of value (numbers, texts, ...) where they are of several. Table and columns
  // are written between `table_quote` and `column_quote`. `type_name(column)` gives the
  // full name of a column's type where the described one (BulkColumn::type) names only
  // its category (an array, a type the user made); it runs a statement (at most one per
  // call).
  std::string (*bulk_update_text)(
      std::string_view table, std::string_view table_quote, std::string_view column_quote,
      std::string_view marker, std::string_view key, const std::vector<BulkColumn>& columns,
      const std::function<std::string(std::string_view column)>& type_name,
      std::vector<nb::object>& params);
  // The statement listing (column name, full type name) of the table its one marker is
  // bound to: what `type_name` reads.
  std::string_view column_types_statement;
};

}  // namespace orvane::store

#pragma GCC visibility pop
