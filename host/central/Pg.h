// The few pieces of libpq the centre's code shares: a result that clears
// itself, statements run with their values as parameters (never pasted into
// the SQL text), and the text form of an array parameter, so that a batch
// of rows goes to the centre as one statement.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvaro::host::central {

// A PGresult cleared on every path.
class PgResult {
 public:
  explicit PgResult(PGresult* result = nullptr) : result_(result) {}
  ~PgResult() { PQclear(result_); }
  PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PgResult& operator=(PgResult&& other) noexcept {
    std::swap(result_, other.result_);
    return *this;
  }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  PGresult* get() const { return result_; }
  // Whether the statement did what it was sent for (a command or rows).
  bool Ok() const;
  // "ERROR: ..." as the server or libpq said it, on one line; "" when Ok.
  std::string Error(PGconn* conn) const;
  // The five-character SQLSTATE; "" when there is none (the connection
  // failed before the server answered).
  std::string State() const;
  int Rows() const { return result_ != nullptr ? PQntuples(result_) : 0; }
  // The text of row, column; "" for NULL.
  std::string Text(int row, int column) const;
  bool IsNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

 private:
  PGresult* result_;
};

using PgValue = std::optional<std::string>;  // nullopt: SQL NULL

// sql with $1.. bound to values, in text form.
PgResult PgExec(PGconn* conn, const char* sql, const std::vector<PgValue>& values = {});

// The same for a statement the server may take long to answer (one that
// waits on a lock there, a commit waiting for a synchronous standby that
// is gone): the answer is awaited in slices of every, and meanwhile is
// called after each slice that brought none, so that the caller's thread
// goes on with what must not wait for the server.  The wait ends with the
// answer or with the connection (its socket shut down by another thread
// included).
PgResult PgExecAwaiting(PGconn* conn, const char* sql, const std::vector<PgValue>& values,
                        std::chrono::milliseconds every, const std::function<void()>& meanwhile);

// Builds the text form of a one-dimensional array ("{\"a\",NULL}") for a
// parameter cast to an array type in the statement: each element quoted,
// with its quotes and backslashes escaped, NULL for a missing value.
class PgArray {
 public:
  void Add(const PgValue& element);
  std::string Take();

 private:
  std::string text_ = "{";
};

// Keeps the server's notices ("already exists, skipping") off standard
// error: what matters is said by this program's own lines.
void QuietNotices(PGconn* conn);

// libpq's message on one line, without its trailing newline.
std::string OneLine(const char* message);

}  // namespace kelvaro::host::central
