/*
 * Turns a statement text with "%s" markers, plus its Python values, into what libpq is given.
 * split_of cuts the text once per thread and, when every marker can be bound, builds the
 * $n-numbered text. take_statement checks the values against the split before the connection is
 * used. prepare, under the lock, binds the values or writes them as literals, and run hands the
 * result to Connection::exec.
 */
#include "pg/execution.h"

#include <functional>
#include <unordered_map>

namespace orvane::pg {

namespace {

// The protocol counts a statement's parameters in 16 bits.
constexpr std::size_t kMaxBoundParams = 65535;

}  // namespace

std::shared_ptr<const SplitText> split_of(std::string_view sql) {
  // The transparent hash and equal_to<> let find look up a string_view without building a
  // std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct Cache {
    std::unordered_map<std::string, std::shared_ptr<const SplitText>, Hash, std::equal_to<>> map;
    std::size_t bytes = 0;
  };
  constexpr std::size_t kEntries = 64, kBytes = std::size_t{4} << 20;
  // One cache per thread, so no lock guards it.
  thread_local Cache cache;
  if (auto it = cache.map.find(sql); it != cache.map.end()) return it->second;

  // libpq takes the text as a C string, which ends at the first NUL: a text holding
  // one would run cut short there, so it is refused before anything is sent (a text
  // kept here holds none).
  if (sql.find('\0') != std::string_view::npos)
    throw Error("22021",
                "A statement text cannot contain NUL (0x00) characters: libpq would end it there.");
  auto made = std::make_shared<SplitText>();
  made->marked = split_markers(sql);
  const MarkedText& marked = made->marked;
  const std::size_t n = marked.size();
  // The numbered text is made only when there are at most 65,535 markers and none of them is
  // literal-only.
  bool plain = n <= kMaxBoundParams;
  for (std::size_t k = 0; plain && k < n; ++k) plain = !marked.literal_only[k];
  if (plain) {
    // For example, "select %s, %s" has pieces "select ", ", " and "", which gives "select $1, $2".
    // Four bytes per marker are reserved for "$" and its digits.
    made->numbered.reserve(sql.size() + n * 4);
    for (std::size_t k = 0; k < n; ++k) {
      made->numbered += marked.pieces[k];
      made->numbered.push_back('$');
      made->numbered += std::to_string(k + 1);
    }
    made->numbered += marked.pieces[n];
    made->numbered_ok = true;
  }
  if (sql.size() > kBytes) return made;  // not kept
  // When the cache is full it is emptied in one go. Splits that callers still hold stay valid
  // through their shared_ptr.
  if (cache.map.size() >= kEntries || cache.bytes + sql.size() > kBytes) {
    cache.map.clear();
    cache.bytes = 0;
  }
  cache.bytes += sql.size();
  cache.map.emplace(std::string(sql), made);
  return made;
}

Taken take_statement(std::string_view sql, const engine::Params& params) {
  if (params.named) throw Error("", "named parameters are not supported");
  PyObject* const* args = params.values;
  const std::size_t nargs = params.size;
  Taken taken{split_of(sql), {}};
  if (taken.split->marked.size() != nargs)
    throw Error("", "the statement has " + std::to_string(taken.split->marked.size()) +
                        " markers but " + std::to_string(nargs) + " values were given");
  taken.values.reserve(nargs);
  try {
    for (std::size_t k = 0; k < nargs; ++k) taken.values.push_back(take_value(args[k]));
  } catch (const nb::python_error& e) {
    // A text with no UTF-8 form, a list nested past the recursion limit: the
    // statement fails, unsent.
    throw engine::UnsendableError(e);
  }
  return taken;
}

Prepared prepare(Connection& conn, const SplitText& split, const std::vector<Value>& values) {
  const MarkedText& marked = split.marked;
  Prepared p;
  std::size_t n = values.size();
  if (split.numbered_ok) {
    p.binary.resize(n);
    p.params.types.reserve(n);
    p.params.values.reserve(n);
    p.params.lengths.reserve(n);
    p.params.formats.reserve(n);
    p.text = split.numbered;
    for (std::size_t k = 0; k < n; ++k) bind(p, values[k], k);
    return p;
  }
  std::size_t bound = 0;
  for (std::size_t k = 0; k < n; ++k)
    if (!marked.literal_only[k]) ++bound;
  // Only bound markers count toward the limit. With 70,000 bound markers every value becomes a
  // literal, since the protocol cannot number them.
  bool all_literal = bound > kMaxBoundParams;
  p.binary.resize(n);
  if (!all_literal) {
    p.params.types.reserve(bound);
    p.params.values.reserve(bound);
    p.params.lengths.reserve(bound);
    p.params.formats.reserve(bound);
  }
  std::size_t size = 0;
  for (const std::string& piece : marked.pieces) size += piece.size();
  p.text.reserve(size + n * (all_literal ? 12 : 4));
  // Counts only the bound values, so the $n numbers stay consecutive. Markers bound, literal-only,
  // bound give $1, a literal, then $2.
  std::size_t number = 0;
  for (std::size_t k = 0; k < n; ++k) {
    p.text += marked.pieces[k];
    if (all_literal || marked.literal_only[k]) {
      p.text += literal(conn, values[k]);
    } else {
      p.text.push_back('$');
      p.text += std::to_string(++number);
      bind(p, values[k], k);
    }
  }
  p.text += marked.pieces[n];
  return p;
}

Result run(Connection& conn, std::string_view sql, const engine::Params& params) {
  // The values are taken before the lock; exec then runs without the GIL but with the lock still
  // held.
  return with_statement(conn, sql, params, [&](const Prepared& p) {
    py::ReleasedGil unlocked;
    return conn.exec(p.text, p.params);
  });
}

}  // namespace orvane::pg
