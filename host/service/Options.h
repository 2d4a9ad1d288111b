// The command line of kelvaro-host.
#pragma once

#include <string>
#include <vector>

#include "alarms/AlarmRules.h"
#include "base/LogLevel.h"
#include "base/NetAddress.h"

namespace kelvaro::host {

struct Options {
  std::vector<NetAddress> connect;  // primary, then standby
  bool listen = false;
  NetAddress listenAddress;
  std::vector<IpAddress> peers;  // with listen: the only addresses let in
  std::string serialDevice;
  int baud = 9600;
  std::string driverPath;
  std::string controlPath;
  int controlIdleSeconds = 30;  // a control client silent this long is closed
  std::string logPath;
  LogLevel logLevel = LogLevel::Info;
  std::string storePath = "kelvaro-host.db";
  std::string spoolDir;         // "": the spool file beside the store
  int walCheckpointPages = 64;  // the store's log is checkpointed at this many pages
  bool noStore = false;
  std::string recordsPath;  // the live JSON stream; "" none, "-" standard output
  bool sync = true;
  bool readStdin = true;
  std::string credentialsPath;
  // The HTTP API: off unless --http is given.
  bool http = false;
  NetAddress httpAddress;      // host "" is 127.0.0.1
  std::string httpTokenFile;   // required with --http
  std::string httpTlsCert, httpTlsKey;
  bool httpInsecure = false;   // beyond loopback without TLS, knowingly
  // The hotel group's centre: off unless --central is given.
  std::string property;            // --property: this hotel's code in the group
  std::string central;             // --central: libpq's connection string, without a password
  bool forward = false;  // its lag's alarm: alarms.centralLagSeconds
  // The alarms (each threshold 0 is off), the program told of them, and
  // how long the driver's thread may go without a callback before /livez
  // fails (0: systemd's watchdog interval when it sets one, else 10 s).
  AlarmSettings alarms;
  std::string alarmCommand;
  int stallSeconds = 0;
  std::string interfaceName = "KelvaroXml";
  int interfaceNumber = 1;
};

// Parses argv; on a bad command line returns false with the reason in
// error.  help is set for --help (nothing else is checked then).
bool ParseOptions(int argc, char** argv, Options& out, bool& help, std::string& error);

extern const char kUsage[];

}  // namespace kelvaro::host
