// The parameter markers of our statement texts: "%s" for a value, "%%" for a literal
// percent sign, found in one left-to-right pass that skips string literals, quoted
// identifiers, dollar-quoted texts and comments (a "%s" there is text, not a marker).
// Nothing here touches Python or libpq.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::pg {

// A statement text cut at its markers: `pieces` has one more item than `markers`;
// the statement is pieces[0] marker[0] pieces[1] ... marker[n-1] pieces[n].
struct MarkedText {
  std::vector<std::string> pieces;
  // Per marker: true when it stands where SQL takes no bound parameter, right after
  // IS or IS NOT ("x IS %s"), so that its value must be written as a literal.
  std::vector<bool> literal_only;
  std::size_t size() const { return literal_only.size(); }
};

MarkedText split_markers(std::string_view sql);

}  // namespace orvane::pg
