// fuzz_run: one whole Run per input, the exchange and the host's link both
// scripted by the input, with the host's checks of fuzz/support/FuzzHost.h.
//
// The input is read from both ends.  From the front comes the exchange's
// byte stream, one ReadByte at a time; from the back come the host's other
// answers, one byte per decision.  When the two ends meet the input is used
// up: the link stays silent and every StopRequested says stop, so Run ends.
//
// Front (link) bytes:
//   0xFF            opens a frame: STX and two header bytes; the frame's
//                   ETX follows the next line feed delivered (or comes at
//                   the end).  "\xFF<Msg ...</Msg>\n" is one message; the
//                   codes below work inside a frame as well.
//   0xFE            ReadByte answers 1: no byte now
//   0xFD            ReadByte answers -99: the link failed
//   0xFC t          the clock moves t seconds (then the next byte is read)
//   0xFB k          a framed answer to the last command sent: k % 4 gives
//                   0 Success "True", 1 refusal with an error code and
//                   text, 2 no Success field, 3 the wrong Sequence
//   0xFA n x        the byte x, (n + 1) * 256 times (reaches the size bounds)
//   0xF9 x          the byte x itself (for the values above)
//   0xF8 r          ReadByte answers r as a signed byte (0 and -99 read as 1)
//   anything else   that byte
// When the front is used up ReadByte answers 1 and the clock moves 1 s.
//
// Back (control) bytes, one per decision:
//   first byte      set-up: bit 0 starts the clock 0..255 s before its
//                   32-bit wrap, bits 1-2 choose the credentials, bit 3
//                   makes the trace unwritable
//   PollLink        < 0xD0: 0; < 0xE8: -1; < 0xF8: 1; else 2 or -7
//   FetchRequest    >= 0xF0 delivers a request, its code chosen by the low
//                   three bits (the six codes, an unknown one, an empty one)
//   SendData        < 0xE8: 0; < 0xF4: -99; else 1
//   StopRequested   >= 0xFA: stop

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/FuzzHost.h"

namespace kelvaro::fuzzing {
namespace {

class RunHost : public FuzzHost {
 public:
  void Start(const uint8_t* data, size_t size) {
    front_ = data;
    back_ = data + size;
    exhausted = false;
    inFrame_ = false;
    const int setup = Control();
    clockMs = (setup & 1) ? 0u - static_cast<uint32_t>(Control() & 0xFF) * 1000u : 1000u;
    static const char* const kUsers[] = {"", "recepcija", "\x8A" "ef & <\"sala\">", nullptr};
    const int credentials = setup < 0 ? 0 : (setup >> 1) & 3;
    if (kUsers[credentials] != nullptr) {
      userName = kUsers[credentials];
      password = credentials == 0 ? "" : "lo\x9Ainka&<\"";
    } else {
      userName.assign(300, 'u');  // longer than the buffer: the driver cuts it at 255
      password.assign(300, 'p');
    }
    traceWritable = setup < 0 || (setup & 8) == 0;
  }

 protected:
  int DecidePoll() override {
    const int c = Control();
    if (c < 0xD0) return 0;
    if (c < 0xE8) return -1;
    if (c < 0xF8) return 1;
    return (c & 1) ? 2 : -7;
  }

  bool DecideRequest(Request& request) override {
    const int c = Control();
    if (c < 0xF0) return false;
    static const char* const kCodes[] = {"76", "77", "66", "67", "64", "65", "99", ""};
    request.code = kCodes[c & 7];
    request.room = "101";
    request.firstName = "Ana";
    request.secondName = "\x8A" "imi\xE6";
    request.wakeUpDate = {39521.0, DateTimeValid};  // 14.03.2008
    request.wakeUpTime = {0.27083333333, DateTimeValid};  // 06:30
    return true;
  }

  int DecideReadByte(unsigned char* out) override {
    for (;;) {
      const int c = Link();
      if (c < 0) {
        if (inFrame_) return Deliver('\x03', out);  // the last frame still ends
        clockMs += 1000;
        return 1;
      }
      switch (c) {
        case 0xFF:
          Queue("\x02" "00");
          inFrame_ = true;
          break;
        case 0xFE: return 1;
        case 0xFD: return -99;
        case 0xFC: clockMs += static_cast<uint32_t>(Link() & 0xFF) * 1000u; continue;
        case 0xFB: Queue(Frame(Answer(Link() & 3))); break;
        case 0xFA: {
          const int n = (Link() & 0xFF) + 1;
          const int x = Link() & 0xFF;
          pending().insert(pending().end(), static_cast<size_t>(n) * 256, static_cast<unsigned char>(x));
          break;
        }
        case 0xF9: return Deliver(Link() & 0xFF, out);
        case 0xF8: {
          const int r = static_cast<int8_t>(Link() & 0xFF);
          return r == 0 || r == -99 ? 1 : r;
        }
        default: return Deliver(c, out);
      }
      if (!pending().empty()) {
        *out = pending().front();
        pending().pop_front();
        return 0;
      }
    }
  }

  int DecideSend(const std::string&) override {
    const int c = Control();
    if (c < 0xE8) return 0;
    return c < 0xF4 ? -99 : 1;
  }

  bool DecideStop() override { return Control() >= 0xFA; }

 private:
  // A link byte, or -1 when the input is used up.
  int Link() {
    if (front_ >= back_) {
      exhausted = true;
      return -1;
    }
    return *front_++;
  }

  // A control byte, or -1 when the input is used up.
  int Control() {
    if (front_ >= back_) {
      exhausted = true;
      return -1;
    }
    return *--back_;
  }

  std::string Answer(int kind) const {
    const long sequence = lastCommandSequence;
    switch (kind) {
      case 0: return ExchangeMessage("Acknowledgement", sequence, {{"Success", "True"}});
      case 1:
        return ExchangeMessage("Acknowledgement", sequence,
                               {{"Success", "False"}, {"ErrorCode", "99"}, {"ErrorMessage", "Nepoznata soba"}});
      case 2: return ExchangeMessage("Acknowledgement", sequence, {{"ErrorCode", "0"}});
      default: return ExchangeMessage("Acknowledgement", sequence + 1, {{"Success", "True"}});
    }
  }

  // One literal link byte; a line feed inside a frame opened by 0xFF is
  // followed by the frame's ETX.
  int Deliver(int byte, unsigned char* out) {
    *out = static_cast<unsigned char>(byte);
    if (inFrame_ && (byte == '\n' || byte == 0x03)) {
      if (byte == '\n') Queue("\x03");
      inFrame_ = false;
    }
    return 0;
  }

  bool inFrame_ = false;  // a frame opened by 0xFF waits for its line feed
  const uint8_t* front_ = nullptr;
  const uint8_t* back_ = nullptr;
};

}  // namespace
}  // namespace kelvaro::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kelvaro::fuzzing::RunHost host;
  host.Start(data, size);
  host.RunDriver();
  return 0;
}
