#include "pg/libpq.h"

#include <cctype>
#include <cstring>
#include <memory>

namespace orvane::pg {

const engine::Engine kEngine{"postgresql"};

namespace {

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct FreeMem {
  void operator()(char* p) const { PQfreemem(p); }
};

}  // namespace

Connection::Connection(std::string_view dsn, const Keywords& keywords) {
  // The connection string goes in as "dbname" first (libpq expands it when it is a
  // connection string); every keyword after it wins over its settings.
  std::vector<const char*> keys, values;
  std::string dsn_text(dsn);
  if (!dsn_text.empty()) {
    keys.push_back("dbname");
    values.push_back(dsn_text.c_str());
  }
  for (const auto& [k, v] : keywords) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), dsn_text.empty() ? 0 : 1);
  if (!conn) throw Error("", "out of memory while connecting");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    throw Error("", message);
  }
  // Server notices (such as "relation ... already exists, skipping") are not printed.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  conn_ = conn;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (conn_) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
}

Error Connection::error_of(const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message = primary ? std::string(primary) : trimmed(PQerrorMessage(conn_));
  if (r) {
    if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL))
      message += std::string("\nDETAIL:  ") + detail;
    if (const char* hint = PQresultErrorField(r, PG_DIAG_MESSAGE_HINT))
      message += std::string("\nHINT:  ") + hint;
  }
  return Error(state ? state : "", message);
}

void Connection::fail(const PGresult* r) { throw error_of(r); }

namespace {

// Statements kept prepared per connection.
constexpr std::size_t kPreparedLimit = 256;

bool succeeded(const PGresult* r) {
  switch (r ? PQresultStatus(r) : PGRES_FATAL_ERROR) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return true;
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
      throw Error("", "COPY statements are not supported");
    default:
      return false;
  }
}

// Where the first token of `sql` starts, skipping what the server's scanner skips:
// its blanks (space, tab, line ends, form feed, vertical tab), "--" comments to the
// end of the line, "/* */" comments, which nest, and the empty statements that
// semicolons end. npos when no token follows (an unterminated comment is the
// server's syntax error).
std::size_t statement_start(std::string_view sql) {
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      i = sql.find_first_of("\r\n", i + 2);
      if (i == std::string_view::npos) return i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      int depth = 1;
      for (i += 2; depth > 0; ++i) {
        if (i + 1 >= n) return std::string_view::npos;
        if (sql[i] == '/' && sql[i + 1] == '*') {
          ++depth;
          ++i;
        } else if (sql[i] == '*' && sql[i + 1] == '/') {
          --depth;
          ++i;
        }
      }
    } else {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool Connection::stale(const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return state && (std::string_view(state) == "0A000" || std::string_view(state) == "26000");
}

bool Connection::commit_rolled_back(std::string_view sql, const PGresult* r) {
  // The server answers a ROLLBACK or ABORT (to a savepoint too) with ROLLBACK, and
  // so every statement that was to end a failed transaction otherwise (COMMIT, END,
  // PREPARE TRANSACTION, in whatever form): its tag says that the transaction was
  // rolled back, and the text only tells whether that was asked for.
  const char* tag = PQcmdStatus(const_cast<PGresult*>(r));
  if (!tag || std::strcmp(tag, "ROLLBACK") != 0) return false;
  std::size_t at = statement_start(sql);
  if (at == std::string_view::npos) return true;
  std::string_view rest = sql.substr(at);
  auto starts_with_word = [&](std::string_view word) {
    if (rest.size() < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
      if ((rest[k] & ~0x20) != word[k]) return false;
    return rest.size() == word.size() ||
           !std::isalnum(static_cast<unsigned char>(rest[word.size()]));
  };
  return !starts_with_word("ROLLBACK") && !starts_with_word("ABORT");
}

Error Connection::rolled_back_error(bool was_idle) {
  // Outside a transaction the server answers PREPARE TRANSACTION with ROLLBACK and
  // the warning "there is no transaction in progress" (SQLSTATE 25P01): nothing was
  // prepared, and nothing was rolled back.
  if (was_idle)
    return Error("25P01",
                 "there is no transaction in progress: no transaction was open, so the "
                 "statement prepared none (the server answered it with ROLLBACK)");
  return Error("25P02",
               "the server rolled the transaction back: an earlier statement of it had failed, "
               "so COMMIT was answered with ROLLBACK");
}

bool Connection::idle() const { return conn_ && PQtransactionStatus(conn_) == PQTRANS_IDLE; }

bool Connection::in_transaction() const {
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return false;
  switch (PQtransactionStatus(conn_)) {
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR:
    case PQTRANS_ACTIVE:
      return true;
    default:  // idle, or unknown: the connection is bad
      return false;
  }
}

Connection::Prepared* Connection::statement_for(const std::string& sql, const BoundParams& params) {
  // The key: the types, then the text.
  std::string key(reinterpret_cast<const char*>(params.types.data()),
                  params.types.size() * sizeof(Oid));
  key += sql;
  auto it = prepared_.find(key);
  if (it == prepared_.end()) {
    // First run: unnamed, as a one-off statement is.
    lru_.push_front(key);
    prepared_.emplace(std::move(key), Prepared{std::string(), lru_.begin()});
    if (prepared_.size() > kPreparedLimit) forget_oldest();
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it->second.use);
  if (it->second.name.empty()) {
    std::string name = "orvane_";
    name += std::to_string(++next_name_);
    Result made(PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()),
                          params.types.data()));
    if (!succeeded(made.get())) fail(made.get());
    it->second.name = std::move(name);
  }
  return &it->second;
}

Result Connection::exec(const std::string& sql, const BoundParams& params) {
  if (!conn_) throw Error("", "the connection is closed");
  const int n = static_cast<int>(params.size());
  Prepared* prepared = n == 0 ? nullptr : statement_for(sql, params);
  if (!prepared) {
    const bool was_idle = n == 0 && idle();
    Result result(PQexecParams(conn_, sql.c_str(), n, n ? params.types.data() : nullptr,
                               n ? params.values.data() : nullptr,
                               n ? params.lengths.data() : nullptr,
                               n ? params.formats.data() : nullptr, 0));
    if (!succeeded(result.get())) fail(result.get());
    if (n == 0 && commit_rolled_back(sql, result.get())) throw rolled_back_error(was_idle);
    return result;
  }
  Result result(PQexecPrepared(conn_, prepared->name.c_str(), n, params.values.data(),
                               params.lengths.data(), params.formats.data(), 0));
  if (!succeeded(result.get())) {
    if (stale(result.get())) {
      prepared->name.clear();  // prepared anew next time
      // Outside a transaction nothing was lost: the statement runs again as is.
      if (idle()) {
        Result again(PQexecParams(conn_, sql.c_str(), n, params.types.data(), params.values.data(),
                                  params.lengths.data(), params.formats.data(), 0));
        if (!succeeded(again.get())) fail(again.get());
        return again;
      }
    }
    fail(result.get());
  }
  return result;
}

void Connection::send(const std::string& sql, const BoundParams& params) {
  if (!conn_) throw Error("", "the connection is closed");
  const int n = static_cast<int>(params.size());
  Prepared* prepared = n == 0 ? nullptr : statement_for(sql, params);
  int sent = prepared ? PQsendQueryPrepared(conn_, prepared->name.c_str(), n, params.values.data(),
                                            params.lengths.data(), params.formats.data(), 0)
                      : PQsendQueryParams(conn_, sql.c_str(), n, n ? params.types.data() : nullptr,
                                          n ? params.values.data() : nullptr,
                                          n ? params.lengths.data() : nullptr,
                                          n ? params.formats.data() : nullptr, 0);
  if (!sent) throw Error("", trimmed(PQerrorMessage(conn_)));
  PQsetSingleRowMode(conn_);
}

Result Connection::next() { return Result(PQgetResult(conn_)); }

Error Connection::error_of(const PGresult* r, const std::string& sql, const BoundParams& params) {
  if (stale(r) && params.size() > 0) {
    std::string key(reinterpret_cast<const char*>(params.types.data()),
                    params.types.size() * sizeof(Oid));
    key += sql;
    if (auto it = prepared_.find(key); it != prepared_.end()) it->second.name.clear();
  }
  return error_of(r);
}

void Connection::forget_oldest() {
  auto it = prepared_.find(lru_.back());
  if (it != prepared_.end()) {
    if (!it->second.name.empty()) {
      // Best effort: a failed transaction refuses it, and the statement then lives on
      // until the connection ends.
      std::string deallocate = "DEALLOCATE ";
      deallocate += it->second.name;
      PQclear(PQexec(conn_, deallocate.c_str()));
    }
    prepared_.erase(it);
  }
  lru_.pop_back();
}

std::string Connection::escape_literal(std::string_view text) {
  if (!conn_) throw Error("", "the connection is closed");
  std::unique_ptr<char, FreeMem> out(PQescapeLiteral(conn_, text.data(), text.size()));
  if (!out) throw Error("", trimmed(PQerrorMessage(conn_)));
  return std::string(out.get());
}

std::string Connection::bytea_literal(std::string_view data) {
  if (!conn_) throw Error("", "the connection is closed");
  std::size_t n = 0;
  std::unique_ptr<unsigned char, decltype(&PQfreemem)> hex(
      PQescapeByteaConn(conn_, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                        &n),
      &PQfreemem);
  if (!hex) throw Error("", trimmed(PQerrorMessage(conn_)));
  // n counts the terminating zero.
  std::string text(reinterpret_cast<const char*>(hex.get()), n ? n - 1 : 0);
  return escape_literal(text) + "::bytea";
}

}  // namespace orvane::pg
