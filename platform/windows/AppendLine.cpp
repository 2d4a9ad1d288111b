#include "platform/AppendLine.h"

#include <windows.h>

namespace kelvaro::platform {
namespace {

bool WriteAll(HANDLE file, const char* data, size_t length) {
  while (length > 0) {
    const DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    length -= written;
  }
  return true;
}

}  // namespace

bool AppendLineToFile(const char* path, std::string_view line) {
  // Windows locks an open file against others unless the opener shares it.
  // The C runtime's _open shares reading and writing at most, so a program
  // could not rename or delete the file while a line is written; CreateFileA
  // shares all three.  FILE_APPEND_DATA without FILE_WRITE_DATA makes every
  // write land at the end of the file as it is then, as O_APPEND does on
  // POSIX, even when another process has written since the open.  WriteFile
  // writes the bytes as they are, with no text-mode CR LF translation.  A
  // handle made without security attributes is not inherited by programs
  // the host starts, which O_CLOEXEC says on POSIX.
  HANDLE file = CreateFileA(path, GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // The line and its CR LF go out as two writes, as on POSIX.  The seek
  // refuses what is not a disk file (a pipe or a device where the file
  // belongs), which counts as a failed write.
  LARGE_INTEGER zero{};
  const bool ok = GetFileType(file) == FILE_TYPE_DISK && SetFilePointerEx(file, zero, nullptr, FILE_END) &&
                  WriteAll(file, line.data(), line.size()) && WriteAll(file, "\r\n", 2);
  CloseHandle(file);
  return ok;
}

}  // namespace kelvaro::platform
