// Files and folders over POSIX calls.
#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <mutex>

// Answers Windows-style file and folder calls with POSIX ones, so callers keep the familiar names
// and return conventions while paths stay POSIX paths. Functions returning std::string compute the
// value, and the buffer forms copy it out, returning a length or signalling a short buffer.
// Failures reach the caller through errno, a returned code, an error pointer or just a sentinel,
// depending on the function. The only state shared between calls is the system folder string,
// guarded by a mutex.
static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

std::string NvsGetModuleFileName() {
  std::string buf(256, '\0');
  for (;;) {
    // readlink adds no terminator and cuts a long target silently, so a completely filled buffer
    // may hold a partial path. A 256-byte path fills the first buffer and is read again with 512.
    ssize_t n = readlink("/proc/self/exe", &buf[0], buf.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // The test precedes the doubling, so the last attempt uses 131072 bytes.
    if (buf.size() > 65536) return std::string();
    buf.resize(buf.size() * 2);
  }
}

DWORD GetModuleFileName(HMODULE module, char* buffer, DWORD size) {
  if (module != nullptr || !buffer || size == 0) {
    errno = EINVAL;
    return 0;
  }
  std::string path = NvsGetModuleFileName();
  if (path.empty()) {
    buffer[0] = '\0';
    return 0;
  }
  // Equality counts as too small because the terminator needs a byte: a 10-character path with
  // size 10 yields 9 characters and returns 10. Success returns at most size - 1, which keeps the
  // two results distinct.
  if (path.size() >= size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    errno = ENAMETOOLONG;
    return size;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

std::string NvsGetTempPath() {
  const char* env = getenv("TMPDIR");
  // Requiring a leading '/' rejects relative values and also keeps dir non-empty, which back()
  // needs.
  std::string dir = (env && env[0] == '/') ? std::string(env) : std::string("/tmp");
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

DWORD GetTempPath(DWORD size, char* buffer) {
  std::string dir = NvsGetTempPath();
  // "/tmp/" needs 6 bytes; with size 5 the result is 6 and the buffer is left untouched.
  if (!buffer || dir.size() + 1 > size) return static_cast<DWORD>(dir.size() + 1);
  std::memcpy(buffer, dir.c_str(), dir.size() + 1);
  return static_cast<DWORD>(dir.size());
}

DWORD GetFileAttributes(const char* path) {
  if (!path || !*path) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (stat(path, &st) != 0) return INVALID_FILE_ATTRIBUTES;
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  DWORD a = FILE_ATTRIBUTE_NORMAL;
  // access checks the real user id, not the effective one. Folders have returned already, so they
  // never carry the read-only bit.
  if (access(path, W_OK) != 0) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

bool NvsIsDirectory(const char* path) {
  if (!path || !*path) return false;
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool NvsIsNonDirectory(const char* path) {
  if (!path || !*path) return false;
  struct stat st;
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

int NvsMakeDirectory(const char* path) {
  if (!path || !*path) return EINVAL;
  if (mkdir(path, 0777) == 0) return 0;
  int e = errno;
  return e == EEXIST ? static_cast<int>(ERROR_ALREADY_EXISTS) : e;
}

BOOL CreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security) {
  (void)security;
  if (!path || !*path) {
    errno = EINVAL;
    return FALSE;
  }
  return mkdir(path, 0777) == 0 ? TRUE : FALSE;
}

int SHCreateDirectoryEx(HWND window, const char* path, const SECURITY_ATTRIBUTES* security) {
  (void)window;
  (void)security;
  if (!path || !*path) return EINVAL;
  size_t len = std::strlen(path);
  if (len >= PATH_MAX) return ENAMETOOLONG;
  // Only a folder present before the walk gives 183; one that another creator makes later ends in
  // 0.
  if (NvsIsDirectory(path)) return static_cast<int>(ERROR_ALREADY_EXISTS);

  std::string p(path, len);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Create each level from the top; a level that exists (or that another
  // creator made a moment ago) is fine as long as it is a folder.
  size_t pos = 0;
  for (;;) {
    size_t slash = p.find('/', pos);
    size_t end = slash == std::string::npos ? p.size() : slash;
    // Skips the empty levels made by a leading or doubled slash. "/a//b" creates "/a", then
    // "/a//b".
    if (end > 0 && p[end - 1] != '/') {
      std::string level = p.substr(0, end);
      if (mkdir(level.c_str(), 0777) != 0) {
        int e = errno;
        // mkdir reports EEXIST for non-folders too, hence the second check.
        if (e == EEXIST) {
          if (!NvsIsDirectory(level.c_str())) return ENOTDIR;
        } else if (e == ENOENT || e == ENOTDIR) {
          return e;
        } else if (!NvsIsDirectory(level.c_str())) {
          // e.g. EACCES on a level that exists: only a missing one matters.
          return e;
        }
      }
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return NvsIsDirectory(p.c_str()) ? 0 : ENOTDIR;
}

int NvsOpenFile(const char* path, DWORD access, DWORD disposition, int* error) {
  int dummy = 0;
  // Lets the code below write *error without testing for null each time.
  if (!error) error = &dummy;
  *error = 0;
  if (!path || !*path) {
    *error = EINVAL;
    return -1;
  }
  int flags = O_CLOEXEC;
  bool r = (access & GENERIC_READ) != 0;
  bool w = (access & GENERIC_WRITE) != 0;
  flags |= (r && w) ? O_RDWR : (w ? O_WRONLY : O_RDONLY);
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default:
      *error = EINVAL;
      return -1;
  }
  // POSIX leaves O_TRUNC with O_RDONLY undefined, so CREATE_ALWAYS and TRUNCATE_EXISTING are
  // refused without GENERIC_WRITE, before open can touch the file.
  if ((flags & O_TRUNC) && !w) {
    *error = EINVAL;
    return -1;
  }
  int fd = open(path, flags, 0666);
  if (fd < 0) {
    int e = errno;
    *error = (e == EEXIST) ? static_cast<int>(ERROR_FILE_EXISTS) : e;
  }
  return fd;
}

int NvsCreateNewFile(const char* path) {
  int err = 0;
  int fd = NvsOpenFile(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, &err);
  if (fd < 0) return err;
  close(fd);
  return 0;
}

BOOL DeleteFile(const char* path) {
  if (!path || !*path) {
    errno = EINVAL;
    return FALSE;
  }
  return unlink(path) == 0 ? TRUE : FALSE;
}

BOOL NvsGetFileSizeByName(const char* path, int64_t* size) {
  if (!path || !*path || !size) return FALSE;
  struct stat st;
  if (stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return FALSE;
  *size = static_cast<int64_t>(st.st_size);
  return TRUE;
}

FILE* NvsFopen(const char* path, const char* mode) {
  if (!path || !*path || !mode || !*mode) return nullptr;
  std::string m(mode);
  // 'e' is the C library's close-on-exec flag: "rb" becomes "rbe".
  if (m.find('e') == std::string::npos) m.push_back('e');
  return fopen(path, m.c_str());
}

int NvsFseek64(FILE* f, int64_t offset, int whence) {
  if (!f) return -1;
  return fseeko(f, static_cast<off_t>(offset), whence);
}

int64_t NvsFtell64(FILE* f) {
  if (!f) return -1;
  return static_cast<int64_t>(ftello(f));
}

int64_t NvsFileLength(FILE* f) {
  if (!f) return -1;
  // Measuring moves the stream's shared position to the end and back, so no other thread may use
  // the stream meanwhile.
  off_t here = ftello(f);
  if (here < 0) return -1;
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(f);
  fseeko(f, here, SEEK_SET);
  return static_cast<int64_t>(end);
}

namespace {
std::mutex g_windowsDirMutex;
std::string g_windowsDir = "/usr";
}  // namespace

std::string NvsGetWindowsDirectory() {
  std::lock_guard<std::mutex> lock(g_windowsDirMutex);
  // The copy is made under the lock, so a later set cannot change the caller's string.
  return g_windowsDir;
}

void NvsSetWindowsDirectory(const char* dir) {
  std::lock_guard<std::mutex> lock(g_windowsDirMutex);
  g_windowsDir = (dir && *dir) ? dir : "/usr";
}

UINT GetWindowsDirectory(char* buffer, UINT size) {
  std::string dir = NvsGetWindowsDirectory();
  if (!buffer || dir.size() + 1 > size) return static_cast<UINT>(dir.size() + 1);
  std::memcpy(buffer, dir.c_str(), dir.size() + 1);
  return static_cast<UINT>(dir.size());
}
