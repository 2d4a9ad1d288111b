/*
 * Runs parameterised statements through libpq and turns their outcome into plain strings. PgExec
 * blocks until the answer is in, while PgExecAwaiting polls the socket so that its caller can work
 * meanwhile. Both return a PgResult; an empty one counts as failed, its reason read from the
 * connection. PgArray builds an array's text form.
 */
#include "central/Pg.h"

#include <poll.h>

#include <cerrno>

namespace kelvaro::host::central {

bool PgResult::Ok() const {
  const ExecStatusType status = result_ != nullptr ? PQresultStatus(result_) : PGRES_FATAL_ERROR;
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string PgResult::Error(PGconn* conn) const {
  if (Ok()) return "";
  const char* message = result_ != nullptr ? PQresultErrorMessage(result_) : nullptr;
  // The connection's message describes its latest failure, so ask before running anything else on
  // conn.
  if (message == nullptr || *message == '\0') message = PQerrorMessage(conn);
  std::string text = OneLine(message);
  return text.empty() ? "the centre did not answer" : text;
}

std::string PgResult::State() const {
  const char* state = result_ != nullptr ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr ? state : "";
}

std::string PgResult::Text(int row, int column) const {
  // SQL NULL and an empty string both come back as "".
  if (result_ == nullptr || PQgetisnull(result_, row, column)) return "";
  return PQgetvalue(result_, row, column);
}

PgResult PgExec(PGconn* conn, const char* sql, const std::vector<PgValue>& values) {
  std::vector<const char*> pointers;
  pointers.reserve(values.size());
  // The pointers borrow from values; a null one is sent as SQL NULL.
  for (const PgValue& value : values) pointers.push_back(value ? value->c_str() : nullptr);
  return PgResult(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, pointers.data(), nullptr,
                               nullptr, 0));
}

PgResult PgExecAwaiting(PGconn* conn, const char* sql, const std::vector<PgValue>& values,
                        std::chrono::milliseconds every, const std::function<void()>& meanwhile) {
  std::vector<const char*> pointers;
  pointers.reserve(values.size());
  for (const PgValue& value : values) pointers.push_back(value ? value->c_str() : nullptr);
  // A blocking connection sends the whole statement here; only the answer
  // is awaited below.
  if (PQsendQueryParams(conn, sql, static_cast<int>(values.size()), nullptr, pointers.data(), nullptr, nullptr, 0) ==
      0)
    return PgResult();  // Error() gives the connection's reason
  PgResult last;
  for (;;) {
    // PQgetResult would block while libpq is busy. Reading on to its null ends the statement and
    // frees the connection for the next.
    while (PQisBusy(conn) == 0) {
      PGresult* next = PQgetResult(conn);
      if (next == nullptr) return last;
      last = PgResult(next);
    }
    pollfd socket{PQsocket(conn), POLLIN, 0};
    const int ready = poll(&socket, 1, static_cast<int>(every.count()));
    if (ready < 0 && errno != EINTR) break;
    // Runs only after a full interval of silence, with the statement still open, so meanwhile must
    // not use conn for another.
    if (ready == 0 && meanwhile) meanwhile();
    if (ready > 0 && PQconsumeInput(conn) == 0) break;
  }
  // The connection failed: libpq hands over the error it made of that
  // without waiting any more.
  for (PGresult* next; (next = PQgetResult(conn)) != nullptr;) last = PgResult(next);
  return last;
}

void PgArray::Add(const PgValue& element) {
  // text_ holds its opening brace from the start, so size 1 means no element yet.
  if (text_.size() > 1) text_ += ',';
  if (!element) {
    text_ += "NULL";
    return;
  }
  // Quoting keeps the string NULL apart from a null, and commas or braces literal: a"b then null
  // gives {"a\"b",NULL}.
  text_ += '"';
  for (char c : *element) {
    if (c == '"' || c == '\\') text_ += '\\';
    text_ += c;
  }
  text_ += '"';
}

std::string PgArray::Take() {
  std::string out;
  out.swap(text_);
  out += '}';
  // Restores the brace Add counts on, so the array can be filled again.
  text_.push_back('{');
  return out;
}

void QuietNotices(PGconn* conn) {
  // libpq's default processor prints notices to stderr.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
}

std::string OneLine(const char* message) {
  std::string text = message != nullptr ? message : "";
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // libpq's multi-line messages ("FATAL:  ...\nDETAIL: ...") keep their
  // double spaces; one is enough on a status line.
  std::string out;
  for (char c : text)
    if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
  return out;
}

}  // namespace kelvaro::host::central
