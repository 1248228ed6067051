// The native revert log's Python type and the operations on its records.
#include "store/native_log.h"

#include "engine/txn.h"
#include "store/model_copy.h"
#include "store/prior_rows.h"
#include "store/support.h"

#include <algorithm>
#include <atomic>

namespace orvane::store {

using namespace detail;

namespace {

// One process-wide counter serves every log: the pre-increment gives the first record serial 1,
// and the atomic increment never hands two records the same value.
std::atomic<std::uint64_t> g_serial{0};

PyObject* log_reduce(PyObject* self, PyObject*);

// Visits the heap type that each instance holds a reference to, every item, a waiting record's
// values, each shape's class and the stack; Py_VISIT skips null slots such as a copy not yet made.
int log_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* log = reinterpret_cast<NativeLog*>(self);
  Py_VISIT(Py_TYPE(self));
  if (log->levels)
    for (auto& level : *log->levels)
      for (auto& r : level) {
        for (int i = 0; i < r.size; ++i) Py_VISIT(r.items[i]);
        if (r.shape >= 0)
          for (int i = 0; i < kMaxValues; ++i) Py_VISIT(r.values[i]);
      }
  if (log->shapes)
    for (auto& shape : *log->shapes) Py_VISIT(reinterpret_cast<PyObject*>(shape.type));
  Py_VISIT(log->stack);
  return 0;
}

int log_clear(PyObject* self) {
  auto* log = reinterpret_cast<NativeLog*>(self);
  Py_CLEAR(log->stack);
  if (log->levels) {
    // Taken out first: releasing a record may run Python code.
    std::vector<std::vector<Record>> levels;
    levels.swap(*log->levels);
    for (auto& level : levels)
      for (auto& r : level) release(r);
  }
  return 0;
}

void log_dealloc(PyObject* self) {
  auto* log = reinterpret_cast<NativeLog*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first so the collector never visits the log while it is being torn down.
  PyObject_GC_UnTrack(self);
  log_clear(self);
  if (log->shapes) {
    for (auto& shape : *log->shapes) {
      for (int i = 0; i < shape.size; ++i) Py_DECREF(shape.keys[i]);
      Py_DECREF(reinterpret_cast<PyObject*>(shape.type));
    }
    delete log->shapes;
  }
  delete log->levels;
  type->tp_free(self);
  // tp_free is read from the type, so the instance's reference to the type is dropped only after
  // it.
  Py_DECREF(type);
}

PyTypeObject* log_type() {
  // Made on the first call; if PyType_FromSpec fails, the exception leaves the static unset and a
  // later call tries again.
  static PyTypeObject* type = [] {
    static PyMethodDef methods[] = {{"__reduce__", log_reduce, METH_NOARGS, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_methods, methods},
                                  {Py_tp_traverse, reinterpret_cast<void*>(log_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(log_clear)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(log_dealloc)},
                                  {0, nullptr}};
    static PyType_Spec spec = {"orvane_data.RevertLevels", sizeof(NativeLog), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
  }();
  return type;
}

// The record's copy, made now when it waited.
PyObject* copy_of(NativeLog* log, Record& r) {
  // Eager records (shape < 0) and waiting records whose copy already exists return item 0 as it
  // is, so a copy is made at most once.
  if (r.shape < 0 || r.items[0]) return r.items[0];
  const Shape& shape = (*log->shapes)[static_cast<std::size_t>(r.shape)];
  nb::object dict = nb::steal(PyDict_New());
  nb::object fields = nb::steal(PySet_New(nullptr));
  if (!dict.is_valid() || !fields.is_valid()) throw nb::python_error();
  // The copy's __dict__ gets the shape's keys in order with the record's values, and its fields
  // set gets the keys whose mask bit is set: keys (a, b, c) with mask 0b101 give {a, c}.
  for (int i = 0; i < shape.size; ++i) {
    if (PyDict_SetItem(dict.ptr(), shape.keys[i], r.values[i]) != 0) throw nb::python_error();
    if ((r.mask >> i) & 1u)
      if (PySet_Add(fields.ptr(), shape.keys[i]) != 0) throw nb::python_error();
  }
  nb::object copy = copy_made_from(shape.type, std::move(dict), std::move(fields));
  r.items[0] = copy.release().ptr();
  return r.items[0];
}

}  // namespace

// Py_CLEAR skips null slots: item 0 before its copy is made, and values past the shape's size,
// which Record{} left null.
void release(Record& r) {
  for (int i = 0; i < r.size; ++i) Py_CLEAR(r.items[i]);
  if (r.shape >= 0)
    for (int i = 0; i < kMaxValues; ++i) Py_CLEAR(r.values[i]);
}

nb::object new_log() {
  PyTypeObject* type = log_type();
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw nb::python_error();
  auto* log = reinterpret_cast<NativeLog*>(obj);
  // Nulled before the owner takes the object, so if a `new` throws, log_dealloc finds null vectors
  // and skips them.
  log->levels = nullptr;
  log->shapes = nullptr;
  log->listed = false;
  log->stack = nullptr;
  nb::object owner = nb::steal(obj);
  log->levels = new std::vector<std::vector<Record>>();
  log->shapes = new std::vector<Shape>();
  return owner;
}

NativeLog* as_log(PyObject* obj) {
  return Py_TYPE(obj) == log_type() ? reinterpret_cast<NativeLog*>(obj) : nullptr;
}

void make_items(NativeLog* log, Record& r) {
  copy_of(log, r);
  if (r.kept < 0) return;
  // Item 2 (the kept PriorRows object) is replaced by its row `kept` as a dictionary, and kept is
  // set to -1 so later calls leave it alone; if prior_row throws, nothing changes.
  nb::object row = prior_row(nb::handle(r.items[2]), static_cast<std::size_t>(r.kept));
  Py_SETREF(r.items[2], row.release().ptr());
  r.kept = -1;
}

nb::object listed(NativeLog* log, bool in_place) {
  // Once listed, the same stack object is returned on each call.
  if (log->listed) return nb::borrow(log->stack);
  nb::list stack;
  for (auto& level : *log->levels) {
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(level.size())));
    if (!list.is_valid()) throw nb::python_error();
    for (std::size_t i = 0; i < level.size(); ++i) {
      Record& r = level[i];
      // Copies and rows are made in the records even when not listing in place, so they are never
      // made twice.
      make_items(log, r);
      PyObject* tuple = PyTuple_New(r.size);
      if (!tuple) throw nb::python_error();
      for (int j = 0; j < r.size; ++j) {
        Py_INCREF(r.items[j]);
        PyTuple_SET_ITEM(tuple, j, r.items[j]);
      }
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), tuple);
    }
    stack.append(list);
  }
  // Only an in-place listing marks the log; log_reduce passes false, so copying or pickling leaves
  // it as records.
  if (in_place) {
    log->listed = true;
    log->stack = Py_NewRef(stack.ptr());
  }
  return stack;
}

namespace {

// Copied or pickled (a copy of the object whose levels it holds), the log is the
// stack Python code would see.
PyObject* log_reduce(PyObject* self, PyObject*) {
  try {
    // copy.copy calls list on the stack, giving a new outer list that shares the level lists.
    nb::object stack = listed(reinterpret_cast<NativeLog*>(self), false);
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(&PyList_Type), stack.ptr());
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}

}  // namespace

void reserve_for(std::vector<Record>& level, std::size_t more) {
  // Grows to the larger of what is needed and twice the capacity: size 10, capacity 10 and more 3
  // reserve 20; a capacity of 16 already suffices.
  if (level.capacity() < level.size() + more)
    level.reserve(std::max(level.size() + more, 2 * level.capacity()));
}

std::vector<Record>& innermost_of(NativeLog* log) {
  if (log->levels->empty()) engine::raise_no_open_level();
  return log->levels->back();
}

std::vector<Record> pop_innermost(std::vector<std::vector<Record>>& levels) {
  if (levels.empty()) engine::raise_no_open_level();
  std::vector<Record> popped = std::move(levels.back());
  levels.pop_back();
  return popped;
}

Record eager(std::initializer_list<PyObject*> fields) {
  Record r{};
  r.serial = ++g_serial;
  r.shape = -1;
  for (PyObject* f : fields) r.items[r.size++] = Py_NewRef(f);
  return r;
}

bool waiting(NativeLog* log, nb::handle address, nb::handle data, Record& out) {
  PyTypeObject* type;
  nb::object dict, fields;
  // A refused model returns false before `out` or the log's shapes change, and so does every later
  // false return.
  if (!copy_source(address, type, dict, fields)) return false;
  Py_ssize_t n = PyDict_GET_SIZE(dict.ptr());
  // 9 keys, or a set of 3 fields over 2 keys, give false.
  if (n > kMaxValues || PySet_GET_SIZE(fields.ptr()) > n) return false;
  PyObject* keys[kMaxValues];
  PyObject* values[kMaxValues];
  Py_ssize_t pos = 0;
  int i = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    keys[i] = key;
    values[i++] = value;
  }
  // Which of the keys are set: every member of the set must be one of them.
  unsigned mask = 0;
  int members = 0;
  for (int k = 0; k < i; ++k) {
    int in = PySet_Contains(fields.ptr(), keys[k]);
    if (in < 0) throw nb::python_error();
    if (in) {
      mask |= 1u << k;
      ++members;
    }
  }
  // Keys (a, b) with the set {a, z} give mask 0b01 and one member against a set of two, so false.
  if (members != PySet_GET_SIZE(fields.ptr())) return false;
  // The log's shape of these keys, the last one made first.
  std::vector<Shape>& shapes = *log->shapes;
  int shape = -1;
  // Shapes match by class and by key identity in order (std::equal compares the pointers), so
  // equal names held in distinct str objects make a new shape.
  for (int s = static_cast<int>(shapes.size()) - 1; s >= 0 && shape < 0; --s) {
    const Shape& c = shapes[static_cast<std::size_t>(s)];
    if (c.type == type && c.size == i && std::equal(keys, keys + i, c.keys)) shape = s;
  }
  if (shape < 0) {
    Shape made{type, i, {}};
    for (int k = 0; k < i; ++k) made.keys[k] = Py_NewRef(keys[k]);
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    shapes.push_back(made);
    shape = static_cast<int>(shapes.size()) - 1;
  }
  out = Record{};
  out.serial = ++g_serial;
  // Item 0 stays null until copy_of makes the copy; item 1 holds the data with its own reference.
  out.size = 2;
  out.items[0] = nullptr;
  out.items[1] = Py_NewRef(data.ptr());
  out.shape = shape;
  out.mask = mask;
  for (int k = 0; k < i; ++k) out.values[k] = Py_NewRef(values[k]);
  return true;
}

}  // namespace orvane::store
