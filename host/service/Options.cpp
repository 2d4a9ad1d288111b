/*
 * Turns the host's command line into an Options value, or into a refusal that main prints before
 * it exits with 2. ParseOptions walks the words once, left to right, checks each value as it meets
 * it and gathers the results in a local Options. Rules that join several options wait until the
 * walk is over, so the options may come in any order. The caller's Options is written at the very
 * end, after the last check has passed. The help text is plain data beside the parser: its
 * defaults and ranges are typed by hand and must be changed together with the code.
 */
#include "service/Options.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "central/CentralSettings.h"
#include "alarms/AlarmCommand.h"
#include "link/SerialLink.h"

namespace kelvaro::host {
namespace {

// Whole-word, case-sensitive match against the eight commands that the help text lists under
// "commands". ParseOptions asks this after its option names have failed to match, so a command
// word that is the value of an option, as in "--log status", does not come here. A new command
// belongs in this list as well, or typing it at the shell gives the plain "unknown option".
bool IsCommandWord(const std::string& word) {
  for (const char* command : {"checkin", "checkout", "enable", "disable", "wakeup", "cancel-wakeup", "status", "help"})
    if (word == command) return true;
  return false;
}

// An alarm's threshold: N followed by s, m or h (30s, 15m, 2h), or 0 or
// off for none.
bool ParseDuration(const std::string& option, const std::string& text, std::int64_t& seconds, std::string& error) {
  // Just these two spellings turn an alarm off. "0s" goes on to the range check below and is
  // refused there, since n is less than 1.
  if (text == "off" || text == "0") {
    seconds = 0;
    return true;
  }
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  // The unit is all that follows the digits, so it must be exactly one letter. "15m" gives n 15,
  // unit "m", scale 60 and so 900 seconds; "1h30m" leaves the unit "h30m" and "15" leaves an empty
  // one, and both get scale 0 and are refused.
  const std::string unit = end != nullptr ? end : "";
  const long long scale = unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : 0;
  // The test of the first character is needed because strtoll skips leading blanks and takes a
  // sign, so " 5m" and "+5m" would otherwise pass. A number too long for long long comes back as
  // the largest one and fails the upper bound. On a refusal seconds keeps what it had.
  if (text.empty() || !(text[0] >= '0' && text[0] <= '9') || scale == 0 || n < 1 || n > 1000000) {
    error = option + " is a time such as 30s, 15m or 2h (a whole number from 1 to 1000000 and s, m or h), or off; not '" +
            text + "'";
    return false;
  }
  // The bound on n keeps the product far from overflow, but not within 32 bits: 1000000h is
  // 3600000000 seconds, hence the 64-bit type.
  seconds = n * scale;
  return true;
}

}  // namespace

// One string, joined by the compiler from adjacent literals; main writes it to standard output for
// --help. Each line needs its own \n, and a missing comma or semicolon between lines goes
// unnoticed. The default of --alarm-charge-age depends on --http, which is settled at the end of
// ParseOptions.
const char kUsage[] =
    "usage: kelvaro-host LINK [options]\n"
    "       kelvaro-host export [--store FILE] [--from TIME] [--to TIME] [--kind KIND] [--format jsonl|csv]\n"
    "       kelvaro-host import [--store FILE] RECORDS.json...\n"
    "       kelvaro-host ctl [--control PATH] [--timeout SECONDS] COMMAND...\n"
    "       kelvaro-host central-init --central CONNINFO [--property CODE]...\n"
    "\n"
    "Runs the KelvaroXml driver between this front office and a telephone exchange.\n"
    "\n"
    "LINK (exactly one kind):\n"
    "  --connect HOST:PORT      connect to the exchange over TCP; a second --connect\n"
    "                           is a standby address; reconnects with back-off 1-30 s\n"
    "  --listen [ADDR:]PORT     wait for the exchange to connect (one peer at a time)\n"
  "  --peer ADDR              with --listen: let in only this IP address (repeat it\n"
  "                           for a standby); others are refused and logged\n"
    "  --serial DEVICE          a serial line, raw 8N1\n"
    "  --baud N                 its speed (default 9600)\n"
    "\n"
    "options:\n"
    "  --driver PATH            the driver module (default: libKelvaroXml.so beside\n"
    "                           this program, or in the installation's library folder)\n"
    "  --control PATH           also take commands on a UNIX socket (mode 0600)\n"
    "  --control-idle-seconds N close a control connection that sends no command\n"
    "                           (and reads no answer) for N seconds (default 30)\n"
    "  --no-stdin               do not read commands from standard input\n"
    "  --log FILE               the event log (default: standard error); SIGHUP\n"
  "                           reopens it\n"
  "  --log-level LEVEL        debug, info (default), warning or error; the raw\n"
  "                           packets are debug\n"
    "  --store FILE             the SQLite store of calls, statuses, requests, guests,\n"
    "                           events and link changes (default: kelvaro-host.db)\n"
    "  --spool-dir DIR          where the spool file goes, the records the store cannot\n"
    "                           take yet (default: beside the store; best on another\n"
    "                           file system)\n"
    "  --wal-checkpoint PAGES   copy the store's log into it every PAGES pages (default\n"
    "                           64, the log stays near 256 KiB)\n"
    "  --no-store               keep no store: requests and guests in memory only,\n"
    "                           no duplicate marks (records only in --records)\n"
    "  --records FILE           also stream the records as JSON lines (\"-\": standard\n"
    "                           output), each once the store has it\n"
    "  --no-sync                do not fsync every line of --records\n"
    "  --credentials FILE       user= and password= lines, for the owner's eyes only;\n"
    "                           otherwise KELVARO_USER and KELVARO_PASSWORD\n"
    "  --http [ADDR:]PORT       serve the HTTP API there (default address 127.0.0.1)\n"
    "  --http-token-file FILE   the bearer token every /api/ request must carry, for\n"
    "                           the owner's eyes only (required with --http)\n"
    "  --http-tls-cert FILE     serve HTTPS with this certificate (PEM) and\n"
    "  --http-tls-key FILE      this key (PEM, not readable by others)\n"
    "  --http-insecure          allow --http beyond loopback without TLS\n"
    "  --property CODE          this hotel's code in its group (letters, digits, - _)\n"
    "  --central CONNINFO       forward the store to the group's centre (PostgreSQL:\n"
    "                           a libpq string or URI, its password only in a libpq\n"
    "                           password file or service file)\n"
    "  --central-lag-alarm S    raise central-lag when the centre is more than S\n"
    "                           seconds behind, or not reached S seconds after the\n"
    "                           start (default 300)\n"
    "  --stall-seconds N        /livez fails once the driver's thread has made no\n"
    "                           callback for N seconds (default: systemd's watchdog\n"
    "                           interval, else 10)\n"
    "  --interface-name NAME    names the trace file (default KelvaroXml)\n"
    "  --interface-number N     names the trace file (default 1)\n"
    "\n"
    "alarms (TIME is N followed by s, m or h, e.g. 90s, 15m, 2h; off turns one off):\n"
    "  --alarm-link-down TIME   the link down this long (default 60s)\n"
    "  --alarm-no-calls TIME    no call record for this long (default off)\n"
    "  --alarm-store-failing TIME  the store unable to write this long (default\n"
    "                           30s; a damaged store at once)\n"
    "  --alarm-spool PERCENT    records waiting for the store at this share of the\n"
    "                           spool's bound (default 50; 0 off)\n"
    "  --alarm-charge-age TIME  a charge waiting or failed this long (default 60m\n"
    "                           with --http, else off)\n"
    "  --alarm-wakeup TIME      a wake-up the exchange did not confirm, finished\n"
    "                           within this time and not sent again (default 24h)\n"
    "  --alarm-command CMD      run CMD once per raise and once per clear, one at a\n"
    "                           time, with KELVARO_ALARM_NAME, _STATE, _TEXT and\n"
    "                           _SINCE in its environment; CMD is split at blanks,\n"
    "                           run without a shell, found on PATH\n"
    "\n"
    "The driver writes its daily trace file YYYYMMDD-NAME-N.trace beside this\n"
    "program's executable.\n"
    "\n"
    "export writes the calls (KIND calls, the default), room-status, wakeup-status\n"
    "or all (jsonl only) received from TIME up to but not including TIME\n"
    "(YYYY-MM-DD[THH:MM[:SS]], local time) to standard output.  import reads\n"
    "records files (the previous release's, or exports) into the store, each file\n"
    "whole or not at all, and a file or record already there not again.  ctl sends\n"
    "one command to a running host's control socket (default\n"
    "/run/kelvaro-host/control, the service's) and prints the answer; exit status\n"
    "0 on ok, 1 on error:, 2 when there is no answer.\n"
    "\n"
    "commands (stdin and the control socket, one per line):\n"
    "  checkin ROOM [FIRST [SECOND]]      checkout ROOM\n"
    "  enable ROOM                        disable ROOM    (outside line)\n"
    "  wakeup ROOM YYYY-MM-DD HH:MM[:SS]  cancel-wakeup ROOM [YYYY-MM-DD HH:MM[:SS]]\n"
    "  status                             help\n";

// Returns false with the reason in error, or true with either help set or out filled. With help
// set out is left as it was, so the caller must look at the result first, then at help, and only
// then use out. Where an option that holds one value is repeated, the later value replaces the
// earlier one.
bool ParseOptions(int argc, char** argv, Options& out, bool& help, std::string& error) {
  Options options;
  help = false;
  // Counts the links asked for, and must end at 1. Both --connect addresses together count once,
  // while each --listen and each --serial counts, so a repeated --listen is refused too.
  int kinds = 0;
  // These two remember that the option was typed. The value alone cannot tell that, since the same
  // number may be the default.
  bool lagAlarmGiven = false;
  bool chargeAgeGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next word as the value and moves i past it, so that the loop does not read it as
    // an option. The word is taken as it stands, even when it begins with a dash: "--records -"
    // depends on this. An empty word counts as a value too, so options that cannot bear one test
    // for it themselves.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      into = argv[++i];
      return true;
    };
    std::string v;
    // Ends the walk at once: what follows is not looked at and the rules after the loop are
    // skipped. A bad option before --help is still refused, because it is met first.
    if (arg == "--help" || arg == "-h") {
      help = true;
      return true;
    } else if (arg == "--connect") {
      NetAddress address;
      if (!value(v) || !ParseNetAddress(v, true, address, error)) return false;
      // The order of the two matters: the first is the primary and the second the standby, which
      // RunHost reads as connect[1] for the status page.
      if (options.connect.size() == 2) {
        error = "at most two --connect addresses (primary and standby)";
        return false;
      }
      if (options.connect.empty()) ++kinds;
      options.connect.push_back(address);
    } else if (arg == "--listen") {
      if (!value(v) || !ParseNetAddress(v, false, options.listenAddress, error)) return false;
      options.listen = true;
      ++kinds;
    } else if (arg == "--peer") {
      IpAddress peer;
      if (!value(v)) return false;
      if (!ParseIpAddress(v, peer, error)) {
        error = "--peer: " + error;
        return false;
      }
      options.peers.push_back(peer);
    } else if (arg == "--serial") {
      if (!value(options.serialDevice)) return false;
      ++kinds;
    } else if (arg == "--baud") {
      if (!value(v)) return false;
      options.baud = std::atoi(v.c_str());
      // SpeedOf answers 0 for a speed the serial link does not offer, so the refusal comes here
      // and not when RunHost makes the link.
      if (SerialLink::SpeedOf(options.baud) == 0) {
        error = "unsupported --baud " + v;
        return false;
      }
    } else if (arg == "--driver") {
      if (!value(options.driverPath)) return false;
    } else if (arg == "--control") {
      if (!value(options.controlPath)) return false;
    } else if (arg == "--control-idle-seconds") {
      if (!value(v)) return false;
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // The end pointer refuses trailing text such as "30s", and a number too large for long comes
      // back as the largest long and fails the range. RunHost multiplies the value by 1000 for
      // milliseconds; at the upper bound that is 86400000, which still fits an int.
      if (v.empty() || *end != '\0' || n < 1 || n > 86400) {
        error = "--control-idle-seconds is a whole number of seconds from 1 to 86400, not '" + v + "'";
        return false;
      }
      options.controlIdleSeconds = static_cast<int>(n);
    } else if (arg == "--log") {
      if (!value(options.logPath)) return false;
    } else if (arg == "--log-level") {
      if (!value(v)) return false;
      if (!ParseLogLevel(v, options.logLevel)) {
        error = "--log-level is debug, info, warning or error, not '" + v + "'";
        return false;
      }
    } else if (arg == "--records") {
      if (!value(options.recordsPath)) return false;
      // RunHost reads an empty path as "no stream", and the --no-store rule below does the same.
      // An empty name typed by mistake would therefore drop the records silently.
      if (options.recordsPath.empty()) {
        error = "--records needs a file name, or - for standard output";
        return false;
      }
    } else if (arg == "--store") {
      if (!value(options.storePath)) return false;
      // SQLite takes an empty file name for a temporary database that is gone once closed.
      if (options.storePath.empty()) {
        error = "--store needs a file name";
        return false;
      }
    } else if (arg == "--spool-dir") {
      if (!value(options.spoolDir)) return false;
      // An empty folder is how Options says "beside the store", so a typed one would pass for the
      // option not being given.
      if (options.spoolDir.empty()) {
        error = "--spool-dir needs a folder";
        return false;
      }
    } else if (arg == "--wal-checkpoint") {
      if (!value(v)) return false;
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // With SQLite's usual page of 4 KiB, 64 pages make the 256 KiB named in the help text, and
      // the upper bound of 100000 pages about 390 MiB.
      if (v.empty() || *end != '\0' || n < 1 || n > 100000) {
        error = "bad --wal-checkpoint " + v + ": a number of pages from 1 to 100000";
        return false;
      }
      options.walCheckpointPages = static_cast<int>(n);
    } else if (arg == "--no-store") {
      options.noStore = true;
    } else if (arg == "--credentials") {
      if (!value(options.credentialsPath)) return false;
    } else if (arg == "--interface-name") {
      if (!value(options.interfaceName)) return false;
      // TracePathToday puts the name in the middle of a file name, after the day. With "a/b" the
      // path would point into a folder ending in "-a" instead of beside the executable.
      if (options.interfaceName.find('/') != std::string::npos) {
        error = "--interface-name names a file beside the program: no '/'";
        return false;
      }
    } else if (arg == "--interface-number") {
      if (!value(v)) return false;
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // Here 0 is a valid number, so the test for an empty word is what refuses "": strtol gives 0
      // for it and leaves end at the terminating zero.
      if (v.empty() || *end != '\0' || n < 0 || n > 1000000) {
        error = "bad --interface-number " + v;
        return false;
      }
      options.interfaceNumber = static_cast<int>(n);
    } else if (arg == "--http") {
      if (!value(v) || !ParseNetAddress(v, false, options.httpAddress, error)) return false;
      options.http = true;
    } else if (arg == "--http-token-file") {
      if (!value(options.httpTokenFile)) return false;
    } else if (arg == "--http-tls-cert") {
      if (!value(options.httpTlsCert)) return false;
    } else if (arg == "--http-tls-key") {
      if (!value(options.httpTlsKey)) return false;
    } else if (arg == "--http-insecure") {
      options.httpInsecure = true;
    } else if (arg == "--property") {
      if (!value(options.property)) return false;
      // The check answers with a sentence, or with "" when the code is acceptable, so error
      // doubles as the result and is empty again when the walk goes on.
      error = central::CheckPropertyCode(options.property);
      if (!error.empty()) return false;
    } else if (arg == "--central") {
      if (!value(options.central)) return false;
      // Refused before anything starts: a password given here is seen by
      // every user of the machine.
      error = central::RefusePassword(options.central);
      if (!error.empty()) return false;
      options.forward = true;
    } else if (arg == "--central-lag-alarm") {
      if (!value(v)) return false;
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 1 || n > 604800) {
        error = "--central-lag-alarm is a whole number of seconds from 1 to 604800, not '" + v + "'";
        return false;
      }
      options.alarms.centralLagSeconds = n;
      lagAlarmGiven = true;
    } else if (arg == "--alarm-link-down" || arg == "--alarm-no-calls" || arg == "--alarm-store-failing" ||
               arg == "--alarm-charge-age" || arg == "--alarm-wakeup") {
      AlarmSettings& a = options.alarms;
      // Picks the field by name so that the five options share one parse. The last arm has no test
      // of its own and stands for --alarm-wakeup; an option added to the condition above without
      // an arm here would overwrite the wake-up window.
      std::int64_t& into = arg == "--alarm-link-down"       ? a.linkDownSeconds
                           : arg == "--alarm-no-calls"      ? a.noCallsSeconds
                           : arg == "--alarm-store-failing" ? a.storeFailingSeconds
                           : arg == "--alarm-charge-age"    ? a.chargeAgeSeconds
                                                            : a.wakeUpWindowSeconds;
      if (!value(v) || !ParseDuration(arg, v, into, error)) return false;
      // Set for "off" as well: any typed value, 0 included, is then left alone by the default rule
      // after the loop.
      if (arg == "--alarm-charge-age") chargeAgeGiven = true;
    } else if (arg == "--alarm-spool") {
      if (!value(v)) return false;
      char* end = nullptr;
      const double share = std::strtod(v.c_str(), &end);
      // The range is written as a negated "inside" test because strtod also reads "nan". Every
      // comparison with NaN is false, so this form refuses it, where "share < 0 || share > 100"
      // would let it through.
      if (v.empty() || *end != '\0' || !(share >= 0 && share <= 100)) {
        error = "--alarm-spool is a share in percent from 0 (off) to 100, such as 50 or 0.5; not '" + v + "'";
        return false;
      }
      options.alarms.spoolPercent = share;
    } else if (arg == "--alarm-command") {
      if (!value(options.alarmCommand)) return false;
      // Split by the same function that RunHost uses to build the command, so the word checked
      // here is the program that will be run: "/usr/bin/logger -t host" gives "/usr/bin/logger". A
      // value of blanks alone yields no words and is refused below.
      const std::string program = AlarmCommand::SplitWords(options.alarmCommand).empty()
                                      ? std::string()
                                      : AlarmCommand::SplitWords(options.alarmCommand)[0];
      if (program.empty()) {
        error = "--alarm-command needs a program (and its arguments, split at blanks)";
        return false;
      }
      // A path is checked now, so that a mistyped one is not found out at
      // the first alarm; a bare name is looked for on PATH when it runs.
      if (program.find('/') != std::string::npos && access(program.c_str(), X_OK) != 0) {
        error = "--alarm-command: " + program + " is not a program this user may run";
        return false;
      }
    } else if (arg == "--stall-seconds") {
      if (!value(v)) return false;
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // 0 is refused because RunHost reads a stallSeconds of 0 as "not given" and then falls back
      // to systemd's watchdog interval, or to 10 seconds without one.
      if (v.empty() || *end != '\0' || n < 1 || n > 3600) {
        error = "--stall-seconds is a whole number of seconds from 1 to 3600, not '" + v + "'";
        return false;
      }
      options.stallSeconds = static_cast<int>(n);
    } else if (arg == "--no-sync") {
      options.sync = false;
    } else if (arg == "--no-stdin") {
      options.readStdin = false;
    } else if (arg == "--user" || arg == "--password") {
      // Known by name just to be refused with advice. The message repeats the option but not the
      // word after it, so the secret is not copied to standard error.
      error = arg + ": credentials never go on the command line (use --credentials FILE or the environment)";
      return false;
    } else if (IsCommandWord(arg)) {
      // The operator wants to talk to the running host, not start one.
      error = arg + " is a command for a running host: kelvaro-host ctl " + arg + " (--control PATH for its socket)";
      return false;
    } else {
      // Names are compared whole, so "--http=8080" ends here too: a value must be a word of its
      // own.
      error = "unknown option " + arg;
      return false;
    }
  }
  // From here on the rules look at the options together. The first one broken gives the message,
  // so later ones may rely on earlier ones.
  if (kinds != 1) {
    error = "give exactly one link: --connect, --listen or --serial";
    return false;
  }
  if (options.noStore && options.recordsPath.empty()) {
    error = "--no-store needs --records FILE (or - for standard output): the records must go somewhere";
    return false;
  }
  if (options.noStore && !options.spoolDir.empty()) {
    error = "--spool-dir goes with a store, not with --no-store";
    return false;
  }
  // True when any option that has a meaning only for the HTTP server was given. Without --http
  // RunHost makes no server, and these would be ignored without a word.
  const bool httpDetails = !options.httpTokenFile.empty() || !options.httpTlsCert.empty() ||
                           !options.httpTlsKey.empty() || options.httpInsecure;
  if (httpDetails && !options.http) {
    error = "--http-token-file, --http-tls-cert, --http-tls-key and --http-insecure go with --http [ADDR:]PORT";
    return false;
  }
  if (options.http && options.httpTokenFile.empty()) {
    error = "--http needs --http-token-file FILE: every /api/ request must carry its token";
    return false;
  }
  // The two sides differ when exactly one of the files was given; both or neither passes.
  if (options.httpTlsCert.empty() != options.httpTlsKey.empty()) {
    error = "--http-tls-cert and --http-tls-key go together";
    return false;
  }
  // RunHost depends on this: with --http it dereferences the store and the room reader to build
  // the API, and with --no-store both are null.
  if (options.http && options.noStore) {
    error = "--http needs the store (not --no-store): its requests and their keys are kept there";
    return false;
  }
  // Both sides must agree: forwarding with a code, or neither. A --property alone is refused as
  // well as a --central alone.
  if (options.forward != !options.property.empty()) {
    error = "--central CONNINFO and --property CODE go together: the centre keeps each hotel's rows under its code";
    return false;
  }
  // The forwarder opens storePath by itself, and that path has a default even under --no-store, so
  // it would look at a file this host does not write.
  if (options.forward && options.noStore) {
    error = "--central needs the store (not --no-store): what goes to the centre is read from it";
    return false;
  }
  if (lagAlarmGiven && !options.forward) {
    error = "--central-lag-alarm goes with --central CONNINFO";
    return false;
  }
  // Without the HTTP API no billing client takes the charges from the
  // queue: every call would wait, and the alarm would never clear.
  if (!options.http && !chargeAgeGiven) options.alarms.chargeAgeSeconds = 0;
  // MakeLink hands the peers to the listening link alone; with --connect or --serial the
  // restriction would have no effect.
  if (!options.peers.empty() && !options.listen) {
    error = "--peer goes with --listen: it names who may connect";
    return false;
  }
  // The single write to out, so a refusal or --help leaves the caller's Options untouched, not
  // half filled.
  out = options;
  return true;
}

}  // namespace kelvaro::host
