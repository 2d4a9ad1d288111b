// A host for running the whole driver loop in a benchmark: the link is up
// from the first poll on, no front-office request is ever queued, and
// ReadByte delivers a ring of prepared frames, starting over at its end, so
// the exchange never runs dry.  Run is asked to stop right after the host
// has been handed the wanted number of call records.  Everything else is
// counted, not kept.
#pragma once

#include <cstddef>
#include <string>

#include "../protocol/BenchHost.h"

namespace kelvaro::bench {

class RunBenchHost : public BenchHost {
 public:
  // ring: the bytes ReadByte delivers, over and over; parent as for BenchHost.
  RunBenchHost(std::string ring, const std::string& parent);

  // One whole Run, from its start-up to the stop after `messages` call
  // records, with the ring read from its first byte.  Returns false when
  // the driver posted a different number of records than asked for.
  bool RunMessages(size_t messages);

  // Counts since construction.
  size_t posted = 0;        // PostCallRecord calls
  double chargeTotal = 0;   // sum of the charges posted
  size_t bytesSent = 0;     // bytes handed to SendData
  size_t sends = 0;         // SendData calls

 private:
  static int GetUserName(void* handle, char* buffer, int size);
  static int GetPassword(void* handle, char* buffer, int size);
  static int FetchRequest(void* handle, HostRequest* request);
  static int ReadByte(void* handle, unsigned char* out);
  static int SendData(void* handle, const char* bytes, int length);
  static int StopRequested(void* handle);
  static int PostCallRecord(void* handle, int code, const DateTime* start, const DateTime* start2,
                            const DateTime* duration, const char* room, int impulses, double charge,
                            const char* calledNumber);
  static int PollLink(void* handle);
  static int Ignore(void* handle);
  static int IgnoreLinkState(void* handle, int state);

  static RunBenchHost& Of(void* handle) { return *static_cast<RunBenchHost*>(static_cast<BenchHost*>(handle)); }

  std::string ring_;
  size_t next_ = 0;         // next byte of the ring
  size_t stopAfter_ = 0;    // posted count at which Run is asked to stop
  bool linkReported_ = false;  // the first poll of a Run has said "established"
};

}  // namespace kelvaro::bench
