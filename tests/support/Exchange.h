// A scripted exchange behind the fake host: it answers every command the
// driver sends with an Acknowledgement of its choosing, framed as the
// exchange frames it.
#pragma once

#include <string>

#include "support/FakeHost.h"
#include "support/Messages.h"

namespace kelvaro::testing {

// The Sequence of a text the driver sent, or -1.
inline int32_t SentSequence(const std::string& text) {
  size_t at = text.find("Sequence=\"");
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + 10));
}

inline bool IsDriverCommand(const std::string& text) {
  return text.rfind("<Msg Command=\"Acknowledgement\"", 0) != 0;
}

// Answers each command with Success = success (and the extra fields).
inline void AnswerCommands(FakeHost& host, const std::string& success, const Fields& extra = {}) {
  host.onSend = [&host, success, extra](const std::string& text) {
    if (IsDriverCommand(text)) host.QueueFrame(ExchangeAck(SentSequence(text), success, extra) + "\n");
  };
}

// A front-office request for the fake host to deliver.
inline ScriptedRequest MakeRequest(const std::string& code, const std::string& room) {
  ScriptedRequest request;
  request.code = code;
  request.room = room;
  return request;
}

// Moves the fake clock by stepMs on every ReadByte that has no byte: time
// passes while the driver waits for bytes that do not come.
inline void ClockRunsWhileReading(FakeHost& host, uint32_t stepMs) { host.emptyReadStepMs = stepMs; }

}  // namespace kelvaro::testing
