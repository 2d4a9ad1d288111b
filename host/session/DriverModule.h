// The driver module, loaded at run time the way any host would load it.
#pragma once

#include <string>

#include "kelvaro/kelvaro.h"

namespace kelvaro::host {

class DriverModule {
 public:
  // Loads path, or when it is empty libKelvaroXml.so beside the host's own
  // executable, then in the library folder of an installation relative to
  // it, then in the library folder the host was installed for.  Throws
  // std::runtime_error with dlerror's text when it cannot.
  explicit DriverModule(const std::string& path);
  ~DriverModule();
  DriverModule(const DriverModule&) = delete;
  DriverModule& operator=(const DriverModule&) = delete;

  KelvaroRunFn Run() const { return run_; }
  const std::string& Path() const { return path_; }

 private:
  void* handle_ = nullptr;
  KelvaroRunFn run_ = nullptr;
  std::string path_;
};

}  // namespace kelvaro::host
