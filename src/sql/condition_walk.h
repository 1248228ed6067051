// The walk over a condition tree (`Q`), written once for every engine.
//
// The children are taken in order: a child tree is built through the object as a
// group (the engine's own `_get_conditions_statement`), a filter whose value is a
// framework `QueryableMixin` becomes the tree its `to_query` gives with the prefix
// of the field (negated for NEQ) and is built as a group too, and any other filter
// is the engine's leaf. Parts with empty text are left out with their values; the
// others are joined with the tree's connector (" AND " / " OR ", looked up when a
// part follows one with text: another connector is a KeyError). A group is wrapped
// in parentheses, and "()" is no condition; a negated tree is "NOT (...)", and a
// negated tree with nothing in it is no condition.
//
// What differs between engines is the `Walk` policy:
//   using Part = ...;                 // the walk's result: `text` plus its values
//   static constexpr const char* kGuard;  // the recursion error's context
//   Part subtree(nb::handle tree);        // a child tree, through the object
//   Leaf leaf(nb::handle filter);         // a filter, through the object (has `text`)
//   std::string prefix(nb::handle filter);  // "<field>__" for a queryable value
//   void keep(Part& out, Part& part);     // a part's values join the walk's
//   void keep(Part& out, Leaf& leaf);
#pragma once

#include "py/py.h"
#include "sql/framework.h"

#include <string>

namespace orvane::sql {

// " AND " / " OR " for the tree's connector (KeyError for any other).
inline std::string connector_text(nb::handle conditions) {
  nb::object key = conditions.attr("connector");
  PyObject* text = PyDict_GetItemWithError(fw::connector_map().ptr(), key.ptr());
  if (!text) {
    if (!PyErr_Occurred()) {
      nb::object args = nb::make_tuple(key);
      PyErr_SetObject(PyExc_KeyError, args.ptr());
    }
    throw nb::python_error();
  }
  std::string connector = " ";
  connector += py::str_view(text);
  connector += ' ';
  return connector;
}

template <class Walk>
typename Walk::Part walk_conditions(nb::handle conditions, bool is_grouped, Walk& w) {
  using Part = typename Walk::Part;
  Part out;
  py::RecursionGuard guard(Walk::kGuard);
  nb::object children = conditions.attr("children");
  nb::object fast = nb::steal(PySequence_Fast(children.ptr(), "children must be a sequence"));
  if (!fast.is_valid()) throw nb::python_error();
  if (PySequence_Fast_GET_SIZE(fast.ptr()) == 0) return out;

  std::string& s = out.text;
  if (is_grouped) s += '(';
  bool wrote = false;
  std::string connector;  // looked up when first needed
  auto take = [&](auto& part) {
    if (part.text.empty()) return;
    if (wrote) s += connector;
    s += part.text;
    w.keep(out, part);
    wrote = true;
  };
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    nb::object child = nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    if (wrote && connector.empty()) connector = connector_text(conditions);
    if (fw::is_instance(child, fw::q())) {
      Part part = w.subtree(child);
      take(part);
      continue;
    }
    nb::object value = child.attr("value");
    if (fw::is_instance(value, fw::queryable_mixin())) {
      nb::object tree = value.attr("to_query")(nb::arg("prefix") = py::make_str(w.prefix(child)));
      if (fw::equals(child.attr("lookup"), fw::lookup_neq())) {
        PyObject* inverted = PyNumber_Invert(tree.ptr());
        if (!inverted) throw nb::python_error();
        tree = nb::steal(inverted);
      }
      Part part = w.subtree(tree);
      take(part);
      continue;
    }
    auto leaf = w.leaf(child);
    take(leaf);
  }
  if (is_grouped) {
    s += ')';
    if (s == "()") return Part{};
  }
  if (py::truthy(conditions.attr("negated"))) {
    if (s.empty()) return Part{};
    s = "NOT (" + s + ")";
  }
  return out;
}

}  // namespace orvane::sql
