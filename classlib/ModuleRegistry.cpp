// Extension-module registration.  A module that shares the class library
// with its host (the driver) registers itself when it is loaded and takes
// itself off again when it is unloaded.  Registration is by name; the same
// name may be registered more than once (a module loaded twice) and each
// registration is undone by one unregistration.

#include "kelvaro/classlib.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string>& Registry() {
  static std::vector<std::string> modules;
  return modules;
}

}  // namespace

extern "C" {

void KELVARO_CALL ClassLibRegisterModule(const char* name) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  Registry().emplace_back(name == nullptr ? "" : name);
}

void KELVARO_CALL ClassLibUnregisterModule(const char* name) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  auto& modules = Registry();
  auto it = std::find(modules.begin(), modules.end(), std::string(name == nullptr ? "" : name));
  if (it != modules.end()) modules.erase(it);
}

int KELVARO_CALL ClassLibModuleCount(void) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  return static_cast<int>(Registry().size());
}

}  // extern "C"
