#include "py/arguments.h"

#include <string>

namespace orvane::py {

namespace {

LazyAttr address_type("orvane_utils.models.data_models.address", "Address");
LazyAttr q_type("orvane_utils.query.utils", "Q");
LazyAttr query_specifier_type("orvane_utils.query.data_models.query_specifier", "QuerySpecifier");
LazyAttr order_by_type("orvane_utils.query.data_models.order_by", "OrderBy");

// isinstance(value, kind) for a framework class: the exact type, else a subclass (a
// class registered as a virtual subclass does not count).
bool is_kind(nb::handle value, PyObject* type) {
  PyTypeObject* own = Py_TYPE(value.ptr());
  if (reinterpret_cast<PyObject*>(own) == type) return true;
  if (PyType_Check(type)) return PyType_IsSubtype(own, reinterpret_cast<PyTypeObject*>(type));
  int r = PyObject_IsInstance(value.ptr(), type);
  if (r < 0) throw nb::python_error();
  return r != 0;
}

}  // namespace

void refuse_kind(const char* name, const char* kind, nb::handle value, const char* operation,
                 Py_ssize_t item) {
  std::string message =
      std::string(name) + " must be " + kind + ", not " + Py_TYPE(value.ptr())->tp_name;
  if (operation)
    message = std::string(operation) + " item " + std::to_string(item) + ": " + message;
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw nb::python_error();
}

void check_address(nb::handle value, const char* name, const char* operation, Py_ssize_t item) {
  if (!is_kind(value, address_type.get().ptr()))
    refuse_kind(name, "an Address", value, operation, item);
}

void check_conditions(nb::handle value) {
  if (!value.is_none() && !is_kind(value, q_type.get().ptr()))
    refuse_kind("conditions", "a Q or None", value);
}

void check_query_specifier(nb::handle value) {
  if (!value.is_none() && !is_kind(value, query_specifier_type.get().ptr()))
    refuse_kind("query_specifier", "a QuerySpecifier or None", value);
}

void check_order_by(nb::handle value) {
  if (value.is_none()) return;
  if (!PyList_Check(value.ptr())) refuse_kind("order_by", "a list of OrderBy or None", value);
  PyObject* type = order_by_type.get().ptr();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
    nb::handle item = PyList_GET_ITEM(value.ptr(), i);
    if (!is_kind(item, type)) {
      const std::string name = "order_by[" + std::to_string(i) + "]";
      refuse_kind(name.c_str(), "an OrderBy", item);
    }
  }
}

}  // namespace orvane::py
