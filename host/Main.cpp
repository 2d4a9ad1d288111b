// kelvaro-host: the reference front-office host of the KelvaroXml driver.
//
// It owns the link to the exchange (TCP client or server, or a serial
// line), loads the driver module, runs Run on a thread of its own, feeds it
// front-office requests typed on stdin or sent to a control socket, and
// writes what the driver reports: the event log as text lines, the records
// as JSON lines.  SIGINT or SIGTERM asks Run to stop; the host exits 0 once
// Run has returned.
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>

#include "CommandInput.h"
#include "Credentials.h"
#include "DriverModule.h"
#include "EventLogSink.h"
#include "HostSession.h"
#include "Options.h"
#include "RecordSink.h"
#include "RequestQueue.h"
#include "SerialLink.h"
#include "TcpClientLink.h"
#include "TcpServerLink.h"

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

std::unique_ptr<StreamLink> MakeLink(const Options& options, EventLogSink& log) {
  if (!options.connect.empty()) {
    auto link = std::make_unique<TcpClientLink>(log, options.connect);
    link->EstablishAtStart(kFirstConnectWaitMs);
    return link;
  }
  if (options.listen) return std::make_unique<TcpServerLink>(log, options.listenAddress);
  auto link = std::make_unique<SerialLink>(log, options.serialDevice, options.baud);
  link->EstablishAtStart(kFirstConnectWaitMs);
  return link;
}

int RunHost(const Options& options) {
  EventLogSink log(options.logPath);
  RecordSink records(options.recordsPath, options.sync);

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

  DriverModule driver(options.driverPath);
  log.Host("driver: " + driver.Path());
  log.Host("trace file: " + TracePathToday(options));

  RequestQueue requests;
  CommandInput input(requests, log, options.readStdin, options.controlPath);
  std::unique_ptr<StreamLink> link = MakeLink(options, log);
  HostSession session(*link, requests, log, records, std::move(credentials), options.interfaceName,
                      options.interfaceNumber);

  std::thread driverThread([&] {
    driver.Run()(session.Context());
    uint64_t one = 1;
    ssize_t ignored = write(input.DoneNotifier(), &one, sizeof one);
    (void)ignored;
  });
  try {
    input.Serve([&] { session.RequestStop(); });
  } catch (...) {
    session.RequestStop();
    driverThread.join();
    throw;
  }
  driverThread.join();

  for (const FrontOfficeRequest& left : requests.Unfinished())
    log.Host("not sent: request " + std::to_string(left.id) + " (" + left.command + " " + left.room + ")");
  log.Host("stopped");
  return 0;
}

}  // namespace
}  // namespace kelvaro::host

int main(int argc, char** argv) {
  using namespace kelvaro::host;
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

  // The stop signals are taken by the main thread through signalfd: block
  // them before any thread starts, so every thread inherits the mask.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  try {
    return RunHost(options);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "kelvaro-host: %s\n", failure.what());
    return 1;
  }
}
