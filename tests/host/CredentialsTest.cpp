// The credentials file: what is read, and every refusal naming the file
// and the line without quoting it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "session/Credentials.h"

namespace kelvaro::host {
namespace {

// Each test gets a fresh directory under /tmp, and path_ names a file in it that does not exist
// until Write creates it. The tests then pass that path to ReadCredentialsFile and check its
// result, the two fields and the error text.
class CredentialsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/kelvaro-credentials-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/exchange.credentials";
  }
  // rmdir removes only an empty directory, so the file goes first; where a test wrote none, unlink
  // fails and that is ignored.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Write(const std::string& content, mode_t mode = 0600) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the chmod and the read. The chmod sets the exact mode whatever the umask is.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(CredentialsFileTest, ReadsBothKeysPastCommentsBlankLinesAndCarriageReturns) {
  Write("# the exchange's account\r\n\r\nuser=recepcija\r\npassword=a=b \xC5\xA1\n");
  Credentials read;
  std::string error;
  ASSERT_TRUE(ReadCredentialsFile(path_, read, error)) << error;
  EXPECT_EQ(read.user, "recepcija");
  // The UTF-8 bytes C5 A1 (š) become the single byte 9A.
  EXPECT_EQ(read.password, "a=b \x9A");  // everything after the first '=', in cp1250
}

TEST_F(CredentialsFileTest, EmptyFileGivesNoCredentials) {
  Write("");
  // Old values show that a successful read of an empty file clears both fields.
  Credentials read{"old", "old"};
  std::string error;
  ASSERT_TRUE(ReadCredentialsFile(path_, read, error)) << error;
  EXPECT_EQ(read.user, "");
  EXPECT_EQ(read.password, "");
}

struct Refusal {
  const char* reason;
  std::string content;
  mode_t mode;
  std::string error;  // what the error must hold after "PATH"
};

TEST_F(CredentialsFileTest, RefusalsNameFileAndLineAndNeverQuoteIt) {
  // One byte past the 255 that a value may have.
  const std::string tooLong(256, 'x');
  const Refusal cases[] = {
      {"a user name given twice does not silently take the last",
       "user=prva\npassword=tajna-1\n# note\nuser=druga\n", 0600, ":4: user= is given twice (first on line 1)"},
      {"a password given twice", "password=tajna-1\nuser=u\npassword=tajna-2\n", 0600,
       ":3: password= is given twice (first on line 1)"},
      {"a repeated empty value is still a repetition", "user=\nuser=\n", 0600,
       ":2: user= is given twice (first on line 1)"},
      {"a password alone on a line", "user=u\ntajna-1\n", 0600, ":2: not a user= or password= line"},
      {"another key", "user=u\nPassword=tajna-1\n", 0600, ":2: not a user= or password= line"},
      {"a blank before the '='", "user =u\n", 0600, ":1: not a user= or password= line"},
      {"a value the driver cannot hold", "user=u\npassword=" + tooLong + "\n", 0600,
       ":2: the password is longer than 255 bytes"},
      {"a character cp1250 lacks", "\n\nuser=\xD0\x96\n", 0600,
       ":3: the user name is not text that code page 1250 can write"},
      {"a file cut short could end in half a password", std::string(70000, '#'), 0600,
       ": larger than 64 KiB"},
      {"others may read it", "user=u\n", 0644, " is accessible by group or others"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.reason);
    Write(c.content, c.mode);
    // A refusal must leave the caller's values alone, even when a valid user= line came before the
    // bad one.
    Credentials read{"before", "before"};
    std::string error;
    EXPECT_FALSE(ReadCredentialsFile(path_, read, error));
    EXPECT_NE(error.find(path_), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // The sample passwords share this stem, so one search finds any of them quoted.
    EXPECT_EQ(error.find("tajna"), std::string::npos) << error;
    EXPECT_EQ(read.user, "before");
    EXPECT_EQ(read.password, "before");
  }
}

TEST_F(CredentialsFileTest, MissingFileAndDirectoryAreRefusedByName) {
  Credentials read;
  std::string error;
  EXPECT_FALSE(ReadCredentialsFile(path_, read, error));
  EXPECT_NE(error.find("cannot open the credentials file " + path_), std::string::npos) << error;
  // A directory exists and can be opened for reading, so it needs a refusal of its own.
  EXPECT_FALSE(ReadCredentialsFile(dir_, read, error));
  EXPECT_NE(error.find(dir_ + " is not a regular file"), std::string::npos) << error;
}

}  // namespace
}  // namespace kelvaro::host
