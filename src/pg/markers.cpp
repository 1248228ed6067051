#include "pg/markers.h"

namespace orvane::pg {

namespace {

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool word_is(std::string_view w, std::string_view upper) {
  if (w.size() != upper.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// The word that ends right before `end` in `text` (blanks skipped), and where it starts.
std::string_view word_before(std::string_view text, std::size_t end, std::size_t* start) {
  std::size_t i = end;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n' ||
                   text[i - 1] == '\r' || text[i - 1] == '\f'))
    --i;
  std::size_t stop = i;
  while (i > 0 && ident_char(text[i - 1])) --i;
  *start = i;
  return text.substr(i, stop - i);
}

// True when a marker written at the end of `before` follows IS or IS NOT.
bool after_is(std::string_view before) {
  std::size_t start = 0;
  std::string_view w = word_before(before, before.size(), &start);
  if (word_is(w, "IS")) return true;
  if (!word_is(w, "NOT")) return false;
  std::string_view w2 = word_before(before, start, &start);
  return word_is(w2, "IS");
}

// The end of the quoted text that opens at `start` with `quote` (a doubled quote
// stands for itself; with `escapes` a backslash escapes the next character).
std::size_t quoted_end(std::string_view sql, std::size_t start, char quote, bool escapes) {
  std::size_t j = start + 1, n = sql.size();
  while (j < n) {
    if (escapes && sql[j] == '\\') {
      j += 2;
    } else if (sql[j] == quote) {
      if (j + 1 < n && sql[j + 1] == quote) {
        j += 2;
      } else {
        return j + 1;
      }
    } else {
      ++j;
    }
  }
  return n;
}

}  // namespace

MarkedText split_markers(std::string_view sql) {
  MarkedText out;
  std::string current;
  current.reserve(sql.size());
  std::size_t i = 0, n = sql.size();
  // Copies sql[i, j) into the current piece and moves on to j.
  auto take_to = [&](std::size_t j) {
    current.append(sql.substr(i, j - i));
    i = j;
  };
  while (i < n) {
    char c = sql[i];
    if (c == '\'') {
      // A string literal; E'...' also escapes with backslashes.
      bool escapes =
          i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !ident_char(sql[i - 2]));
      take_to(quoted_end(sql, i, '\'', escapes));
    } else if (c == '"') {
      take_to(quoted_end(sql, i, '"', false));
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      std::size_t j = sql.find('\n', i);
      take_to(j == std::string_view::npos ? n : j);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      // Block comments nest.
      std::size_t j = i + 2;
      int depth = 1;
      while (j < n && depth > 0) {
        if (sql[j] == '/' && j + 1 < n && sql[j + 1] == '*') {
          ++depth;
          j += 2;
        } else if (sql[j] == '*' && j + 1 < n && sql[j + 1] == '/') {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      take_to(j);
    } else if (c == '$' && (i == 0 || !ident_char(sql[i - 1]))) {
      // $tag$ ... $tag$ (a "$1" is a parameter, not a quote).
      std::size_t j = i + 1;
      if (j < n && ident_start(sql[j])) {
        while (j < n && ident_char(sql[j]) && sql[j] != '$') ++j;
      }
      if (j < n && sql[j] == '$') {
        std::string_view tag = sql.substr(i, j - i + 1);
        std::size_t close = sql.find(tag, j + 1);
        take_to(close == std::string_view::npos ? n : close + tag.size());
      } else {
        take_to(i + 1);
      }
    } else if (c == '%' && i + 1 < n && sql[i + 1] == 's') {
      out.literal_only.push_back(after_is(current));
      out.pieces.push_back(std::move(current));
      current.clear();
      i += 2;
    } else if (c == '%' && i + 1 < n && sql[i + 1] == '%') {
      current.push_back('%');
      i += 2;
    } else {
      std::size_t j = i + 1;
      while (j < n && sql[j] != '\'' && sql[j] != '"' && sql[j] != '-' && sql[j] != '/' &&
             sql[j] != '$' && sql[j] != '%')
        ++j;
      take_to(j);
    }
  }
  out.pieces.push_back(std::move(current));
  return out;
}

}  // namespace orvane::pg
