/*
 * Loads the API's bearer token from its file and compares it with what a request brings.
 * ReadTokenFile fills token only after the first line passes the length and character checks; on
 * failure it sets error and leaves token as it was. BearerMatches then takes that token and the
 * header's raw value.
 */
#include "http/HttpToken.h"

#include "base/SecretFile.h"

namespace kelvaro::host {
namespace {

constexpr std::size_t kMinToken = 16;
constexpr std::size_t kMaxToken = 4096;
constexpr std::size_t kMaxFile = 65536;  // the token is its first line

}  // namespace

bool ReadTokenFile(const std::string& path, std::string& token, std::string& error) {
  std::string text;
  if (!ReadSecretFile(path, "HTTP token file", kMaxFile, text, error)) return false;
  // With no line end in the file, end is npos and substr takes the whole text.
  const std::size_t end = text.find_first_of("\r\n");
  std::string read = text.substr(0, end);
  Wipe(text);
  bool visible = true;
  // A byte of 0x80 or more fails whether char is signed (negative, so not above the blank) or
  // unsigned (not below 0x7F).
  for (char c : read) visible = visible && c > ' ' && c < 0x7F;
  if (!visible || read.size() < kMinToken || read.size() > kMaxToken) {
    Wipe(read);
    error = "the HTTP token file " + path +
            " must hold one line of 16 to 4096 visible ASCII characters (no blanks), the token";
    return false;
  }
  token = std::move(read);
  return true;
}

bool BearerMatches(std::string_view header, std::string_view token) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() != kScheme.size() + token.size()) return false;
  // Setting bit 0x20 turns 'B' (0x42) into 'b' (0x62); the blank is compared as it is.
  for (std::size_t i = 0; i < kScheme.size(); ++i)  // the scheme's name is case-blind
    if ((header[i] | (kScheme[i] == ' ' ? 0 : 0x20)) != kScheme[i]) return false;
  // The length is no secret (the file's size says it); the bytes are.
  const std::string_view given = header.substr(kScheme.size());
  // Differences are gathered over the whole token with no early exit; volatile keeps the compiler
  // from cutting the loop short.
  volatile unsigned char differ = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    differ = differ | static_cast<unsigned char>(given[i] ^ token[i]);
  return differ == 0;
}

}  // namespace kelvaro::host
