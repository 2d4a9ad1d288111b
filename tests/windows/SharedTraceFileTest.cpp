// The trace file is opened for each line with every kind of sharing, so a
// program that holds it open (a viewer, a copier, one about to rename or
// delete it) neither stops a line nor is stopped by one.  Windows checks
// sharing both ways: an open that does not share delete fails while
// another handle may delete, and an open with delete access fails while
// another handle does not share it.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/AppendLine.h"
#include "support/ScratchDirectory.h"

namespace kelvaro::platform {
namespace {

namespace fs = std::filesystem;

std::string FileContent(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

class ScratchFile : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = testing::MakeScratchDirectory("kelvaro-share");
    ASSERT_FALSE(directory.empty());
    path = (fs::path(directory) / "20080314-PBX-1.trace").string();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
  std::string directory;
  std::string path;
};

TEST_F(ScratchFile, ALineIsAppendedWhileAnotherProgramHoldsTheFileToRenameIt) {
  ASSERT_TRUE(AppendLineToFile(path.c_str(), "one"));
  // What a program that reads the file and may rename or delete it holds.
  HANDLE other = CreateFileA(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(AppendLineToFile(path.c_str(), "two"));
  CloseHandle(other);
  EXPECT_EQ(FileContent(path), "one\r\ntwo\r\n");
}

TEST_F(ScratchFile, TheFileCanBeRenamedAndDeletedBetweenLines) {
  ASSERT_TRUE(AppendLineToFile(path.c_str(), "one"));
  const std::string moved = path + ".old";
  ASSERT_TRUE(MoveFileA(path.c_str(), moved.c_str())) << GetLastError();
  ASSERT_TRUE(AppendLineToFile(path.c_str(), "two"));
  EXPECT_EQ(FileContent(moved), "one\r\n");
  ASSERT_TRUE(DeleteFileA(path.c_str())) << GetLastError();
  ASSERT_TRUE(AppendLineToFile(path.c_str(), "three"));
  EXPECT_EQ(FileContent(path), "three\r\n");
}

TEST_F(ScratchFile, LinesLandAtTheEndEvenAfterAnotherWriterMovedIt) {
  ASSERT_TRUE(AppendLineToFile(path.c_str(), "one"));
  {
    std::ofstream other(path, std::ios::binary | std::ios::app);
    other << "other\r\n";
  }
  ASSERT_TRUE(AppendLineToFile(path.c_str(), std::string("a\nb\0c", 5)));
  EXPECT_EQ(FileContent(path), std::string("one\r\nother\r\na\nb\0c\r\n", 19)) << "bytes as they are, no text mode";
}

TEST_F(ScratchFile, WhatIsNotADiskFileIsRefused) {
  EXPECT_FALSE(AppendLineToFile("NUL", "x")) << "a device where the file belongs counts as a failed write";
  EXPECT_FALSE(AppendLineToFile((fs::path(directory) / "missing" / "x.trace").string().c_str(), "x"));
}

}  // namespace
}  // namespace kelvaro::platform
