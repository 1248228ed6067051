// Giving up the interpreter lock around a wait.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <thread>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::py {

namespace detail {
// How many calls are running with the interpreter lock given up (ReleasedGil), in
// every thread. A call of a daemon thread still counted when the interpreter ends
// never returns: it is still waiting, or was parked on its way back.
extern std::atomic<long> calls_without_gil;
}  // namespace detail

// Called by every module as it initialises (ORVANE_MODULE), after nanobind's runtime
// is set up; the first call settles nanobind's leak report for the process.
//
// nanobind counts, once the interpreter has ended, the instances of its types still
// alive and reports any as "leaked ... reference counting issue". That report is for
// whoever works on the modules, not for a program that uses them: a daemon thread
// still holding a store when the interpreter ends (waiting in a queue, say) keeps
// the store for good, and nothing leaks. So the report is off unless the environment
// asks for it with ORVANE_LEAK_REPORT=1 when the first module loads (the tests do).
//
// With the report on, one case is still no leak: a daemon thread that is still in
// one of our calls at the end holds the objects of its call (its connection, its
// arguments and, through its class, the module's own instances) for good. When such
// a call is still counted at the end, the report is turned off; with no call in
// flight it stays on, and a real leak is reported. A child made by fork() keeps the
// count, as it keeps for good what those calls hold (their threads are not in the
// child).
void arrange_leak_report();

// Gives up the interpreter lock for one scope, like nb::gil_scoped_release, and also
// serves a daemon thread whose wait ends while the interpreter shuts down. There,
// taking the interpreter lock back ends the thread (pthread_exit), and the unwinding
// of that end must not leave a destructor (std::terminate would abort the exiting
// process): the thread is parked instead, and the process ends normally. That
// unwinding (abi::__forced_unwind) is the only exception that can leave the C call;
// it carries no C++ object, so it is caught without binding one. The call counts in
// detail::calls_without_gil until it has the interpreter lock back; a parked one
// stays counted.
class ReleasedGil {
 public:
  ReleasedGil() {
    detail::calls_without_gil.fetch_add(1, std::memory_order_relaxed);
    state_ = PyEval_SaveThread();
  }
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
    detail::calls_without_gil.fetch_sub(1, std::memory_order_relaxed);
  }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace orvane::py

#pragma GCC visibility pop
