/*
 * Implements the PostgreSQL Driver's operations on its single Connection: connecting, closing,
 * reporting the transaction state, and running statements in three ways. execute and keep run a
 * statement in full through run (execution.h), then turn the result into a cursor or into kept
 * rows. check only takes the statement, so it refuses what cannot be sent without using the
 * connection. read sends the statement and hands rows to a sink as they arrive, retrying once when
 * a kept plan has gone stale.
 */
#include "pg/driver.h"

#include "pg/execution.h"
#include "pg/results.h"
#include "py/gil.h"

#include <memory>
#include <optional>
#include <vector>

namespace orvane::pg {

Driver::Driver(std::string_view dsn, const Keywords& keywords) {
  // Connecting blocks on the network, so the GIL is given up for the whole of it and other Python
  // threads can run meanwhile.
  py::ReleasedGil unlocked;
  conn_ = std::make_unique<Connection>(dsn, keywords);
}

void Driver::close() {
  // The connection's lock comes first, so close waits for any statement still running on another
  // thread. ConnLock gives up the GIL itself while it waits.
  ConnLock lock(*conn_);
  py::ReleasedGil unlocked;
  conn_->close();
}

std::optional<bool> Driver::in_transaction() {
  ConnLock lock(*conn_);
  // Returns no answer for a closed connection, which keeps it apart from an open connection
  // outside a transaction.
  if (!conn_->is_open()) return std::nullopt;
  return conn_->in_transaction();
}

nb::object Driver::execute(std::string_view sql, const engine::Params& params) {
  Result result = run(*conn_, sql, params);
  const PGresult* r = result.get();
  Cursor cursor;
  // Stays None for statements that return no rows (COMMAND_OK or EMPTY_QUERY), as a DB-API
  // description is.
  cursor.description = nb::none();
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    std::vector<nb::object> names = column_names_of(r);
    nb::tuple desc = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    for (std::size_t c = 0; c < names.size(); ++c) {
      // One seven-item DB-API entry per column: the name, the type OID, then five Nones.
      // PyTuple_SET_ITEM steals the reference, hence release().
      nb::object entry = nb::make_tuple(names[c], PQftype(r, static_cast<int>(c)), nb::none(),
                                        nb::none(), nb::none(), nb::none(), nb::none());
      PyTuple_SET_ITEM(desc.ptr(), static_cast<Py_ssize_t>(c), entry.release().ptr());
    }
    cursor.description = desc;
    cursor.rows.reserve(static_cast<std::size_t>(PQntuples(r)));
    decode_rows(r, [&](std::vector<nb::object>& values) {
      PyObject* row = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
      if (!row) throw nb::python_error();
      for (std::size_t c = 0; c < values.size(); ++c)
        PyTuple_SET_ITEM(row, static_cast<Py_ssize_t>(c), values[c].release().ptr());
      // The row's values were released into the tuple, so the vector holds empty objects when
      // decode_rows calls this again.
      cursor.rows.push_back(nb::steal(row));
    });
  }
  return nb::cast(std::move(cursor), nb::rv_policy::move);
}

void Driver::check(std::string_view sql, const engine::Params& params) {
  // The Taken is dropped: this only checks named parameters, the marker count, the values and NUL
  // bytes, without locking or using the connection.
  take_statement(sql, params);
}

std::shared_ptr<const engine::KeptRows> Driver::keep(std::string_view sql,
                                                     const engine::Params& params) {
  Result result = run(*conn_, sql, params);
  return keep_result(result.get());
}

void Driver::read(std::string_view sql, const engine::Params& params, engine::RowSink& sink) {
  // The rows are decoded as they arrive (single-row mode), while the server still
  // makes and sends the ones after them.
  // A kept plan that no longer fits fails before any row; outside a transaction
  // nothing was lost, and the statement is sent once more (prepared anew), as exec
  // runs it again.
  with_statement(*conn_, sql, params, [&](const Prepared& p) {
    for (int attempt = 0;; ++attempt) {
      // Taken before sending, and only for a statement without parameters, because the server's
      // answer changes the transaction state. rolled_back_error uses it to choose between 25P01
      // and 25P02.
      const bool was_idle = p.params.size() == 0 && conn_->idle();
      {
        py::ReleasedGil unlocked;
        conn_->send(p.text, p.params);
      }
      // If the sink, decoding or anything else throws mid-stream, the destructor reads the
      // remaining results, so the next statement finds the connection free.
      Drain drain(*conn_);
      bool told = false;
      bool stale = false;
      std::vector<Oid> types;
      std::vector<nb::object> values;
      std::optional<Error> error;
      for (;;) {
        Result result;
        {
          py::ReleasedGil unlocked;
          result = conn_->next();
        }
        const PGresult* r = result.get();
        // A null result means the statement's results are all read.
        if (!r) break;
        ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
          // Column names and types are taken once, from the first row result, and reused to decode
          // every later row.
          if (!told) {
            told = true;
            int ncols = PQnfields(r);
            types.resize(static_cast<std::size_t>(ncols));
            values.resize(static_cast<std::size_t>(ncols));
            for (int c = 0; c < ncols; ++c) types[static_cast<std::size_t>(c)] = PQftype(r, c);
            sink.columns(column_names_of(r));
          }
          for (int row = 0; row < PQntuples(r); ++row) {
            for (std::size_t c = 0; c < values.size(); ++c) {
              PyObject* v = decode(r, row, static_cast<int>(c), types[c]);
              if (!v) throw nb::python_error();
              values[c] = nb::steal(v);
            }
            sink.row(values.data());
            // The sink has had its chance to keep the row, so the references are dropped and the
            // vector is reused for the next row.
            for (nb::object& v : values) v.reset();
          }
        } else if (status == PGRES_COMMAND_OK) {
          // Rejects a COMMIT that the server answered with ROLLBACK, as exec does. Only the first
          // error is kept.
          if (p.params.size() == 0 && !error && Connection::commit_rolled_back(p.text, r))
            error = Connection::rolled_back_error(was_idle);
        } else if (status != PGRES_EMPTY_QUERY && !error) {
          stale = Connection::stale(r);
          // The loop does not stop at an error: it keeps reading so that every result is taken.
          // error_of also clears the stale prepared name.
          error = conn_->error_of(r, p.text, p.params);
        }
      }
      // The loop has already read every result, so the Drain has nothing left to do.
      drain.done();
      if (error) {
        // Retries only on a stale plan, before the sink has seen any column, on the first attempt,
        // and outside a transaction. The resend prepares the statement anew.
        if (stale && !told && attempt == 0 && conn_->idle()) continue;
        throw *error;
      }
      // A statement without rows still tells the sink an empty list of columns.
      if (!told) sink.columns({});
      return;
    }
  });
}

}  // namespace orvane::pg
