// The operations of the framework's lock interface (LockBase) that every lock class
// binds: the same arguments and signature in each lock module, each lock's own body.
// Header only: the lock modules link the core's Python helpers alone.
#pragma once

#include "py/arguments.h"
#include "py/operation.h"
#include "py/py.h"

namespace orvane::lock {

// `acquire(target_address, *, timeout_ms=-1, blocking=True, metadata=None)`: the
// lock's `Acquire(self, target_address, timeout_ms, blocking, metadata)`, once the
// target is known to be an Address (else a TypeError).
template <bool (*Acquire)(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle)>
nb::object acquire_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle self, nb::handle target, nb::handle timeout_ms, nb::handle blocking,
         nb::handle metadata) {
        py::check_address(target, "target_address");
        return Acquire(self, target, timeout_ms, blocking, metadata);
      },
      nb::arg("target_address").none(), nb::kw_only(), nb::arg("timeout_ms").none() = -1,
      nb::arg("blocking").none() = true, nb::arg("metadata").none() = nb::none());
}

inline constexpr const char* kAcquireSig =
    "(self, target_address: orvane_utils.models.data_models.address.Address, *, timeout_ms: "
    "int = -1, blocking: bool = True, metadata: dict[str, typing.Any] | None = None) -> bool";

// `release(target_address)`: the lock's `Release(self, target_address)`, once the
// target is known to be an Address (else a TypeError).
template <void (*Release)(nb::handle, nb::handle)>
nb::object release_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle self, nb::handle target) {
        py::check_address(target, "target_address");
        Release(self, target);
      },
      nb::arg("target_address").none());
}

inline constexpr const char* kReleaseSig =
    "(self, target_address: orvane_utils.models.data_models.address.Address) -> None";

}  // namespace orvane::lock
