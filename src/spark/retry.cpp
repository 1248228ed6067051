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

}  // namespace orvane::spark
