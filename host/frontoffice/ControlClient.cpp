#include "frontoffice/ControlClient.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/FileWrite.h"

namespace kelvaro::host {
namespace {

constexpr int kDefaultTimeoutSeconds = 30;

int Fail(const std::string& why) {
  WriteFully(STDERR_FILENO, "kelvaro-host ctl: " + why + "\n");
  return 2;
}

int BadUsage(const std::string& why) {
  Fail(why);
  WriteFully(STDERR_FILENO, "Try 'kelvaro-host --help' for the options.\n");
  return 2;
}

// One word of the command language: as it is, or in double quotes when it
// holds blanks or is empty.  The language has no escape for a double
// quote, nor a line break in a line: such a word cannot be sent.
bool AppendWord(std::string& line, const std::string& word, std::string& error) {
  if (word.find_first_of("\"\n") != std::string::npos) {
    error = "a word of a command cannot hold a double quote or a line break: " + word;
    return false;
  }
  if (!line.empty()) line += ' ';
  const bool quote = word.empty() || word.find_first_of(" \t\r") != std::string::npos;
  line += quote ? "\"" + word + "\"" : word;
  return true;
}

// The answer is complete at its first line that begins "ok" or "error:";
// status and help put their lines before it.  0 ok, 1 error, -1 not yet.
int Verdict(const std::string& answer) {
  size_t start = 0;
  for (size_t end; (end = answer.find('\n', start)) != std::string::npos; start = end + 1) {
    if (answer.compare(start, 2, "ok") == 0) return 0;
    if (answer.compare(start, 6, "error:") == 0) return 1;
  }
  return -1;
}

}  // namespace

int RunControlClient(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a host gone mid-write is a failed write, not a killed client
  std::string path = kDefaultControlPath;
  int timeoutSeconds = kDefaultTimeoutSeconds;
  std::string line, error;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--control" || arg == "--timeout") {
      if (i + 1 >= argc) return BadUsage(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--control") {
        path = value;
        continue;
      }
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 3600)
        return BadUsage("--timeout is a whole number of seconds from 1 to 3600, not '" + value + "'");
      timeoutSeconds = static_cast<int>(n);
    } else if (arg == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  for (; i < argc; ++i)
    if (!AppendWord(line, argv[i], error)) return BadUsage(error);
  if (line.empty()) return BadUsage("ctl needs a command, for example: kelvaro-host ctl status");

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Fail("control socket path too long: " + path);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string why = strerror(errno);
    if (fd >= 0) close(fd);
    return Fail("cannot reach the host's control socket " + path + ": " + why +
                " (is the host running with --control " + path + "? give another one with --control PATH)");
  }

  // All of it, then the end of the input: the host answers the line and
  // closes the connection.
  line += '\n';
  const bool sent = WriteFully(fd, line) && shutdown(fd, SHUT_WR) == 0;
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int verdict = -1;
  bool closed = false;
  while (sent && verdict < 0 && !closed) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
    } else {
      answer.append(buffer, static_cast<size_t>(n));
      verdict = Verdict(answer);
    }
  }
  close(fd);
  WriteFully(STDOUT_FILENO, answer);
  if (verdict >= 0) return verdict;
  if (!sent) return Fail("the host closed the control socket before the command was sent");
  if (closed) return Fail("the host closed the connection without an answer");
  return Fail("no answer within " + std::to_string(timeoutSeconds) +
              " s; a request may still be queued (the queue may be full): see the host's event log");
}

}  // namespace kelvaro::host
