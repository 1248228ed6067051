// The Python methods of the builder operations that a dialect writes in its own
// form: each binds the named operation of a class namespace to one implementation
// (the builder's own in sql/ops.h, or an engine's such as pg/statements.h), with the
// operation's signature, defaults and documentation. Each method is registered with
// the builder as the hook's C++ body (register_hook): a Builder for an object whose
// attribute is still that method runs `fn` without a Python call.
#pragma once

#include "sql/builder.h"

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::sql::methods {

void describe_table(nb::dict ns, hooks::DescribeTable fn);
void build_insert_statement(nb::dict ns, hooks::WriteStatement fn);
void build_bulk_insert_statement(nb::dict ns, hooks::WriteStatement fn);
void build_delete_statement(nb::dict ns, hooks::WriteStatement fn);
void build_select_statement(nb::dict ns, hooks::BuildSelect fn);
// `list_of_text` reads a select list that comes in as text (from Python) into the parts
// `fn` reads (null: the text alone).
using SelectListOfText = SelectList (*)(std::string_view text);
void select_with_internal_meta_statement(nb::dict ns, hooks::SelectWithMeta fn,
                                         SelectListOfText list_of_text = nullptr);
void nested_filter_statement(nb::dict ns, hooks::NestedFilter fn);
void resolve_nested_field_name(nb::dict ns, hooks::ResolveNested fn);
void build_group_by_statement(nb::dict ns, hooks::GroupBy fn);

}  // namespace orvane::sql::methods

#pragma GCC visibility pop
