// Statements that Iceberg refuses for another program's commit: which errors say so.
#include "spark/retry.h"

#include <string_view>

namespace orvane::spark {

bool refused_for_another_commit(nb::handle error) {
  std::string text = py::to_str(error);
  for (std::string_view mark : {"ValidationException", "CommitFailedException",
                                "CommitStateUnknownException", "has been concurrently modified"})
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

bool refused_uncommitted(nb::handle error) {
  std::string text = py::to_str(error);
  return text.find("CommitFailedException") != std::string::npos &&
         text.find("CommitStateUnknownException") == std::string::npos;
}

bool commit_state_unknown(nb::handle error) {
  return py::to_str(error).find("CommitStateUnknownException") != std::string::npos;
}

}  // namespace orvane::spark
