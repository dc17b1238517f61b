/*
 * Checks the Windows-style file calls of the platform layer against a real POSIX file system. The
 * fixture gives each of its tests a fresh directory under /tmp and removes it afterwards, while
 * the process and settings tests run without it. Failures arrive in different ways: the BOOL calls
 * leave their reason in errno, while others return a code or write it through a pointer. Those
 * codes mix plain errno values with Windows ones such as ERROR_FILE_EXISTS, so the expected
 * constant matters in each check.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/nvs_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string dir_;
};

TEST(FilesProcess, ModuleFileName) {
  std::string exe = NvsGetModuleFileName();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe[0], '/');
  EXPECT_NE(exe.find("test_platform_files"), std::string::npos);

  char buf[PATH_MAX];
  EXPECT_EQ(GetModuleFileName(nullptr, buf, sizeof buf), exe.size());
  EXPECT_EQ(exe, buf);
  // Too small: as much as fits, terminated, and the size as the result.
  char small[8];
  EXPECT_EQ(GetModuleFileName(nullptr, small, sizeof small), sizeof small);
  EXPECT_EQ(std::string(small), exe.substr(0, 7));
  EXPECT_EQ(GetModuleFileName(nullptr, nullptr, 10), 0u);
  EXPECT_EQ(GetModuleFileName(nullptr, buf, 0), 0u);
}

TEST(FilesProcess, TempPathEndsInSlash) {
  std::string t = NvsGetTempPath();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), '/');
  char buf[2];
  // The too-small result counts the terminator and the successful one does not: for "/tmp/" that
  // is 6 here and 5 below.
  DWORD need = GetTempPath(sizeof buf, buf);
  EXPECT_EQ(need, t.size() + 1);
  std::string big(need, '\0');
  EXPECT_EQ(GetTempPath(need, &big[0]), t.size());
  EXPECT_EQ(std::string(big.c_str()), t);
}

TEST_F(Files, AttributesAndExistence) {
  std::string f = P("f.bin");
  ASSERT_EQ(NvsCreateNewFile(f.c_str()), 0);
  EXPECT_EQ(GetFileAttributes(dir_.c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(GetFileAttributes(f.c_str()) & FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributes(P("none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributes(nullptr), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(NvsIsDirectory(dir_.c_str()));
  EXPECT_FALSE(NvsIsDirectory(f.c_str()));
  EXPECT_TRUE(NvsIsNonDirectory(f.c_str()));
  EXPECT_FALSE(NvsIsNonDirectory(dir_.c_str()));
  EXPECT_FALSE(NvsIsNonDirectory(nullptr));
}

TEST_F(Files, CreateDirectoryHonoursUmask) {
  // The umask belongs to the whole process, so the old one is put back after the call. A mask of
  // 027 turns 0777 into 0750.
  mode_t old = umask(027);
  ASSERT_TRUE(CreateDirectory(P("d").c_str(), nullptr));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(P("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(CreateDirectory(P("d").c_str(), nullptr));
  EXPECT_EQ(errno, EEXIST);
  // The same failure is EEXIST in errno above but a Windows code as a return value here. A missing
  // parent stays ENOENT.
  EXPECT_EQ(NvsMakeDirectory(P("d").c_str()), static_cast<int>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(NvsMakeDirectory(P("no/such").c_str()), ENOENT);
  EXPECT_FALSE(CreateDirectory(nullptr, nullptr));
}

TEST_F(Files, MakeAllLevels) {
  struct Case {
    std::string path;
    int expected;
  };
  ASSERT_EQ(NvsCreateNewFile(P("file").c_str()), 0);
  // The order matters: the first case builds the tree that the next two find already present.
  const Case cases[] = {
      {P("a/b/c"), 0},
      {P("a/b/c"), static_cast<int>(ERROR_ALREADY_EXISTS)},
      {P("a/b"), static_cast<int>(ERROR_ALREADY_EXISTS)},
      {P("x//y///"), 0},
      {P("file/sub"), ENOTDIR},     // a file in the way
      {P("file"), ENOTDIR},         // the target itself is a file
      {std::string(PATH_MAX, 'a'), ENAMETOOLONG},
      {"", EINVAL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SHCreateDirectoryEx(nullptr, c.path.c_str(), nullptr), c.expected) << c.path;
  }
  EXPECT_TRUE(NvsIsDirectory(P("a/b/c").c_str()));
  EXPECT_TRUE(NvsIsDirectory(P("x/y").c_str()));
  EXPECT_EQ(SHCreateDirectoryEx(nullptr, nullptr, nullptr), EINVAL);
  EXPECT_EQ(SHCreateDirectoryEx(nullptr, "/", nullptr), static_cast<int>(ERROR_ALREADY_EXISTS));
}

TEST_F(Files, CreateNewNeverOpensAnExistingFile) {
  std::string f = P("rec.avi");
  EXPECT_EQ(NvsCreateNewFile(f.c_str()), 0);
  EXPECT_EQ(NvsCreateNewFile(f.c_str()), static_cast<int>(ERROR_FILE_EXISTS));
  // Starts at -1 so that the later check for 0 proves a successful open also writes the error.
  int err = -1;
  int fd = NvsOpenFile(f.c_str(), GENERIC_WRITE, CREATE_NEW, &err);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, static_cast<int>(ERROR_FILE_EXISTS));
  fd = NvsOpenFile(f.c_str(), GENERIC_READ, OPEN_EXISTING, &err);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(err, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
  fd = NvsOpenFile(P("missing").c_str(), GENERIC_READ, OPEN_EXISTING, &err);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(NvsOpenFile(f.c_str(), GENERIC_READ, 99, &err), -1);
  EXPECT_EQ(err, EINVAL);

  EXPECT_TRUE(DeleteFile(f.c_str()));
  EXPECT_FALSE(DeleteFile(f.c_str()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(DeleteFile(nullptr));
}

TEST_F(Files, SixtyFourBitOffsets) {
  std::string f = P("big.bin");
  FILE* fp = NvsFopen(f.c_str(), "wb+");
  ASSERT_NE(fp, nullptr);
  // The int64_t operand keeps the shift from overflowing an int. One byte written at offset
  // 5368709127 makes the length 5368709128.
  const int64_t far = (int64_t{5} << 30) + 7;  // past 4 GiB; the file stays sparse
  ASSERT_EQ(NvsFseek64(fp, far, SEEK_SET), 0);
  ASSERT_EQ(std::fputc('z', fp), 'z');
  EXPECT_EQ(NvsFtell64(fp), far + 1);
  EXPECT_EQ(NvsFileLength(fp), far + 1);
  EXPECT_EQ(NvsFtell64(fp), far + 1);  // the position is kept
  std::fclose(fp);
  int64_t size = 0;
  ASSERT_TRUE(NvsGetFileSizeByName(f.c_str(), &size));
  EXPECT_EQ(size, far + 1);
  EXPECT_FALSE(NvsGetFileSizeByName(dir_.c_str(), &size));
  EXPECT_FALSE(NvsGetFileSizeByName(P("none").c_str(), &size));
  EXPECT_EQ(NvsFseek64(nullptr, 0, SEEK_SET), -1);
  EXPECT_EQ(NvsFtell64(nullptr), -1);
  EXPECT_EQ(NvsFopen(nullptr, "rb"), nullptr);
}

TEST(FilesSettings, WindowsDirectory) {
  EXPECT_EQ(NvsGetWindowsDirectory(), "/usr");
  NvsSetWindowsDirectory("/srv/sys");
  char buf[64];
  // "/srv/sys" has 8 characters. A buffer that fits yields 8, one of 3 bytes yields the needed
  // size of 9.
  EXPECT_EQ(GetWindowsDirectory(buf, sizeof buf), 8u);
  EXPECT_STREQ(buf, "/srv/sys");
  EXPECT_EQ(GetWindowsDirectory(buf, 3), 9u);
  // Null brings the default back, which also keeps this setting from reaching later tests.
  NvsSetWindowsDirectory(nullptr);
  EXPECT_EQ(NvsGetWindowsDirectory(), "/usr");
}

}  // namespace
