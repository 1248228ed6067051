// The PostgreSQL types whose values the driver binds or decodes itself, by OID, and
// Python's decimal.Decimal, which a numeric value is on both sides. Internal to the
// PostgreSQL library.
#pragma once

#include "py/py.h"

#include <libpq-fe.h>

namespace orvane::pg {

// Type OIDs (pg_type.dat).
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kNumeric = 1700;

// decimal.Decimal, imported at the first use and kept for the process.
nb::handle decimal_type();

}  // namespace orvane::pg
