// exchange-sim: the telephone exchange's side of the KelvaroXml protocol,
// for demonstrations, end-to-end tests and a site's acceptance test.
//
// It listens on TCP (or dials a listening host, or makes a pseudo-terminal),
// frames what it sends, answers every command of the driver by a policy,
// sends keep-alives, plays a scenario of inbound messages and misbehaviour,
// prints the decoded traffic, and at the end prints a summary.  The exit
// status is 0 when the scenario's expectations held.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "Exchange.h"
#include "Scenario.h"
#include "Transport.h"

namespace {

// The handler does nothing but set this flag, since little else is allowed inside a signal
// handler. Run receives it by volatile reference and rereads it at every turn of its loop.
volatile sig_atomic_t stopSignal = 0;
void OnStop(int) { stopSignal = 1; }

const char kUsage[] =
    "usage: exchange-sim [--listen [ADDR:]PORT | --connect HOST:PORT | --pty] [options]\n"
    "\n"
    "  --listen [ADDR:]PORT   wait for the host on TCP (default 127.0.0.1:0, a free port)\n"
    "  --connect HOST:PORT    dial a host that listens (redials 1 s after a drop)\n"
    "  --pty                  make a pseudo-terminal; the host opens it as a serial line\n"
    "  --ready-file FILE      write the address or terminal path here once ready\n"
    "  --scenario FILE        what to send and when, and what to expect (see sim/README.md)\n"
    "  --ack [COMMAND=]POLICY answer commands: ok, refuse, silent, delay=MS, wrong-seq,\n"
    "                         no-success (default ok; repeatable, per command)\n"
    "  --keepalive SECONDS    send KeepAlive this often (default: never)\n"
    "  --split-writes         send every frame in several writes\n"
    "  --split-frames         spread every message over several frames\n"
    "  --drop-after N         drop the connection once, after N messages\n"
    "  --seed N               seed for the random splits and garbage (default 1)\n"
    "  --run-for SECONDS      stop after this long at the latest (default 120)\n"
    "  --linger SECONDS       after 'end', wait this long for answers (default 1)\n"
    "  --exit-when-met        end once every action ran and every expectation holds\n"
    "  --summary-json FILE    also write the summary as JSON\n"
    "  --quiet                do not print the traffic\n";

// A bad command line: one line saying what is wrong and where to look,
// not the whole usage text, so the reason stays on the screen.
[[noreturn]] void OptionError(const std::string& reason) {
  // Status 2 stands for a run that could not be done, as opposed to 1 for expectations that did
  // not hold.
  std::fprintf(stderr, "exchange-sim: %s\nTry 'exchange-sim --help' for the options.\n", reason.c_str());
  std::exit(2);
}

// The whole text must be a number that is not negative: "1.5" passes, while "5s", "-1" and an
// empty text fail. out is written even on failure, which does no harm here because the callers
// then exit.
bool Number(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace exchange_sim;
  Transport::Kind kind = Transport::Kind::Listen;
  std::string address = "127.0.0.1:0";
  std::string readyFile, scenarioFile, summaryFile;
  ExchangeOptions options;
  // Options are taken from left to right, so a repeated one overrides the earlier value, and the
  // last of --listen, --connect and --pty decides the transport.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i on to the value, so the loop does not take it for an option afterwards. Each call
    // consumes one argument, so a branch calls it once and keeps the result.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) OptionError(arg + " needs a value");
      return argv[++i];
    };
    auto bad = [&](const std::string& v) { OptionError("bad value for " + arg + ": " + v); };
    double n = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--listen") {
      kind = Transport::Kind::Listen;
      address = value();
    } else if (arg == "--connect") {
      kind = Transport::Kind::Connect;
      address = value();
    } else if (arg == "--pty") {
      kind = Transport::Kind::Pty;
    } else if (arg == "--ready-file") {
      readyFile = value();
    } else if (arg == "--scenario") {
      scenarioFile = value();
    } else if (arg == "--summary-json") {
      summaryFile = value();
    } else if (arg == "--ack") {
      std::string v = value();
      size_t eq = v.find('=');
      std::string command = "*", policy = v;
      // The first '=' separates command and policy, except in a bare delay, which contains one
      // itself. "silent" and "delay=200" go to "*", while "X=delay=200" gives command "X" the
      // policy "delay=200".
      if (eq != std::string::npos && v.rfind("delay=", 0) != 0) {
        command = v.substr(0, eq);
        policy = v.substr(eq + 1);
      }
      if (!ValidPolicy(policy)) bad(v);
      options.policies[command] = policy;
    } else if (arg == "--keepalive") {
      std::string v = value();
      if (!Number(v, options.keepAliveSeconds)) bad(v);
    } else if (arg == "--split-writes") {
      options.splitWrites = true;
    } else if (arg == "--split-frames") {
      options.splitFrames = true;
    } else if (arg == "--drop-after") {
      std::string v = value();
      if (!Number(v, n)) bad(v);
      // Fractions are cut off, so 2.9 means 2, and 0 leaves the drop switched off.
      options.dropAfter = static_cast<long>(n);
    } else if (arg == "--seed") {
      std::string v = value();
      if (!Number(v, n)) bad(v);
      options.seed = static_cast<unsigned>(n);
    } else if (arg == "--run-for") {
      std::string v = value();
      if (!Number(v, options.runFor)) bad(v);
    } else if (arg == "--linger") {
      std::string v = value();
      if (!Number(v, options.linger)) bad(v);
    } else if (arg == "--exit-when-met") {
      options.exitWhenMet = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else {
      OptionError("unknown option " + arg);
    }
  }

  Scenario scenario;
  std::string error;
  // Loaded before the transport exists, so a faulty scenario ends the program before any host can
  // connect. Without --scenario the scenario stays empty and the exchange only answers and sends
  // keep-alives.
  if (!scenarioFile.empty() && !LoadScenario(scenarioFile, scenario, error)) {
    std::fprintf(stderr, "exchange-sim: %s\n", error.c_str());
    return 2;
  }

  // A signal that arrives during poll interrupts it, so Run sees the flag without waiting for the
  // timeout.
  struct sigaction action{};
  action.sa_handler = OnStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writing to a pipe whose reader has gone then returns an error instead of ending the process
  // before its summary.
  signal(SIGPIPE, SIG_IGN);

  try {
    Transport transport(kind, address);
    const char* what = kind == Transport::Kind::Pty ? "terminal" : kind == Transport::Kind::Listen ? "listening on" : "dialling";
    std::printf("exchange-sim: %s %s\n", what, transport.Where().c_str());
    // Standard output is buffered in full when it goes to a pipe or file; without the flush, a
    // script waiting for this line would not see it while the exchange runs.
    std::fflush(stdout);
    if (!readyFile.empty()) {
      // Written whole under a temporary name, so a reader never sees half.
      std::string temporary = readyFile + ".tmp";
      // The unnamed stream is closed at the end of this statement, so the content is complete
      // before the rename puts it in place.
      std::ofstream(temporary) << transport.Where() << "\n";
      std::rename(temporary.c_str(), readyFile.c_str());
    }
    // The exchange works on its own copies of scenario and options, which leaves the expectations
    // here intact for the summary. The transport is held by reference and must outlive it.
    Exchange exchange(transport, scenario, options);
    exchange.Run(stopSignal);
    std::fputs(exchange.stats().SummaryText(scenario.expectations).c_str(), stdout);
    std::fflush(stdout);
    if (!summaryFile.empty()) std::ofstream(summaryFile) << exchange.stats().SummaryJson(scenario.expectations);
    // Ending by signal or time limit is no failure in itself: the expectations alone decide
    // between 0 and 1.
    return exchange.stats().AllHeld(scenario.expectations) ? 0 : 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "exchange-sim: %s\n", failure.what());
    return 2;
  }
}
