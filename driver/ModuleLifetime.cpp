// The driver registers itself with the class library it shares with the host
// when the library is loaded, and takes itself off when it is unloaded.
// The connection state itself is a plain global constructed at load.

#include "kelvaro/classlib.h"

namespace kelvaro {
namespace {

const char kModuleName[] = "KelvaroXml";

struct ModuleRegistration {
  ModuleRegistration() { ClassLibRegisterModule(kModuleName); }
  ~ModuleRegistration() { ClassLibUnregisterModule(kModuleName); }
  ModuleRegistration(const ModuleRegistration&) = delete;
  ModuleRegistration& operator=(const ModuleRegistration&) = delete;
};

ModuleRegistration registration;

}  // namespace
}  // namespace kelvaro
