// Statements that Iceberg refuses for another program's commit: which errors say so.
#include "spark/retry.h"

namespace orvane::spark {

ErrorHead error_head(std::string_view text) {
  auto line = [](std::string_view s) { return s.substr(0, s.find('\n')); };
  ErrorHead out{{}, line(text)};
  // PySpark's local session raises py4j's error: a line of its own ("An error occurred
  // while calling o42.sql."), then ": " and the Java exception as Java prints it.
  constexpr std::string_view kPy4j = "An error occurred while calling ";
  if (out.line.substr(0, kPy4j.size()) == kPy4j && out.line.size() < text.size()) {
    std::string_view next = line(text.substr(out.line.size() + 1));
    if (next.substr(0, 2) == ": ") out.line = next.substr(2);
  }
  if (!out.line.empty() && out.line.front() == '(') {
    // A Spark Connect client's error of a class it has no type of its own for:
    // "(<class>) <message>".
    size_t close = out.line.find(')');
    if (close != std::string_view::npos) out.class_name = out.line.substr(1, close - 1);
  } else {
    // A Java exception as Java prints it: "<class>: <message>", or the class alone.
    std::string_view name = out.line.substr(0, out.line.find(": "));
    if (name.find(' ') == std::string_view::npos) out.class_name = name;
  }
  return out;
}

bool error_class_is(nb::handle error, std::string_view class_name) {
  std::string text = py::to_str(error);
  return error_head(text).class_name == class_name;
}

namespace {

constexpr std::string_view kCommitFailed = "org.apache.iceberg.exceptions.CommitFailedException";
constexpr std::string_view kCommitStateUnknown =
    "org.apache.iceberg.exceptions.CommitStateUnknownException";

}  // namespace

bool refused_for_another_commit(nb::handle error) {
  std::string text = py::to_str(error);
  ErrorHead head = error_head(text);
  for (std::string_view refusal :
       {std::string_view("org.apache.iceberg.exceptions.ValidationException"), kCommitFailed,
        kCommitStateUnknown})
    if (head.class_name == refusal) return true;
  return head.class_name == "java.lang.IllegalStateException" &&
         head.line.find("has been concurrently modified") != std::string_view::npos;
}

bool refused_uncommitted(nb::handle error) { return error_class_is(error, kCommitFailed); }

bool commit_state_unknown(nb::handle error) { return error_class_is(error, kCommitStateUnknown); }

}  // namespace orvane::spark
