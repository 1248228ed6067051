// The PostgreSQL types whose values the driver binds or decodes itself, by OID, and
// Python's decimal.Decimal, which a numeric value is on both sides. Internal to the
// PostgreSQL library.
#pragma once

#include "py/py.h"

#include <libpq-fe.h>

namespace orvane::pg {

// Type OIDs (pg_type.dat).
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kNumeric = 1700, kText = 25, kVarchar = 1043, kBpchar = 1042;

// The element type of an array type the driver reads as a list (text[], integer[],
// ...), or 0 for any other type.
constexpr Oid array_element_type(Oid type) {
  switch (type) {
    case 1000:
      return kBool;
    case 1005:
      return kInt2;
    case 1007:
      return kInt4;
    case 1016:
      return kInt8;
    case 1021:
      return kFloat4;
    case 1022:
      return kFloat8;
    case 1231:
      return kNumeric;
    case 1009:
      return kText;
    case 1015:
      return kVarchar;
    case 1014:
      return kBpchar;
    default:
      return 0;
  }
}

// decimal.Decimal, imported at the first use and kept for the process.
nb::handle decimal_type();

}  // namespace orvane::pg
