#include "http/EventsApi.h"

#include <memory>
#include <string>
#include <utility>
#include <string_view>

namespace kelvaro::host {
namespace {

constexpr const char* kPath = "/api/v1/events";

// Said before the first event: who is speaking, and how long a reader
// that lost the stream waits before it asks again.
constexpr const char* kPreamble = ": kelvaro-host events\nretry: 3000\n\n";
constexpr const char* kHeartbeatLine = ": still here\n\n";
constexpr const char* kMissed = "event: missed\ndata: {}\n\n";

// The Last-Event-ID header: an id this stream gave.  False when it is no
// whole number.
bool ParseLastId(std::string_view text, std::uint64_t& id) {
  if (text.empty() || text.size() > 19) return false;
  id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// One open stream: the reader's cursor in the feed, counted among the
// readers for as long as the server keeps it.
struct EventStream {
  EventStream(EventFeed& feed, std::chrono::milliseconds heartbeat,
              std::shared_ptr<std::atomic<std::size_t>> readers, std::uint64_t after, bool missedAtStart)
      : feed(feed), heartbeat(heartbeat), readers(std::move(readers)), after(after), missedAtStart(missedAtStart) {}
  ~EventStream() { readers->fetch_sub(1); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  EventFeed& feed;
  const std::chrono::milliseconds heartbeat;
  const std::shared_ptr<std::atomic<std::size_t>> readers;
  std::uint64_t after;
  const bool missedAtStart;
  bool started = false;
  bool ended = false;

  bool Next(std::string& out) {
    if (!started) {
      started = true;
      out += kPreamble;
      if (missedAtStart) out += kMissed;
      return true;
    }
    if (ended) return false;
    EventFeed::Batch batch = feed.Next(after, EventFeed::Clock::now() + heartbeat);
    if (batch.missed) out += kMissed;
    for (const FeedEvent& event : batch.events) {
      out += EventStreamText(event);
      after = event.id;
    }
    // What came with the close is handed on; the stream ends after it.
    if (batch.closed) {
      ended = true;
      return !out.empty();
    }
    if (out.empty()) out += kHeartbeatLine;
    return true;
  }
};

}  // namespace

std::string EventStreamText(const FeedEvent& event) {
  return "id: " + std::to_string(event.id) + "\nevent: " + event.type + "\ndata: " + event.data + "\n\n";
}

std::optional<HttpAnswer> EventsApi::Serve(const HttpRequest& request) {
  if (request.path != kPath) return std::nullopt;
  if (request.method != "GET") return WrongMethod("GET");
  const std::uint64_t last = feed_.LastId();
  std::uint64_t after = last;  // without Last-Event-ID: what comes from now on
  bool missed = false;
  if (const char* given = request.header("Last-Event-ID")) {
    if (!ParseLastId(given, after))
      return ProblemAnswer(400, "The Last-Event-ID header must be the id of an event this stream sent, a whole "
                                "number.");
    // An id beyond the last one was given before the host started again
    // (ids begin at 1 with each start): what the reader knows is old.
    if (after > last) {
      after = 0;
      missed = true;
    }
  }
  if (readers_->fetch_add(1) >= maxReaders_) {
    readers_->fetch_sub(1);
    HttpAnswer busy = ProblemAnswer(503, "As many event streams are open as the host serves (" +
                                             std::to_string(maxReaders_) + "); close one or try again later.");
    busy.headers.emplace_back("Retry-After", "5");
    return busy;
  }
  auto stream = std::make_shared<EventStream>(feed_, heartbeat_, readers_, after, missed);
  HttpAnswer answer;
  answer.contentType = "text/event-stream; charset=utf-8";
  // A proxy in front must pass each event on as it comes.
  answer.headers.emplace_back("X-Accel-Buffering", "no");
  answer.stream = [stream](std::string& out) { return stream->Next(out); };
  return answer;
}

}  // namespace kelvaro::host
