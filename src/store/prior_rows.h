// Prior rows kept unread: the rows a store read before overwriting or deleting
// them, for its revert records, held as the server returned them and made into row
// dictionaries only when something looks at them.
#pragma once

#include "engine/driver.h"
#include "py/py.h"
#include "sql/builder.h"

#include <cstddef>
#include <memory>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::store {

// A Python object holding one kept result and the plan (self-contained, see
// sql::RowPlan) its rows are made by. It holds no Python object but texts, so the
// cyclic collector does not track it.
nb::object keep_prior_rows(std::shared_ptr<const engine::KeptRows> rows, sql::RowPlan plan);

// Row `row` of such an object as its row dictionary, a new one at each call.
nb::object prior_row(nb::handle kept, std::size_t row);

// True when making row `row` of `rows` by `plan` cannot fail (sql::RowPlan::surely_made).
bool surely_made(const sql::RowPlan& plan, const engine::KeptRows& rows, std::size_t row);

}  // namespace orvane::store

#pragma GCC visibility pop
