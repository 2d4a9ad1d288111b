// The Prometheus text exposition format, version 0.0.4, written by hand:
// each family is a HELP line, a TYPE line and its samples, label values
// escaped as the format says.  The host's figures are read fresh at each
// scrape, so there is no registry to keep; a client library would only
// have us copy them into one first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvaro::host {

class MetricsText {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string>>;

  // Starts a family: type is "counter" or "gauge".  A counter's name ends
  // in _total.
  MetricsText& Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample of the family last started.
  MetricsText& Sample(double value, const Labels& labels = {});
  MetricsText& Sample(std::int64_t value, const Labels& labels = {});

  const std::string& Text() const { return text_; }

  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  void Start(const Labels& labels);
  std::string name_;
  std::string text_;
};

}  // namespace kelvaro::host
