// KelvaroXml.dll as a Windows host meets it: loaded with LoadLibraryA from
// a folder of its own, Run found with GetProcAddress, and the host's
// numeric locale, set with the C runtime the two share (msvcrt.dll), in the
// charge of the call record's event.  The driver inside the DLL has the
// real machine behind its seam, so the trace goes beside this test's .exe
// with today's date in its name.

#include <gtest/gtest.h>
#include <windows.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kelvaro/kelvaro.h"
#include "support/FakeHost.h"
#include "support/Messages.h"
#include "support/ScratchDirectory.h"

namespace kelvaro {
namespace {

using namespace kelvaro::testing;
namespace fs = std::filesystem;

std::string ThisExecutable() {
  char path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, length);
}

std::string Today() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[16];
  std::snprintf(text, sizeof text, "%04u%02u%02u", now.wYear, now.wMonth, now.wDay);
  return text;
}

std::string FileContent(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// The locale a Croatian front office runs in, as the Windows runtime names it.
class CroatianNumbers {
 public:
  CroatianNumbers() : previous_(std::setlocale(LC_NUMERIC, nullptr)) {
    active_ = std::setlocale(LC_NUMERIC, "Croatian_Croatia.1250") != nullptr;
  }
  ~CroatianNumbers() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
  bool active() const { return active_; }

 private:
  std::string previous_;
  bool active_ = false;
};

TEST(DriverDll, LoadedFromElsewhereItTracesBesideTheHostAndFollowsTheHostsLocale) {
  const fs::path exe = ThisExecutable();
  const std::string scratch = MakeScratchDirectory("kelvaro-dll");
  ASSERT_FALSE(scratch.empty());
  const fs::path module = fs::path(scratch) / "KelvaroXml.dll";
  fs::copy_file(exe.parent_path() / "KelvaroXml.dll", module);

  const int modulesBefore = ClassLibModuleCount();
  HMODULE dll = LoadLibraryA(module.string().c_str());
  ASSERT_NE(dll, nullptr) << "LoadLibraryA failed: " << GetLastError();
  EXPECT_EQ(ClassLibModuleCount(), modulesBefore + 1) << "the driver registers with the class library it shares";
  auto run = reinterpret_cast<KelvaroRunFn>(reinterpret_cast<void*>(GetProcAddress(dll, "Run")));
  ASSERT_NE(run, nullptr);

  // A name of this process's own, so that tests run side by side do not
  // write into one file.
  const std::string interfaceName = "dll" + std::to_string(GetCurrentProcessId());
  const std::string day = Today();
  const fs::path trace = exe.parent_path() / (day + "-" + interfaceName + "-7.trace");
  {
    FakeHost host;
    host.context.interfaceName = interfaceName.c_str();
    host.context.interfaceNumber = 7;
    host.pollResults = {1};
    host.QueueFrame(Msg("PostCharge", 3,
                        {{"Room", "101"}, {"CalledNumber", "0981234567"}, {"Duration", "75"}, {"Charge", "12.50"},
                         {"Impulses", "3"}, {"StartDate", "14.03.2008"}, {"StartTime", "14.03.2008 09:05:07"}}));
    host.StopAfterPasses(2);
    CroatianNumbers croatian;
    ASSERT_TRUE(croatian.active()) << "the Windows runtime has no Croatian locale here";
    EXPECT_EQ(run(&host.context), 0);

    ASSERT_EQ(host.Count("PostCallRecord"), 1);
    EXPECT_DOUBLE_EQ(host.CallsNamed("PostCallRecord")[0]->charge, 12.5) << "the wire's point is read as a point";
    bool logged = false;
    for (const std::string& event : host.Events())
      if (event == "Razgovor 101: 0981234567 14.03.2008 09:05:07      12,50\n") logged = true;
    EXPECT_TRUE(logged) << "the event shows the charge with the host's decimal comma";
    for (const std::string& event : host.Events()) EXPECT_NE(event, "Nije uspjelo zapisivanje u TRACE datoteku");
  }
  EXPECT_EQ(FreeLibrary(dll), TRUE);
  EXPECT_EQ(ClassLibModuleCount(), modulesBefore) << "and takes itself off when unloaded";

  // The day may have turned during the run: then the later lines are in
  // the next day's file, but the first is in this one.
  const std::string written = FileContent(trace);
  EXPECT_NE(written.find(" Pokretanje komunikacije\r\n"), std::string::npos) << trace.string();
  EXPECT_NE(written.find(" RX: "), std::string::npos);
  EXPECT_EQ(written.find("\r\r\n"), std::string::npos) << "binary: no text-mode CR before the CR LF";
  for (const fs::directory_entry& entry : fs::directory_iterator(scratch))
    EXPECT_NE(entry.path().extension(), ".trace") << "a trace beside the DLL: " << entry.path().string();
  std::error_code ignored;
  fs::remove(trace, ignored);
  fs::remove(exe.parent_path() / (Today() + "-" + interfaceName + "-7.trace"), ignored);
  fs::remove(module, ignored);
  fs::remove_all(scratch, ignored);
}

}  // namespace
}  // namespace kelvaro
