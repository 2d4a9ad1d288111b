/*
 * Serves the posting queue over HTTP. Serve sorts a request by its path into the list, a single
 * charge or a change of one, and hands lists to List and changes to Change. The queue decides what
 * is allowed; its outcome becomes the status code and its message the problem text. ChargeJson
 * writes the charge in all three answers, and a change that took effect is also published to the
 * feed.
 */
#include "http/ChargesApi.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string_view>

#include "http/ChargesQuery.h"
#include "http/JsonFields.h"
#include "http/JsonOut.h"
#include "http/Problem.h"

namespace kelvaro::host {
namespace {

using nlohmann::json;

constexpr std::string_view kCharges = "/api/v1/charges";


int StatusOf(PostingOutcome outcome) {
  switch (outcome) {
    case PostingOutcome::Ok:
    // Unchanged shares the success code, so a client that repeats a request is not told it failed.
    case PostingOutcome::Unchanged: return 200;
    case PostingOutcome::NotFound: return 404;
    case PostingOutcome::Conflict: return 409;
    case PostingOutcome::Invalid: return 422;
    // Failed leaves the switch for the 503 below, as would a value outside the enum.
    case PostingOutcome::Failed: break;
  }
  return 503;
}

}  // namespace

std::string ChargeJson(const Charge& c) {
  // A check-in request of 0 means none and goes out as null, so that no client takes 0 for an id.
  json guest = {{"tie", c.guest.tie},
                {"check_in_request", c.guest.checkInRequest != 0 ? json(c.guest.checkInRequest) : json(nullptr)},
                {"first_name", c.guest.firstName},
                {"second_name", c.guest.secondName},
                {"left_at", TextOrNull(c.guest.leftAt)}};
  // An absent duration becomes null and stays distinct from a duration of 0.
  json body = {{"id", c.id},
               {"received_at", c.receivedAt},
               {"room", c.room},
               {"start", c.start},
               {"start_status", c.startStatus},
               {"called_number", c.calledNumber},
               {"duration", c.duration ? json(*c.duration) : json(nullptr)},
               {"charge", c.charge},
               {"impulses", c.impulses},
               {"state", PostingStateName(c.state)},
               {"reference", TextOrNull(c.reference)},
               {"posted_at", TextOrNull(c.postedAt)},
               {"reason", TextOrNull(c.reason)},
               {"note", TextOrNull(c.note)},
               {"guest", std::move(guest)}};
  return DumpJson(body);
}

std::vector<std::string> ChargesApi::Paths() const {
  return {"GET /api/v1/charges", "GET /api/v1/charges/{id}", "POST /api/v1/charges/{id}/posted|failed|retry|resolve"};
}

std::optional<HttpAnswer> ChargesApi::Serve(const HttpRequest& request) {
  const std::string& path = request.path;
  if (path == kCharges) {
    if (request.method != "GET") return WrongMethod("GET");
    return List(request);
  }
  // The path must go on past the slash: "/api/v1/charges/" with nothing after it is left
  // unanswered here, and so is a longer word such as "/api/v1/chargesheet".
  if (path.size() <= kCharges.size() + 1 || path.compare(0, kCharges.size() + 1, "/api/v1/charges/") != 0)
    return std::nullopt;
  const std::string_view rest = std::string_view(path).substr(kCharges.size() + 1);
  const std::size_t slash = rest.find('/');
  // For "42/posted" the slash is at 2, the id is "42" and the action "posted". Without a slash,
  // npos makes substr take the whole rest.
  const std::string_view idText = rest.substr(0, slash);
  const std::optional<long> id = ParseChargeId(idText);
  // The text is cut to 20 characters so that a long path does not swell the answer.
  if (!id)
    return ProblemAnswer(404, "There is no charge " + std::string(idText.substr(0, 20)) +
                                  "; a charge's id is a whole number, as the list gives it.");
  if (slash == std::string_view::npos) {
    if (request.method != "GET") return WrongMethod("GET");
    const ChangeResult found = queue_.Get(*id);
    if (!found.charge) return ProblemAnswer(StatusOf(found.outcome), AsSentence(found.message));
    HttpAnswer answer;
    answer.body = ChargeJson(*found.charge);
    return answer;
  }
  const std::string action(rest.substr(slash + 1));
  // Checked before the method, so an unknown action is a 404 whatever the method. The action is
  // all that follows the first slash, so "42/" and "42/posted/x" end here too.
  if (action != "posted" && action != "failed" && action != "retry" && action != "resolve")
    return ProblemAnswer(404, "There is nothing at " + path.substr(0, 80) +
                                  "; a charge takes POST to posted, failed, retry or resolve.");
  if (request.method != "POST") return WrongMethod("POST");
  if (auto refused = RequireJson(request)) return refused;
  return Change(request, *id, action);
}

HttpAnswer ChargesApi::List(const HttpRequest& request) {
  ChargesQuery query;
  HttpAnswer problem;
  // On a bad query the parser has filled problem, which is the answer as it stands.
  if (!ParseChargesQuery(request.query, query, problem)) return problem;

  // Wait may hold this request until its deadline, or until StopWaiting silences the bell; with no
  // wait asked for, List is used instead. Both get the same filter, so the two ways differ only in
  // time.
  const ChargeList list =
      query.waitSeconds > 0
          ? queue_.Wait(query.state, query.after, query.limit,
                        CallBell::Clock::now() + std::chrono::seconds(query.waitSeconds), query.tie)
          : queue_.List(query.state, query.after, query.limit, query.tie);
  // Invalid is 400 here and not the 422 of StatusOf, because what was refused came from the query
  // string.
  if (list.outcome != PostingOutcome::Ok)
    return ProblemAnswer(list.outcome == PostingOutcome::Invalid ? 400 : 503, AsSentence(list.message));
  // The charges are dumped one by one into the array, as ChargeJson gives
  // them, so that the list and the single charge cannot differ.
  HttpAnswer answer;
  answer.body = "{\"charges\":[";
  for (std::size_t i = 0; i < list.charges.size(); ++i) {
    if (i != 0) answer.body += ',';
    answer.body += ChargeJson(list.charges[i]);
  }
  // The client hands this back as its next starting point. After 40, charges 41 and 43 give 43; an
  // empty list gives 40 again, so a wait that ran out loses no place.
  const long next = list.charges.empty() ? query.after : list.charges.back().id;
  answer.body += "],\"next_after\":" + std::to_string(next) + "}";
  return answer;
}

HttpAnswer ChargesApi::Change(const HttpRequest& request, long id, const std::string& action) {
  // Each action but retry needs one text, under its own field name; nullptr marks that retry has
  // none.
  const char* field = action == "posted" ? "reference" : action == "failed" ? "reason" : action == "resolve" ? "note"
                                                                                                            : nullptr;
  Problem problem;
  // Only the action's own field is named to the parser; retry names none, yet its body is parsed
  // too.
  const auto fields = field != nullptr ? ParseStringFields(request.body, {field}, problem)
                                       : ParseStringFields(request.body, {}, problem);
  if (!fields) return ProblemAnswer(problem.status, problem.detail);
  std::string text;
  if (field != nullptr) {
    const auto it = fields->find(field);
    // A missing field is refused before the queue is asked, so the charge keeps its state.
    if (it == fields->end()) return ProblemAnswer(400, std::string("The field ") + field + " is missing.");
    text = it->second;
  }
  const char* named = request.header("Kelvaro-Client");
  // Unnamed, the audit row still says from where.
  const std::string client = named != nullptr ? named : request.peer.empty() ? "api" : "api@" + request.peer;

  // The branches follow the four actions Serve lets through; resolve is the last one left, so a
  // new action needs its own branch here or it would resolve the charge.
  const ChangeResult result = action == "posted"   ? queue_.Posted(id, text, client)
                              : action == "failed" ? queue_.Failed(id, text, client)
                              : action == "retry"  ? queue_.Retry(id, client)
                                                   : queue_.Resolve(id, text, client);
  // Past this point the outcome is Ok or Unchanged, and the code below counts on the queue having
  // set result.charge for both.
  if (result.outcome != PostingOutcome::Ok && result.outcome != PostingOutcome::Unchanged)
    return ProblemAnswer(StatusOf(result.outcome), AsSentence(result.message));
  // Unchanged is not published, so a repeated request causes no second event; the one that made
  // the change has already told it.
  if (result.outcome == PostingOutcome::Ok && feed_ != nullptr)
    feed_->Publish("charge",
                   DumpJson({{"id", id}, {"state", PostingStateName(result.charge->state)}, {"client", client}}));
  HttpAnswer answer;
  // changed lets a client tell its own change from a repeat, as both answer with the charge and
  // the same status.
  answer.body = std::string("{\"changed\":") + (result.outcome == PostingOutcome::Ok ? "true" : "false") +
                ",\"charge\":" + ChargeJson(*result.charge) + "}";
  return answer;
}

}  // namespace kelvaro::host
