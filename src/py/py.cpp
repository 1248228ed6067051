#include "py/py.h"
#include "py/operation.h"

#include <vector>

namespace orvane::py {

namespace {

// Filled while the core libraries load, before any module runs.
std::vector<detail::RuntimeSetter>& runtime_setters() {
  static std::vector<detail::RuntimeSetter> setters;
  return setters;
}

}  // namespace

void detail::register_runtime_setter(RuntimeSetter set) { runtime_setters().push_back(set); }

void attach_runtime(nb::detail::nb_internals* runtime) {
  for (detail::RuntimeSetter set : runtime_setters()) set(runtime);
}

namespace {

// True while `module` is still being executed by an import (its spec says so).
bool initializing(PyObject* module) {
  static PyObject* spec_name = interned("__spec__");
  static PyObject* flag_name = interned("_initializing");
  PyObject* spec = PyObject_GetAttr(module, spec_name);
  if (!spec) {
    PyErr_Clear();
    return false;
  }
  PyObject* flag = PyObject_GetAttr(spec, flag_name);
  Py_DECREF(spec);
  if (!flag) {
    PyErr_Clear();
    return false;
  }
  int on = PyObject_IsTrue(flag);
  Py_DECREF(flag);
  if (on < 0) throw nb::python_error();
  return on != 0;
}

}  // namespace

nb::object import_module(const char* module) {
  // What the import statement does first: a module that is loaded (and no longer
  // being executed) is taken from sys.modules; anything else goes through the import
  // machinery.
  nb::str name(module);
  PyObject* loaded = PyImport_GetModule(name.ptr());
  if (loaded) {
    // None there stops the import (an ImportError, from the machinery below).
    if (loaded != Py_None && !initializing(loaded)) return nb::steal(loaded);
    Py_DECREF(loaded);
  } else if (PyErr_Occurred()) {
    throw nb::python_error();
  }
  return nb::module_::import_(module);
}

nb::object import_attr(const char* module, const char* name) {
  return import_module(module).attr(name);
}

PyObject* import_kept(const char* module, const char* name) {
  return import_attr(module, name).release().ptr();
}

PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw nb::python_error();
  return s;
}

nb::dict new_dict(Py_ssize_t size) {
#if PY_VERSION_HEX < 0x030D0000
  PyObject* d = _PyDict_NewPresized(size);
#else
  (void)size;
  PyObject* d = PyDict_New();
#endif
  if (!d) throw nb::python_error();
  return nb::steal<nb::dict>(d);
}

nb::handle LazyAttr::get() {
  if (!obj_) obj_ = import_attr(module_, name_).release().ptr();
  return obj_;
}

nb::object NamedLogger::get() {
  if (weak_) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* found = nullptr;  // a new reference; null once it has gone
    if (PyWeakref_GetRef(weak_, &found) < 0) throw nb::python_error();
    if (found) return nb::steal(found);
#else
    PyObject* found = PyWeakref_GetObject(weak_);  // borrowed; None once it has gone
    if (found != Py_None) return nb::borrow(found);
#endif
    Py_CLEAR(weak_);
  }
  nb::object logger = import_attr("logging", "getLogger")(name_);
  weak_ = PyWeakref_NewRef(logger.ptr(), nullptr);
  if (!weak_) PyErr_Clear();  // a logger class without weak references: found each time
  return logger;
}

nb::object CurrentAttr::get() {
  if (!module_name_) {
    module_name_ = interned(module_);
    attr_name_ = interned(name_);
  }
  // sys.modules read directly: PyImport_GetModule would ask the module's spec again.
  PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), module_name_);
  if (!found && PyErr_Occurred()) throw nb::python_error();
  nb::object module = nb::borrow(found);
  if (!module.is_valid() || module.ptr() != loaded_) {
    // What the import statement does, and the module remembered when its import is
    // over.
    module = import_module(module_);
    if (!initializing(module.ptr())) {
      Py_XDECREF(loaded_);
      loaded_ = module.inc_ref().ptr();
    }
  }
  PyObject* attr = PyObject_GetAttr(module.ptr(), attr_name_);
  if (!attr) throw nb::python_error();
  return nb::steal(attr);
}

PyObject* define_exception(nb::module_ m, const char* name, const char* doc, nb::handle base) {
  nb::object qualname = nb::str("{}.{}").format(m.attr("__name__"), name);
  PyObject* err = PyErr_NewExceptionWithDoc(nb::str(qualname).c_str(), doc,
                                            base ? base.ptr() : PyExc_Exception, nullptr);
  if (!err) throw nb::python_error();
  m.attr(name) = nb::borrow(err);
  return err;
}

nb::str decode_replacing(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!s) throw nb::python_error();
  return nb::steal<nb::str>(s);
}

nb::object make_class(nb::handle module, const char* name, nb::tuple bases, nb::dict ns,
                      const char* doc) {
  nb::handle meta = reinterpret_cast<PyObject*>(&PyType_Type);
  for (nb::handle base : bases) {
    nb::handle base_meta = reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()));
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(base_meta.ptr()),
                         reinterpret_cast<PyTypeObject*>(meta.ptr())))
      meta = base_meta;
  }
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = nb::str(name);
  if (doc) ns["__doc__"] = nb::str(doc);
  nb::object cls = meta(nb::str(name), bases, ns);
  module.attr(name) = cls;
  return cls;
}

std::string_view str_view(nb::handle s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (!data) throw nb::python_error();
  return {data, static_cast<size_t>(size)};
}

bool is_instance(nb::handle obj, nb::handle cls) {
  PyTypeObject* tp = Py_TYPE(obj.ptr());
  if (reinterpret_cast<PyObject*>(tp) == cls.ptr()) return true;
  if (!PyType_Check(cls.ptr())) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
  }
  return PyType_IsSubtype(tp, reinterpret_cast<PyTypeObject*>(cls.ptr())) != 0;
}

void add_note(nb::handle exc, std::string_view note) {
  // The notes list is kept by hand: add_note itself is not on every Python we run on.
  nb::object notes = nb::steal(PyObject_GetAttrString(exc.ptr(), "__notes__"));
  if (!notes.is_valid()) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    notes = nb::list();
    if (PyObject_SetAttrString(exc.ptr(), "__notes__", notes.ptr()) != 0) throw nb::python_error();
  }
  if (PyList_Append(notes.ptr(), make_str(note).ptr()) != 0) throw nb::python_error();
}

std::string to_str(nb::handle obj) {
  if (PyUnicode_Check(obj.ptr())) return std::string(str_view(obj));
  nb::str s = nb::str(obj);
  return std::string(str_view(s));
}

namespace {

// The surrogatepass bytes of a str whose UTF-8 form just failed; the failure is
// thrown unless it was the encoding's.
std::string passing_bytes(nb::handle s) {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
  PyErr_Clear();
  nb::object bytes = nb::steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw nb::python_error();
  return std::string(PyBytes_AS_STRING(bytes.ptr()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string text_of_str(nb::handle s) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size))
    return std::string(data, static_cast<std::size_t>(size));
  return passing_bytes(s);
}

}  // namespace

std::string text_of(nb::handle obj) {
  if (PyUnicode_Check(obj.ptr())) return text_of_str(obj);
  nb::str s = nb::str(obj);
  return text_of_str(s);
}

void Text::hold(nb::handle s) {
  held_ = passing_bytes(s);
  view_ = held_;
}

bool truthy(nb::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

nb::handle& detail::function_module() {
  static nb::handle module;
  return module;
}

}  // namespace orvane::py
