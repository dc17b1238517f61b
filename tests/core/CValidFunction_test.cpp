/*
 * Tests the path, file and text helpers of CValidFunction, first those that need no folder of
 * their own, then those that create folders and look up files. The text tests run tables or single
 * calls and also check that an output stays as it was when a call fails. The disk tests use a
 * fixture that makes a temporary folder, enters it and removes it afterwards. The current folder
 * belongs to the whole process, so the relative paths in these tests rely on that setup.
 */
#include "CValidFunction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/files.h"

// Lets gtest show a CString as quoted text when a check fails. It stands outside the unnamed
// namespace so that gtest can find it through the argument's type.
inline void PrintTo(const CString& s, std::ostream* os) { *os << '"' << s.GetString() << '"'; }

namespace {

TEST(CValidFunctionText, CombineFilePath) {
  struct Case {
    const char* folder;
    const char* name;
    const char* expected;
  };
  // A '/' is put in only when neither side has a separator. One on either side is kept as it is,
  // even a backslash, and one on both sides gives two: a/ and /b make a//b. An empty folder makes
  // /x, a path in the root.
  const Case cases[] = {
      {"a", "b", "a/b"},   {"a/", "b", "a/b"}, {"a", "/b", "a/b"}, {"a\\", "b", "a\\b"},
      {"a", "\\b", "a\\b"}, {"", "x", "/x"},   {"a/", "/b", "a//b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CValidFunction::CombineFilePath(c.folder, c.name), c.expected) << c.folder << " + " << c.name;
  }
}

TEST(CValidFunctionText, FileExtAndName) {
  CString ext("keep");
  EXPECT_TRUE(CValidFunction::GetFileExt("a.b.c", ext));
  EXPECT_EQ(ext, "c");
  ext = "keep";
  EXPECT_FALSE(CValidFunction::GetFileExt("abc", ext));
  EXPECT_EQ(ext, "keep");
  EXPECT_FALSE(CValidFunction::GetFileExt("", ext));
  EXPECT_EQ(ext, "keep");
  // The text after the last '.', even across a separator.
  EXPECT_TRUE(CValidFunction::GetFileExt("rec.d/file", ext));
  EXPECT_EQ(ext, "d/file");
  EXPECT_TRUE(CValidFunction::GetFileExt("name.", ext));
  // A dot at the very end counts as found: TRUE with an empty text, unlike a name without a dot,
  // which leaves ext alone.
  EXPECT_EQ(ext, "");

  EXPECT_EQ(CValidFunction::ParseFileName("a/b\\c"), "c");
  EXPECT_EQ(CValidFunction::ParseFileName("a\\b/c.avi"), "c.avi");
  EXPECT_EQ(CValidFunction::ParseFileName("plain"), "plain");
  EXPECT_EQ(CValidFunction::ParseFileName("dir/"), "");
  EXPECT_EQ(CValidFunction::ParseFileName(nullptr), "");
}

TEST(CValidFunctionText, StringArraySearch) {
  CStringArray arr;
  arr.Add("Alpha");
  arr.Add("beta");
  arr.Add("alpha");
  EXPECT_EQ(CValidFunction::IsInStringArray(arr, "Alpha"), 0);
  EXPECT_EQ(CValidFunction::IsInStringArray(arr, "alpha"), 2);
  EXPECT_EQ(CValidFunction::IsInStringArray(arr, "gamma"), -1);
  EXPECT_EQ(CValidFunction::IsInStringArray(arr, nullptr), -1);
  // Entries 0 and 2 both match here; the first one wins.
  EXPECT_EQ(CValidFunction::IsInStringArrayNoCase(arr, "ALPHA"), 0);
  EXPECT_EQ(CValidFunction::IsInStringArrayNoCase(arr, "BETA"), 1);
  CStringArray accents;
  // 0xC9 and 0xE9 differ by 0x20, just as ASCII capitals and small letters do, so a plain bit flip
  // would wrongly match them.
  accents.Add("\xC9t\xE9");
  EXPECT_EQ(CValidFunction::IsInStringArrayNoCase(accents, "\xE9t\xE9"), -1);  // ASCII case only
  EXPECT_EQ(CValidFunction::IsInStringArray(CStringArray(), "x"), -1);
}

TEST(CValidFunctionText, LongLongString) {
  EXPECT_EQ(CValidFunction::GetLONGLONGString(1234567890123LL), "1234567890123");
  EXPECT_EQ(CValidFunction::GetLONGLONGString(7), "7");
  EXPECT_EQ(CValidFunction::GetLONGLONGString(INT64_MAX), "9223372036854775807");
  // Only values above zero give digits; 0 comes out as an empty text, the same as a negative
  // value.
  EXPECT_EQ(CValidFunction::GetLONGLONGString(0), "");
  EXPECT_EQ(CValidFunction::GetLONGLONGString(-5), "");
  EXPECT_EQ(CValidFunction::GetLONGLONGString(INT64_MIN), "");
}

TEST(CValidFunctionText, SystemFolders) {
  CString s;
  CValidFunction::GetWindowDir(s);
  EXPECT_EQ(s, "/usr");
  CValidFunction::GetWindowDisk(s);
  EXPECT_EQ(s, "/");
  CValidFunction::GetProgramFileDir(s);
  EXPECT_EQ(s, "/opt");

  CString name, dir;
  CValidFunction::GetExeFileName(name);
  CValidFunction::GetWorkPath(dir);
  // The name of this test program itself, so renaming the build target breaks the check.
  EXPECT_EQ(name, "test_core_CValidFunction");
  EXPECT_EQ(std::string(dir.GetString()) + "/" + name.GetString(), NvsGetModuleFileName());
  EXPECT_NE(dir.Right(1), "/");
}

// A fresh folder that is also the current folder, for relative paths.
class CValidFunctionDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nvs_valid_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Leave the folder before it is removed. The error_code form below keeps a failed removal from
    // throwing in the teardown.
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  static bool IsDir(const std::string& p) { return std::filesystem::is_directory(p); }
  size_t Entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }
  void Touch(const std::string& p) { std::ofstream(p) << "x"; }

  std::string dir_;
  std::string oldCwd_;
};

TEST_F(CValidFunctionDisk, CreatePathCases) {
  Touch(P("file"));
  struct Case {
    std::string path;
    BOOL expected;
    const char* made;  // folder that must exist afterwards (relative to the temp folder), or nullptr
  };
  // The rows run in order on one folder: the second finds what the first made, and ./rel/sub comes
  // after ./rel. A relative path works when its first part exists, as '.' does; top and solo do
  // not exist, so nothing is made.
  const Case cases[] = {
      {P("deep/er/est"), TRUE, "deep/er/est"},
      {P("deep/er/est"), TRUE, "deep/er/est"},  // existing
      {P("trail/"), TRUE, "trail"},
      {P("mixed\\sep/lev\\"), TRUE, "mixed/sep/lev"},
      {"/", TRUE, nullptr},
      {"top/missing", FALSE, nullptr},  // relative, top folder missing
      {"solo", FALSE, nullptr},         // relative, no parent at all
      {"./rel", TRUE, "rel"},
      {"./rel/sub", TRUE, "rel/sub"},
      {P("file/sub"), FALSE, nullptr},  // a file in the way
      {P("file"), FALSE, nullptr},
      {"", FALSE, nullptr},
      {std::string(PATH_MAX + 10, 'a'), FALSE, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CValidFunction::CreatePath(c.path.c_str()), c.expected) << c.path;
    if (c.made) {
      EXPECT_TRUE(IsDir(P(c.made))) << c.made;
    }
  }
  EXPECT_FALSE(IsDir(P("top")));
  EXPECT_FALSE(IsDir(P("solo")));
  EXPECT_FALSE(CValidFunction::CreatePath(nullptr));
}

TEST_F(CValidFunctionDisk, CreatePathFromManyThreads) {
  const std::string target = P("shared/a/b/c/d");
  std::atomic<int> ones{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // A thread may find that another has just made the same folder, and this has to count as
      // success: all eight must get TRUE.
      if (CValidFunction::CreatePath(target.c_str()) == TRUE) ++ones;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ones.load(), 8);
  EXPECT_TRUE(IsDir(target));
}

TEST_F(CValidFunctionDisk, CreatePathForFileCases) {
  ASSERT_TRUE(CValidFunction::CreatePath(P("exists").c_str()));
  EXPECT_TRUE(CValidFunction::CreatePathForFile(P("exists/snap.bmp").c_str()));
  EXPECT_TRUE(CValidFunction::CreatePathForFile(P("new\\dir/rec.avi").c_str()));
  EXPECT_TRUE(IsDir(P("new/dir")));
  EXPECT_FALSE(std::filesystem::exists(P("new/dir/rec.avi")));
  // rel does not exist yet, since each test has a fresh folder. CreatePath refuses such a path, as
  // with top/missing, but here the folders are made.
  EXPECT_TRUE(CValidFunction::CreatePathForFile("rel/one/x.mp4"));
  EXPECT_TRUE(IsDir(P("rel/one")));

  // A bare file name: nothing is created, the current folder is its folder.
  const size_t before = Entries();
  EXPECT_TRUE(CValidFunction::CreatePathForFile("snap.bmp"));
  EXPECT_TRUE(CValidFunction::CreatePathForFile("/snap.bmp"));
  EXPECT_EQ(Entries(), before);
  EXPECT_FALSE(std::filesystem::exists(P("snap.bmp")));

  // Too long for the system: refused, not cut to a shallower folder.
  std::string longPath = P("long/") + std::string(PATH_MAX, 'n') + "/f.bmp";
  EXPECT_FALSE(CValidFunction::CreatePathForFile(longPath.c_str()));
  EXPECT_FALSE(std::filesystem::exists(P("long")));

  std::ofstream(P("plainfile")) << "x";
  EXPECT_FALSE(CValidFunction::CreatePathForFile(P("plainfile/x.bmp").c_str()));
  EXPECT_FALSE(CValidFunction::CreatePathForFile(""));
  EXPECT_FALSE(CValidFunction::CreatePathForFile(nullptr));
}

TEST_F(CValidFunctionDisk, ExistenceChecks) {
  ASSERT_TRUE(CValidFunction::CreatePath(P("d/e").c_str()));
  Touch(P("d/e/f.txt"));
  std::string back = P("d\\e");
  EXPECT_TRUE(CValidFunction::IsPathExist(back.c_str()));
  EXPECT_TRUE(CValidFunction::IsPathExist(P("d/e/").c_str()));
  // A file is not a path and, below, a folder is not a file: both checks look at the kind of the
  // entry as well.
  EXPECT_FALSE(CValidFunction::IsPathExist(P("d/e/f.txt").c_str()));
  EXPECT_FALSE(CValidFunction::IsPathExist(nullptr));
  EXPECT_TRUE(CValidFunction::IsFileExist(P("d\\e\\f.txt").c_str()));
  EXPECT_FALSE(CValidFunction::IsFileExist(P("d/e").c_str()));
  EXPECT_FALSE(CValidFunction::IsFileExist(P("d/none").c_str()));
  EXPECT_FALSE(CValidFunction::IsFileExist(nullptr));

  EXPECT_EQ(CValidFunction::LongPathToShort(back.c_str()), back.c_str());
  EXPECT_EQ(CValidFunction::ShortPathToLong(P("d/e/f.txt").c_str()), P("d/e/f.txt").c_str());
  // An existing path comes back unchanged, backslash included, while a missing or null one gives
  // an empty text.
  EXPECT_EQ(CValidFunction::LongPathToShort(P("none").c_str()), "");
  EXPECT_EQ(CValidFunction::ShortPathToLong(nullptr), "");
}

}  // namespace
