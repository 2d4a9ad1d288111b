// The posting queue over a real store file: the transition table, a posted
// reference that is idempotent, the audit rows, a restart, the list and
// the wait for the next call.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "PostingFixtures.h"
#include "posting/CallBell.h"
#include "posting/PostingQueue.h"
#include "store/Store.h"

namespace kelvaro::host {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;

const char* OutcomeName(PostingOutcome outcome) {
  switch (outcome) {
    case PostingOutcome::Ok: return "ok";
    case PostingOutcome::Unchanged: return "unchanged";
    case PostingOutcome::NotFound: return "not-found";
    case PostingOutcome::Conflict: return "conflict";
    case PostingOutcome::Invalid: return "invalid";
    case PostingOutcome::Failed: return "failed";
  }
  return "?";
}

// A store with calls to move about, and the queue over it.
class PostingTest : public testing::Test {
 protected:
  PostingTest() : store_(Options()) {}

  StoreOptions Options() {
    StoreOptions options = QuietOptions(dir_.File("s.db"), &told_);
    options.callsCommitted = [this] { bell_.Ring(); };
    return options;
  }

  // A new call (each of its own), its id.
  long NewCall() {
    store_.Post(CallAt("2026-12-20T11:00:00", "101", "09" + std::to_string(++calls_)));
    return calls_;
  }

  // The call moved into state, by the ways a client would.
  void Into(long id, PostingState state) {
    PostingQueue& q = Queue();
    switch (state) {
      case PostingState::Waiting: return;
      case PostingState::Posted: ASSERT_EQ(q.Posted(id, "R1", "setup").outcome, PostingOutcome::Ok); return;
      case PostingState::Failed: ASSERT_EQ(q.Failed(id, "E1", "setup").outcome, PostingOutcome::Ok); return;
      case PostingState::Resolved: ASSERT_EQ(q.Resolve(id, "N1", "setup").outcome, PostingOutcome::Ok); return;
      case PostingState::Duplicate: FAIL() << "a duplicate is made by the store";
    }
  }

  PostingQueue& Queue() {
    if (!queue_) queue_.emplace(dir_.File("s.db"), &bell_);
    return *queue_;
  }

  TempDir dir_;
  std::vector<std::string> told_;
  CallBell bell_;
  Store store_;
  std::optional<PostingQueue> queue_;
  long calls_ = 0;
};

// Every action from every state, with the same and with another text where
// the state already holds one.  The expected column is the table of the
// operations guide.
TEST_F(PostingTest, EachTransitionFromEachStateGivesWhatTheTableSays) {
  struct Case {
    PostingState from;
    PostingAction action;
    const char* text;      // "R1", "E1", "N1" are the texts Into left
    const char* outcome;
    PostingState to;
  };
  using S = PostingState;
  using A = PostingAction;
  const Case kCases[] = {
      {S::Waiting, A::Post, "R1", "ok", S::Posted},
      {S::Waiting, A::Fail, "E1", "ok", S::Failed},
      {S::Waiting, A::Retry, "", "unchanged", S::Waiting},
      {S::Waiting, A::Resolve, "N1", "ok", S::Resolved},
      {S::Posted, A::Post, "R1", "unchanged", S::Posted},   // the same reference again
      {S::Posted, A::Post, "R2", "conflict", S::Posted},    // another: it would be billed twice
      {S::Posted, A::Fail, "E1", "conflict", S::Posted},
      {S::Posted, A::Retry, "", "conflict", S::Posted},
      {S::Posted, A::Resolve, "N1", "conflict", S::Posted},
      {S::Failed, A::Post, "R1", "ok", S::Posted},          // the billing system had it after all
      {S::Failed, A::Fail, "E1", "unchanged", S::Failed},
      {S::Failed, A::Fail, "E2", "ok", S::Failed},          // failed again, for another reason
      {S::Failed, A::Retry, "", "ok", S::Waiting},
      {S::Failed, A::Resolve, "N1", "ok", S::Resolved},
      {S::Resolved, A::Post, "R1", "conflict", S::Resolved},
      {S::Resolved, A::Fail, "E1", "conflict", S::Resolved},
      {S::Resolved, A::Retry, "", "conflict", S::Resolved},
      {S::Resolved, A::Resolve, "N1", "unchanged", S::Resolved},
      {S::Resolved, A::Resolve, "N2", "conflict", S::Resolved},
      {S::Duplicate, A::Post, "R1", "conflict", S::Duplicate},
      {S::Duplicate, A::Fail, "E1", "conflict", S::Duplicate},
      {S::Duplicate, A::Retry, "", "conflict", S::Duplicate},
      {S::Duplicate, A::Resolve, "N1", "ok", S::Resolved},
  };
  Reader reader(dir_.File("s.db"));
  for (const Case& c : kCases) {
    const std::string name = std::string(PostingStateName(c.from)) + " " + PostingActionName(c.action) + " " + c.text;
    long id = 0;
    if (c.from == S::Duplicate) {
      const long original = NewCall();
      store_.Post(CallAt("2026-12-20T11:00:00", "101", "09" + std::to_string(original)));
      id = ++calls_;
    } else {
      id = NewCall();
      Into(id, c.from);
    }
    ASSERT_EQ(Queue().Get(id).charge->state, c.from) << name;
    const std::string auditBefore = reader.Value("SELECT count(*) FROM posting_changes");
    ChangeResult result;
    switch (c.action) {
      case A::Post: result = Queue().Posted(id, c.text, "billing"); break;
      case A::Fail: result = Queue().Failed(id, c.text, "billing"); break;
      case A::Retry: result = Queue().Retry(id, "billing"); break;
      case A::Resolve: result = Queue().Resolve(id, c.text, "billing"); break;
    }
    EXPECT_STREQ(OutcomeName(result.outcome), c.outcome) << name << ": " << result.message;
    ASSERT_TRUE(result.charge.has_value()) << name;
    EXPECT_EQ(result.charge->state, c.to) << name;
    EXPECT_EQ(Queue().Get(id).charge->state, c.to) << name << ", as the store has it";
    // An audit row for a change, none for anything else.
    const int added = std::stoi(reader.Value("SELECT count(*) FROM posting_changes")) - std::stoi(auditBefore);
    EXPECT_EQ(added, result.outcome == PostingOutcome::Ok ? 1 : 0) << name;
    if (result.outcome == PostingOutcome::Conflict) {
      EXPECT_NE(result.message.find(std::string("call ") + std::to_string(id) + " is " + PostingStateName(c.from)),
                std::string::npos)
          << result.message;
    }
  }
}

TEST_F(PostingTest, NoSuchCallAndBadTextsAreToldAndChangeNothing) {
  const long id = NewCall();
  EXPECT_EQ(Queue().Posted(999, "R1", "billing").outcome, PostingOutcome::NotFound);
  EXPECT_EQ(Queue().Posted(999, "R1", "billing").message, "there is no call 999");
  EXPECT_EQ(Queue().Get(999).outcome, PostingOutcome::NotFound);
  const struct {
    std::string text, client, says;
  } kCases[] = {
      {"", "billing", "the reference is empty"},
      {std::string(PostingQueue::kMaxReference + 1, 'x'), "billing", "at most 200 are allowed"},
      {"R\n1", "billing", "control character"},
      {"R\xE8", "billing", "not UTF-8"},           // cp1250, not UTF-8
      {"R1", "", "the client's name is empty"},
      {"R1", std::string(PostingQueue::kMaxClient + 1, 'c'), "at most 100"},
  };
  for (const auto& c : kCases) {
    const ChangeResult result = Queue().Posted(id, c.text, c.client);
    EXPECT_EQ(result.outcome, PostingOutcome::Invalid) << c.says;
    EXPECT_NE(result.message.find(c.says), std::string::npos) << result.message;
  }
  EXPECT_EQ(Queue().Get(id).charge->state, PostingState::Waiting);
  const ChargeList bad = Queue().List(PostingState::Waiting, 0, PostingQueue::kMaxLimit + 1);
  EXPECT_EQ(bad.outcome, PostingOutcome::Invalid);
  EXPECT_EQ(bad.message, "limit is 1001: give 1 to 1000");
  EXPECT_EQ(Queue().List(std::nullopt, -1, 10).outcome, PostingOutcome::Invalid);
}

// What a change leaves is on disk with who made it, and stays so after the
// host and the queue start again.
TEST_F(PostingTest, ChangesAndTheirAuditRowsOutliveARestart) {
  const long a = NewCall(), b = NewCall();
  ASSERT_EQ(Queue().Failed(a, "billing offline", "night-audit").outcome, PostingOutcome::Ok);
  ASSERT_EQ(Queue().Retry(a, "front-desk").outcome, PostingOutcome::Ok);
  ASSERT_EQ(Queue().Posted(a, "INV-7", "night-audit").outcome, PostingOutcome::Ok);
  ASSERT_EQ(Queue().Resolve(b, "guest paid in cash", "front-desk").outcome, PostingOutcome::Ok);
  queue_.reset();
  store_.Close();
  {
    Store again(Options());
    PostingQueue queue(dir_.File("s.db"), &bell_);
    const Charge posted = *queue.Get(a).charge;
    EXPECT_EQ(posted.state, PostingState::Posted);
    EXPECT_EQ(posted.reference, "INV-7");
    EXPECT_EQ(posted.postedAt.size(), 19u);
    EXPECT_EQ(posted.reason, "");  // the audit keeps it
    EXPECT_EQ(queue.Posted(a, "INV-7", "night-audit").outcome, PostingOutcome::Unchanged);
    EXPECT_EQ(queue.Get(b).charge->note, "guest paid in cash");
  }
  Reader reader(dir_.File("s.db"));
  EXPECT_EQ(reader.Column("SELECT call || ' ' || client || ' ' || old_state || '>' || new_state || ' ' || "
                          "ifnull(reference, '-') || ' ' || ifnull(reason, '-') || ' ' || ifnull(note, '-') "
                          "FROM posting_changes ORDER BY id"),
            (std::vector<std::string>{"1 night-audit waiting>failed - billing offline -",
                                      "1 front-desk failed>waiting - - -",
                                      "1 night-audit waiting>posted INV-7 - -",
                                      "2 front-desk waiting>resolved - - guest paid in cash"}));
  EXPECT_EQ(reader.Value("SELECT count(*) FROM posting_changes WHERE length(time) = 19"), "4");
}

// In id order after `after`, by state, at most limit; a duplicate is
// listed as such and never among the waiting.
TEST_F(PostingTest, TheListGoesInIdOrderByStateWithinItsLimit) {
  for (int i = 0; i < 5; ++i) NewCall();
  store_.Post(CallAt("2026-12-20T11:00:00", "101", "091"));  // a copy of call 1
  const long duplicate = ++calls_;
  Into(2, PostingState::Posted);
  auto ids = [](const ChargeList& list) {
    std::vector<long> out;
    for (const Charge& c : list.charges) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(Queue().List(PostingState::Waiting, 0, 10)), (std::vector<long>{1, 3, 4, 5}));
  EXPECT_EQ(ids(Queue().List(PostingState::Waiting, 3, 1)), (std::vector<long>{4}));
  EXPECT_EQ(ids(Queue().List(PostingState::Duplicate, 0, 10)), (std::vector<long>{duplicate}));
  EXPECT_EQ(ids(Queue().List(std::nullopt, 4, 10)), (std::vector<long>{5, duplicate}));
  const Charge first = Queue().List(PostingState::Waiting, 0, 1).charges.at(0);
  EXPECT_EQ(first.room, "101");
  EXPECT_EQ(first.calledNumber, "091");
  EXPECT_EQ(first.guest.tie, "vacant");
}

// A tie narrows the list, within the state and the limit: the front desk
// finds the vacant rooms' calls however many of the guests' wait first.
TEST_F(PostingTest, ATieNarrowsTheListToThatGuestTie) {
  store_.Post(QueuedAt("2026-12-20T10:00:00", 1, "checkin", "102", "Ana", "Horvat"));
  std::vector<long> occupied;
  for (int i = 0; i < 4; ++i) {
    store_.Post(CallAt("2026-12-20T11:00:00", "102", "0980" + std::to_string(i)));
    occupied.push_back(++calls_);
  }
  const long vacant = NewCall(), later = NewCall();
  Into(later, PostingState::Failed);
  auto ids = [](const ChargeList& list) {
    std::vector<long> out;
    for (const Charge& c : list.charges) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(Queue().List(PostingState::Waiting, 0, 2, "vacant")), (std::vector<long>{vacant}));
  EXPECT_EQ(ids(Queue().List(std::nullopt, 0, 10, "vacant")), (std::vector<long>{vacant, later}));
  EXPECT_EQ(ids(Queue().List(PostingState::Waiting, 0, 10, "occupied")), occupied);
  EXPECT_EQ(ids(Queue().List(PostingState::Waiting, occupied[1], 1, "occupied")), (std::vector<long>{occupied[2]}));
  EXPECT_TRUE(Queue().List(std::nullopt, 0, 10, "unknown").charges.empty());
  const ChargeList bad = Queue().List(std::nullopt, 0, 10, "empty");
  EXPECT_EQ(bad.outcome, PostingOutcome::Invalid);
  EXPECT_NE(bad.message.find("occupied, vacant or unknown"), std::string::npos) << bad.message;
}

// Two billing clients, each with a connection of its own, post the same
// calls at once with references of their own: each call is posted once,
// the other client is told of the conflict, and the audit has one row a
// call.  The state is read under the write lock, so neither can overwrite
// the other's reference.
TEST_F(PostingTest, TwoClientsPostingTheSameCallsPostEachOnce) {
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) NewCall();
  auto client = [&](const std::string& name) {
    PostingQueue queue(dir_.File("s.db"), &bell_);
    std::vector<PostingOutcome> outcomes;
    for (long id = 1; id <= kCalls; ++id)
      outcomes.push_back(queue.Posted(id, name + "-" + std::to_string(id), name).outcome);
    return outcomes;
  };
  auto a = std::async(std::launch::async, client, "a");
  auto b = std::async(std::launch::async, client, "b");
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  const std::vector<PostingOutcome> first = a.get(), second = b.get();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ((first[i] == PostingOutcome::Ok) + (second[i] == PostingOutcome::Ok), 1) << "call " << i + 1;
    EXPECT_TRUE(first[i] == PostingOutcome::Conflict || second[i] == PostingOutcome::Conflict) << "call " << i + 1;
  }
  Reader reader(dir_.File("s.db"));
  EXPECT_EQ(reader.Value("SELECT count(*) FROM posting_changes"), std::to_string(kCalls));
  EXPECT_EQ(reader.Value("SELECT count(*) FROM calls c JOIN posting_changes p ON p.call = c.id "
                         "WHERE c.posting_reference = p.reference AND c.posting_reference = p.client || '-' || c.id"),
            std::to_string(kCalls));
}

// A client waiting for the next call sleeps on the bell and answers as
// soon as a call is committed; with none it answers empty at its deadline.
TEST_F(PostingTest, AWaitingClientSeesTheNextCallWithinASecond) {
  const long last = NewCall();
  const auto start = CallBell::Clock::now();
  EXPECT_TRUE(Queue().Wait(PostingState::Waiting, last, 10, start + 100ms).charges.empty());
  EXPECT_GE(CallBell::Clock::now() - start, 100ms);

  std::promise<void> started;
  auto waited = std::async(std::launch::async, [&] {
    started.set_value();
    return Queue().Wait(PostingState::Waiting, last, 10, CallBell::Clock::now() + 8s);
  });
  started.get_future().wait();
  std::this_thread::sleep_for(50ms);  // let it fall asleep: a wake, not its first look, is what is tested
  const auto posted = CallBell::Clock::now();
  NewCall();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  const ChargeList list = waited.get();
  EXPECT_LT(CallBell::Clock::now() - posted, 1s);
  ASSERT_EQ(list.charges.size(), 1u);
  EXPECT_EQ(list.charges[0].id, last + 1);
}

// A wait on another state's list wakes when a call moves into it, through
// another client's queue: a front desk watching the failed charges sees
// billing's failure at once, not at its wait's end.  A change that leaves
// the call as it was rings nothing.
TEST_F(PostingTest, AWaitOnAStatesListWakesWhenACallMovesIntoIt) {
  const long id = NewCall();
  std::promise<void> started;
  auto waited = std::async(std::launch::async, [&] {
    started.set_value();
    return Queue().Wait(PostingState::Failed, 0, 10, CallBell::Clock::now() + 8s);
  });
  started.get_future().wait();
  std::this_thread::sleep_for(50ms);
  PostingQueue billing(dir_.File("s.db"), &bell_);
  const std::uint64_t rings = bell_.Rings();
  ASSERT_EQ(billing.Retry(id, "billing").outcome, PostingOutcome::Unchanged);
  EXPECT_EQ(bell_.Rings(), rings);
  const auto failed = CallBell::Clock::now();
  ASSERT_EQ(billing.Failed(id, "no such folio", "billing").outcome, PostingOutcome::Ok);
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_LT(CallBell::Clock::now() - failed, 1s);
  const ChargeList list = waited.get();
  ASSERT_EQ(list.charges.size(), 1u);
  EXPECT_EQ(list.charges[0].reason, "no such folio");
}

}  // namespace
}  // namespace kelvaro::host
