#include "pg/libpq.h"

#include <memory>

namespace orvane::pg {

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
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  conn_ = conn;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (conn_) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
}

void Connection::fail(const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message = primary ? std::string(primary) : trimmed(PQerrorMessage(conn_));
  if (r) {
    if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL))
      message += std::string("\nDETAIL:  ") + detail;
    if (const char* hint = PQresultErrorField(r, PG_DIAG_MESSAGE_HINT))
      message += std::string("\nHINT:  ") + hint;
  }
  throw Error(state ? state : "", message);
}

Result Connection::exec(const std::string& sql, const BoundParams& params) {
  if (!conn_) throw Error("", "the connection is closed");
  PGresult* r =
      params.size() == 0
          ? PQexecParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
          : PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), params.types.data(),
                         params.values.data(), params.lengths.data(), params.formats.data(), 0);
  Result result(r);
  switch (r ? PQresultStatus(r) : PGRES_FATAL_ERROR) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return result;
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
      throw Error("", "COPY statements are not supported");
    default:
      fail(r);
  }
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
      PQescapeByteaConn(conn_, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &n),
      &PQfreemem);
  if (!hex) throw Error("", trimmed(PQerrorMessage(conn_)));
  // n counts the terminating zero.
  std::string text(reinterpret_cast<const char*>(hex.get()), n ? n - 1 : 0);
  return escape_literal(text) + "::bytea";
}

}  // namespace orvane::pg
