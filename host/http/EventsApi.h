// GET /api/v1/events: the host's live events as Server-Sent Events, for
// the status page and for scripts (curl -N).  Each event is sent as
//
//   id: 42
//   event: call
//   data: {"id":17,...}
//
// with a blank line after it; a reader that comes back with the
// Last-Event-ID header goes on after that id.  A comment line keeps an
// idle stream alive (and tells a reader that the host is still there),
// and "event: missed" says that events were dropped before this reader
// took them: it should read the state afresh.  The stream ends when the
// host stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/HttpEndpoints.h"
#include "log/EventFeed.h"

namespace kelvaro::host {

// The bytes of one event as the stream sends it.
std::string EventStreamText(const FeedEvent& event);

class EventsApi : public HttpEndpoints {
 public:
  // heartbeat: how long an idle stream waits before its comment line.
  explicit EventsApi(EventFeed& feed, std::chrono::milliseconds heartbeat = kHeartbeat,
                     std::size_t maxReaders = kMaxReaders)
      : feed_(feed), heartbeat_(heartbeat), maxReaders_(maxReaders) {}

  std::optional<HttpAnswer> Serve(const HttpRequest& request) override;
  // Closes the feed: every stream ends, now and later.
  void StopWaiting() override { feed_.Close(); }
  std::vector<std::string> Paths() const override { return {"GET /api/v1/events"}; }

  // How many streams are open now.
  std::size_t Readers() const { return readers_->load(); }

  static constexpr std::chrono::milliseconds kHeartbeat{15000};
  // Streams open at once: each holds one of the server's connections for
  // as long as it lasts, and the API must stay reachable beside them.
  static constexpr std::size_t kMaxReaders = 16;

 private:
  EventFeed& feed_;
  const std::chrono::milliseconds heartbeat_;
  const std::size_t maxReaders_;
  // Shared with each stream, which may be let go by the server after this
  // part has been told to stop.
  std::shared_ptr<std::atomic<std::size_t>> readers_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace kelvaro::host
