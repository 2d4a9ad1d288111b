/*
 * Reads a small secret from a regular file closed to group and others, and overwrites secrets in
 * memory. ReadSecretFile checks type and mode before it reads, and calls Wipe on what it holds
 * when the read fails.
 */
#include "base/SecretFile.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvaro::host {

void Wipe(std::string& secret) {
  // volatile keeps the compiler from dropping writes to memory that is not read again.
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

bool ReadSecretFile(const std::string& path, const std::string& what, std::size_t limit, std::string& text,
                    std::string& error) {
  text.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = "cannot open the " + what + " " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st{};
  // Asked of the open descriptor, so the answer is about the same file that is read below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "the " + what + " " + path + " is not a regular file";
    return false;
  }
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    ::close(fd);
    error = "the " + what + " " + path + " is accessible by group or others; chmod 600 it";
    return false;
  }
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < limit) text.append(buffer, n);
  // Saved because close may change errno. Stopping at the limit with bytes still coming leaves n
  // above 0, which is refused below.
  const int readErrno = errno;
  ::close(fd);
  // A file cut short could end in half a password: refuse it instead.
  if (n != 0 || text.size() > limit) {
    Wipe(text);
    error = "cannot read the " + what + " " + path + ": " +
            (n < 0 ? strerror(readErrno) : "larger than " + std::to_string(limit / 1024) + " KiB");
    return false;
  }
  return true;
}

}  // namespace kelvaro::host
