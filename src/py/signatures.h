// The signatures help() shows for the operations a module binds, taken from the
// patterns that give the type stubs theirs (orvane_data/stub_patterns.txt, built
// into this library), so that a member's runtime signature and its stub's are one.
#pragma once

#include "py/py.h"

#include <string>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::py {

// The signature the first pattern matching `qualified` (module.Class.name, as the
// stub generator names a member; a property's getter is module.Class.name.name)
// declares, in the form of nanobind's nb::sig ("def name(...) -> type", its types as
// the stub writes them); the empty text when no pattern matches or the pattern
// declares no function.
std::string stub_signature(const std::string& qualified);

// The class (or, with no class name, the module) whose operations are being created:
// operation bodies (py/operation.h) take the signature of module.Class.name (or
// module.name) while one is open.
class SignatureScope {
 public:
  SignatureScope(nb::handle module, const char* class_name);
  ~SignatureScope();
  SignatureScope(const SignatureScope&) = delete;
  SignatureScope& operator=(const SignatureScope&) = delete;

  // The signature of the member `name` of the open class (see stub_signature); the
  // empty text when no class is open.
  static std::string of(const char* name);

  // The module of the innermost open scope.
  static nb::handle module();

 private:
  nb::handle module_;
  std::string prefix_;
  const SignatureScope* outer_;
};

}  // namespace orvane::py

#pragma GCC visibility pop
