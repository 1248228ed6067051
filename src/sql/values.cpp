// Value conversion for storage: the value a data or filter value is bound as.
#include "json/json.h"
#include "sql/builder.h"
#include "sql/dialect.h"
#include "sql/framework.h"
#include "time/epoch.h"

namespace orvane::sql {

nb::object to_sql_value(nb::handle value) {
  bool json_held_nul = false;
  return to_sql_value_noting_nul(value, json_held_nul);
}

nb::object to_sql_value_noting_nul(nb::handle value, bool& json_held_nul) {
  // The common kinds first: nothing to convert, or JSON text straight away.
  if (bound_unchanged(value.ptr())) return nb::borrow(value);
  PyTypeObject* tp = Py_TYPE(value.ptr());
  if (tp == &PyList_Type || tp == &PyDict_Type) return json::dumps(value, json_held_nul);

  // 1. An enumeration member gives its value, unconverted.
  if (fw::is_instance(value, fw::enum_base())) return value.attr("value");
  // 2. Dates and date-times: whole epoch seconds.
  if (time::is_date(value)) return nb::int_(time::epoch_seconds(value));
  // 3. A model stands for its reference.
  nb::object v = nb::borrow(value);
  if (fw::is_instance(v, fw::model_base())) v = v.attr("get_metadata")().attr("reference");
  // 4. A reference is stored as its JSON, under field names.
  if (fw::is_instance(v, fw::reference()))
    return v.attr("model_dump_json")(nb::arg("by_alias") = false);
  // 5. Lists and dictionaries (subclasses too) as JSON text.
  if (PyList_Check(v.ptr()) || PyDict_Check(v.ptr())) return json::dumps(v, json_held_nul);
  // 6. Everything else unchanged.
  return v;
}

nb::object Builder::own_converted_value(nb::handle value) {
  bool json_held_nul = false;
  nb::object converted = to_sql_value_noting_nul(value, json_held_nul);
  if (json_held_nul)
    if (auto refuse = dialect().refuse_json_nul) refuse(value);
  return converted;
}

}  // namespace orvane::sql
