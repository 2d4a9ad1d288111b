// kelvaro-host: the reference front-office host of the KelvaroXml driver.
//
// It owns the link to the exchange (TCP client or server, or a serial
// line), loads the driver module, runs Run on a thread of its own, feeds it
// front-office requests typed on stdin or sent to a control socket, and
// keeps what the driver reports in its SQLite store (and, if asked, a live
// stream of JSON lines), with the event log as text lines beside it.
// SIGINT or SIGTERM asks Run to stop; the host exits 0 once Run has
// returned, 3 when records are left that the store does not have.
// SIGHUP reopens the event log.  Under systemd it tells when it is ready
// and feeds the watchdog while the driver's thread runs.  With --http it
// serves the front office's API, the status page, the health checks and
// the metrics; with --central it forwards the store to the group's centre.
// "kelvaro-host export" and "kelvaro-host import" work on the store alone;
// "kelvaro-host ctl" sends one command to a running host.
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>

#include "alarms/AlarmCommand.h"
#include "alarms/AlarmMonitor.h"
#include "alarms/HostWatch.h"
#include "alarms/StoreFiguresReader.h"
#include "central/CentralInit.h"
#include "central/CentralSettings.h"
#include "central/Forwarder.h"
#include "frontoffice/CommandInput.h"
#include "frontoffice/ControlClient.h"
#include "frontoffice/RequestQueue.h"
#include "http/AlarmsApi.h"
#include "http/ChargesApi.h"
#include "http/EventsApi.h"
#include "http/HealthApi.h"
#include "http/HttpServer.h"
#include "http/MetricsApi.h"
#include "http/RequestsApi.h"
#include "http/RoomsApi.h"
#include "http/StatusApi.h"
#include "http/StatusPage.h"
#include "link/LinkStatus.h"
#include "link/SerialLink.h"
#include "link/TcpClientLink.h"
#include "link/TcpServerLink.h"
#include "log/EventFeed.h"
#include "log/EventLogSink.h"
#include "log/RecordEvents.h"
#include "posting/PostingQueue.h"
#include "rooms/RoomState.h"
#include "service/DriverWatchdog.h"
#include "service/Options.h"
#include "service/ServiceNotifier.h"
#include "service/StatusJson.h"
#include "service/StatusReport.h"
#include "session/Credentials.h"
#include "session/DriverModule.h"
#include "session/HostSession.h"
#include "store/Export.h"
#include "store/Import.h"
#include "store/RecentActivity.h"
#include "store/RecordSink.h"
#include "store/Store.h"

namespace kelvaro::host {
namespace {

constexpr int kFirstConnectWaitMs = 3000;

// Where the driver writes today's trace file: beside the executable of the
// process, named by the interface settings.
std::string TracePathToday(const Options& options) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string dir = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("./x");
  dir = dir.substr(0, dir.rfind('/'));
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char day[16];
  strftime(day, sizeof day, "%Y%m%d", &local);
  return dir + "/" + day + "-" + options.interfaceName + "-" + std::to_string(options.interfaceNumber) + ".trace";
}

std::unique_ptr<StreamLink> MakeLink(const Options& options, EventLogSink& log, std::string& admission,
                                     bool& openToAnyone) {
  if (!options.connect.empty()) {
    auto link = std::make_unique<TcpClientLink>(log, options.connect);
    link->EstablishAtStart(kFirstConnectWaitMs);
    return link;
  }
  if (options.listen) {
    auto link = std::make_unique<TcpServerLink>(log, options.listenAddress, options.peers);
    admission = link->AdmissionText();
    openToAnyone = link->OpenToAnyone();
    return link;
  }
  auto link = std::make_unique<SerialLink>(log, options.serialDevice, options.baud);
  link->EstablishAtStart(kFirstConnectWaitMs);
  return link;
}

// Detaches the event log from the store before the store goes.
struct MirrorGuard {
  EventLogSink& log;
  ~MirrorGuard() { log.MirrorTo(nullptr); }
};

int RunHost(const Options& options) {
  EventLogSink log(options.logPath, options.logLevel);
  std::unique_ptr<RecordSink> records;
  if (!options.recordsPath.empty()) records = std::make_unique<RecordSink>(options.recordsPath, options.sync);

  Credentials credentials;
  std::string error;
  bool haveCredentials = options.credentialsPath.empty()
                             ? ReadCredentialsEnvironment(credentials, error)
                             : ReadCredentialsFile(options.credentialsPath, credentials, error);
  if (!haveCredentials) {
    std::fprintf(stderr, "kelvaro-host: %s\n", error.c_str());
    return 2;
  }
  log.Host(std::string("credentials: ") + (credentials.user.empty() ? "no user name" : "user name set") + ", " +
           (credentials.password.empty() ? "no password" : "password set"));

  // Its token and TLS files and its address are checked before anything
  // is opened or made.
  std::unique_ptr<HttpServer> http;
  if (options.http) {
    HttpSettings settings;
    settings.address = options.httpAddress;
    settings.tokenFile = options.httpTokenFile;
    settings.tlsCertFile = options.httpTlsCert;
    settings.tlsKeyFile = options.httpTlsKey;
    settings.insecure = options.httpInsecure;
    try {
      http = std::make_unique<HttpServer>(settings, log);
    } catch (const std::exception& refused) {
      std::fprintf(stderr, "kelvaro-host: %s\n", refused.what());
      return 2;
    }
  }

  DriverModule driver(options.driverPath);
  log.Host("driver: " + driver.Path());
  const std::string tracePath = TracePathToday(options);
  log.Host("trace file: " + tracePath);

  // Opened once the command line, the credentials and the driver are
  // known to be good, so that a host that cannot start leaves no file.
  EventFeed feed;  // the live events (the status page, /api/v1/events); outlives their publishers
  std::unique_ptr<Store> store;
  CallBell callBell;  // rung by the store's commit of a call; outlives it
  if (!options.noStore) {
    StoreOptions storeOptions;
    storeOptions.path = options.storePath;
    if (!options.spoolDir.empty()) {
      const std::size_t slash = options.storePath.rfind('/');
      storeOptions.spoolPath = options.spoolDir + "/" +
                               (slash == std::string::npos ? options.storePath : options.storePath.substr(slash + 1)) +
                               ".spool";
    }
    storeOptions.walCheckpointPages = options.walCheckpointPages;
    storeOptions.callsCommitted = [&callBell] { callBell.Ring(); };
    storeOptions.stored = [&feed](const StoreRecord& record, std::int64_t row, bool duplicate) {
      PublishRecord(feed, record, row, duplicate);
    };
    // An alarm of the store reaches the event log too; the store calls it
    // with none of its locks held, since the event log writes to the store.
    storeOptions.alarm = [&log](const std::string& text) { log.Host(text, LogLevel::Error); };
    if (records) {
      // Called with the store's lock held: a failure is told on standard
      // error, never through the event log, which writes to the store.
      storeOptions.committed = [sink = records.get()](const std::string& line) {
        if (!sink->Append(line)) std::fprintf(stderr, "kelvaro-host: JSON stream: record not written: %s", line.c_str());
      };
    }
    store = std::make_unique<Store>(std::move(storeOptions));
    log.Host("store: " + options.storePath + ", spool file " + store->Status().spoolPath);
  }
  log.MirrorTo(store.get());
  MirrorGuard mirrorGuard{log};

  RequestQueue requests(store.get());
  for (const FrontOfficeRequest& waiting : requests.Unfinished())
    log.Host("still to send from before: request " + std::to_string(waiting.id) + " (" + waiting.command + " " +
             waiting.room + ")");
  LinkStatus linkStatus;
  ServiceNotifier notifier;
  std::string admission;
  bool openToAnyone = false;
  std::unique_ptr<StreamLink> link = MakeLink(options, log, admission, openToAnyone);
  HostSession session(*link, linkStatus, requests, log, store.get(), records.get(), std::move(credentials),
                      options.interfaceName, options.interfaceNumber);
  session.PublishTo(feed);
  DriverWatchdog watchdog(notifier, session, log);

  // The group's centre is fed from the store by a thread of its own, over
  // a connection of its own to the file: neither the driver nor the store
  // ever waits for the centre.
  std::unique_ptr<central::Forwarder> forwarder;
  if (options.forward) {
    central::ForwarderSettings forwarding;
    forwarding.storePath = options.storePath;
    forwarding.property = options.property;
    forwarding.conninfo = options.central;
    forwarding.log = [&log](const std::string& text, LogLevel level) { log.Host(text, level); };
    std::string unreadable;
    const std::string where = central::DescribeConninfo(options.central, unreadable);
    log.Host("central: forwarding property " + options.property + " to " +
             (where.empty() ? "an unreadable --central: " + unreadable : where));
    forwarder = std::make_unique<central::Forwarder>(std::move(forwarding));
  }
  // The posting queue, made with the HTTP API below; the watch reads its
  // count of changes.
  std::unique_ptr<PostingQueue> postings;
  // The alarms, the health checks and the metrics: one watch over the
  // host's parts, taken on the alarms' own thread and the API's, never on
  // the driver's.
  HostWatch::Sources sources;
  sources.link = &linkStatus;
  sources.store = store.get();
  sources.requests = &requests;
  if (store) sources.figures = std::make_unique<StoreFiguresReader>(options.storePath);
  sources.bell = &callBell;
  sources.postingChanges = [&postings] { return postings ? postings->Changes() : 0; };
  sources.progress = [&session] { return session.Progress(); };
  if (forwarder)
    sources.central = [&forwarder]() -> std::optional<central::ForwardingLag> { return forwarder->Lag(); };
  sources.stallMs = options.stallSeconds > 0   ? options.stallSeconds * 1000LL
                    : notifier.WatchdogMs() > 0 ? notifier.WatchdogMs()
                                                : 10000;
  sources.wakeUpWindowSeconds = options.alarms.wakeUpWindowSeconds;
  HostWatch watch(std::move(sources));
  std::unique_ptr<AlarmCommand> alarmCommand;
  if (!options.alarmCommand.empty())
    alarmCommand = std::make_unique<AlarmCommand>(AlarmCommand::SplitWords(options.alarmCommand), log);
  AlarmMonitor alarms(
      options.alarms, [&watch] { return watch.Take(static_cast<std::int64_t>(time(nullptr))); }, log, &feed,
      alarmCommand.get());
  HealthApi healthApi(watch);
  MetricsApi metricsApi(watch, alarms, alarmCommand.get());
  AlarmsApi alarmsApi(alarms);

  // The rooms' states are read beside the store, over a connection of
  // their own.
  std::unique_ptr<rooms::RoomReader> roomReader;
  if (store) roomReader = std::make_unique<rooms::RoomReader>(options.storePath);

  ControlHooks hooks;
  hooks.rooms = roomReader.get();
  hooks.linkUp = [&] { return linkStatus.Up(); };
  hooks.reopenLog = [&] { log.Reopen(); };
  auto statusFacts = [&] {
    StatusFacts facts;
    facts.link = linkStatus.Get();
    facts.admission = admission;
    facts.openToAnyone = openToAnyone;
    facts.requestsPending = requests.Pending();
    if (store) facts.store = store->Status();
    facts.tracePath = TracePathToday(options);
    facts.trace = session.Trace();
    facts.log = log.Status();
    if (http) facts.http = http->StatusText();
    if (forwarder) {
      facts.property = options.property;
      facts.central = forwarder->Lag();
    }
    facts.alarms = AlarmNames(alarms.Raised());
    return facts;
  };
  hooks.status = [&] { return StatusText(statusFacts()); };
  hooks.idleMs = options.controlIdleSeconds * 1000;
  if (watchdog.TickMs() > 0) {
    hooks.tickMs = watchdog.TickMs();
    hooks.tick = [&] { watchdog.Tick(); };
  }
  CommandInput input(requests, log, options.readStdin, options.controlPath, std::move(hooks));

  // The API's parts, each over the store; the posting queue has its own
  // connection to the file (postings, above) and is woken by the store's
  // commit of a call.
  std::unique_ptr<RequestsApi> requestsApi;
  std::unique_ptr<ChargesApi> chargesApi;
  std::unique_ptr<RoomsApi> roomsApi;
  std::unique_ptr<RecentActivity> recent;
  std::unique_ptr<StatusApi> statusApi;
  std::unique_ptr<EventsApi> eventsApi;
  std::unique_ptr<StatusPage> statusPage;
  // Stopped before the API's parts, the queue and the store go (on every
  // path out).
  struct HttpGuard {
    std::unique_ptr<HttpServer>& server;
    ~HttpGuard() {
      if (server) server->Stop();
    }
  } httpGuard{http};
  if (http) {
    postings = std::make_unique<PostingQueue>(options.storePath, &callBell);
    requestsApi = std::make_unique<RequestsApi>(requests, *store);
    chargesApi = std::make_unique<ChargesApi>(*postings, callBell, &feed);
    roomsApi = std::make_unique<RoomsApi>(requests, *store, *roomReader, log);
    http->Mount(*requestsApi);
    http->Mount(*chargesApi);
    http->Mount(*roomsApi);
    // The status page and what it reads: the status as JSON, the events.
    recent = std::make_unique<RecentActivity>(options.storePath);
    statusApi = std::make_unique<StatusApi>([&] {
      StatusExtras extras;
      if (options.connect.size() > 1) extras.standby = options.connect[1].Text();
      if (auto last = recent->LastRequests(10, extras.requestsError)) extras.lastRequests = std::move(*last);
      std::string ignored;
      extras.lastCallId = recent->LastCallId(ignored).value_or(0);
      extras.logTail = log.Tail(20);
      extras.nowUnix = static_cast<std::int64_t>(time(nullptr));
      return StatusJson(statusFacts(), extras);
    });
    eventsApi = std::make_unique<EventsApi>(feed);
    statusPage = std::make_unique<StatusPage>();
    http->Mount(*statusApi);
    http->Mount(*eventsApi);
    http->Mount(*statusPage);
    http->Mount(healthApi);
    http->Mount(metricsApi);
    http->Mount(alarmsApi);
    http->Start();
  }

  alarms.Start();
  std::thread driverThread([&] {
    driver.Run()(session.Context());
    uint64_t one = 1;
    ssize_t ignored = write(input.DoneNotifier(), &one, sizeof one);
    (void)ignored;
  });
  notifier.Ready("driver running");
  try {
    input.Serve([&] {
      notifier.Stopping();
      session.RequestStop();
    });
  } catch (...) {
    session.RequestStop();
    driverThread.join();
    throw;
  }
  driverThread.join();
  // No request taken after the driver's last fetch: it would wait for the
  // next start while its client was told it is queued (which it is).
  if (http) http->Stop();
  alarms.Stop();
  if (alarmCommand) alarmCommand->Stop();

  std::vector<StoreRecord> unsent;
  for (const FrontOfficeRequest& left : requests.Unfinished()) {
    log.Host("not sent: request " + std::to_string(left.id) + " (" + left.command + " " + left.room + ")" +
                 (store ? ", kept for the next start" : ""),
             LogLevel::Warning);
    unsent.emplace_back(RecordKind::RequestUnsent).Integer("id", left.id);
  }
  // One commit for all of them: a long queue at stop must not cost a wait
  // for the disk per request while the service manager waits for the exit.
  error.clear();
  if (store && !unsent.empty() && !store->WriteAll(unsent, error))
    for (StoreRecord& record : unsent) store->Post(std::move(record));
  if (forwarder) forwarder->Stop();
  // Records the store does not have yet make the stop a failure: the
  // operator must know where they are (the store tells it on standard
  // error).
  const std::size_t notStored = store ? store->Close() : 0;
  if (notStored != 0) {
    log.Host("stopped with " + std::to_string(notStored) + " records not in the store (see standard error)",
             LogLevel::Error);
    return 3;
  }
  log.Host("stopped");
  return 0;
}

}  // namespace
}  // namespace kelvaro::host

int main(int argc, char** argv) {
  using namespace kelvaro::host;
  if (argc > 1 && std::string(argv[1]) == "export") return RunExport(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "import") return RunImport(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "ctl") return RunControlClient(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "central-init") return central::RunCentralInit(argc - 1, argv + 1);
  Options options;
  bool help = false;
  std::string error;
  if (!ParseOptions(argc, argv, options, help, error)) {
    std::fprintf(stderr, "kelvaro-host: %s\nTry 'kelvaro-host --help' for the options.\n", error.c_str());
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // Blocked before any thread starts, so that every thread inherits the
  // mask and the main thread alone takes them.
  signal(SIGPIPE, SIG_IGN);
  BlockControlSignals();

  try {
    return RunHost(options);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "kelvaro-host: %s\n", failure.what());
    return 1;
  }
}
