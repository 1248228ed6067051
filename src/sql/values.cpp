// Value conversion for storage: the value a data or filter value is bound as.
#include "json/json.h"
#include "sql/builder.h"
#include "sql/dialect.h"
#include "sql/framework.h"
#include "time/epoch.h"

namespace orvane::sql {

nb::object to_sql_value(nb::handle value) {
  json::Held held;
  return to_sql_value_noting(value, held);
}

nb::object to_sql_value_noting(nb::handle value, json::Held& held) {
  // The common kinds first: nothing to convert, or JSON text straight away.
  if (bound_unchanged(value.ptr())) return nb::borrow(value);
  PyTypeObject* tp = Py_TYPE(value.ptr());
  if (tp == &PyList_Type || tp == &PyDict_Type) return json::dumps(value, held);

  // 1. An enumeration member gives its value, unconverted.
  if (fw::is_instance(value, fw::enum_base())) return value.attr("value");
  // 2. Dates and date-times: whole epoch seconds.
  if (time::is_date(value)) return nb::int_(time::epoch_seconds(value));
  // 3. A model stands for its reference.
  nb::object v = nb::borrow(value);
  if (fw::is_instance(v, fw::model_base())) v = v.attr("get_metadata")().attr("reference");
  // 4. A reference is stored as its JSON, under field names.
  if (fw::is_instance(v, fw::reference())) {
    nb::object text = v.attr("model_dump_json")(nb::arg("by_alias") = false);
    if (PyUnicode_Check(text.ptr())) {
      Py_ssize_t size = 0;
      const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
      if (!s) throw nb::python_error();
      held = json::escapes_in(std::string_view(s, static_cast<std::size_t>(size)));
    }
    return text;
  }
  // 5. Lists and dictionaries (subclasses too) as JSON text.
  if (PyList_Check(v.ptr()) || PyDict_Check(v.ptr())) return json::dumps(v, held);
  // 6. Everything else unchanged.
  return v;
}

nb::object Builder::own_converted_value(nb::handle value, nb::handle field) {
  json::Held held;
  nb::object converted = to_sql_value_noting(value, held);
  if (held.any())
    if (auto refuse = dialect().refuse_json_text)
      refuse(field.is_valid() ? field : nb::none(), value, converted, held);
  return converted;
}

}  // namespace orvane::sql
