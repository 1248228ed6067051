#include "py/signatures.h"

#include <string_view>
#include <vector>

namespace orvane::py {

// The pattern file's text (generated from orvane_data/stub_patterns.txt).
extern const char* const kStubPatterns;

namespace {

struct Pattern {
  std::string query;               // the regular expression, as written
  std::vector<std::string> lines;  // its replacement lines, stripped
  nb::object compiled;             // re.compile(query), made at first use
};

// The patterns in file order, read on first use (under the interpreter lock; kept
// for the process).
std::vector<Pattern>& patterns() {
  static std::vector<Pattern>* all = [] {
    auto* out = new std::vector<Pattern>;
    std::string_view text = kStubPatterns;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
      if (line.empty() || line.front() == '#') continue;
      if (line.front() == ' ' || line.front() == '\t') {
        if (out->empty()) continue;
        std::size_t first = line.find_first_not_of(" \t");
        out->back().lines.emplace_back(line.substr(first));
      } else if (line.back() == ':') {
        line.remove_suffix(1);
        out->push_back(Pattern{std::string(line), {}, nb::object()});
      }
    }
    return out;
  }();
  return *all;
}

const SignatureScope* g_scope = nullptr;  // the innermost open scope (load time only)

}  // namespace

std::string stub_signature(const std::string& qualified) {
  static nb::handle re = nb::module_::import_("re").release();  // kept for the process
  nb::str query(qualified.data(), qualified.size());
  // The member's own definition: an entry may state others beside it.
  const std::string head = "def " + qualified.substr(qualified.rfind('.') + 1) + "(";
  for (Pattern& p : patterns()) {
    if (!p.compiled.is_valid()) p.compiled = re.attr("compile")(nb::str(p.query.c_str()));
    nb::object match = p.compiled.attr("search")(query);
    if (match.is_none()) continue;
    for (const std::string& line : p.lines) {
      if (line.rfind("def ", 0) != 0) continue;
      std::string_view def = line;
      // The stub's body (": ..." or a trailing ':') is not part of the signature.
      if (def.size() >= 5 && def.substr(def.size() - 5) == ": ...")
        def.remove_suffix(5);
      else if (!def.empty() && def.back() == ':')
        def.remove_suffix(1);
      nb::object expanded = match.attr("expand")(nb::str(def.data(), def.size()));
      std::string text = nb::str(expanded).c_str();
      if (text.rfind(head, 0) == 0) return text;
    }
    return {};
  }
  return {};
}

std::string detail::scoped_signature(const char* name) { return SignatureScope::of(name); }

SignatureScope::SignatureScope(nb::handle module, const char* class_name)
    : module_(module),
      prefix_(std::string(nb::str(module.attr("__name__")).c_str()) + "." +
              (class_name ? std::string(class_name) + "." : std::string())),
      outer_(g_scope) {
  g_scope = this;
}

nb::handle SignatureScope::module() { return g_scope ? g_scope->module_ : nb::handle(); }

SignatureScope::~SignatureScope() { g_scope = outer_; }

std::string SignatureScope::of(const char* name) {
  if (!g_scope) return {};
  return stub_signature(g_scope->prefix_ + name);
}

}  // namespace orvane::py
