// GET /api/v1/alarms: the alarms raised now, for the status page and for
// scripts: {"alarms": [{"name", "state": "raised", "text", "since",
// "raised_at"}]}, in a fixed order of the alarms.
#pragma once

#include "alarms/AlarmMonitor.h"
#include "http/HttpEndpoints.h"

namespace kelvaro::host {

class AlarmsApi : public HttpEndpoints {
 public:
  explicit AlarmsApi(const AlarmMonitor& alarms) : alarms_(alarms) {}
  std::optional<HttpAnswer> Serve(const HttpRequest& request) override;
  std::vector<std::string> Paths() const override { return {"GET /api/v1/alarms"}; }

 private:
  const AlarmMonitor& alarms_;
};

}  // namespace kelvaro::host
