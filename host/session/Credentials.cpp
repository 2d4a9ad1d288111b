#include "session/Credentials.h"

#include <cstdlib>

#include "base/Cp1250.h"
#include "base/SecretFile.h"

namespace kelvaro::host {
namespace {

constexpr size_t kMaxLength = 255;  // the driver's buffers hold 255 bytes and a NUL
constexpr size_t kMaxFileSize = 65536;

bool Take(const std::string& what, const std::string& utf8, std::string& out, std::string& error) {
  std::string converted;
  if (!Utf8ToCp1250(utf8, converted)) {
    error = "the " + what + " is not text that code page 1250 can write";
    return false;
  }
  if (converted.size() > kMaxLength) {
    error = "the " + what + " is longer than 255 bytes";
    return false;
  }
  out = std::move(converted);
  return true;
}

}  // namespace

bool ReadCredentialsFile(const std::string& path, Credentials& out, std::string& error) {
  std::string text;
  if (!ReadSecretFile(path, "credentials file", kMaxFileSize, text, error)) return false;

  // Every line-level error names the file and the line, never the line's
  // text: a password typed on a line of its own must not reach a log.
  Credentials read;
  int userLine = 0;
  int passwordLine = 0;
  int number = 0;
  bool ok = true;
  size_t start = 0;
  while (ok && start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? std::string() : line.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    // A key given twice is refused rather than letting the last one win:
    // the two lines cannot both be what the operator meant.
    auto once = [&](int& seen, const char* name) {
      if (seen != 0) {
        error = std::string(name) + "= is given twice (first on line " + std::to_string(seen) + ")";
        return false;
      }
      seen = number;
      return true;
    };
    if (key == "user") {
      ok = once(userLine, "user") && Take("user name", value, read.user, error);
    } else if (key == "password") {
      ok = once(passwordLine, "password") && Take("password", value, read.password, error);
    } else {
      error = "not a user= or password= line";
      ok = false;
    }
    if (!ok) error = path + ":" + std::to_string(number) + ": " + error;
    Wipe(line);
    Wipe(value);
  }
  Wipe(text);
  if (!ok) {
    Wipe(read.password);
    return false;
  }
  out = std::move(read);
  return true;
}

bool ReadCredentialsEnvironment(Credentials& out, std::string& error) {
  Credentials read;
  const char* user = std::getenv("KELVARO_USER");
  const char* password = std::getenv("KELVARO_PASSWORD");
  bool ok = (user == nullptr || Take("user name", user, read.user, error)) &&
            (password == nullptr || Take("password", password, read.password, error));
  unsetenv("KELVARO_USER");
  unsetenv("KELVARO_PASSWORD");
  if (!ok) return false;
  out = std::move(read);
  return true;
}

}  // namespace kelvaro::host
