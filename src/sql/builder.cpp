// Dispatch of the builder's operations through the object, and its dialect values.
#include "sql/builder.h"

#include "py/dispatch.h"
#include "sql/dialect.h"
#include "sql/framework.h"
#include "sql/ops.h"

namespace orvane::sql {

using py::interned;
using py::make_str;

namespace {

// Module path that ensure_registry imports while g_builder_loaded is still false.
constexpr const char* kWendrify = "orvane_data.connections.implementations.mixins.wendrify";

// Interned attribute names, one slot per hook and indexed by Builder::Hook. hook_name_object fills
// each slot on first use, and the slot then keeps the object for the process.
PyObject* g_hook_names[Builder::kHookCount] = {};
bool g_builder_loaded = false;  // SqliteStatementsMixin registered its functions

// Runs before every state lookup, so the functions the mixin module registers exist before
// native_of looks for them. While the flag stays false, each call imports again; after the first
// load, Python answers that from its module cache.
void ensure_registry() {
  if (!g_builder_loaded) nb::module_::import_(kWendrify);  // registers its class
}

// The builder's own bodies, by hook.
constexpr HookBody kOwnBodies[] = {
#define ORVANE_SQL_HOOK_OWN(Id, name, Kind, own, ...) hook_body<Builder::k##Id>(own),
    ORVANE_SQL_BUILDER_HOOKS(ORVANE_SQL_HOOK_OWN)
#undef ORVANE_SQL_HOOK_OWN
};

// Checks at compile time that the X-macro expansion puts each hook's body at the position of its
// own hook id, meaning entry h has index() equal to h. register_hook relies on this when it
// compares a body with kOwnBodies[body.index()].
constexpr bool in_hook_order(const HookBody (&bodies)[Builder::kHookCount]) {
  for (int h = 0; h < Builder::kHookCount; ++h)
    if (bodies[h].index() != static_cast<std::size_t>(h)) return false;
  return true;
}
// If ORVANE_SQL_BUILDER_HOOKS lists the hooks out of order, the build stops here instead of
// register_hook comparing against another hook's body.
static_assert(in_hook_order(kOwnBodies));

// Fills the slot only on its first call and afterwards returns the stored pointer, taking no new
// reference.
PyObject* name_object(PyObject*& slot, const char* text) {
  if (!slot) slot = interned(text);
  return slot;
}

// Attribute names for the dialect values, each filled lazily by name_object and kept for the
// process.
PyObject* g_table_separator = nullptr;
PyObject* g_column_separator = nullptr;
PyObject* g_operator_map = nullptr;
PyObject* g_metadata_statement = nullptr;
PyObject* g_metadata_field = nullptr;
PyObject* g_page_clause = nullptr;
PyObject* g_module_attr = nullptr;

// A (text, values) pair returned by a Python replacement.
Statement statement_from(nb::handle result) {
  // PySequence_Tuple takes any iterable, so a replacement may return a tuple or a list. A
  // non-iterable raises here.
  nb::object pair = nb::steal(PySequence_Tuple(result.ptr()));
  if (!pair.is_valid()) throw nb::python_error();
  if (PyTuple_GET_SIZE(pair.ptr()) != 2)
    throw nb::type_error("a statement builder must return a (text, values) pair");
  Statement st;
  nb::handle text = PyTuple_GET_ITEM(pair.ptr(), 0);
  // A falsy text (None or "") leaves st.text empty. For example, ("", [1]) gives empty text and
  // one parameter.
  if (py::truthy(text)) st.text = py::text_of(text);
  nb::handle values = PyTuple_GET_ITEM(pair.ptr(), 1);
  // None means no parameters. Any other iterable is drained in order into st.params.
  if (!values.is_none()) {
    nb::object it = nb::steal(PyObject_GetIter(values.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* v = PyIter_Next(it.ptr())) st.params.push_back(nb::steal(v));
    // PyIter_Next returns null both at the end and on error, and this check tells the two apart.
    if (PyErr_Occurred()) throw nb::python_error();
  }
  return st;
}

// A (text, parameter) pair returned by a Python replacement.
Condition condition_from(nb::handle result) {
  // Same shape check as statement_from. The parameter here is a single object, not an iterable.
  nb::object pair = nb::steal(PySequence_Tuple(result.ptr()));
  if (!pair.is_valid()) throw nb::python_error();
  if (PyTuple_GET_SIZE(pair.ptr()) != 2)
    throw nb::type_error("a filter statement must return a (text, parameter) pair");
  Condition c;
  nb::handle text = PyTuple_GET_ITEM(pair.ptr(), 0);
  if (py::truthy(text)) c.text = py::text_of(text);
  // Taken as given, so None stays None and Condition::result sends it back unchanged.
  c.param = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
  return c;
}

// None or "" gives an empty string, which callers such as order_by_terms treat as "no clause".
std::string text_from(nb::handle result) {
  return py::truthy(result) ? py::text_of(result) : std::string();
}

inline bool is_str(nb::handle h) { return PyUnicode_Check(h.ptr()); }
inline bool is_dict(nb::handle h) { return PyDict_Check(h.ptr()); }
inline bool is_list(nb::handle h) { return PyList_Check(h.ptr()); }
// An unset handle counts as None, matching or_none, which turns such a handle into None before it
// reaches Python.
inline bool is_list_or_none(nb::handle h) { return !h.is_valid() || h.is_none() || is_list(h); }
inline nb::handle or_none(nb::handle h) { return h.is_valid() ? h : nb::none(); }

}  // namespace

// Same lazy caching as name_object, but keyed by hook. The returned pointer is borrowed from the
// slot.
PyObject* hook_name_object(Builder::Hook hook) {
  PyObject*& slot = g_hook_names[hook];
  if (!slot) slot = interned(hook_name(hook));
  return slot;
}

// ---------------------------------------------------------------- own bodies

nb::object ops::fields_map(Builder&, nb::handle, nb::handle field_name, nb::handle) {
  // The builder's own mapping is the identity: a field name maps to itself whatever the table or
  // class version.
  return nb::borrow(field_name);
}
nb::object ops::field_reverse_map(Builder&, nb::handle, nb::handle column, nb::handle) {
  return nb::borrow(column);
}

// ---------------------------------------------------------------- results

nb::tuple Statement::params_tuple() const {
  // PyTuple_SET_ITEM steals a reference, so each parameter is inc_ref'd first and the Statement
  // keeps its own. Every slot is filled before the tuple is handed out.
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(params.size()));
  if (!t) throw nb::python_error();
  for (size_t i = 0; i < params.size(); ++i)
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), params[i].inc_ref().ptr());
  return nb::steal<nb::tuple>(t);
}

nb::list Statement::params_list() const {
  // Same reference handling as params_tuple, building a list instead of a tuple.
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(params.size()));
  if (!l) throw nb::python_error();
  for (size_t i = 0; i < params.size(); ++i)
    PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), params[i].inc_ref().ptr());
  return nb::steal<nb::list>(l);
}

nb::str Statement::text_str() const {
  // Reuses text_object when one is set. Otherwise it builds a new str from text.
  return text_object.is_valid() ? nb::borrow<nb::str>(text_object) : make_str(text);
}

nb::tuple Statement::write_result() const { return nb::make_tuple(text_str(), params_tuple()); }
// Unlike write_result, this always builds the text from text and returns the parameters as a list,
// not a tuple.
nb::tuple Statement::read_result() const { return nb::make_tuple(make_str(text), params_list()); }
nb::tuple Condition::result() const {
  return nb::make_tuple(make_str(text), param.is_valid() ? nb::handle(param) : nb::handle(Py_None));
}

// The entry is copied to the heap and never freed. own is true only for an unmapped entry whose
// body equals the builder's own body at the same index, and ours() reads that flag. The index
// lookup is valid because of the static_assert above.
void detail::register_hook(nb::handle function, const HookEntry& entry) {
  auto* kept = new HookEntry(entry);  // kept for the process
  kept->own = !kept->map_of && kept->body == kOwnBodies[kept->body.index()];
  py::register_native(function, kept);
}

// Once set, ensure_registry stops importing the mixin module.
void builder_class_created() { g_builder_loaded = true; }

// ---------------------------------------------------------------- dispatch

Builder::Builder(nb::handle self) : self_(self) {}

// Resolves the hook's state from the object's current attribute and stores it in the slot. An
// attribute whose registered entry belongs to another hook counts as replaced, so it is called
// through Python. An entry with map_of is kMapped, and any other matching entry is kNative.
Builder::Slot::State Builder::find_state(Hook hook) {
  Slot& s = slots_[hook];
  ensure_registry();
  const HookEntry* entry = py::native_of<HookEntry>(self_, hook_name_object(hook));
  if (entry && entry->hook() == hook) {
    s.state = entry->map_of ? Slot::kMapped : Slot::kNative;
    s.entry = entry;
  } else {
    s.state = Slot::kReplaced;
  }
  return s.state;
}

// True only when the attribute is a registered native entry carrying the builder's own body. A
// native entry with another body gives false.
bool Builder::ours(Hook hook) { return state(hook) == Slot::kNative && slots_[hook].entry->own; }

namespace {

// Equal keys of the name-map memo: the same object, or equal exact texts.
bool same_key(nb::handle a, nb::handle b) {
  // Matching objects are equal at once. Otherwise both must be exact str with the same text, so a
  // str subclass only ever matches itself and gets its own memo entry.
  if (a.ptr() == b.ptr()) return true;
  return PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()) &&
         py::same_text(a.ptr(), b.ptr());
}

}  // namespace

// Memoises map_of's result per (hook, table, class_version) in name_maps_ with a linear search. A
// None result is memoised too. Callers reach this only after checking that the state is kMapped,
// so slots_[hook].entry is set.
nb::object Builder::map_name(Hook hook, nb::handle table, nb::handle name,
                             nb::handle class_version) {
  nb::handle map;
  for (const NameMap& m : name_maps_)
    if (m.hook == hook && same_key(m.table, table) && same_key(m.class_version, class_version)) {
      map = m.map;
      break;
    }
  if (!map.is_valid()) {
    nb::object found = slots_[hook].entry->map_of(table, class_version);
    name_maps_.push_back(NameMap{hook, nb::borrow(table), nb::borrow(class_version), found});
    // The map is read from back() after push_back, because push_back may reallocate the vector.
    // The handle stays alive while the entry is kept.
    map = name_maps_.back().map;
  }
  // None means "no renaming": the name comes back unchanged.
  if (map.is_none()) return nb::borrow(name);
  // With an exact dict, a missing key returns the name itself, so {"id": "_id"} maps "id" to "_id"
  // and "name" to "name". Errors raised while hashing or comparing keys propagate.
  if (PyDict_CheckExact(map.ptr())) {
    PyObject* v = PyDict_GetItemWithError(map.ptr(), name.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(name);
  }
  // Any other mapping is asked through get(name, name), with the same fallback to the name itself.
  return map.attr("get")(name, name);
}

// The bound attribute is fetched once per Builder and cached, so a later reassignment on the
// object is not seen by this Builder.
nb::object Builder::attr(Hook hook) {
  Slot& s = slots_[hook];
  if (!s.fn.is_valid()) s.fn = self_.attr(nb::handle(hook_name_object(hook)));
  return s.fn;
}

// A dialect text taken from the object, else from the module of the first class of
// its MRO whose module defines it, else `own`.
std::string Builder::read_dialect_text(PyObject* name, std::string_view own) {
  // The object's attribute lookup comes first, which also finds values set on its classes.
  if (nb::object v = py::optional_attr(self_, name); v.is_valid()) return py::to_str(v);
  nb::handle modules = PyImport_GetModuleDict();
  PyObject* mro = Py_TYPE(self_.ptr())->tp_mro;
  if (mro) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
      PyObject* cls = PyTuple_GET_ITEM(mro, i);
      PyObject* cls_dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
      if (!cls_dict) continue;
      // Only the class's own __module__ entry is read, and a class without one is skipped.
      PyObject* module_name =
          PyDict_GetItemWithError(cls_dict, name_object(g_module_attr, "__module__"));
      if (!module_name) {
        if (PyErr_Occurred()) throw nb::python_error();
        continue;
      }
      // The module is looked up in sys.modules only. A module that is not loaded is skipped rather
      // than imported.
      PyObject* module = PyDict_GetItemWithError(modules.ptr(), module_name);
      if (!module) {
        if (PyErr_Occurred()) throw nb::python_error();
        continue;
      }
      if (nb::object v = py::optional_attr(module, name); v.is_valid()) return py::to_str(v);
    }
  }
  return std::string(own);
}

// Read once from TABLE_SEPARATOR and cached as a string, with no dialect fallback, so a missing
// attribute raises. The view stays valid as long as the Builder does.
std::string_view Builder::table_separator() {
  if (!table_separator_)
    table_separator_ =
        py::to_str(self_.attr(nb::handle(name_object(g_table_separator, "TABLE_SEPARATOR"))));
  return *table_separator_;
}

std::string_view Builder::column_separator() {
  if (!column_separator_)
    column_separator_ =
        py::to_str(self_.attr(nb::handle(name_object(g_column_separator, "COLUMN_SEPARATOR"))));
  return *column_separator_;
}

// Cached as the object itself, with no conversion.
nb::handle Builder::operator_map() {
  if (!operator_map_.is_valid())
    operator_map_ = self_.attr(nb::handle(name_object(g_operator_map, "SQL_OPERATOR_MAP")));
  return operator_map_;
}

const Dialect& Builder::dialect() {
  if (!dialect_) dialect_ = &dialect_of(self_);
  return *dialect_;
}

// The object's or its module's METADATA_SELECT_STATEMENT wins over the dialect's text. The result
// is cached after the first read.
std::string_view Builder::metadata_select_statement() {
  if (!metadata_statement_)
    metadata_statement_ =
        read_dialect_text(name_object(g_metadata_statement, "METADATA_SELECT_STATEMENT"),
                          dialect().metadata_select_statement);
  return *metadata_statement_;
}

std::string_view Builder::metadata_select_field() {
  if (!metadata_field_) {
    metadata_field_ = read_dialect_text(name_object(g_metadata_field, "METADATA_SELECT_FIELD"),
                                        dialect().metadata_select_field_text());
  }
  return *metadata_field_;
}

// Same lookup order and caching for LIMIT_OFFSET_CLAUSE, falling back to the dialect's page
// clause.
std::string_view Builder::page_clause() {
  if (!page_clause_)
    page_clause_ =
        read_dialect_text(name_object(g_page_clause, "LIMIT_OFFSET_CLAUSE"), dialect().page_clause);
  return *page_clause_;
}

// ---------------------------------------------------------------- operations
// Each runs the C++ implementation when the object's attribute is the builder's own
// function and the arguments have the declared kinds; otherwise it calls the
// attribute (a replacement, or our own function, which then raises the type error).

bool Builder::maps_fields_natively(nb::handle table) {
  // Native always qualifies. Mapped qualifies only when a memo entry for this table at the latest
  // version already exists and holds None or an exact dict, so no Python call would be needed.
  // Before map_name has run once for that table, this returns false.
  Slot::State st = state(kFieldsMap);
  if (!is_str(table)) return false;
  if (st == Slot::kNative) return true;
  if (st != Slot::kMapped) return false;
  for (const NameMap& m : name_maps_)
    if (m.hook == kFieldsMap && same_key(m.table, table) &&
        same_key(m.class_version, fw::versions_latest()))
      return m.map.is_none() || PyDict_CheckExact(m.map.ptr());
  return false;
}

// Only the mapped state counts here. A native reverse body gives false.
bool Builder::reverse_maps_natively(nb::handle table, nb::handle class_version) {
  if (!is_str(table) || state(kFieldReverseMap) != Slot::kMapped) return false;
  for (const NameMap& m : name_maps_)
    if (m.hook == kFieldReverseMap && same_key(m.table, table) &&
        same_key(m.class_version, class_version))
      return m.map.is_none() || PyDict_CheckExact(m.map.ptr());
  return false;
}

nb::object Builder::fields_map(nb::handle table, nb::handle field_name) {
  if (is_str(table) && is_str(field_name)) {
    // fields_map always maps at fw::versions_latest(). A non-str table or field name goes through
    // the Python attribute.
    if (auto f = native<kFieldsMap>()) return f(*this, table, field_name, fw::versions_latest());
    if (state(kFieldsMap) == Slot::kMapped)
      return map_name(kFieldsMap, table, field_name, fw::versions_latest());
  }
  return attr(kFieldsMap)(table, field_name, fw::versions_latest());
}

nb::object Builder::field_reverse_map(nb::handle table, nb::handle column,
                                      nb::handle class_version) {
  if (is_str(table) && is_str(column)) {
    if (auto f = native<kFieldReverseMap>()) return f(*this, table, column, class_version);
    if (state(kFieldReverseMap) == Slot::kMapped)
      return map_name(kFieldReverseMap, table, column, class_version);
  }
  return attr(kFieldReverseMap)(table, column, class_version);
}

nb::object Builder::to_sql_value(nb::handle value, nb::handle field, bool as_param) {
  // The builder's own body also receives the field and as_param. Any other native body or
  // replacement receives only the value.
  if (ours(kToSqlValue)) return own_sql_value(value, field, as_param);
  if (auto f = native<kToSqlValue>()) return f(value);
  return attr(kToSqlValue)(value);
}

Statement Builder::build_insert_statement(nb::handle table, nb::handle data) {
  if (auto f = native<kBuildInsert>(); f && is_str(table) && is_dict(data))
    return f(*this, table, data);
  return statement_from(attr(kBuildInsert)(table, data));
}

Statement Builder::build_bulk_insert_statement(nb::handle table, nb::handle rows) {
  if (auto f = native<kBuildBulkInsert>(); f && is_str(table) && is_list(rows))
    return f(*this, table, rows);
  return statement_from(attr(kBuildBulkInsert)(table, rows));
}

Statement Builder::build_delete_statement(nb::handle table, nb::handle data) {
  if (auto f = native<kBuildDelete>(); f && is_str(table) && is_dict(data))
    return f(*this, table, data, /*newest_row_only=*/false);
  return statement_from(attr(kBuildDelete)(table, data));
}

// A replacement's plain delete statement is turned into the newest-row form by rewriting its text,
// and its parameters are kept as returned.
Statement Builder::build_delete_newest_row_statement(nb::handle table, nb::handle data) {
  if (auto f = native<kBuildDelete>(); f && is_str(table) && is_dict(data))
    return f(*this, table, data, /*newest_row_only=*/true);
  Statement st = statement_from(attr(kBuildDelete)(table, data));
  st.text = ops::delete_newest_row_only(*this, table, std::move(st.text));
  return st;
}

Statement Builder::build_bulk_delete_statement(nb::handle table, nb::handle rows) {
  if (auto f = native<kBuildBulkDelete>(); f && is_str(table) && is_list(rows))
    return f(*this, table, rows);
  return statement_from(attr(kBuildBulkDelete)(table, rows));
}

Statement Builder::build_select_statement(nb::handle table, nb::handle query_specifier,
                                          nb::handle conditions, nb::handle pagination,
                                          nb::handle order_by, bool use_internal_meta_tables) {
  // order_by must be a list, None or unset for the native body. Every optional argument reaches
  // either path as None when unset.
  if (auto f = native<kBuildSelect>(); f && is_str(table) && is_list_or_none(order_by))
    return f(*this, table, or_none(query_specifier), or_none(conditions), or_none(pagination),
             or_none(order_by), use_internal_meta_tables);
  return statement_from(attr(kBuildSelect)(
      table, or_none(query_specifier), or_none(conditions), or_none(pagination), or_none(order_by),
      nb::arg("use_internal_meta_tables") = use_internal_meta_tables));
}

Statement Builder::build_count_statement(nb::handle table, nb::handle conditions,
                                         bool use_internal_meta_tables) {
  if (auto f = native<kBuildCount>(); f && is_str(table))
    return f(*this, table, or_none(conditions), use_internal_meta_tables);
  return statement_from(attr(kBuildCount)(
      table, or_none(conditions), nb::arg("use_internal_meta_tables") = use_internal_meta_tables));
}

Statement Builder::select_statement(nb::handle table, std::string_view select_only,
                                    nb::handle conditions, nb::handle pagination,
                                    nb::handle order_by, bool is_internal_table) {
  // The native body receives pagination and order_by as given, possibly unset, while only
  // conditions go through or_none.
  if (auto f = native<kSelectStatement>(); f && is_str(table))
    return f(*this, table, select_only, or_none(conditions), pagination, order_by,
             is_internal_table);
  nb::object fn = attr(kSelectStatement);
  // When both pagination and order_by are unset, they are left out of the call, so a replacement
  // without those parameters still works. Otherwise both are passed, with None for an unset one.
  if (!pagination.is_valid() && !order_by.is_valid())
    return statement_from(fn(table, nb::arg("select_only") = make_str(select_only),
                             nb::arg("conditions") = or_none(conditions),
                             nb::arg("is_internal_table") = is_internal_table));
  return statement_from(fn(
      table, nb::arg("select_only") = make_str(select_only),
      nb::arg("conditions") = or_none(conditions), nb::arg("pagination") = or_none(pagination),
      nb::arg("order_by") = or_none(order_by), nb::arg("is_internal_table") = is_internal_table));
}

Statement Builder::select_with_internal_meta_statement(nb::handle table,
                                                       const SelectList& select_only,
                                                       nb::handle conditions, nb::handle pagination,
                                                       nb::handle order_by) {
  if (auto f = native<kSelectWithMeta>(); f && is_str(table))
    return f(*this, table, select_only, or_none(conditions), pagination, order_by);
  nb::object fn = attr(kSelectWithMeta);
  // Same rule as select_statement: pagination and order_by are sent only when at least one of them
  // is set.
  if (!pagination.is_valid() && !order_by.is_valid())
    return statement_from(fn(table, nb::arg("select_only") = make_str(select_only.text),
                             nb::arg("conditions") = or_none(conditions)));
  return statement_from(fn(table, nb::arg("select_only") = make_str(select_only.text),
                           nb::arg("conditions") = or_none(conditions),
                           nb::arg("pagination") = or_none(pagination),
                           nb::arg("order_by") = or_none(order_by)));
}

Statement Builder::get_conditions_statement(nb::handle table, nb::handle conditions, Flags flags,
                                            bool is_grouped, bool pass_grouped) {
  // The native body always receives is_grouped.
  if (auto f = native<kGetConditions>(); f && is_str(table))
    return f(*this, table, or_none(conditions), flags, is_grouped);
  nb::object fn = attr(kGetConditions);
  // A replacement gets is_grouped only when pass_grouped asks for it.
  if (pass_grouped)
    return statement_from(fn(table, or_none(conditions),
                             nb::arg("is_internal_table") = flags.is_internal_table,
                             nb::arg("use_internal_meta_tables") = flags.use_internal_meta_tables,
                             nb::arg("is_grouped") = is_grouped));
  return statement_from(fn(table, or_none(conditions),
                           nb::arg("is_internal_table") = flags.is_internal_table,
                           nb::arg("use_internal_meta_tables") = flags.use_internal_meta_tables));
}

Condition Builder::get_filter_statement(nb::handle table, nb::handle filter_item, Flags flags) {
  if (auto f = native<kGetFilter>(); f && is_str(table)) return f(*this, table, filter_item, flags);
  return condition_from(
      attr(kGetFilter)(table, filter_item, nb::arg("is_internal_table") = flags.is_internal_table,
                       nb::arg("use_internal_meta_tables") = flags.use_internal_meta_tables));
}

Condition Builder::nested_filter_statement(nb::handle table, nb::handle field_name,
                                           nb::handle nested_fields,
                                           nb::handle sql_operator_template, nb::handle value,
                                           nb::handle value_type, Flags flags, bool checked) {
  // Only the native body receives checked. A replacement gets value_type and the two flags as
  // keywords.
  if (auto f = native<kNestedFilter>();
      f && is_str(table) && is_str(field_name) && is_str(nested_fields))
    return f(*this, table, field_name, nested_fields, sql_operator_template, value, value_type,
             flags, checked);
  return condition_from(attr(kNestedFilter)(
      table, field_name, nested_fields, sql_operator_template, value,
      nb::arg("value_type") = value_type, nb::arg("is_internal_table") = flags.is_internal_table,
      nb::arg("use_internal_meta_tables") = flags.use_internal_meta_tables));
}

std::string Builder::resolve_nested_field_name(nb::handle table, nb::handle field_name,
                                               nb::handle nested_fields, nb::handle value_type,
                                               Flags flags) {
  if (auto f = native<kResolveNested>();
      f && is_str(table) && is_str(field_name) && is_str(nested_fields))
    return f(*this, table, field_name, nested_fields, value_type, flags);
  nb::object fn = attr(kResolveNested);
  // value_type is sent as a keyword only when it is set.
  if (value_type.is_valid())
    return text_from(fn(table, field_name, nested_fields, nb::arg("value_type") = value_type,
                        nb::arg("is_internal_table") = flags.is_internal_table,
                        nb::arg("use_internal_meta_tables") = flags.use_internal_meta_tables));
  return text_from(fn(table, field_name, nested_fields,
                      nb::arg("is_internal_table") = flags.is_internal_table,
                      nb::arg("use_internal_meta_tables") = flags.use_internal_meta_tables));
}

std::string Builder::build_order_by_statement(nb::handle table, nb::handle order_by, Flags flags) {
  if (auto f = native<kBuildOrderBy>(); f && is_str(table) && is_list_or_none(order_by))
    return f(*this, table, order_by, flags);
  return text_from(attr(kBuildOrderBy)(
      table, or_none(order_by), nb::arg("is_internal_table") = flags.is_internal_table,
      nb::arg("use_internal_meta_tables") = flags.use_internal_meta_tables));
}

std::string Builder::order_by_terms(nb::handle table, nb::handle order_by, Flags flags) {
  // With the builder's own order-by body, the terms come straight from ops::order_by_terms without
  // building the clause.
  if (ours(kBuildOrderBy) && is_str(table) && is_list_or_none(order_by))
    return ops::order_by_terms(*this, table, order_by, flags);
  std::string text = build_order_by_statement(table, order_by, flags);
  if (text.empty()) return text;
  // Strips the " ORDER BY " prefix by its length of ten characters, for example " ORDER BY a ASC"
  // becomes "a ASC". A non-empty text is taken to begin with that prefix, and a text shorter than
  // ten characters makes substr throw std::out_of_range.
  return std::string(std::string_view(text).substr(std::string_view(" ORDER BY ").size()));
}

// The group-by clause is built from the same order_by list shape as build_order_by_statement.
std::string Builder::build_group_by_statement(nb::handle table, nb::handle order_by, Flags flags) {
  if (auto f = native<kBuildGroupBy>(); f && is_str(table) && is_list_or_none(order_by))
    return f(*this, table, order_by, flags);
  return text_from(attr(kBuildGroupBy)(
      table, or_none(order_by), nb::arg("is_internal_table") = flags.is_internal_table,
      nb::arg("use_internal_meta_tables") = flags.use_internal_meta_tables));
}

// Acts only for dialects with json_place_typed and a str table. It clears the cached description
// so described_type fetches it again; otherwise the earlier state stays.
void Builder::describes(nb::handle table) {
  if (dialect().json_place_typed && PyUnicode_Check(table.ptr())) {
    described_table_ = nb::borrow(table);
    description_ = nb::object();
  }
}

std::string Builder::described_type(nb::handle table, std::string_view column) {
  // Gives an empty string unless the table equals the one set by describes.
  if (!described_table_.is_valid() || !described_table_.equal(table)) return {};
  // Described at most once per describes call.
  if (!description_.is_valid()) description_ = describe_table(described_table_);
  if (!PyDict_Check(description_.ptr())) return {};
  nb::str key = py::make_str(column);
  PyObject* type = PyDict_GetItemWithError(description_.ptr(), key.ptr());
  if (!type) {
    if (PyErr_Occurred()) throw nb::python_error();
    return {};
  }
  // A column that is missing or whose type is not a str gives an empty string.
  if (!PyUnicode_Check(type)) return {};
  return py::to_str(nb::handle(type));
}

nb::object Builder::describe_table(nb::handle table) {
  if (auto f = native<kDescribeTable>(); f && is_str(table)) return f(*this, table);
  return attr(kDescribeTable)(table);
}

// Rows can be built directly only when the describe, result and field hooks all carry the
// builder's own bodies and the reverse map is native or mapped, not replaced.
bool Builder::makes_rows_directly(nb::handle table) {
  return ours(kDescribeTable) && ours(kProcessResult) && ours(kProcessField) &&
         state(kFieldReverseMap) != Slot::kReplaced && is_str(table);
}

nb::object Builder::process_result(nb::handle table, nb::handle result,
                                   nb::handle table_description) {
  // result and table_description must be dicts or dict subclasses for the native body. Otherwise
  // the Python attribute is called with them as given.
  if (auto f = native<kProcessResult>();
      f && is_str(table) && is_dict(result) && is_dict(table_description))
    return f(*this, table, result, table_description);
  return attr(kProcessResult)(table, result, table_description);
}

nb::object Builder::process_field(nb::handle field_type, nb::handle value) {
  // A field_type that is not a str goes to the Python attribute.
  if (auto f = native<kProcessField>(); f && is_str(field_type)) return f(field_type, value);
  return attr(kProcessField)(field_type, value);
}

}  // namespace orvane::sql
