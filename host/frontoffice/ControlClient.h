// kelvaro-host ctl: the host's own client of its control socket, so that
// an operator needs no other program (socat) to ask a running host.
#pragma once

namespace kelvaro::host {

// The control socket of the systemd unit, where ctl looks without
// --control.
inline constexpr char kDefaultControlPath[] = "/run/kelvaro-host/control";

// kelvaro-host ctl [--control PATH] [--timeout SECONDS] COMMAND...
// (argv[0] is "ctl").  Sends the words as one command line, quoting those
// that hold blanks, prints the answer on standard output and returns 0
// when it ends in "ok", 1 when it ends in "error:", and 2 (with the reason
// on standard error) on a bad command line, when the socket cannot be
// reached, or when no whole answer comes.
int RunControlClient(int argc, char** argv);

}  // namespace kelvaro::host
