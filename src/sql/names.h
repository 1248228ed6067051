// Names written into SQL text.
//
// A name written bare must be a plain identifier: every part between "__"
// separators matches [A-Za-z_][A-Za-z0-9_]* (the first part may be empty when more
// parts follow, as in "__x"). Anything else is refused with a ValueError that names
// it, so that no outside text can change what a statement does. A name written
// between quote characters has every occurrence of that quote character doubled.
#pragma once

#include "py/py.h"

#include <string>
#include <string_view>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::sql {

struct Dialect;

// True when `name` is a plain identifier in the sense above. `head_only` accepts
// the empty text too: the head of a nested path may be empty.
bool is_plain_name(std::string_view name, bool head_only = false);

// True when `part` is one part of a path: [A-Za-z_][A-Za-z0-9_]*.
bool is_identifier(std::string_view part);

// Raises ValueError("<what> '<name>' is not a plain SQL identifier") unless the name
// is plain. `what` is e.g. "Field name".
void check_plain_name(std::string_view name, const char* what = "Field name",
                      bool head_only = false);

// Raises the same ValueError, naming the whole path "<head>__<rest>", for a JSON
// path part that is not an identifier.
void check_path_part(std::string_view part, std::string_view head, std::string_view rest);

// Raises ValueError("<what> '<name>' is <n> bytes long (UTF-8): the database keeps
// <max> bytes of a name and would cut it") when `name` is longer than the names the
// dialect's engine keeps whole (Dialect::name_bytes_max).
void check_name_bytes(const Dialect& dialect, std::string_view name, const char* what);
// The same for a Python name; anything but a str is left to the statement that writes it.
void check_name_bytes(const Dialect& dialect, nb::handle name, const char* what);

// Appends `name` with every occurrence of `quote` doubled (nothing is doubled for an
// empty quote).
void append_quoted_inner(std::string& out, std::string_view name, std::string_view quote);

// Appends quote + name (quote doubled inside) + quote.
void append_quoted(std::string& out, std::string_view name, std::string_view quote);

// True when `name` equals `lower` (lower case) with its ASCII letters in any case: a
// declared type name, compared as the engines compare them.
bool ascii_iequals(std::string_view name, std::string_view lower);

}  // namespace orvane::sql

#pragma GCC visibility pop
