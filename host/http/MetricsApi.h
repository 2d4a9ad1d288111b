// GET /metrics: the host's figures in the Prometheus text format, behind
// the bearer token (Prometheus sends it with authorization's
// credentials_file).  Counters end in _total, times are in seconds, and no
// label names a room: the labels are a few fixed values each.
#pragma once

#include <string>

#include "alarms/AlarmCommand.h"
#include "alarms/AlarmMonitor.h"
#include "alarms/HostWatch.h"
#include "http/HttpEndpoints.h"

namespace kelvaro::host {

class MetricsApi : public HttpEndpoints {
 public:
  // command may be null (no --alarm-command).
  MetricsApi(HostWatch& watch, const AlarmMonitor& alarms, const AlarmCommand* command)
      : watch_(watch), alarms_(alarms), command_(command) {}
  std::optional<HttpAnswer> Serve(const HttpRequest& request) override;
  std::vector<std::string> Paths() const override { return {"GET /metrics"}; }

  // The exposition for these facts (a function of them alone, for the tests).
  static std::string Exposition(const HostFacts& facts, const AlarmMonitor::Figures& alarms,
                                const AlarmCommand* command);

 private:
  HostWatch& watch_;
  const AlarmMonitor& alarms_;
  const AlarmCommand* command_;
};

}  // namespace kelvaro::host
