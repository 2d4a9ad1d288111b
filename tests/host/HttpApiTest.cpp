// The HTTP API's logic without the server: the request body against the
// control socket's parser, the idempotency rule on a real store (across a
// restart and under racing clients), the commit of concurrent clients'
// requests together, the wait woken by the finish, the token file's
// checks, and the charges endpoints' answer for each outcome of the
// posting queue, which the end-to-end cases cannot all bring about.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "frontoffice/CommandParser.h"
#include "frontoffice/RequestQueue.h"
#include "http/ChargesApi.h"
#include "http/ChargesQuery.h"
#include "http/CommitGroup.h"
#include "http/HttpToken.h"
#include "http/RequestBody.h"
#include "http/RequestsApi.h"
#include "FaultyVfs.h"
#include "PostingFixtures.h"
#include "StoreFixtures.h"

namespace kelvaro::host {
namespace {

using fixtures::QuietOptions;
using fixtures::Reader;
using fixtures::TempDir;
using nlohmann::json;

// Each body must give exactly the request the control line gives.
struct SameAsLine {
  const char* body;
  const char* line;
};
const SameAsLine kSameAsLine[] = {
    {R"({"command":"checkin","room":"101"})", "checkin 101"},
    {R"({"command":"checkin","room":"101","first_name":"Ana","second_name":"Đurđević"})",
     "checkin 101 Ana \"Đurđević\""},
    {R"({"command":"checkin","room":"101","first_name":"Ana Marija"})", "checkin 101 \"Ana Marija\""},
    {R"({"command":"checkin","room":"101","second_name":"Horvat"})", "checkin 101 \"\" Horvat"},
    {R"({"command":"checkout","room":"A-1_b"})", "checkout A-1_b"},
    {R"({"command":"enable","room":"7"})", "enable 7"},
    {R"({"command":"disable","room":"7"})", "disable 7"},
    {R"({"command":"wakeup","room":"7","wake_up":"2030-03-15T06:30"})", "wakeup 7 2030-03-15 06:30"},
    {R"({"command":"wakeup","room":"7","wake_up":"2030-03-15T06:30:15"})", "wakeup 7 2030-03-15 06:30:15"},
    {R"({"command":"cancel-wakeup","room":"7"})", "cancel-wakeup 7"},
    {R"({"command":"cancel-wakeup","room":"7","wake_up":"2030-03-15T06:30"})", "cancel-wakeup 7 2030-03-15 06:30"},
};

TEST(HttpRequestBody, GivesWhatTheControlSocketsParserGives) {
  for (const SameAsLine& c : kSameAsLine) {
    SCOPED_TRACE(c.body);
    FrontOfficeRequest fromBody, fromLine;
    Problem problem;
    std::string error;
    ASSERT_TRUE(ParseRequestBody(c.body, fromBody, problem)) << problem.detail;
    ASSERT_EQ(ParseCommand(c.line, fromLine, error), ParseResult::Command) << error;
    EXPECT_EQ(fromBody.command, fromLine.command);
    EXPECT_EQ(fromBody.code, fromLine.code);
    EXPECT_EQ(fromBody.room, fromLine.room);
    EXPECT_EQ(fromBody.firstName, fromLine.firstName);
    EXPECT_EQ(fromBody.secondName, fromLine.secondName);
    EXPECT_EQ(fromBody.wakeUpText, fromLine.wakeUpText);
    // Copied out: the packed DateTime's double may sit unaligned.
    const double dates[] = {fromBody.wakeUpDate.date, fromLine.wakeUpDate.date, fromBody.wakeUpTime.date,
                            fromLine.wakeUpTime.date};
    EXPECT_EQ(dates[0], dates[1]);
    EXPECT_EQ(dates[2], dates[3]);
    EXPECT_EQ(fromBody.bodyHash.size(), 64u);
  }
}

TEST(HttpRequestBody, RefusesWithTheParsersOwnReason) {
  // The parser's sentence reaches the client whole: the same words as at
  // the control socket.
  FrontOfficeRequest out, unused;
  Problem problem;
  std::string error;
  ASSERT_FALSE(ParseRequestBody(R"({"command":"wakeup","room":"7","wake_up":"2030-02-30T06:00"})", out, problem));
  ASSERT_EQ(ParseCommand("wakeup 7 2030-02-30 06:00", unused, error), ParseResult::Error);
  EXPECT_EQ(problem.status, 422);
  EXPECT_EQ(problem.detail, "The request is refused: " + error + ".");
  // 400 for the shape, 422 for the values.
  EXPECT_FALSE(ParseRequestBody(R"({"command":"checkin","room":["101"]})", out, problem));
  EXPECT_EQ(problem.status, 400);
  EXPECT_FALSE(ParseRequestBody(R"({"command":"enable","room":"101","wake_up":"2030-01-01T00:00"})", out, problem));
  EXPECT_EQ(problem.status, 422);
  EXPECT_FALSE(ParseRequestBody(std::string(kMaxRequestBody + 1, ' '), out, problem));
  EXPECT_EQ(problem.status, 413);
}

TEST(HttpRequestBody, HashIsOfTheRequestNotOfItsSpelling) {
  auto hash = [](const char* body) {
    FrontOfficeRequest out;
    Problem problem;
    EXPECT_TRUE(ParseRequestBody(body, out, problem)) << body << ": " << problem.detail;
    return out.bodyHash;
  };
  const std::string base = hash(R"({"command":"checkin","room":"101","first_name":"Ana"})");
  EXPECT_EQ(base, hash("{ \"first_name\" : \"Ana\",\n \"room\":\"101\", \"command\":\"checkin\" }"));
  EXPECT_EQ(base, hash(R"({"command":"checkin","room":"101","first_name":"\u0041na"})"));
  EXPECT_NE(base, hash(R"({"command":"checkin","room":"102","first_name":"Ana"})"));
  EXPECT_NE(base, hash(R"({"command":"checkin","room":"101","first_name":"Ana","second_name":""})"));
}

TEST(HttpRequestBody, IdempotencyKeyBounds) {
  Problem problem;
  EXPECT_TRUE(CheckIdempotencyKey("0f8fad5b-d9cb-469f-a165-70867728950e", problem));
  EXPECT_TRUE(CheckIdempotencyKey("fo:2026.12.25_0001", problem));
  EXPECT_TRUE(CheckIdempotencyKey(std::string(kMaxIdempotencyKey, 'k'), problem));
  for (const std::string& bad : {std::string(), std::string(kMaxIdempotencyKey + 1, 'k'), std::string("a b"),
                                std::string("a/b"), std::string("ključ")}) {
    EXPECT_FALSE(CheckIdempotencyKey(bad, problem)) << bad;
    EXPECT_EQ(problem.status, 400);
  }
}

class HttpRequestsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::string> told;
  std::string path = dir.File("store.db");

  static json Body(const HttpAnswer& answer) { return json::parse(answer.body); }
};

TEST_F(HttpRequestsTest, AFullQueueRefusesANewRequestButAnswersOneSentAgain) {
  Store store(QuietOptions(path, &told));
  RequestQueue queue(&store);
  RequestsApi api(queue, store, 2);
  const std::string enable = R"({"command":"enable","room":"412"})";
  ASSERT_EQ(api.Post(enable, "fo-1").status, 201);
  ASSERT_EQ(api.Post(enable, nullptr).status, 201);
  const HttpAnswer full = api.Post(R"({"command":"disable","room":"412"})", "fo-3");
  EXPECT_EQ(full.status, 503);
  EXPECT_NE(Body(full)["detail"].get<std::string>().find("2 requests waiting"), std::string::npos) << full.body;
  EXPECT_NE(std::find(full.headers.begin(), full.headers.end(), std::make_pair(std::string("Retry-After"),
                                                                              std::string("10"))),
            full.headers.end());
  EXPECT_EQ(queue.Pending(), 2u);
  EXPECT_FALSE(store.FindRequestByKey("fo-3"));
  // The first one sent again is found, not queued: answered however full.
  EXPECT_EQ(api.Post(enable, "fo-1").status, 200);
}

TEST_F(HttpRequestsTest, SameKeyAnswersTheFirstRequestAndQueuesNothingAcrossARestart) {
  const std::string checkIn = R"({"command":"checkin","room":"412","first_name":"Ana"})";
  long first = 0;
  {
    Store store(QuietOptions(path, &told));
    RequestQueue queue(&store);
    RequestsApi api(queue, store);
    HttpAnswer created = api.Post(checkIn, "fo-1");
    ASSERT_EQ(created.status, 201) << created.body;
    first = Body(created)["id"];
    EXPECT_EQ(Body(created)["state"], "queued");
    HttpAnswer again = api.Post(R"({"first_name":"Ana","room":"412","command":"checkin"})", "fo-1");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(Body(again)["id"], first);
    HttpAnswer other = api.Post(R"({"command":"checkout","room":"412"})", "fo-1");
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.contentType, "application/problem+json");
    EXPECT_EQ(queue.Pending(), 1u);
    // Without a key every POST is a request of its own.
    EXPECT_EQ(api.Post(checkIn, nullptr).status, 201);
    EXPECT_EQ(api.Post(checkIn, nullptr).status, 201);
    EXPECT_EQ(queue.Pending(), 3u);
    store.Close();
  }
  Store store(QuietOptions(path, &told));
  RequestQueue queue(&store);
  RequestsApi api(queue, store);
  HttpAnswer again = api.Post(checkIn, "fo-1");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Body(again)["id"], first);
  EXPECT_EQ(api.Post(R"({"command":"checkout","room":"412"})", "fo-1").status, 409);
  store.Close();
  Reader reader(path);
  EXPECT_EQ(reader.Value("SELECT count(*) FROM requests"), "3");
  EXPECT_EQ(reader.Value("SELECT idempotency_key FROM requests WHERE id = " + std::to_string(first)), "fo-1");
}

TEST_F(HttpRequestsTest, RacingClientsWithOneKeyQueueOneRequest) {
  Store store(QuietOptions(path, &told));
  RequestQueue queue(&store);
  RequestsApi api(queue, store);
  std::atomic<int> created{0}, repeated{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      const int status = api.Post(R"({"command":"enable","room":"9"})", "race").status;
      (status == 201 ? created : repeated).fetch_add(1);
    });
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(repeated.load(), 7);
  EXPECT_EQ(queue.Pending(), 1u);
  store.Close();
}

TEST_F(HttpRequestsTest, WaitEndsWithTheFinishAndTellsTheOutcome) {
  Store store(QuietOptions(path, &told));
  RequestQueue queue(&store);
  RequestsApi api(queue, store);
  const long id = Body(api.Post(R"({"command":"disable","room":"5"})", nullptr))["id"];
  EXPECT_EQ(Body(api.Get(std::to_string(id), "0"))["outcome"], nullptr);
  // The driver's side, as HostSession does it: the outcome to the store,
  // then the queue told.
  std::thread driver([&] {
    ASSERT_TRUE(queue.Fetch());
    StoreRecord finished(RecordKind::Request);
    finished.Integer("id", id).Text("command", "disable").Text("room", "5").Text("outcome", "confirmed");
    store.Post(std::move(finished));
    queue.Finish(id, true);
  });
  const auto started = std::chrono::steady_clock::now();
  HttpAnswer answer = api.Get(std::to_string(id), "30");
  driver.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(Body(answer)["state"], "finished");
  EXPECT_EQ(Body(answer)["outcome"], "confirmed");
  EXPECT_NE(Body(answer)["finished_at"], nullptr);
  // A stopping host ends the waits at once.
  const long later = Body(api.Post(R"({"command":"enable","room":"5"})", nullptr))["id"];
  queue.StopWaiting();
  EXPECT_EQ(Body(api.Get(std::to_string(later), "60"))["state"], "queued");
  EXPECT_EQ(api.Get("999", nullptr).status, 404);
  // An id a long cannot hold is no request (a 32-bit long has 10 digits).
  EXPECT_EQ(api.Get("99999999999", nullptr).status, 404);
  EXPECT_EQ(api.Get("1" + std::string(18, '0'), nullptr).status, 404);
  EXPECT_EQ(api.Get(std::to_string(id), "61").status, 400);
  store.Close();
}

// A store that cannot be read does not know whether a key was used: the
// repeat of a committed check-in must not be taken for a new request
// (its write would go to the spool file and the exchange would get the
// check-in twice), and a request it cannot read is not "no such request".
TEST_F(HttpRequestsTest, AStoreThatCannotBeReadQueuesNothingAgainAndSaysSo) {
  test::FaultyVfs vfs;
  Store store(QuietOptions(path, &told, test::FaultyVfs::Name()));
  RequestQueue queue(&store);
  RequestsApi api(queue, store);
  const std::string checkIn = R"({"command":"checkin","room":"412","first_name":"Ana"})";
  const HttpAnswer created = api.Post(checkIn, "fo-1");
  ASSERT_EQ(created.status, 201) << created.body;
  const long first = Body(created)["id"];
  // Another program's write, so that the store's connection must read the
  // file again rather than answer from its cache.
  {
    Reader other(path);
    ASSERT_EQ(other.Exec("INSERT INTO event_log (time, source, text) VALUES ('2026-12-25T10:00:00', 'host', 'x')"),
              SQLITE_OK);
  }
  vfs.FailReads(true);
  const HttpAnswer again = api.Post(checkIn, "fo-1");
  EXPECT_EQ(again.status, 503) << again.body;
  EXPECT_EQ(again.contentType, "application/problem+json");
  EXPECT_NE(again.body.find("Idempotency-Key"), std::string::npos) << again.body;
  EXPECT_EQ(queue.Pending(), 1u);
  const HttpAnswer unread = api.Get(std::to_string(first), nullptr);
  EXPECT_EQ(unread.status, 503) << unread.body;
  // Readable again: the repeat finds the first request.
  vfs.FailReads(false);
  const HttpAnswer later = api.Post(checkIn, "fo-1");
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(Body(later)["id"], first);
  EXPECT_EQ(queue.Pending(), 1u);
  store.Close();
}

// A commit that holds the first group until the test has lined up the
// others behind it, and notes every group it is given (by room).
class GatedCommit {
 public:
  std::optional<std::vector<long>> operator()(const std::vector<FrontOfficeRequest>& requests, std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<std::string> rooms;
    for (const FrontOfficeRequest& r : requests) rooms.push_back(r.room);
    groups_.push_back(rooms);
    changed_.notify_all();
    if (groups_.size() == 1) opened_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
    for (const std::string& room : rooms)
      if (room == refused_) {
        error = "room " + room + " refused";
        return std::nullopt;
      }
    // The id tells whose request it is: the room's number.
    std::vector<long> ids;
    for (const std::string& room : rooms) ids.push_back(std::stol(room));
    return ids;
  }
  // The first group has come in (its leader waits at the gate).
  bool WaitFirst() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !groups_.empty(); });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  std::vector<std::vector<std::string>> Groups() {
    std::lock_guard<std::mutex> lock(mutex_);
    return groups_;
  }
  std::string refused_;  // a request of this room fails every commit it is in

 private:
  std::mutex mutex_;
  std::condition_variable changed_, opened_;
  std::vector<std::vector<std::string>> groups_;
  bool open_ = false;
};

struct GroupCase {
  const char* why;
  const char* refused;  // "" when the store takes everything
  std::vector<std::vector<std::string>> groups;  // the commits, after the first (room 100 alone)
};

TEST(HttpCommitGroup, ClientsArrivingDuringACommitAreCommittedTogetherEachWithItsOwnId) {
  const GroupCase cases[] = {
      {"the four who waited go in one commit", "", {{"101", "102", "103", "104"}}},
      {"a failed group is committed again one by one: only the refused request fails", "103",
       {{"101", "102", "103", "104"}, {"101"}, {"102"}, {"103"}, {"104"}}},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.why);
    GatedCommit gate;
    gate.refused_ = c.refused;
    CommitGroup commits([&gate](const std::vector<FrontOfficeRequest>& r, std::string& e) { return gate(r, e); });
    auto post = [&commits](const std::string& room, std::optional<long>& id, std::string& error) {
      FrontOfficeRequest request;
      request.command = "enable";
      request.room = room;
      id = commits.Commit(request, error);
    };
    std::optional<long> ids[5];
    std::string errors[5];
    std::vector<std::thread> clients;
    clients.emplace_back(post, "100", std::ref(ids[0]), std::ref(errors[0]));
    ASSERT_TRUE(gate.WaitFirst());
    // One after the other, so that the group's order is known.
    for (int i = 1; i < 5; ++i) {
      clients.emplace_back(post, std::to_string(100 + i), std::ref(ids[i]), std::ref(errors[i]));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (commits.Waiting() < static_cast<std::size_t>(i) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      ASSERT_EQ(commits.Waiting(), static_cast<std::size_t>(i));
    }
    gate.Open();
    for (std::thread& client : clients) client.join();
    std::vector<std::vector<std::string>> expected = {{"100"}};
    expected.insert(expected.end(), c.groups.begin(), c.groups.end());
    EXPECT_EQ(gate.Groups(), expected);
    for (int i = 0; i < 5; ++i) {
      const std::string room = std::to_string(100 + i);
      if (room == c.refused) {
        EXPECT_FALSE(ids[i]);
        EXPECT_EQ(errors[i], "room " + room + " refused");
      } else {
        EXPECT_EQ(ids[i], 100 + i) << "room " << room << " was given another's id";
        EXPECT_EQ(errors[i], "");
      }
    }
  }
}

TEST_F(HttpRequestsTest, ConcurrentPostsAreEachCommittedOnceUnderTheirOwnId) {
  Store store(QuietOptions(path, &told));
  RequestQueue queue(&store);
  RequestsApi api(queue, store);
  constexpr int kClients = 8, kEach = 25;
  std::vector<std::thread> clients;
  std::vector<std::string> wrong[kClients];
  std::vector<long> ids[kClients];
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const std::string room = std::to_string(1000 + c * 100 + i);
        // Half the clients send a key of their own with each request.
        const std::string key = "k-" + room;
        const std::string sent = R"({"command":"checkin","room":")" + room + R"(","first_name":"Ana"})";
        const HttpAnswer answer = api.Post(sent, c % 2 ? key.c_str() : nullptr);
        const json body = json::parse(answer.body);
        if (answer.status != 201 || body["room"] != room) wrong[c].push_back(room + ": " + answer.body);
        else ids[c].push_back(body["id"]);
      }
    });
  for (std::thread& client : clients) client.join();
  std::set<long> distinct;
  for (int c = 0; c < kClients; ++c) {
    EXPECT_TRUE(wrong[c].empty()) << wrong[c].front();
    distinct.insert(ids[c].begin(), ids[c].end());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kClients * kEach));
  EXPECT_EQ(queue.Pending(), static_cast<std::size_t>(kClients * kEach));
  store.Close();
  Reader reader(path);
  // Each id holds the room its answer named, and its key.
  for (int c = 0; c < kClients; ++c)
    for (std::size_t i = 0; i < ids[c].size(); ++i) {
      const std::string room = std::to_string(1000 + c * 100 + static_cast<int>(i));
      const std::string where = " FROM requests WHERE id = " + std::to_string(ids[c][i]);
      EXPECT_EQ(reader.Value("SELECT room" + where), room);
      EXPECT_EQ(reader.Value("SELECT ifnull(idempotency_key, '')" + where), c % 2 ? "k-" + room : "");
    }
}

class TokenFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string Write(const std::string& text, mode_t mode) {
    const std::string path = dir.File("token");
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
    return path;
  }
};

TEST_F(TokenFileTest, TakesTheFirstLineOfAnOwnersFileOnly) {
  const std::string secret = "s3cret-token-0123456789";
  std::string token, error;
  EXPECT_TRUE(ReadTokenFile(Write(secret + "\r\n", 0600), token, error)) << error;
  EXPECT_EQ(token, secret);
  for (mode_t loose : {0640, 0604, 0620}) {
    EXPECT_FALSE(ReadTokenFile(Write(secret + "\n", loose), token, error)) << loose;
    EXPECT_NE(error.find("group or others"), std::string::npos) << error;
  }
  for (const std::string& bad : {std::string("short\n"), std::string("with a blank in it 0123\n"), std::string()}) {
    EXPECT_FALSE(ReadTokenFile(Write(bad, 0600), token, error)) << bad;
    EXPECT_EQ(error.find(bad.empty() ? "\x01" : bad.substr(0, 5)), std::string::npos) << error;
  }
  EXPECT_FALSE(ReadTokenFile(dir.File("none"), token, error));
}

TEST(BearerToken, MatchesOnlyTheWholeToken) {
  const std::string token = "s3cret-token-0123456789";
  EXPECT_TRUE(BearerMatches("Bearer " + token, token));
  EXPECT_TRUE(BearerMatches("bearer " + token, token));
  EXPECT_TRUE(BearerMatches("BEARER " + token, token));
  EXPECT_FALSE(BearerMatches("Bearer " + token + "x", token));
  EXPECT_FALSE(BearerMatches("Bearer " + token.substr(1), token));
  EXPECT_FALSE(BearerMatches("Bearer x" + token.substr(1), token));
  EXPECT_FALSE(BearerMatches("Basic  " + token, token));
  EXPECT_FALSE(BearerMatches(token, token));
  EXPECT_FALSE(BearerMatches("", token));
}

TEST(RequireJson, TakesJsonWithItsParametersAndNothingElse) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, true},  // no type said: the body is read as JSON
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/json ;charset=utf-8", true},
      {"application/jsonx", false},
      {"application/json-patch+json", false},
      {"text/plain", false},
      {"", false},
  };
  for (const auto& [type, taken] : cases) {
    HttpRequest request;
    request.header = [type = type](const char* name) { return std::string_view(name) == "Content-Type" ? type : nullptr; };
    const std::optional<HttpAnswer> refused = RequireJson(request);
    EXPECT_EQ(!refused.has_value(), taken) << (type ? type : "(none)");
    if (refused) {
      EXPECT_EQ(refused->status, 415);
    }
  }
}

// The charges endpoints over a real store, asked as the server asks them.
class HttpChargesTest : public ::testing::Test {
 protected:
  HttpChargesTest() : store(Options()), queue(path, &bell), api(queue, bell, &feed) {
    for (const char* number : {"0911", "0912", "0913"})
      store.Post(fixtures::CallAt("2026-12-20T11:00:00", "101", number));
  }

  StoreOptions Options() {
    StoreOptions options = QuietOptions(path, &told);
    options.callsCommitted = [this] { bell.Ring(); };
    return options;
  }

  HttpAnswer Ask(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpRequest request;
    request.method = method;
    const std::size_t mark = target.find('?');
    request.path = target.substr(0, mark);
    request.body = body;
    query.clear();
    for (std::string rest = mark == std::string::npos ? "" : target.substr(mark + 1); !rest.empty();) {
      const std::string pair = rest.substr(0, rest.find('&'));
      query[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
      rest = rest.size() > pair.size() ? rest.substr(pair.size() + 1) : "";
    }
    request.query = [this](const char* name) {
      const auto it = query.find(name);
      return it == query.end() ? nullptr : it->second.c_str();
    };
    request.peer = "192.0.2.7";
    std::optional<HttpAnswer> answer = api.Serve(request);
    EXPECT_TRUE(answer) << target;
    return answer.value_or(HttpAnswer{});
  }

  static json Body(const HttpAnswer& answer) { return json::parse(answer.body); }

  TempDir dir;
  std::vector<std::string> told;
  std::string path = dir.File("store.db");
  CallBell bell;
  EventFeed feed;
  Store store;
  PostingQueue queue;
  ChargesApi api;
  std::map<std::string, std::string> query;
};

// Each PostingOutcome, one after the other on call 1 (and the store's
// failure on call 2), with the status and the `changed` it must answer.
TEST_F(HttpChargesTest, EachPostingOutcomeAnswersItsStatus) {
  struct Case {
    const char* why;
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* changed;  // "true", "false", or "" for a problem
  };
  const Case cases[] = {
      {"Ok", "POST", "/api/v1/charges/1/posted", R"({"reference":"INV-1"})", 200, "true"},
      {"Unchanged", "POST", "/api/v1/charges/1/posted", R"({"reference":"INV-1"})", 200, "false"},
      {"Conflict", "POST", "/api/v1/charges/1/posted", R"({"reference":"INV-2"})", 409, ""},
      {"NotFound", "POST", "/api/v1/charges/9/posted", R"({"reference":"INV-9"})", 404, ""},
      {"NotFound of GET", "GET", "/api/v1/charges/9", "", 404, ""},
      {"Invalid", "POST", "/api/v1/charges/2/posted", R"({"reference":"INV\u00012"})", 422, ""},
      {"Unchanged retry of a waiting call", "POST", "/api/v1/charges/2/retry", "", 200, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const HttpAnswer answer = Ask(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (*c.changed != '\0') {
      EXPECT_EQ(Body(answer)["changed"].dump(), c.changed);
    } else {
      EXPECT_EQ(answer.contentType, "application/problem+json");
      EXPECT_EQ(Body(answer)["status"], c.status);
    }
  }
  // Failed: the audit table gone under the queue.  The change is refused
  // whole: the call is still waiting.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE posting_changes", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const HttpAnswer failed = Ask("POST", "/api/v1/charges/2/posted", R"({"reference":"INV-2"})");
  EXPECT_EQ(failed.status, 503) << failed.body;
  EXPECT_EQ(Body(Ask("GET", "/api/v1/charges/2"))["state"], "waiting");
}

// Unnamed, the audit row names the client's address; named, the name.
// A change is told to those who watch (the status page refreshes on it);
// an answer that changed nothing is not.
TEST_F(HttpChargesTest, EachChangeIsToldOnceToTheEventFeed) {
  ASSERT_EQ(Ask("POST", "/api/v1/charges/2/failed", R"({"reason":"folio closed"})").status, 200);
  ASSERT_EQ(Ask("POST", "/api/v1/charges/2/failed", R"({"reason":"folio closed"})").status, 200);  // unchanged
  ASSERT_EQ(Ask("POST", "/api/v1/charges/2/posted", R"({"reference":""})").status, 422);
  const EventFeed::Batch told = feed.Next(0, EventFeed::Clock::now());
  ASSERT_EQ(told.events.size(), 1u);
  EXPECT_EQ(told.events[0].type, "charge");
  EXPECT_EQ(json::parse(told.events[0].data), json::parse(R"({"id":2,"state":"failed","client":"api@192.0.2.7"})"));
}

TEST_F(HttpChargesTest, TheAuditNamesTheClientOrItsAddress) {
  ASSERT_EQ(Ask("POST", "/api/v1/charges/1/posted", R"({"reference":"A"})").status, 200);
  EXPECT_EQ(Body(Ask("GET", "/api/v1/charges/1"))["reference"], "A");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT client FROM posting_changes", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "api@192.0.2.7");
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// next_after is the last id listed, or the after asked for when nothing
// is listed, so that a client following the queue never goes back.
TEST_F(HttpChargesTest, NextAfterIsTheLastListedOrTheAfterAskedFor) {
  const struct {
    const char* target;
    std::size_t listed;
    long nextAfter;
  } cases[] = {
      {"/api/v1/charges", 3, 3},
      {"/api/v1/charges?limit=2", 2, 2},
      {"/api/v1/charges?after=2", 1, 3},
      {"/api/v1/charges?after=3", 0, 3},
      {"/api/v1/charges?after=40", 0, 40},
      {"/api/v1/charges?state=posted&after=1", 0, 1},
      {"/api/v1/charges?state=posted", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpAnswer answer = Ask("GET", c.target);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(Body(answer)["charges"].size(), c.listed);
    EXPECT_EQ(Body(answer)["next_after"], c.nextAfter);
  }
}

// An id or an after that a long cannot hold must be refused, not wrapped
// round to another call's id (on a 32-bit build a long has 10 digits).
TEST(ChargesQuery, AnIdALongCannotHoldIsNoCall) {
  constexpr long long kLongMax = std::numeric_limits<long>::max();
  const std::string tooBig = kLongMax < 999999999999999999LL ? std::to_string(kLongMax + 1) : "1" + std::string(18, '0');
  EXPECT_FALSE(ParseChargeId(tooBig));
  EXPECT_FALSE(ParseChargeId("0"));
  EXPECT_FALSE(ParseChargeId(""));
  EXPECT_FALSE(ParseChargeId("+1"));
  EXPECT_EQ(ParseChargeId("0007"), 7);
  if (kLongMax < 999999999999999999LL) {
    EXPECT_EQ(ParseChargeId(std::to_string(kLongMax)), kLongMax);
  }

  std::string after;
  const auto query = [&after](const char* name) { return std::string_view(name) == "after" ? after.c_str() : nullptr; };
  ChargesQuery parsed;
  HttpAnswer problem;
  after = tooBig;
  EXPECT_FALSE(ParseChargesQuery(query, parsed, problem));
  EXPECT_EQ(problem.status, 400);
  after = "999999999";
  ASSERT_TRUE(ParseChargesQuery(query, parsed, problem));
  EXPECT_EQ(parsed.after, 999999999);
  EXPECT_EQ(parsed.limit, kDefaultChargesLimit);
}

}  // namespace
}  // namespace kelvaro::host
