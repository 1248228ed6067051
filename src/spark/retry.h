// Statements that Iceberg refuses for another program's commit to their table, sent
// again: the table's transaction levels (levels.cpp) repeat their DELETEs this way.
#pragma once

#include "py/py.h"

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <utility>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::spark {

// What an error's text says it is: the line at its head that names its class (a
// Spark Connect client's "(<class>) <message>", or a Java exception as Java prints
// it, "<class>: <message>", after py4j's own first line in a local session), and
// that class; the class is empty where the head names none (PySpark's own error
// types, as AnalysisException, begin with their message). The lines past the head
// (a JVM trace, the causes) are not read.
struct ErrorHead {
  std::string_view class_name;
  std::string_view line;
};
ErrorHead error_head(std::string_view text);

// Whether the class at the head of `error`'s text (see error_head) is `class_name`;
// words elsewhere in the text (a column's name among Spark's suggestions, a cause
// in the trace) do not count.
bool error_class_is(nb::handle error, std::string_view class_name);

// Whether `error` is Iceberg refusing a write that met another program's commit to
// its table, as the class at the head of its text says: a conflict its validation
// found (ValidationException: files added or deleted that the statement's rows may
// be in, a current state that no longer descends from the one the statement read),
// a commit that lost the race to the catalog, or a row-level statement whose table
// changed between its planning and its run (an IllegalStateException saying so).
// Such a statement, sent again, reads the table anew.
bool refused_for_another_commit(nb::handle error);

// How often a statement that other programs' commits refuse is sent in all, and the
// wait before the first repeat, which doubles after each (at most kMaxWait), drawn
// between half and one and a half times that so that programs refused together do
// not come back together: about 9 s of waits before the last.
inline constexpr int kAttempts = 10;
inline constexpr double kFirstWait = 0.05;
inline constexpr double kMaxWait = 2.0;

// Whether `error` is Iceberg refusing the commit of a write because another
// program's commit to its table came first (CommitFailedException at the head of
// the error, after Iceberg's own tries): nothing of the write was committed, so it can be sent
// again as it is. An unknown commit state (CommitStateUnknownException) is no such refusal: the
// commit may have landed.
bool refused_uncommitted(nb::handle error);

// Whether `error` says that Iceberg cannot tell whether the write's commit landed
// (CommitStateUnknownException at the head of the error).
bool commit_state_unknown(nb::handle error);

// Runs `run`, and again while `refused` (a test of the error) says that Iceberg
// refused it for another program's commit, up to kAttempts times; the last refusal
// is raised, with `note` saying so.
template <class Refused, class Run>
void repeat_while(Refused&& refused, Run&& run, std::string& note) {
  thread_local std::minstd_rand jitter{std::random_device{}()};
  double wait = kFirstWait;
  for (int attempt = 1;; ++attempt) {
    try {
      run();
      return;
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception) || !refused(e.value())) throw;
      if (attempt == kAttempts) {
        note += " (refused " + std::to_string(kAttempts) +
                " times for other programs' commits to the table; this is the last refusal)";
        throw;
      }
    }
    double factor = 0.5 + std::uniform_real_distribution<double>(0.0, 1.0)(jitter);
    nb::module_::import_("time").attr("sleep")(wait * factor);
    wait = std::min(wait * 2, kMaxWait);
  }
}

// Runs `run`, and again while Iceberg refuses it for another program's commit
// (refused_for_another_commit), up to kAttempts times; the last refusal is raised,
// with `note` saying so.
template <class Run>
void repeat_when_refused(Run&& run, std::string& note) {
  repeat_while(refused_for_another_commit, std::forward<Run>(run), note);
}

}  // namespace orvane::spark

#pragma GCC visibility pop
