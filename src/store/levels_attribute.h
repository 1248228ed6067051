// Where an object's revert levels are. A store's class holds `_revert_data` and
// `__dict__` as data descriptors of ours (revert_data_attribute(), dict_attribute()):
// an instance of such a class keeps its levels in a native log (native_log.h) until
// Python code reads either attribute, which puts the levels as Python lists in its
// place.
#pragma once

#include "store/native_log.h"
#include "store/revert_log.h"

namespace orvane::store {

// Where an object's levels are: the native log, or the Python object Python code sees.
struct Levels {
  NativeLog* log = nullptr;  // borrowed from `holder`
  nb::object holder;         // the log, or the Python stack
};

// True when `self`'s levels may be kept natively: its class finds our `_revert_data`
// attribute with the generic attribute lookup.
bool native_class(nb::handle self);

// The levels of an object whose class keeps them natively (native_class() true): the
// log in its instance dict, or the stack that replaced it.
Levels locate_native(nb::handle self);

// The levels of any object.
Levels locate(nb::handle self);

}  // namespace orvane::store
