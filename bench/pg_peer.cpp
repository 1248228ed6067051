// The benchmark's C++ peer for PostgreSQL: the statements the store sends, run through
// libpq as a C program would: each distinct text prepared once, its values bound (text
// format), the writes in one transaction. Only the statements are timed (connecting is
// not).
//
//   pg_peer write --dsn DSN --file STATEMENTS
//   pg_peer query --dsn DSN --file STATEMENT [--offset N --limit N] [--runs N]
//   pg_peer count --dsn DSN --file STATEMENT [--runs N]
//
// STATEMENTS: "ORVP1\n", then per statement: u32 text length, text ($n markers), u32
// number of values, per value i32 length (-1: NULL) and its bytes; integers little-endian.
// Prints one JSON line: {"times": [...], "check": {...}}.
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Statement {
  std::string text;
  std::vector<std::string> values;
  std::vector<bool> nulls;
};

std::vector<Statement> read_statements(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.compare(0, 6, "ORVP1\n") != 0) throw std::runtime_error("not a statements file: " + path);
  std::size_t pos = 6;
  auto u32 = [&]() {
    std::uint32_t v;
    std::memcpy(&v, all.data() + pos, 4);
    pos += 4;
    return v;
  };
  std::vector<Statement> out;
  while (pos < all.size()) {
    Statement st;
    std::uint32_t n = u32();
    st.text = all.substr(pos, n);
    pos += n;
    std::uint32_t count = u32();
    for (std::uint32_t i = 0; i < count; ++i) {
      std::int32_t len = static_cast<std::int32_t>(u32());
      if (len < 0) {
        st.values.emplace_back();
        st.nulls.push_back(true);
      } else {
        st.values.push_back(all.substr(pos, static_cast<std::size_t>(len)));
        st.nulls.push_back(false);
        pos += static_cast<std::size_t>(len);
      }
    }
    out.push_back(std::move(st));
  }
  return out;
}

[[noreturn]] void fail(PGconn* conn, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, PQerrorMessage(conn));
  std::exit(1);
}

void command(PGconn* conn, const char* sql) {
  PGresult* r = PQexec(conn, sql);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) fail(conn, sql);
  PQclear(r);
}

// Runs a statement, preparing its text on first use; returns the result.
class Runner {
 public:
  explicit Runner(PGconn* conn) : conn_(conn) {}

  PGresult* run(const Statement& st) {
    auto it = names_.find(st.text);
    if (it == names_.end()) {
      std::string name = "s";
      name += std::to_string(names_.size());
      PGresult* r = PQprepare(conn_, name.c_str(), st.text.c_str(), 0, nullptr);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) fail(conn_, "prepare");
      PQclear(r);
      it = names_.emplace(st.text, name).first;
    }
    std::vector<const char*> values(st.values.size());
    std::vector<int> lengths(st.values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = st.nulls[i] ? nullptr : st.values[i].c_str();
      lengths[i] = static_cast<int>(st.values[i].size());
    }
    PGresult* r = PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()),
                                 values.data(), lengths.data(), nullptr, 0);
    ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(conn_, "execute");
    return r;
  }

 private:
  PGconn* conn_;
  std::map<std::string, std::string> names_;
};

std::string fnv1a(const std::vector<std::string>& texts) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const std::string& t : texts) {
    for (unsigned char c : t + "\n") {
      h ^= c;
      h *= 0x100000001B3ULL;
    }
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1], dsn, file;
  long offset = 0, limit = -1;
  int runs = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--dsn")
      dsn = value;
    else if (key == "--file")
      file = value;
    else if (key == "--offset")
      offset = std::stol(value);
    else if (key == "--limit")
      limit = std::stol(value);
    else if (key == "--runs")
      runs = std::stoi(value);
  }
  std::vector<Statement> statements = read_statements(file);
  PGconn* conn = PQconnectdb(dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) fail(conn, "connect");
  Runner runner(conn);
  std::string times, check;

  for (int run = 0; run < runs; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    if (mode == "write") {
      command(conn, "BEGIN");
      for (const Statement& st : statements) PQclear(runner.run(st));
      command(conn, "COMMIT");
      check = "{\"statements\": " + std::to_string(statements.size()) + "}";
    } else if (mode == "count") {
      PGresult* r = runner.run(statements.at(0));
      check = std::string("{\"count\": ") + PQgetvalue(r, 0, 0) + "}";
      PQclear(r);
    } else {
      // Every value of every row is read, as a caller turning rows into values would;
      // the page is taken from all rows afterwards, as the store pages.
      PGresult* r = runner.run(statements.at(0));
      int rows = PQntuples(r), cols = PQnfields(r);
      int key = PQfnumber(r, "partition_key");
      std::size_t bytes = 0;
      for (int row = 0; row < rows; ++row)
        for (int c = 0; c < cols; ++c) bytes += std::strlen(PQgetvalue(r, row, c));
      long first = std::min<long>(offset, rows);
      long last = limit < 0 ? rows : std::min<long>(rows, first + limit);
      std::vector<std::string> ids;
      for (long row = first; row < last; ++row)
        ids.emplace_back(PQgetvalue(r, static_cast<int>(row), key));
      check = "{\"rows\": " + std::to_string(rows) + ", \"page\": " + std::to_string(last - first) +
              ", \"page_ids\": \"" + fnv1a(ids) + "\", \"bytes\": " + std::to_string(bytes) + "}";
      PQclear(r);
    }
    double elapsed = seconds_since(t0);
    times += (times.empty() ? "" : ", ") + std::to_string(elapsed);
  }
  PQfinish(conn);
  std::printf("{\"times\": [%s], \"check\": %s}\n", times.c_str(), check.c_str());
  return 0;
}
