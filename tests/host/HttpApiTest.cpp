// The HTTP API's logic without the server: the request body against the
// control socket's parser, the idempotency rule on a real store (across a
// restart and under racing clients), the commit of concurrent clients'
// requests together, the wait woken by the finish, and the token file's
// checks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "frontoffice/CommandParser.h"
#include "frontoffice/RequestQueue.h"
#include "http/CommitGroup.h"
#include "http/HttpToken.h"
#include "http/RequestBody.h"
#include "http/RequestsApi.h"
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
  EXPECT_EQ(api.Get(std::to_string(id), "61").status, 400);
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

}  // namespace
}  // namespace kelvaro::host
