// The status as JSON for the status page: the store's three states with
// their moments, null where there is nothing, texts from outside (a log
// line, a refusal's words) kept whole and escaped, and the event log's
// tail it is built from.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "StoreFixtures.h"
#include "log/EventLogSink.h"
#include "service/StatusJson.h"

namespace kelvaro::host {
namespace {

using nlohmann::json;

// Each case is put through the same refused request and the same log lines, and the JSON is parsed
// again before it is compared. So the checks see the values a page would get, and an unescaped
// quote or backslash would make the parse itself throw.
TEST(StatusJsonTest, TheStoreLinkAndRequestsAsThePageReadsThem) {
  const std::int64_t at = 1798192800;  // 2026-12-25, some hour of it in any zone
  struct Case {
    const char* why;
    StoreStatus store;
    const char* state;
    bool since;
    const char* error;
  };
  StoreStatus healthy;
  // A negative size means that there is none to tell, and the page gets null instead of a number.
  healthy.walBytes = -1;
  StoreStatus failing;
  failing.healthy = false;
  failing.failingSinceUnix = at;
  failing.lastError = "database is locked";
  failing.spooled = 3;
  failing.spoolFiled = 9;
  // Copied from the failing store, so that both states hold at once: the state, its moment and its
  // error must then come from the damage.
  StoreStatus damaged = failing;
  damaged.damaged = true;
  damaged.damagedSinceUnix = at;
  damaged.damage = "database disk image is malformed";
  const Case kCases[] = {
      {"healthy, no log yet", healthy, "ok", false, nullptr},
      {"failing: its reason and since when", failing, "failing", true, "database is locked"},
      {"damaged outranks failing", damaged, "damaged", true, "database disk image is malformed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    StatusFacts facts{};
    facts.store = c.store;
    facts.link.up = false;
    facts.link.sinceUnix = at;
    StatusExtras extras;
    StoredRequest refused;
    refused.id = 7;
    refused.command = "checkin";
    refused.room = "101";
    refused.queuedAt = "2026-12-25T10:00:00";
    refused.outcome = "refused";
    refused.error = "Soba \"101\" ne postoji";
    extras.lastRequests = {refused};
    extras.logTail = {"2026-12-25 10:00:01 [warning] Prekinuta je veza sa telefonskom centralom", "a\\b \"c\" č"};
    const json j = json::parse(StatusJson(facts, extras));
    EXPECT_EQ(j["store"]["state"], c.state);
    EXPECT_EQ(j["store"]["since"].is_string(), c.since);
    // Only a string can be read as one: without the guard the null of the healthy store would
    // throw here.
    if (c.since) {
      EXPECT_EQ(j["store"]["since"].get<std::string>().substr(0, 4), "2026");
    }
    EXPECT_EQ(j["store"]["error"].is_null(), c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(j["store"]["error"], c.error);
    }
    EXPECT_EQ(j["store"]["wal_bytes"].is_null(), c.store.walBytes < 0);
    // The records waiting are those in the spool file and those in memory together: 9 + 3 = 12 for
    // the failing and the damaged store.
    EXPECT_EQ(j["store"]["spool"]["waiting"], c.store.spoolFiled + c.store.spooled);
    EXPECT_EQ(j["link"]["up"], false);
    EXPECT_TRUE(j["link"]["exchange"].is_null());
    EXPECT_TRUE(j["last_call_id"].is_null());
    // An ASSERT, because the checks below index the first request.
    ASSERT_EQ(j["requests"]["last"].size(), 1u);
    EXPECT_EQ(j["requests"]["last"][0]["error"], "Soba \"101\" ne postoji");
    EXPECT_TRUE(j["requests"]["last"][0]["finished_at"].is_null());
    EXPECT_EQ(j["log"]["lines"][1], "a\\b \"c\" č");
  }
}

// The same facts without and with the centre's part. The error is 60 seconds later than the last
// success, and both moments must be given side by side.
TEST(StatusJsonTest, TheCentreIsNullWithoutCentralAndItsLagWithIt) {
  StatusFacts facts{};
  EXPECT_TRUE(json::parse(StatusJson(facts, {}))["central"].is_null());
  central::ForwardingLag lag;
  lag.where = "host 10.0.0.5 port 5432 database group";
  lag.reached = true;
  lag.rowsBehind = 12;
  lag.secondsBehind = 40;
  lag.forwarded = 7;
  lag.lastSuccessUnix = 1798192800;
  lag.lastError = "could not connect: \"refused\"";
  lag.lastErrorUnix = 1798192860;
  lag.errors = 3;
  facts.property = "ZG-1";
  facts.central = lag;
  const json c = json::parse(StatusJson(facts, {}))["central"];
  EXPECT_EQ(c["property"], "ZG-1");
  EXPECT_EQ(c["where"], lag.where);
  // Having been reached is not enough to count as connected: reached is true above.
  EXPECT_EQ(c["connected"], false);
  EXPECT_EQ(c["rows_behind"], 12);
  EXPECT_EQ(c["seconds_behind"], 40);
  EXPECT_EQ(c["last_error"], lag.lastError);
  EXPECT_EQ(c["errors"], 3);
  EXPECT_EQ(c["last_success"].get<std::string>().substr(0, 4), "2026");
  EXPECT_TRUE(c["last_error_at"].is_string());
}

TEST(StatusJsonTest, TheEventLogsTailIsItsLastLinesBounded) {
  fixtures::TempDir dir;
  EventLogSink log(dir.File("host.log"));
  for (std::size_t i = 0; i < EventLogSink::kTailLines + 5; ++i) log.Host("line " + std::to_string(i));
  const std::vector<std::string> three = log.Tail(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_NE(three[2].find("[info] host: line 104"), std::string::npos) << three[2];
  EXPECT_NE(three[0].find("host: line 102"), std::string::npos) << three[0];
  // The last character is the 4 of "104", which it could not be if the line feed were kept.
  EXPECT_EQ(three[2].back(), '4') << "no line feed";
  const std::vector<std::string> all = log.Tail(1000);
  ASSERT_EQ(all.size(), EventLogSink::kTailLines);
  EXPECT_NE(all.front().find("host: line 5"), std::string::npos) << all.front();
}

}  // namespace
}  // namespace kelvaro::host
