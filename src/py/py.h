// Small helpers over nanobind and the Python C API shared by every module.
#pragma once

#include <nanobind/nanobind.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace nb = nanobind;

namespace orvane::py {

// Each shared object linked with nanobind keeps its own hidden pointer to
// nanobind's runtime state (nb::detail::internals), which a module's
// initialisation sets only for the module itself. Every core library registers
// the setter of its own pointer when it loads (py/library_runtime.cpp, compiled
// into each of them); attach_runtime() hands `runtime` to every library
// registered. ORVANE_MODULE (py/module.h) calls it first, with the module's runtime.
void attach_runtime(nb::detail::nb_internals* runtime);

namespace detail {
using RuntimeSetter = void (*)(nb::detail::nb_internals* runtime);
// Called once by each core library while it loads.
void register_runtime_setter(RuntimeSetter set);
}  // namespace detail

// `import module`: the loaded module from sys.modules, else imported.
nb::object import_module(const char* module);

// Imports `module` and returns its attribute `name` (a new reference).
nb::object import_attr(const char* module, const char* name);

// Imports `module`.`name` and keeps it for the life of the process (the reference is
// never released), for framework objects bound once at load.
PyObject* import_kept(const char* module, const char* name);

// An interned Python str kept for the life of the process, for attribute names and
// dictionary keys looked up on hot paths.
PyObject* interned(const char* text);

// A new empty dict with room for `size` items where the interpreter offers that.
nb::dict new_dict(Py_ssize_t size);

// Statement texts keep every character of the str they are made from, a lone
// surrogate (a str with no UTF-8 form) too: text_of and Text give such a str as its
// "surrogatepass" bytes, and make_str turns those bytes back into the same
// characters. The bytes are not UTF-8, so a statement holding them is built as any
// other and fails where its driver encodes it (engine/driver.h). Any other str costs
// what str_view and to_str cost.

// A Python str from UTF-8 text, or from text holding the bytes text_of gives a lone
// surrogate.
inline nb::str make_str(std::string_view s) {
  PyObject* r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!r) throw nb::python_error();
  return nb::steal<nb::str>(r);
}

// A module-level attribute resolved on first use and kept for the life of the
// process. The reference is deliberately never released: these objects are
// module globals of the framework and outlive every caller.
class LazyAttr {
 public:
  constexpr LazyAttr(const char* module, const char* name) : module_(module), name_(name) {}
  nb::handle get();

 private:
  const char* module_;
  const char* name_;
  PyObject* obj_ = nullptr;
};

// The logger `logging.getLogger(name)`, held by a weak reference: the logging
// module keeps its loggers while it lives, and a reference of our own, kept for the
// life of the process, would keep a logger's handlers (and all that their code
// reaches: the user's module, its classes and their instances) alive past the
// interpreter's end. Looked up again by name should it have gone.
class NamedLogger {
 public:
  explicit constexpr NamedLogger(const char* name) : name_(name) {}
  nb::object get();

 private:
  const char* name_;
  PyObject* weak_ = nullptr;  // a weak reference to the logger, once found
};

// A module attribute read afresh at every use (so that a module or a class
// replaced at run time is seen), as `import_attr` reads it, but cheaply: the module
// is found in sys.modules by an interned name, and once it has been seen loaded
// (its import complete) that same module object is read without further checks.
class CurrentAttr {
 public:
  constexpr CurrentAttr(const char* module, const char* name) : module_(module), name_(name) {}
  nb::object get();

 private:
  const char* module_;
  const char* name_;
  PyObject* module_name_ = nullptr;  // interned
  PyObject* attr_name_ = nullptr;    // interned
  PyObject* loaded_ = nullptr;       // the module last seen loaded; kept
};

// Creates an exception class `name` (base `base`, Exception by default) in module
// `m`, as a class statement there would, and sets it as the module's attribute. The
// reference is kept for the life of the process.
PyObject* define_exception(nb::module_ m, const char* name, const char* doc,
                           nb::handle base = nb::handle());

// A Python str from text that should be UTF-8 but may not be (messages of a library
// that quote stored bytes): invalid bytes become U+FFFD, as "%s" in PyErr_Format.
nb::str decode_replacing(std::string_view text);

// isinstance(obj, cls): the exact type, else a subclass of a class; a `cls` that is
// no class goes through PyObject_IsInstance.
bool is_instance(nb::handle obj, nb::handle cls);

// Adds `note` to the exception `exc`'s notes (`__notes__`, as BaseException.add_note
// does), which a traceback prints after its message.
void add_note(nb::handle exc, std::string_view note);

// Creates a class the way a class statement does: the most derived metaclass of
// `bases` is called with the name, the bases and the namespace. `module` names the
// module the class belongs to (its __module__).
nb::object make_class(nb::handle module, const char* name, nb::tuple bases, nb::dict ns,
                      const char* doc = nullptr);

// UTF-8 view of a Python str (borrowed from the object; valid while it lives).
std::string_view str_view(nb::handle s);

// Python's str(obj) as UTF-8.
std::string to_str(nb::handle obj);

// Python's str(obj) as statement text (see make_str): UTF-8, or for a str with no
// UTF-8 form its surrogatepass bytes.
std::string text_of(nb::handle obj);

// A str (a TypeError for anything else) as statement text (see make_str), viewed:
// its UTF-8 bytes in the str, valid while it lives, or the surrogatepass bytes of a
// str with no UTF-8 form, held here.
class Text {
 public:
  explicit Text(nb::handle s) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size))
      view_ = std::string_view(data, static_cast<std::size_t>(size));
    else
      hold(s);
  }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }

 private:
  void hold(nb::handle s);

  std::string_view view_;
  std::string held_;
};

// Whether the exact str `a` and `b` are one text: the same object, or the same
// length, storage kind and characters (hashes, where both are made, tell most
// unequal texts apart first).
inline bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
  const Py_hash_t ha = reinterpret_cast<PyASCIIObject*>(a)->hash;
  const Py_hash_t hb = reinterpret_cast<PyASCIIObject*>(b)->hash;
  if (ha != -1 && hb != -1 && ha != hb) return false;
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(a) < 0 || PyUnicode_READY(b) < 0) throw nb::python_error();
#endif
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                     static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// True when `obj` is exactly a bool (not an int that happens to be 0 or 1).
inline bool is_bool(nb::handle obj) { return PyBool_Check(obj.ptr()); }

// Python truth test; propagates errors.
bool truthy(nb::handle obj);

// Counts one level of a C++ walk over nested Python values against the
// interpreter's recursion limit, so that too deep a nesting raises RecursionError
// instead of exhausting the C stack. `where` completes the message ("maximum
// recursion depth exceeded<where>") and must outlive the guard.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw nb::python_error();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Pauses Python's cyclic garbage collector for its life (or between pause() and
// resume()); the collector's previous state comes back however the scope ends. Only
// over stretches that run no Python code: the collector's state is the user's.
class GcPause {
 public:
  explicit GcPause(bool now = true) {
    if (now) pause();
  }
  ~GcPause() { resume(); }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

  void pause() {
    if (paused_) return;
    was_enabled_ = PyGC_Disable() != 0;
    paused_ = true;
  }
  void resume() {
    if (!paused_) return;
    paused_ = false;
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool paused_ = false;
  bool was_enabled_ = false;
};

// Runs `undo` when destroyed before `done()`: a scope guard over a step whose
// failure must leave nothing half done. `undo` runs while the step's error is on its
// way out and never replaces it: an error of its own is reported as unraisable
// (against `owner`).
template <typename F>
class UnlessDone {
 public:
  UnlessDone(nb::handle owner, F undo) : owner_(owner), undo_(std::move(undo)) {}
  ~UnlessDone() {
    if (done_) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
      undo_();
    } catch (nb::python_error& e) {
      e.discard_as_unraisable(owner_);
    } catch (...) {
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(owner_.ptr());
    PyErr_Restore(type, value, traceback);
  }
  UnlessDone(const UnlessDone&) = delete;
  UnlessDone& operator=(const UnlessDone&) = delete;

  void done() { done_ = true; }

 private:
  nb::handle owner_;
  F undo_;
  bool done_ = false;
};

}  // namespace orvane::py

#pragma GCC visibility pop
