// Giving up the interpreter lock around a wait.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <thread>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::py {

// Gives up the interpreter lock for one scope, like nb::gil_scoped_release, and also
// serves a daemon thread whose wait ends while the interpreter shuts down. There,
// taking the interpreter lock back ends the thread (pthread_exit), and the unwinding
// of that end must not leave a destructor (std::terminate would abort the exiting
// process): the thread is parked instead, and the process ends normally. That
// unwinding (abi::__forced_unwind) is the only exception that can leave the C call;
// it carries no C++ object, so it is caught without binding one.
class ReleasedGil {
 public:
  ReleasedGil() : state_(PyEval_SaveThread()) {}
  ~ReleasedGil() {
#if defined(__GLIBCXX__)
    try {
      PyEval_RestoreThread(state_);
    } catch (...) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
#else
    PyEval_RestoreThread(state_);
#endif
  }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace orvane::py

#pragma GCC visibility pop
