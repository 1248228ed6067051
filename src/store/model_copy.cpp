#include "store/model_copy.h"

#include "py/dispatch.h"
#include "store/support.h"

#include <cstdint>
#include <iterator>

namespace orvane::store::detail {

namespace {

struct Pydantic {
  PyObject* model_copy = nullptr;  // BaseModel.model_copy
  PyObject* copy = nullptr;        // BaseModel.__copy__
  PyObject* object_new = nullptr;  // object.__new__
  PyObject *name_model_copy, *name_copy, *name_new, *name_dict, *name_extra, *name_fields_set,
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

// The data descriptor (one with a setter) that the class `type` holds under `name`;
// nullptr when it holds none or something else.
PyObject* data_descriptor(PyTypeObject* type, PyObject* name) {
  PyObject* d = py::find_on_type(type, name);
  return d && Py_TYPE(d)->tp_descr_get && Py_TYPE(d)->tp_descr_set ? d : nullptr;
}

// What copying the instances of one model class takes, found once per class (while
// it keeps its version tag): whether the class keeps pydantic's copy, and the data
// descriptors of the four attributes the copy reads and sets (attribute lookup finds
// a data descriptor before anything else, so going to it directly is the same
// lookup). Borrowed: the class's MRO holds them.
struct CopyPlan {
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  bool native = false;
  PyObject *dict = nullptr, *extra = nullptr, *fields_set = nullptr, *priv = nullptr;
};

const CopyPlan& plan_of(PyTypeObject* type, const Pydantic& p) {
  static CopyPlan plans[16];
  const bool tagged = type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG;
  CopyPlan& plan = plans[(reinterpret_cast<std::uintptr_t>(type) >> 4) % std::size(plans)];
  if (tagged && plan.type == type && plan.tag == type->tp_version_tag) return plan;
  CopyPlan made;
  made.type = type;
  made.tag = type->tp_version_tag;
  made.dict = data_descriptor(type, p.name_dict);
  made.extra = data_descriptor(type, p.name_extra);
  made.fields_set = data_descriptor(type, p.name_fields_set);
  made.priv = data_descriptor(type, p.name_private);
  made.native = py::generic_lookup(type) &&
                py::find_on_type(type, p.name_model_copy) == p.model_copy &&
                py::find_on_type(type, p.name_copy) == p.copy &&
                py::find_on_type(type, p.name_new) == p.object_new &&
                !(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) && made.dict && made.extra &&
                made.fields_set && made.priv;
  if (!tagged) {
    made.type = nullptr;  // not remembered
    static CopyPlan untagged;
    untagged = made;
    return untagged;
  }
  plan = made;
  return plan;
}

// `obj.<name>` through the data descriptor the plan found for it; a null object when
// the descriptor raises AttributeError (an unset slot: attribute lookup would then go
// on to the class's __getattr__).
nb::object read(PyObject* descr, nb::handle obj) {
  PyObject* v = Py_TYPE(descr)->tp_descr_get(descr, obj.ptr(),
                                             reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
  if (v) return nb::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::object();
}

void set(PyObject* descr, PyObject* obj, nb::handle value) {
  if (Py_TYPE(descr)->tp_descr_set(descr, obj, value.ptr()) != 0) throw nb::python_error();
}

}  // namespace

namespace {

// What a model's copy is made of, read through the plan's descriptors.
struct Source {
  nb::object dict, extra, fields_set, priv;
};

// The plan of `obj`'s class when model_copy_native may copy it (pydantic's own copy,
// no `model_copy` in the instance dict), with what the copy reads; nullptr (nothing
// read) otherwise.
const CopyPlan* native_source(nb::handle obj, Source& source) {
  const Pydantic* p = pydantic();
  const CopyPlan* plan = p ? &plan_of(Py_TYPE(obj.ptr()), *p) : nullptr;
  if (!plan || !plan->native || py::in_instance_dict(obj, p->name_model_copy)) return nullptr;
  // What BaseModel.__copy__ reads, read before anything is made.
  source.dict = nb::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
  if (!source.dict.is_valid()) throw nb::python_error();
  source.extra = read(plan->extra, obj);
  source.fields_set = read(plan->fields_set, obj);
  source.priv = read(plan->priv, obj);
  return plan;
}

// Whether what `source` read is what the native copy takes: a plain dict, a plain
// set of set fields and no private attributes.
bool plain(const Source& source) {
  return PyDict_CheckExact(source.dict.ptr()) && source.fields_set.is_valid() &&
         PySet_CheckExact(source.fields_set.ptr()) &&
         (!source.priv.is_valid() || source.priv.is_none());
}

// What object.__new__(type) makes, without the instance attribute values it would
// prepare for a dict that the copy is given at once, with its four attributes set
// through the plan's descriptors.
nb::object new_copy(PyTypeObject* type, const CopyPlan& plan, nb::handle dict, nb::handle extra,
                    nb::handle fields_set) {
  nb::object copy = nb::steal(type->tp_alloc(type, 0));
  if (!copy.is_valid()) throw nb::python_error();
  set(plan.dict, copy.ptr(), dict);
  set(plan.extra, copy.ptr(), extra);
  set(plan.fields_set, copy.ptr(), fields_set);
  set(plan.priv, copy.ptr(), nb::none());
  return copy;
}

}  // namespace

nb::object model_copy_native(nb::handle obj) {
  Source source;
  const CopyPlan* plan = native_source(obj, source);
  if (!plan) return nb::object();
  nb::object extra_copy = source.extra.is_valid() ? dict_or_none_copy(source.extra) : nb::object();
  if (!plain(source) || !extra_copy.is_valid()) return nb::object();
  nb::object dict_copy = nb::steal(PyDict_Copy(source.dict.ptr()));
  nb::object fields_copy = nb::steal(PySet_New(source.fields_set.ptr()));
  if (!dict_copy.is_valid() || !fields_copy.is_valid()) throw nb::python_error();
  return new_copy(Py_TYPE(obj.ptr()), *plan, dict_copy, extra_copy, fields_copy);
}

bool copy_source(nb::handle obj, PyTypeObject*& type, nb::object& dict, nb::object& fields_set) {
  type = Py_TYPE(obj.ptr());
  Source source;
  if (!native_source(obj, source) || !plain(source) || !source.extra.is_valid() ||
      !source.extra.is_none())
    return false;
  dict = std::move(source.dict);
  fields_set = std::move(source.fields_set);
  return true;
}

nb::object copy_made_from(PyTypeObject* type, nb::object dict, nb::object fields_set) {
  const Pydantic* p = pydantic();
  const CopyPlan* plan = p ? &plan_of(type, *p) : nullptr;
  if (plan && plan->dict && plan->extra && plan->fields_set && plan->priv)
    return new_copy(type, *plan, dict, nb::none(), fields_set);
  // The class changed since the record was made: the same attributes, set by name.
  nb::object copy = nb::steal(type->tp_alloc(type, 0));
  if (!copy.is_valid()) throw nb::python_error();
  if (PyObject_GenericSetDict(copy.ptr(), dict.ptr(), nullptr) != 0 ||
      PyObject_GenericSetAttr(copy.ptr(), py::interned("__pydantic_extra__"), Py_None) != 0 ||
      PyObject_GenericSetAttr(copy.ptr(), py::interned("__pydantic_fields_set__"),
                              fields_set.ptr()) != 0 ||
      PyObject_GenericSetAttr(copy.ptr(), py::interned("__pydantic_private__"), Py_None) != 0)
    throw nb::python_error();
  return copy;
}

nb::object model_copy(nb::handle obj) {
  nb::object copy = model_copy_native(obj);
  return copy.is_valid() ? copy : call_method(obj, names().model_copy, {});
}

}  // namespace orvane::store::detail
