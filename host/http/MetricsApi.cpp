/*
 * Answers a scrape by taking the host's facts and the alarms' counts and writing them as metric
 * families into one text. Serve gathers the inputs, and Exposition turns them into text. Families
 * whose source is absent (no store, no central, no alarm command) are left out, while a fixed set
 * of states, outcomes and alarms is written even at 0. Each Sample belongs to the Family called
 * last, so the order of calls is part of the output's meaning.
 */
#include "http/MetricsApi.h"

#include <ctime>

#include "http/MetricsText.h"

#ifndef KELVARO_HOST_VERSION
#define KELVARO_HOST_VERSION "unknown"
#endif

namespace kelvaro::host {
namespace {

// Every state and outcome is shown, 0 when there is none, so that a rule
// on one never finds it missing.
const char* const kStates[] = {"waiting", "posted", "failed", "resolved", "duplicate"};
const char* const kOutcomes[] = {"confirmed", "refused", "unanswered", "not-sent", "unknown-code", "not-sent-at-stop"};

// find rather than operator[]: the map is const, and a key that was never counted reads as 0.
std::int64_t Count(const std::map<std::string, std::int64_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::string MetricsApi::Exposition(const HostFacts& f, const AlarmMonitor::Figures& alarms,
                                   const AlarmCommand* command) {
  using I = std::int64_t;
  MetricsText m;
  // The figure is a constant 1; the version itself travels in the label, since a sample's value
  // can only be a number.
  m.Family("kelvaro_build_info", "gauge", "The host's version; always 1.")
      .Sample(I{1}, {{"version", KELVARO_HOST_VERSION}});
  m.Family("kelvaro_start_time_seconds", "gauge", "When the host started, in seconds since the epoch.")
      .Sample(f.startedUnix);

  m.Family("kelvaro_link_up", "gauge", "1 while the link to the exchange is up, 0 while it is down.")
      .Sample(I{f.link.up ? 1 : 0});
  m.Family("kelvaro_link_changes_total", "counter", "The link's changes, up and down, since the host started.")
      .Sample(static_cast<I>(f.link.changes));
  m.Family("kelvaro_link_last_change_timestamp_seconds", "gauge",
           "When the link last came up or went down (the start while never up).")
      .Sample(f.link.sinceUnix);
  // Dividing by 1000.0 keeps the fraction: 1500 ms is written as 1.5.
  m.Family("kelvaro_driver_silent_seconds", "gauge", "How long since the driver's thread last made a callback.")
      .Sample(static_cast<double>(f.driverSilentMs) / 1000.0);

  m.Family("kelvaro_requests_pending", "gauge", "Front-office requests queued or in flight.")
      .Sample(static_cast<I>(f.requestsPending));

  // Without a store the whole block is skipped, since zeros would look like the figures of an
  // empty store.
  if (f.haveStore) {
    const StoreStatus& st = f.store;
    // The total is split so that the two samples add up to it: 10 records with 3 duplicates give 7
    // under "false" and 3 under "true". Adding recordsTotal as a third sample would make a sum
    // over the family count each record twice.
    m.Family("kelvaro_calls_total", "counter", "Call records in the store, by whether they were duplicates.")
        .Sample(st.recordsTotal - st.duplicatesTotal, {{"duplicate", "false"}})
        .Sample(st.duplicatesTotal, {{"duplicate", "true"}});
    // 0 stands for no record yet; written out, it would read as a call received in 1970.
    if (st.lastRecordUnix != 0)
      m.Family("kelvaro_last_call_timestamp_seconds", "gauge", "When the last call record was received.")
          .Sample(st.lastRecordUnix);
    // Damage overrules the last write's success: healthy and damaged together give 0 here and 1 in
    // the next family.
    m.Family("kelvaro_store_healthy", "gauge", "1 while the store's last write reached it, 0 while it fails.")
        .Sample(I{st.healthy && !st.damaged ? 1 : 0});
    m.Family("kelvaro_store_damaged", "gauge", "1 once the store was found damaged while running.")
        .Sample(I{st.damaged ? 1 : 0});
    // A negative size is not a measurement, so the family is left out; a real 0 is still shown.
    // The free space below follows the same rule.
    if (st.walBytes >= 0)
      m.Family("kelvaro_store_wal_bytes", "gauge", "The size of the store's write-ahead log.").Sample(st.walBytes);
    if (st.freeBytes >= 0)
      m.Family("kelvaro_store_free_bytes", "gauge", "Free space of the store's file system for the host.")
          .Sample(st.freeBytes);
    // The two counts are separate samples, told apart by where: spoolFiled is what is in the file,
    // spooled what is in memory.
    m.Family("kelvaro_spool_records", "gauge", "Records waiting for the store: in the spool file, or in memory only.")
        .Sample(static_cast<I>(st.spoolFiled), {{"where", "file"}})
        .Sample(static_cast<I>(st.spooled), {{"where", "memory"}});
    m.Family("kelvaro_spool_capacity_records", "gauge", "The bound of the records kept waiting in memory.")
        .Sample(static_cast<I>(st.spoolCapacity));
    // Unlike the sizes above, a negative value is shown as 0, so this family is present whenever
    // there is a store.
    m.Family("kelvaro_spool_file_bytes", "gauge", "The spool file's size; 0 while there is none.")
        .Sample(st.spoolFileBytes > 0 ? st.spoolFileBytes : I{0});
    m.Family("kelvaro_records_not_stored_total", "counter",
             "Records that went to standard error only, neither store nor spool taking them.")
        .Sample(static_cast<I>(st.notStored));
  }

  // Until the tables have been counted, these families are left out, as zeros would claim that
  // nothing is waiting or failed.
  if (f.figures.known) {
    m.Family("kelvaro_charges", "gauge", "Stored calls by posting state.");
    // The loop goes over the fixed list and not over the map, so a state found only in the map is
    // not shown. A new state must be added to kStates, and likewise a new outcome to kOutcomes.
    for (const char* state : kStates) m.Sample(Count(f.figures.chargesByState, state), {{"state", state}});
    m.Family("kelvaro_charges_oldest_timestamp_seconds", "gauge",
             "When the oldest call still waiting, or failed, was received (absent when there is none).");
    // Each of the two ages has its own test, so the family may have two samples, one or none under
    // its header.
    if (f.figures.oldestWaitingUnix != 0) m.Sample(f.figures.oldestWaitingUnix, {{"state", "waiting"}});
    if (f.figures.oldestFailedUnix != 0) m.Sample(f.figures.oldestFailedUnix, {{"state", "failed"}});
    m.Family("kelvaro_requests_total", "counter", "Finished front-office requests in the store, by outcome.");
    for (const char* outcome : kOutcomes) m.Sample(Count(f.figures.requestsByOutcome, outcome), {{"outcome", outcome}});
    m.Family("kelvaro_wakeups_unconfirmed", "gauge", "Wake-up requests the exchange did not confirm, still open.")
        .Sample(f.figures.wakeUpsUnconfirmed);
  }
  // This stands outside the block above so that it is there even when the counts are not. When
  // known is set but error holds a text, the counts are still written and this 0 tells the reader
  // not to take them as fresh.
  m.Family("kelvaro_store_figures_readable", "gauge", "1 while the store's tables could be counted at the last read.")
      .Sample(I{f.figures.known && f.figures.error.empty() ? 1 : 0});

  // The group's centre, with --central only: a host that forwards nothing
  // shows no figures of a centre it does not have.
  if (f.central) {
    const central::ForwardingLag& c = *f.central;
    m.Family("kelvaro_central_up", "gauge", "1 while the forwarder is connected to the group's centre, 0 while not.")
        .Sample(I{c.connected ? 1 : 0});
    m.Family("kelvaro_central_behind_rows", "gauge", "Rows in the store the group's centre does not hold yet.")
        .Sample(c.rowsBehind);
    m.Family("kelvaro_central_behind_seconds", "gauge",
             "The age of the oldest row the group's centre does not hold yet; 0 when there is none.")
        .Sample(c.secondsBehind);
    m.Family("kelvaro_central_forwarded_total", "counter", "Rows the group's centre committed since the host started.")
        .Sample(c.forwarded);
    // Left out while 0, when no success has been noted; a rule on the age of the last success must
    // allow for the missing family.
    if (c.lastSuccessUnix != 0)
      m.Family("kelvaro_central_last_success_timestamp_seconds", "gauge",
               "When the group's centre last committed rows or took a connection.")
          .Sample(c.lastSuccessUnix);
    m.Family("kelvaro_central_errors_total", "counter",
             "Failed connections to the group's centre and batches it did not take, since the host started.")
        .Sample(c.errors);
  }

  m.Family("kelvaro_alarm_raised", "gauge", "1 while the alarm is raised.");
  // raised and raisesTotal are indexed in the order of kAlarms, so the same i picks the figure and
  // its name. The two loops are separate because a family's samples must follow its own header.
  for (std::size_t i = 0; i < kAlarmCount; ++i) m.Sample(I{alarms.raised[i]}, {{"alarm", AlarmName(kAlarms[i])}});
  m.Family("kelvaro_alarm_raises_total", "counter", "How often the alarm was raised since the host started.");
  for (std::size_t i = 0; i < kAlarmCount; ++i)
    m.Sample(static_cast<I>(alarms.raisesTotal[i]), {{"alarm", AlarmName(kAlarms[i])}});
  if (command != nullptr) {
    // Totals is called once, so the three figures below come from the same reading; 5 runs with 2
    // failed give 3 ok and 2 failed.
    const AlarmCommand::Counts runs = command->Totals();
    m.Family("kelvaro_alarm_command_runs_total", "counter", "Runs of the alarm command, by result.")
        .Sample(static_cast<I>(runs.runs - runs.failed), {{"result", "ok"}})
        .Sample(static_cast<I>(runs.failed), {{"result", "failed"}});
    m.Family("kelvaro_alarm_command_dropped_total", "counter", "Alarm notices never run: too many waited.")
        .Sample(static_cast<I>(runs.dropped));
  }
  return m.Text();
}

// nullopt says that the path is not this part's, leaving the request to the other endpoints. The
// path is tested before the method, so a wrong method is refused only for /metrics itself.
std::optional<HttpAnswer> MetricsApi::Serve(const HttpRequest& request) {
  if (request.path != "/metrics") return std::nullopt;
  if (request.method != "GET" && request.method != "HEAD") return WrongMethod("GET, HEAD");
  HttpAnswer answer;
  answer.contentType = MetricsText::kContentType;
  // The facts are taken anew for each request, with the current time in whole seconds handed in;
  // nothing is kept here between scrapes.
  answer.body = Exposition(watch_.Take(static_cast<std::int64_t>(time(nullptr))), alarms_.Counts(), command_);
  return answer;
}

}  // namespace kelvaro::host
