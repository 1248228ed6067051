#include "store/model_copy.h"

#include "py/dispatch.h"
#include "store/support.h"

namespace orvane::store::detail {

namespace {

struct Pydantic {
  PyObject* model_copy = nullptr;  // BaseModel.model_copy
  PyObject* copy = nullptr;        // BaseModel.__copy__
  PyObject* object_new = nullptr;  // object.__new__
  PyObject* name_model_copy, *name_copy, *name_new, *name_dict, *name_extra, *name_fields_set,
      *name_private;
};

// pydantic's BaseModel functions, once pydantic is loaded (a model is an instance of
// it, so it is by the time a model is copied); nullptr before.
const Pydantic* pydantic() {
  static Pydantic p;
  static bool ready = false;
  if (ready) return &p;
  nb::object module = nb::steal(PyImport_GetModule(py::interned("pydantic")));
  if (!module.is_valid()) {
    if (PyErr_Occurred()) throw nb::python_error();
    return nullptr;
  }
  nb::object base = py::optional_attr(module, py::interned("BaseModel"));
  if (!base.is_valid() || !PyType_Check(base.ptr())) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(base.ptr());
  p.name_model_copy = py::interned("model_copy");
  p.name_copy = py::interned("__copy__");
  p.name_new = py::interned("__new__");
  p.name_dict = py::interned("__dict__");
  p.name_extra = py::interned("__pydantic_extra__");
  p.name_fields_set = py::interned("__pydantic_fields_set__");
  p.name_private = py::interned("__pydantic_private__");
  p.model_copy = py::find_on_type(type, p.name_model_copy);
  p.copy = py::find_on_type(type, p.name_copy);
  p.object_new = py::find_on_type(&PyBaseObject_Type, p.name_new);
  if (!p.model_copy || !p.copy || !p.object_new) return nullptr;
  // Kept for the life of the process, with pydantic's class.
  Py_INCREF(p.model_copy);
  Py_INCREF(p.copy);
  Py_INCREF(p.object_new);
  base.release();
  ready = true;
  return &p;
}

// A shallow copy of an exact dict, None kept; null for anything else.
nb::object dict_or_none_copy(nb::handle v) {
  if (v.is_none()) return nb::none();
  if (!PyDict_CheckExact(v.ptr())) return nb::object();
  return nb::steal(PyDict_Copy(v.ptr()));
}

void set(PyObject* obj, PyObject* name, nb::handle value) {
  if (PyObject_GenericSetAttr(obj, name, value.ptr()) != 0) throw nb::python_error();
}

}  // namespace

nb::object model_copy(nb::handle obj) {
  const Pydantic* p = pydantic();
  PyTypeObject* type = Py_TYPE(obj.ptr());
  if (p && py::finds_function(obj, p->name_model_copy, p->model_copy) &&
      py::find_on_type(type, p->name_copy) == p->copy &&
      py::find_on_type(type, p->name_new) == p->object_new) {
    // What BaseModel.__copy__ reads, checked before anything is made.
    nb::object dict = nb::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
    if (!dict.is_valid()) throw nb::python_error();
    nb::object extra = getattr(obj, p->name_extra);
    nb::object fields_set = getattr(obj, p->name_fields_set);
    nb::object priv = py::optional_attr(obj, p->name_private);
    nb::object extra_copy = dict_or_none_copy(extra);
    if (PyDict_CheckExact(dict.ptr()) && extra_copy.is_valid() &&
        PySet_CheckExact(fields_set.ptr()) && (!priv.is_valid() || priv.is_none())) {
      nb::object empty = nb::steal(PyTuple_New(0));
      if (!empty.is_valid()) throw nb::python_error();
      nb::object copy = nb::steal(PyBaseObject_Type.tp_new(type, empty.ptr(), nullptr));
      if (!copy.is_valid()) throw nb::python_error();
      nb::object dict_copy = nb::steal(PyDict_Copy(dict.ptr()));
      nb::object fields_copy = nb::steal(PySet_New(fields_set.ptr()));
      if (!dict_copy.is_valid() || !fields_copy.is_valid()) throw nb::python_error();
      set(copy.ptr(), p->name_dict, dict_copy);
      set(copy.ptr(), p->name_extra, extra_copy);
      set(copy.ptr(), p->name_fields_set, fields_copy);
      set(copy.ptr(), p->name_private, nb::none());
      return copy;
    }
  }
  return call_method(obj, names().model_copy, {});
}

}  // namespace orvane::store::detail
