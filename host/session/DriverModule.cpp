#include "session/DriverModule.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <stdexcept>

namespace kelvaro::host {
namespace {

const char kModuleName[] = "libKelvaroXml.so";

std::string ExecutableDirectory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string text(path, static_cast<size_t>(n));
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

}  // namespace

DriverModule::DriverModule(const std::string& path) {
  std::string candidates[3];
  if (!path.empty()) {
    candidates[0] = path;
  } else {
    // Beside the program (a build tree), in the library folder relative to
    // it (an installation, wherever it was moved), and in the folder it was
    // installed for (a copy of the program run from elsewhere).
    const std::string here = ExecutableDirectory();
    candidates[0] = here + "/" + kModuleName;
    candidates[1] = here + "/" KELVARO_HOST_LIBDIR "/" + kModuleName;
    candidates[2] = std::string(KELVARO_HOST_FULL_LIBDIR "/") + kModuleName;
  }
  std::string errors;
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    // A name without a slash would make dlopen search the system's paths;
    // the host loads exactly the file it was given.
    std::string file = candidate.find('/') == std::string::npos ? "./" + candidate : candidate;
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) {
      path_ = file;
      break;
    }
    errors += std::string(errors.empty() ? "" : "; ") + dlerror();
  }
  if (handle_ == nullptr) throw std::runtime_error("cannot load the driver: " + errors);
  run_ = reinterpret_cast<KelvaroRunFn>(dlsym(handle_, "Run"));
  if (run_ == nullptr) {
    std::string error = dlerror();
    dlclose(handle_);
    throw std::runtime_error("the driver " + path_ + " has no Run: " + error);
  }
}

DriverModule::~DriverModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace kelvaro::host
