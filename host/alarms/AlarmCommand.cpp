#include "alarms/AlarmCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/LocalTime.h"
#include "base/Utf8Text.h"

extern char** environ;

namespace kelvaro::host {
namespace {

// The host's environment for the program, with the alarm in it.  The
// exchange's credentials, which the host may have been given in its
// environment, are not handed on: the program has no use for them.
std::vector<std::string> EnvironmentFor(const AlarmNotice& notice) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("KELVARO_ALARM_", 0) == 0 || entry.rfind("KELVARO_USER=", 0) == 0 ||
        entry.rfind("KELVARO_PASSWORD=", 0) == 0)
      continue;
    out.push_back(entry);
  }
  out.push_back("KELVARO_ALARM_NAME=" + notice.name);
  out.push_back("KELVARO_ALARM_STATE=" + notice.state);
  out.push_back("KELVARO_ALARM_TEXT=" + notice.text);
  out.push_back("KELVARO_ALARM_SINCE=" + (notice.sinceUnix != 0 ? LocalIsoTime(notice.sinceUnix) : std::string()));
  out.push_back("KELVARO_ALARM_SINCE_UNIX=" + std::to_string(notice.sinceUnix));
  return out;
}

// The output as one log line: line breaks and other controls as blanks,
// bytes that are not UTF-8 escaped.
std::string OutputText(const std::string& output, std::size_t more) {
  std::string text;
  for (char c : output) text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  text = EscapeNonUtf8(text);
  if (more != 0) text += " (and " + std::to_string(more) + " bytes more)";
  return text.empty() ? "none" : text;
}

}  // namespace

AlarmCommand::AlarmCommand(std::vector<std::string> words, EventLogSink& log, std::chrono::milliseconds stopGrace)
    : words_(std::move(words)), log_(log), stopGrace_(stopGrace), thread_([this] { Loop(); }) {}

AlarmCommand::~AlarmCommand() { Stop(); }

std::vector<std::string> AlarmCommand::SplitWords(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  for (char c : command) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool AlarmCommand::Queue(AlarmNotice notice) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_ && waiting_.size() < kMaxWaiting) {
      waiting_.push_back(std::move(notice));
      wake_.notify_one();
      return true;
    }
    ++dropped_;
  }
  log_.Host("alarm command: not run for " + notice.name + " " + notice.state + ": " +
                std::to_string(kMaxWaiting) + " runs wait already (the program is slow or hangs)",
            LogLevel::Error);
  return false;
}

void AlarmCommand::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

std::uint64_t AlarmCommand::Runs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runs_;
}

std::uint64_t AlarmCommand::Failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

AlarmCommand::Counts AlarmCommand::Totals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {runs_, failed_, dropped_};
}

std::uint64_t AlarmCommand::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void AlarmCommand::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) break;
    AlarmNotice notice = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    bool ok = false;
    const std::string line = RunOne(notice, ok);
    log_.Host(line, ok ? LogLevel::Info : LogLevel::Error);
    lock.lock();
    ++runs_;
    if (!ok) ++failed_;
  }
  const std::size_t left = waiting_.size();
  dropped_ += left;
  waiting_.clear();
  lock.unlock();
  if (left != 0)
    log_.Host("alarm command: " + std::to_string(left) + " runs not made: the host is stopping", LogLevel::Warning);
}

std::string AlarmCommand::RunOne(const AlarmNotice& notice, bool& ok) {
  ok = false;
  const std::string what = "alarm command for " + notice.name + " " + notice.state + ": ";
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return what + "cannot make a pipe: " + strerror(errno);

  std::vector<std::string> environment = EnvironmentFor(notice);
  std::vector<char*> argv, envp;
  for (const std::string& w : words_) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  // The host blocks its control signals for its threads and ignores
  // SIGPIPE; the program starts with neither.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return what + "cannot run " + words_[0] + ": " + strerror(spawned);
  }

  // Reads the output until the program and whatever it left behind close
  // it, or the program has exited and its pipe is dry, or time is up.  A
  // closed pipe is not an exit: a script that sends its output elsewhere
  // (exec >>file 2>&1) and then hangs is waited for under the same limit.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kTimeoutSeconds);
  std::string output;
  std::size_t more = 0;
  int status = 0;
  bool exited = false, killed = false, pipeOpen = true;
  Clock::time_point limit = deadline;  // brought nearer once the host is stopping
  bool stopSeen = false;
  for (;;) {
    // The time limit first, so that a program that writes without end is
    // ended all the same.
    if (!stopSeen) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        stopSeen = true;
        limit = std::min(deadline, Clock::now() + stopGrace_);
      }
    }
    if (Clock::now() >= limit) {
      if (!exited) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      break;
    }
    // Once the pipe is closed, poll only paces the checks for the exit
    // (a negative descriptor is ignored), briefly: the program is usually
    // ending just then.
    pollfd p{pipeOpen ? pipeFds[0] : -1, POLLIN, 0};
    const int ready = ::poll(&p, 1, pipeOpen ? 200 : 10);
    if (ready > 0) {
      char buffer[4096];
      const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      if (n > 0) {
        const std::size_t keep = std::min(static_cast<std::size_t>(n), kMaxOutput - output.size());
        output.append(buffer, keep);
        more += static_cast<std::size_t>(n) - keep;
        continue;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) pipeOpen = false;  // closed by all who held it
    }
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (exited && !pipeOpen) break;
    // Exited, and what it left behind holds the pipe open but says nothing.
    if (exited && ready == 0) break;
  }
  ::close(pipeFds[0]);
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::string result;
  if (killed) result = stopSeen ? "killed at the host's stop" : "killed after " + std::to_string(kTimeoutSeconds) + " s";
  else if (WIFEXITED(status)) {
    ok = WEXITSTATUS(status) == 0;
    result = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result = std::string("ended by signal ") + std::to_string(WTERMSIG(status));
  }
  return what + result + ", output: " + OutputText(output, more);
}

}  // namespace kelvaro::host
