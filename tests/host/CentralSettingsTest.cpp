// What a property is told about its --property and --central before the
// host starts, and the array text a batch goes to the centre as.
#include <gtest/gtest.h>

#include "central/CentralSettings.h"
#include "central/Pg.h"

namespace kelvaro::host::central {
namespace {

TEST(CentralSettingsTest, PropertyCodesAreLettersDigitsDashAndUnderscore) {
  struct Case {
    const char* code;
    bool allowed;
  } cases[] = {
      {"Zagreb-1", true}, {"split_2", true}, {"A", true}, {"", false},   // empty
      {"P 1", false},                                                    // a space
      {"Zagreb\xC5\xA1", false},                                          // not ASCII
      {"a;drop", false}, {"a'b", false},                                 // SQL's characters
  };
  for (const Case& c : cases) EXPECT_EQ(CheckPropertyCode(c.code).empty(), c.allowed) << c.code;
  EXPECT_TRUE(CheckPropertyCode(std::string(kMaxPropertyCode, 'x')).empty());
  EXPECT_FALSE(CheckPropertyCode(std::string(kMaxPropertyCode + 1, 'x')).empty());
}

TEST(CentralSettingsTest, APasswordInTheConnectionStringIsRefusedWithoutQuotingIt) {
  struct Case {
    const char* conninfo;
    bool refused;
  } cases[] = {
      {"host=db.group port=5432 dbname=calls user=kelvaro_P1", false},
      {"postgresql://kelvaro_P1@db.group:5432/calls", false},
      {"service=group", false},
      {"host=db password=s3cret-x", true},
      {"host=db password = 's3cret-x'", true},
      {"postgresql://kelvaro_P1:s3cret-x@db/calls", true},
      {"postgres://db/calls?password=s3cret-x", true},
      {"host=db sslpassword=s3cret-x", true},             // the client key's password is one too
      {"postgresql://db/calls?sslpassword=s3cret-x", true},
      {"host='db password=s3cret-x", true},            // unreadable, but it says password
      {"postgresql://u:s3cret-x@db/calls?bad", true},  // unreadable, a password in the URI
      {"host='db", false},                             // unreadable: the forwarder says why
  };
  for (const Case& c : cases) {
    const std::string why = RefusePassword(c.conninfo);
    EXPECT_EQ(!why.empty(), c.refused) << c.conninfo << ": " << why;
    EXPECT_EQ(why.find("s3cret-x"), std::string::npos) << why;
    if (c.refused) {
      EXPECT_NE(why.find("never on the command line"), std::string::npos) << why;
    }
  }
}

TEST(CentralSettingsTest, TheDescriptionNamesHostPortAndDatabaseOnly) {
  std::string error;
  EXPECT_EQ(DescribeConninfo("host=db.group port=6543 dbname=calls user=kelvaro_P1 sslmode=require", error),
            "host db.group port 6543 database calls");
  EXPECT_EQ(DescribeConninfo("host='db", error), "");
  EXPECT_FALSE(error.empty());
}

TEST(CentralSettingsTest, ArrayElementsAreQuotedAndEscaped) {
  PgArray array;
  for (const PgValue& v : {PgValue("plain"), PgValue(std::nullopt), PgValue(""), PgValue("a\"b"),
                           PgValue("back\\slash"), PgValue("NULL"), PgValue("{,}"), PgValue("Đurđević")})
    array.Add(v);
  EXPECT_EQ(array.Take(), "{\"plain\",NULL,\"\",\"a\\\"b\",\"back\\\\slash\",\"NULL\",\"{,}\",\"Đurđević\"}");
  EXPECT_EQ(array.Take(), "{}");  // taken: empty again
}

}  // namespace
}  // namespace kelvaro::host::central
