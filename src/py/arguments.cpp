/*
 * Checks that the arguments of store operations have the framework's Python types, raising
 * TypeError before the operation does anything else. The four class references are held as
 * LazyAttr objects and read through get() at each check. Every failure goes through refuse_kind,
 * which sets the Python TypeError and throws nb::python_error so that the error reaches the
 * caller.
 */
#include "py/arguments.h"

#include <string>

namespace orvane::py {

namespace {

LazyAttr address_type("orvane_utils.models.data_models.address", "Address");
LazyAttr q_type("orvane_utils.query.utils", "Q");
LazyAttr query_specifier_type("orvane_utils.query.data_models.query_specifier", "QuerySpecifier");
LazyAttr order_by_type("orvane_utils.query.data_models.order_by", "OrderBy");

}  // namespace

void refuse_kind(const char* name, const char* kind, nb::handle value, const char* operation,
                 Py_ssize_t item) {
  std::string message =
      std::string(name) + " must be " + kind + ", not " + Py_TYPE(value.ptr())->tp_name;
  // E.g. operation "put_many", item 2, and a str value give "put_many item 2: address must be an
  // Address, not str".
  if (operation)
    message = std::string(operation) + " item " + std::to_string(item) + ": " + message;
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw nb::python_error();
}

void check_address(nb::handle value, const char* name, const char* operation, Py_ssize_t item) {
  if (!is_instance(value, address_type.get()))
    refuse_kind(name, "an Address", value, operation, item);
}

void check_conditions(nb::handle value) {
  // None is accepted before any type comparison.
  if (!value.is_none() && !is_instance(value, q_type.get()))
    refuse_kind("conditions", "a Q or None", value);
}

void check_query_specifier(nb::handle value) {
  if (!value.is_none() && !is_instance(value, query_specifier_type.get()))
    refuse_kind("query_specifier", "a QuerySpecifier or None", value);
}

void check_order_by(nb::handle value) {
  if (value.is_none()) return;
  // Only a list or a list subclass is accepted, so a tuple is refused; an empty list passes.
  if (!PyList_Check(value.ptr())) refuse_kind("order_by", "a list of OrderBy or None", value);
  nb::handle type = order_by_type.get();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
    nb::handle item = PyList_GET_ITEM(value.ptr(), i);
    if (!is_instance(item, type)) {
      // The index goes into the name, e.g. "order_by[1] must be an OrderBy, not str".
      const std::string name = "order_by[" + std::to_string(i) + "]";
      refuse_kind(name.c_str(), "an OrderBy", item);
    }
  }
}

}  // namespace orvane::py
