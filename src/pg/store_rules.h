// PostgreSQL's rules in the shared store operations (store/engine_rules.h): its
// value rules and the state store's statement forms only it has.
#pragma once

#include "py/py.h"
#include "store/engine_rules.h"

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::pg {

// A text or integer bound for a column of type "json" as its JSON text; any other
// value unchanged. `data_type` must be text. (The writes refuse a text holding a
// NUL for such a column: refuse_json_nul.)
nb::object process_value_before_insert(nb::handle value, nb::handle data_type);

// Refuses `value`, whose JSON text holds a NUL character: the server keeps "\u0000"
// in a json value, but every reading of it as text (->>, a cast to text, so every
// nested condition on its column) then fails. Raises OrvaneConnectionError, its cause
// a PostgresError with SQLSTATE 22021, as for a text holding a NUL.
void refuse_json_nul(nb::handle value);

// The rules the PostgreSQL store modules hand to the shared operations.
extern const store::EngineRules kStoreRules;

}  // namespace orvane::pg

#pragma GCC visibility pop
