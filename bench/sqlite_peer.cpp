// sqlite_peer: the benchmark's lower bound. The same statements as the store, straight
// through SQLite's C library: prepared once, values bound, one transaction per run.
//
//   sqlite_peer bulk_put --template T --db D --dataset F --batch N --runs R
//   sqlite_peer put      --template T --db D --dataset F --runs R
//   sqlite_peer query    --db D --sql F --params F --runs R --offset O --limit L
//   sqlite_peer count    --db D --sql F --params F --runs R
//
// The dataset and parameter files hold values in the harness's tagged encoding
// (bench_lib/data.py). Values are converted as the store converts them: a date-time to
// its epoch seconds, a list or dictionary to JSON text in the host's default form, a
// boolean to 0 or 1. Prints one JSON line: run times, memory peaks and a check value.
#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Failures surface as exceptions; main catches every std::exception, prints it to stderr and exits
// with status 1, so no partial report is ever printed.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// ---- values ---------------------------------------------------------------------------
struct Value {
  // A decoded value: kind says which field holds it, i for Bool (0 or 1), Int and Time, d for
  // Real, s for Text, items for List, members for Map; the other fields stay at their defaults.
  enum class Kind : uint8_t { Null, Bool, Int, Real, Text, Time, List, Map };
  Kind kind = Kind::Null;
  int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<Value> items;
  // Members are kept as pairs in file order, not in a map, because that order becomes the column
  // order: write_run takes the columns from the first record's keys and bind_rows binds each
  // record's members in its own order, so every record must list the same keys in the same order.
  std::vector<std::pair<std::string, Value>> members;
};

// Reads the tagged encoding from [p, end) with one cursor: a tag byte, then its body; an integer
// ends with ';' or ':', so "i42;" gives Int 42 and "s5:hello" gives Text "hello". Any malformed or
// truncated input throws rather than returning a partial value.
class Decoder {
 public:
  Decoder(const char* p, const char* end) : p_(p), end_(end) {}

  // Recursive: list items and map values are read by calling value() again, so nesting depth is
  // bounded only by the stack.
  Value value() {
    Value v;
    switch (next()) {
      case 'n':
        break;
      case 't':
        v.kind = Value::Kind::Bool;
        v.i = 1;
        break;
      case 'f':
        v.kind = Value::Kind::Bool;
        v.i = 0;
        break;
      case 'i':
        v.kind = Value::Kind::Int;
        v.i = integer();
        break;
      case 'T':
        v.kind = Value::Kind::Time;
        v.i = integer();
        break;
      case 'd': {
        v.kind = Value::Kind::Real;
        // The real's text runs up to the next ';', searched only within the buffer; no ';' means a
        // truncated file.
        const char* stop = static_cast<const char*>(std::memchr(p_, ';', end_ - p_));
        if (!stop) fail("bad real");
        // Copied into a NUL-terminated string so strtod cannot read past the ';' or past the end
        // of the buffer.
        v.d = std::strtod(std::string(p_, stop).c_str(), nullptr);
        p_ = stop + 1;
        break;
      }
      case 's':
        v.kind = Value::Kind::Text;
        v.s = text_body();
        break;
      case 'l': {
        v.kind = Value::Kind::List;
        int64_t n = integer();
        v.items.reserve(n);
        for (int64_t k = 0; k < n; ++k) v.items.push_back(value());
        break;
      }
      case 'm': {
        v.kind = Value::Kind::Map;
        int64_t n = integer();
        v.members.reserve(n);
        for (int64_t k = 0; k < n; ++k) {
          // Map keys must themselves be tagged text; any other tag is rejected rather than
          // converted.
          if (next() != 's') fail("bad key");
          std::string key = text_body();
          v.members.emplace_back(std::move(key), value());
        }
        break;
      }
      default:
        fail("bad tag");
    }
    return v;
  }

  // Fails on no digits, on overflow of int64_t, or when the number is not followed by ';' or ':';
  // the terminator is consumed so the cursor lands on the next tag or body.
  int64_t integer() {
    int64_t out = 0;
    auto [ptr, ec] = std::from_chars(p_, end_, out);
    if (ec != std::errc() || ptr >= end_ || (*ptr != ';' && *ptr != ':')) fail("bad integer");
    p_ = ptr + 1;
    return out;
  }
  // The single bounds check for tag bytes: reading past the end throws instead of touching memory
  // beyond the buffer.
  char next() {
    if (p_ >= end_) fail("unexpected end");
    return *p_++;
  }
  // Matches a literal header byte for byte and steps over it; a shorter buffer fails before memcmp
  // runs.
  void expect(const char* text) {
    size_t n = std::strlen(text);
    if (size_t(end_ - p_) < n || std::memcmp(p_, text, n) != 0) fail("bad header");
    p_ += n;
  }

 private:
  // A length-prefixed body: the count is checked against the bytes left, so a length larger than
  // the remaining input throws "short text".
  std::string text_body() {
    int64_t n = integer();
    if (end_ - p_ < n) fail("short text");
    std::string s(p_, n);
    p_ += n;
    return s;
  }
  const char* p_;
  const char* end_;
};

// Reads the whole file as bytes; an unopenable path throws, an empty file yields "".
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// ---- JSON in the host's default form ----------------------------------------------------
// A tight writer: runs of plain characters appended at once, numbers formatted in
// place, everything into the caller's reused buffer (no allocation once it is warm).
void json_text(const std::string& s, std::string& out) {
  static const char* hex = "0123456789abcdef";
  auto u = [&](unsigned cp) {
    char e[6] = {'\\',        'u', hex[(cp >> 12) & 15], hex[(cp >> 8) & 15], hex[(cp >> 4) & 15],
                 hex[cp & 15]};
    out.append(e, 6);
  };
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
  out += '"';
  const size_t n = s.size();
  for (size_t k = 0; k < n;) {
    size_t run = k;
    while (run < n && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > k) {
      out.append(s, k, run - k);
      k = run;
      // A run reaching the end of the string leaves nothing to escape, so the loop stops here.
      if (k == n) break;
    }
    unsigned char c = s[k];
    switch (c) {
      case '"':
        out += "\\\"";
        ++k;
        continue;
      case '\\':
        out += "\\\\";
        ++k;
        continue;
      case '\n':
        out += "\\n";
        ++k;
        continue;
      case '\r':
        out += "\\r";
        ++k;
        continue;
      case '\t':
        out += "\\t";
        ++k;
        continue;
      case '\b':
        out += "\\b";
        ++k;
        continue;
      case '\f':
        out += "\\f";
        ++k;
        continue;
      default:
        break;
    }
    unsigned cp = c;
    int extra = 0;
    if (c >= 0xf0) {
      cp = c & 0x07;
      extra = 3;
    } else if (c >= 0xe0) {
      cp = c & 0x0f;
      extra = 2;
    } else if (c >= 0xc0) {
      cp = c & 0x1f;
      extra = 1;
    }
    ++k;
    // k < n stops a sequence cut short at the end of the string; the code point is then built from
    // the bits read so far.
    for (int e = 0; e < extra && k < n; ++e, ++k) cp = (cp << 6) | (s[k] & 0x3f);
    if (cp > 0xffff) {
      cp -= 0x10000;
      u(0xd800 + (cp >> 10));
      u(0xdc00 + (cp & 0x3ff));
    } else {
      u(cp);
    }
  }
  out += '"';
}

// 24 bytes hold any int64_t (at most 20 characters with the sign), so to_chars cannot fail here.
void json_int(int64_t i, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// A real as the host writes it: shortest round-trip digits, positional from 1e-4 up
// to 1e16, otherwise with a signed two-digit (at least) exponent.
void json_real(double d, std::string& out) {
  // NaN and the infinities are written as bare words, which strict JSON does not allow.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  // Scientific form gives the shortest digits that read back to the same double, e.g.
  // "1.2345e+02"; the mantissa digits and the exponent are then pulled apart and laid out again.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // A shortest round-trip double has at most 17 significant digits, so 32 bytes leave room.
  char digits[32];
  size_t nd = 0;
  while (p < res.ptr && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  // Skips the 'e' and a '+' sign; a '-' is left for from_chars to read.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
  // Examples: 123.45 is digits "12345", exp 2, giving "123.45"; 100.0 is "1", exp 2, giving
  // "100.0"; 0.001 is exp -3, giving "0.001"; 1e16 falls outside and is written "1e+16".
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(size_t(-exp - 1), '0');
      out.append(digits, nd);
    } else if (size_t(exp + 1) >= nd) {
      out.append(digits, nd);
      out.append(size_t(exp + 1) - nd, '0');
      out += ".0";
    } else {
      out.append(digits, size_t(exp + 1));
      out += '.';
      out.append(digits + exp + 1, nd - size_t(exp + 1));
    }
  } else {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    char e[16];
    int len = std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out.append(e, size_t(len));
  }
}

// Separators are ", " and ": " with a space, and map members keep their decoded order.
void json(const Value& v, std::string& out) {
  switch (v.kind) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.i ? "true" : "false";
      break;
    case Value::Kind::Int:
      json_int(v.i, out);
      break;
    case Value::Kind::Real:
      json_real(v.d, out);
      break;
    case Value::Kind::Text:
      json_text(v.s, out);
      break;
    case Value::Kind::Time:
      // A date-time is bound as an integer at the top level only; nested inside a list or map it
      // throws (fail never returns, so no fallthrough).
      fail("a date-time cannot be written as JSON");
    case Value::Kind::List: {
      out += '[';
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (k) out += ", ";
        json(v.items[k], out);
      }
      out += ']';
      break;
    }
    case Value::Kind::Map: {
      out += '{';
      for (size_t k = 0; k < v.members.size(); ++k) {
        if (k) out += ", ";
        json_text(v.members[k].first, out);
        out += ": ";
        json(v.members[k].second, out);
      }
      out += '}';
      break;
    }
  }
}

// ---- SQLite -----------------------------------------------------------------------------
struct Db {
  // One connection per Db object, closed by the destructor.
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("open " + path);
  }
  ~Db() { sqlite3_close_v2(db); }
  // SQLite's error text is copied before it is freed, then thrown.
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      fail(msg);
    }
  }
  // The statement text is passed with its length; any prepare error throws with SQLite's message.
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &st, nullptr) != SQLITE_OK)
      fail(std::string("prepare: ") + sqlite3_errmsg(db));
    return st;
  }
  // For statements that return no rows; the reset lets the same statement be bound and run again,
  // and every parameter is rebound before each use.
  void step_done(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) fail(std::string("step: ") + sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
};

// The JSON texts of one statement: buffers made once and reused by every statement
// (cleared, their capacity kept), never moved, so the bound pointers stay valid until
// the statement has run.
struct Arena {
  // One string per JSON value a statement can bind; used counts those handed out since the last
  // reset.
  std::vector<std::string> slots;
  size_t used = 0;
  explicit Arena(size_t n) : slots(n) {}
  // Hands out the next slot emptied but with its capacity kept; more JSON values than slots
  // throws.
  std::string& next() {
    if (used == slots.size()) fail("arena too small");
    std::string& s = slots[used++];
    s.clear();
    return s;
  }
  void reset() { used = 0; }
};

// Binds one value at `index`; JSON texts go into `arena`.
void bind(sqlite3_stmt* st, int index, const Value& v, Arena& arena) {
  // Booleans, integers and date-times all bind as 64-bit integers. Text is bound with
  // SQLITE_STATIC straight from the Value's string, so the Value must outlive the step; List and
  // Map are written as JSON into an arena slot and bound the same way.
  switch (v.kind) {
    case Value::Kind::Null:
      sqlite3_bind_null(st, index);
      break;
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Time:
      sqlite3_bind_int64(st, index, v.i);
      break;
    case Value::Kind::Real:
      sqlite3_bind_double(st, index, v.d);
      break;
    case Value::Kind::Text:
      sqlite3_bind_text(st, index, v.s.data(), int(v.s.size()), SQLITE_STATIC);
      break;
    case Value::Kind::List:
    case Value::Kind::Map: {
      std::string& text = arena.next();
      json(v, text);
      sqlite3_bind_text(st, index, text.data(), int(text.size()), SQLITE_STATIC);
      break;
    }
  }
}

// One dataset entry: its four values in file order.
struct Record {
  Value oid, ver, data, meta;
};

// The file is the header "ORVB1\n", an integer count, then that many values, each a four-item
// list; a non-list decodes with no items and is rejected as "bad record".
std::vector<Record> load_dataset(const std::string& path) {
  std::string raw = read_file(path);
  Decoder dec(raw.data(), raw.data() + raw.size());
  dec.expect("ORVB1\n");
  int64_t n = dec.integer();
  std::vector<Record> out;
  out.reserve(n);
  for (int64_t k = 0; k < n; ++k) {
    Value rec = dec.value();
    if (rec.items.size() != 4) fail("bad record");
    out.push_back({std::move(rec.items[0]), std::move(rec.items[1]), std::move(rec.items[2]),
                   std::move(rec.items[3])});
  }
  return out;
}

// Builds a multi-row INSERT with one "(?, ...)" group per row. Example: table "metadata", cols {a,
// partition_key}, rows 2 gives INSERT INTO `metadata` (`a`, `partition_key`) VALUES (?, ?), (?,
// ?).
std::string insert_sql(const std::string& table, const std::vector<std::string>& cols,
                       size_t rows) {
  std::string group = "(";
  for (size_t k = 0; k < cols.size(); ++k) group += k ? ", ?" : "?";
  group += ")";
  std::string sql = "INSERT INTO `" + table + "` (";
  for (size_t k = 0; k < cols.size(); ++k) sql += (k ? ", `" : "`") + cols[k] + "`";
  sql += ") VALUES ";
  for (size_t r = 0; r < rows; ++r) sql += (r ? ", " : "") + group;
  return sql;
}

// Keys in the map's stored order, which fixes the column order of insert_sql.
std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> out;
  for (auto& m : map.members) out.push_back(m.first);
  return out;
}

// Binds the rows [first, last) of one table: the record's own values, then the keys the
// store adds (partition key; range key for the class table).
int bind_rows(sqlite3_stmt* st, const std::vector<Record>& recs, size_t first, size_t last,
              bool class_table, Arena& arena) {
  // SQLite parameters are numbered from 1, and the order here must match insert_sql's columns: the
  // row's members, the object id as partition key, then, for the class table, the version as range
  // key. With 3 data fields a class row takes 5 indexes, so the second row starts at 6.
  int index = 1;
  for (size_t r = first; r < last; ++r) {
    const Record& rec = recs[r];
    const Value& row = class_table ? rec.data : rec.meta;
    for (auto& m : row.members) bind(st, index++, m.second, arena);
    bind(st, index++, rec.oid, arena);
    if (class_table) bind(st, index++, rec.ver, arena);
  }
  return index;
}

// ---- memory -----------------------------------------------------------------------------
long status_kb(const char* field) {
  // Finds a line such as "VmRSS:   1234 kB" and returns its number; atol skips the spaces after
  // the colon. Returns -1 when the field or the file is absent.
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}
// Writing "5" to clear_refs makes Linux reset the peak resident size (VmHWM) to the current one;
// the current RSS is returned as the run's base.
long reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kb("VmRSS:");
}

// Truncates the target first, so each write run starts from an exact copy of the template
// database.
void copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) fail("copy " + from);
  out << in.rdbuf();
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Options as given on the command line, without the leading "--"; a repeated key keeps its last
// value.
struct Args {
  std::map<std::string, std::string> kv;
  std::string get(const std::string& k) const {
    auto it = kv.find(k);
    if (it == kv.end()) fail("missing --" + k);
    return it->second;
  }
  // An absent option gives dflt; a non-numeric value gives 0 from atol.
  long num(const std::string& k, long dflt) const {
    auto it = kv.find(k);
    return it == kv.end() ? dflt : std::atol(it->second.c_str());
  }
};

struct Report {
  std::vector<double> times;
  std::vector<std::pair<long, long>> mem;  // (base, peak) kB
  std::string check;
  // Times with nine decimals, one memory entry per run, and "{}" when no check was set.
  void print() const {
    std::printf("{\"times\": [");
    for (size_t k = 0; k < times.size(); ++k) std::printf("%s%.9f", k ? ", " : "", times[k]);
    std::printf("], \"mem\": [");
    for (size_t k = 0; k < mem.size(); ++k)
      std::printf("%s{\"base_kb\": %ld, \"peak_kb\": %ld}", k ? ", " : "", mem[k].first,
                  mem[k].second);
    std::printf("], \"check\": %s}\n", check.empty() ? "{}" : check.c_str());
  }
};

// The timed part of a write run (its own function, so that bench/callgrind.py can count
// the instructions of exactly this).
__attribute__((noinline)) void timed_writes(Db& db, const std::vector<Record>& recs, size_t batch,
                                            const std::vector<std::string>& class_cols,
                                            const std::vector<std::string>& meta_cols,
                                            Arena& arena) {
  // All batches run in one transaction. The full-size statements are prepared once and reused; a
  // shorter last batch is prepared and finalized separately. Example: 1201 records with batch 500
  // use cls and meta twice, then a 201-row pair once. Each batch inserts its class rows before its
  // metadata rows.
  db.exec("BEGIN");
  sqlite3_stmt* cls = db.prepare(insert_sql("person_v_1", class_cols, batch));
  sqlite3_stmt* meta = db.prepare(insert_sql("metadata", meta_cols, batch));
  for (size_t first = 0; first < recs.size(); first += batch) {
    size_t last = std::min(recs.size(), first + batch);
    sqlite3_stmt* c = cls;
    sqlite3_stmt* m = meta;
    if (last - first != batch) {  // a shorter last batch has its own statements
      c = db.prepare(insert_sql("person_v_1", class_cols, last - first));
      m = db.prepare(insert_sql("metadata", meta_cols, last - first));
    }
    bind_rows(c, recs, first, last, true, arena);
    db.step_done(c);
    // Reset only after the step, because the arena's strings are still bound to the statement
    // until it has run.
    arena.reset();
    bind_rows(m, recs, first, last, false, arena);
    db.step_done(m);
    arena.reset();
    if (c != cls) {
      sqlite3_finalize(c);
      sqlite3_finalize(m);
    }
  }
  sqlite3_finalize(cls);
  sqlite3_finalize(meta);
  db.exec("COMMIT");
}

// "put" uses batch 1, so every record is its own pair of single-row inserts; "bulk_put" defaults
// to 500 rows per statement.
void write_run(const Args& a, bool bulk, Report& rep) {
  std::vector<Record> recs = load_dataset(a.get("dataset"));
  if (recs.empty()) fail("empty dataset");
  const size_t batch = bulk ? size_t(a.num("batch", 500)) : 1;
  const std::vector<std::string> class_cols = [&] {
    auto c = keys_of(recs[0].data);
    c.push_back("partition_key");
    c.push_back("range_key");
    return c;
  }();
  const std::vector<std::string> meta_cols = [&] {
    auto c = keys_of(recs[0].meta);
    c.push_back("partition_key");
    return c;
  }();
  const long runs = a.num("runs", 1);
  for (long run = 0; run < runs; ++run) {
    copy_file(a.get("template"), a.get("db"));
    Db db(a.get("db"));
    // One slot per bound column of a full batch across both statements, an upper bound on the JSON
    // texts a statement can need.
    Arena arena(batch * (class_cols.size() + meta_cols.size()));
    // The base is taken and the peak reset before the clock starts, so neither is part of the
    // timed interval.
    long base = reset_peak();
    auto t0 = Clock::now();
    timed_writes(db, recs, batch, class_cols, meta_cols, arena);
    rep.times.push_back(seconds_since(t0));
    rep.mem.emplace_back(base, status_kb("VmHWM:"));
  }
  // The check is the record count, the same for every run.
  rep.check = "{\"objects\": " + std::to_string(recs.size()) + "}";
}

// A copy of one result column: type is SQLite's type code and picks which of i, d or s holds the
// value.
struct Cell {
  int type = SQLITE_NULL;
  int64_t i = 0;
  double d = 0;
  std::string s;
};

// The params file holds one value whose list items bind to ?1, ?2, … in order; a non-list binds
// nothing. Each run opens the database anew, and preparing the statement is inside the timed part.
void read_run(const Args& a, bool count, Report& rep) {
  const std::string sql = read_file(a.get("sql"));
  const std::string raw = read_file(a.get("params"));
  Decoder dec(raw.data(), raw.data() + raw.size());
  Value params = dec.value();
  const long runs = a.num("runs", 1);
  const long offset = a.num("offset", 0), limit = a.num("limit", -1);
  for (long run = 0; run < runs; ++run) {
    Db db(a.get("db"));
    Arena arena(params.items.size());
    long base = reset_peak();
    auto t0 = Clock::now();
    sqlite3_stmt* st = db.prepare(sql);
    for (size_t k = 0; k < params.items.size(); ++k) bind(st, int(k + 1), params.items[k], arena);
    std::string check;
    if (count) {
      // A count statement must yield at least one row; its first column is the count.
      if (sqlite3_step(st) != SQLITE_ROW) fail(sqlite3_errmsg(db.db));
      check = "{\"count\": " + std::to_string(sqlite3_column_int64(st, 0)) + "}";
      sqlite3_finalize(st);
      rep.times.push_back(seconds_since(t0));
      rep.mem.emplace_back(base, status_kb("VmHWM:"));
    } else {
      const int ncol = sqlite3_column_count(st);
      int key_col = -1;
      // The first column named partition_key supplies the page ids; key_col stays -1 if there is
      // none.
      for (int c = 0; c < ncol && key_col < 0; ++c)
        if (std::strcmp(sqlite3_column_name(st, c), "partition_key") == 0) key_col = c;
      std::vector<std::vector<Cell>> rows;
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // Every column of every row is copied out before paging, so the timing covers reading the
        // whole result.
        std::vector<Cell>& row = rows.emplace_back(ncol);
        for (int c = 0; c < ncol; ++c) {
          Cell& cell = row[c];
          cell.type = sqlite3_column_type(st, c);
          switch (cell.type) {
            case SQLITE_INTEGER:
              cell.i = sqlite3_column_int64(st, c);
              break;
            case SQLITE_FLOAT:
              cell.d = sqlite3_column_double(st, c);
              break;
            case SQLITE_NULL:
              break;
            default: {
              // Text and blob columns are read through sqlite3_column_text, then
              // sqlite3_column_bytes gives the length of those bytes.
              const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
              cell.s.assign(p, size_t(sqlite3_column_bytes(st, c)));
            }
          }
        }
      }
      if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db.db));
      sqlite3_finalize(st);
      // The page is cut from all rows: 10 rows with offset 8 and limit 5 give first 8 and last
      // min(10, 13) = 10, a page of 2; an offset past the end gives an empty page.
      size_t first = std::min(rows.size(), size_t(offset));
      size_t last = limit < 0 ? rows.size() : std::min(rows.size(), first + size_t(limit));
      // 64-bit FNV-1a over each page id followed by "\n"; without a partition_key column the hash
      // stays at its starting value.
      uint64_t h = 0xcbf29ce484222325ull;
      for (size_t r = first; r < last && key_col >= 0; ++r) {
        for (unsigned char ch : rows[r][key_col].s + "\n") {
          h ^= ch;
          h *= 0x100000001b3ull;
        }
      }
      // The clock stops after hashing and before the check string is built.
      rep.times.push_back(seconds_since(t0));
      rep.mem.emplace_back(base, status_kb("VmHWM:"));
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
      check = "{\"rows\": " + std::to_string(rows.size()) +
              ", \"page\": " + std::to_string(last - first) + ", \"page_ids\": \"" + hex + "\"}";
    }
    // Each run overwrites the check, so the report carries the last run's.
    rep.check = check;
  }
}

}  // namespace

// Arguments come in "--key value" pairs after the workload; a trailing key without a value is
// ignored.
int main(int argc, char** argv) {
  try {
    if (argc < 2) fail("usage: sqlite_peer bulk_put|put|query|count --key value ...");
    std::string workload = argv[1];
    Args a;
    for (int k = 2; k + 1 < argc; k += 2) {
      if (std::strncmp(argv[k], "--", 2) != 0) fail(std::string("bad argument ") + argv[k]);
      a.kv[argv[k] + 2] = argv[k + 1];
    }
    Report rep;
    if (workload == "bulk_put")
      write_run(a, true, rep);
    else if (workload == "put")
      write_run(a, false, rep);
    else if (workload == "query")
      read_run(a, false, rep);
    else if (workload == "count")
      read_run(a, true, rep);
    else
      fail("unknown workload " + workload);
    // The report is printed only when every run succeeded.
    rep.print();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sqlite_peer: %s\n", e.what());
    return 1;
  }
}
