// Value conversion for storage: the value a data or filter value is bound as.
#include "json/json.h"
#include "sql/builder.h"
#include "sql/framework.h"
#include "time/epoch.h"

namespace orvane::sql {

nb::object to_sql_value(nb::handle value) {
  PyObject* o = value.ptr();
  PyTypeObject* tp = Py_TYPE(o);
  // The common kinds first: nothing to convert, or JSON text straight away.
  if (o == Py_None || tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyFloat_Type ||
      tp == &PyBool_Type || tp == &PyBytes_Type)
    return nb::borrow(value);
  if (tp == &PyList_Type || tp == &PyDict_Type) return json::dumps(value);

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
  if (PyList_Check(v.ptr()) || PyDict_Check(v.ptr())) return json::dumps(v);
  // 6. Everything else unchanged.
  return v;
}

}  // namespace orvane::sql
