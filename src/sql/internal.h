// Which tables and classes the stores treat as internal, in one place.
#pragma once

#include <array>
#include <string_view>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::sql {

// A table whose name ends with one of these suffixes (case-sensitive) is internal:
// it has no object-version column (`range_key`) and takes no metadata join.
inline constexpr std::array<std::string_view, 2> kInternalTableSuffixes{"metadata", "reference"};

// Classes whose empty class versions count when Versions.ALL is expanded (the
// framework's own classes; compared with the class name in lower case).
inline constexpr std::array<std::string_view, 4> kInternalClassNames{"transaction", "metadata",
                                                                     "reference", "object"};

// Classes whose rows the immutable store's queries do not narrow to one class
// version (compared with the class name in lower case).
inline constexpr std::array<std::string_view, 3> kUnnarrowedClassNames{"transaction", "metadata",
                                                                       "reference"};

// True when the table name ends with an internal suffix.
constexpr bool is_internal_table_name(std::string_view table) {
  for (std::string_view suffix : kInternalTableSuffixes)
    if (table.size() >= suffix.size() && table.substr(table.size() - suffix.size()) == suffix)
      return true;
  return false;
}

template <std::size_t N>
constexpr bool is_listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

}  // namespace orvane::sql

#pragma GCC visibility pop
