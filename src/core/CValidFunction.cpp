#include "CValidFunction.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "platform/files.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Input paths may be written with '\'; the file system only knows '/'.
std::string ToPosix(const char* path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

size_t LastSeparator(const std::string& s) { return s.find_last_of("/\\"); }

bool DirExists(const std::string& posixPath) { return NvsIsDirectory(posixPath.c_str()); }

BOOL CreatePathPosix(const std::string& path) {
  if (path.empty()) return FALSE;
  if (DirExists(path)) return TRUE;

  std::string p = path;
  if (IsSeparator(p.back())) p.pop_back();
  if (p.empty()) return FALSE;

  size_t cut = LastSeparator(p);
  std::string parent;
  if (cut == 0) {
    parent = "/";  // "/name": the root is the parent and it exists
  } else if (cut != std::string::npos) {
    parent = p.substr(0, cut);
  }
  if (!CreatePathPosix(parent)) return FALSE;

  if (mkdir(p.c_str(), 0777) == 0) return TRUE;
  // Another creator may have made it meanwhile: what counts is a folder
  // standing there now. A file of that name is a failure.
  return (errno == EEXIST && DirExists(p)) ? TRUE : FALSE;
}

}  // namespace

void CValidFunction::GetExeFileName(CString& name) {
  std::string exe = NvsGetModuleFileName();
  size_t cut = exe.rfind('/');
  name = (cut == std::string::npos ? exe : exe.substr(cut + 1)).c_str();
}

void CValidFunction::GetWorkPath(CString& path) {
  std::string exe = NvsGetModuleFileName();
  size_t cut = exe.rfind('/');
  path = (cut == std::string::npos ? std::string() : exe.substr(0, cut)).c_str();
}

void CValidFunction::GetWindowDir(CString& dir) { dir = NvsGetWindowsDirectory().c_str(); }

void CValidFunction::GetWindowDisk(CString& disk) { disk = "/"; }

void CValidFunction::GetProgramFileDir(CString& dir) { dir = "/opt"; }

BOOL CValidFunction::IsFileExist(const char* path) {
  if (!path || !*path) return FALSE;
  return NvsIsNonDirectory(ToPosix(path).c_str()) ? TRUE : FALSE;
}

BOOL CValidFunction::IsPathExist(const char* path) {
  if (!path || !*path) return FALSE;
  return DirExists(ToPosix(path)) ? TRUE : FALSE;
}

BOOL CValidFunction::CreatePath(const char* path) {
  if (!path || !*path) return FALSE;
  if (std::strlen(path) >= PATH_MAX) return FALSE;
  return CreatePathPosix(ToPosix(path));
}

BOOL CValidFunction::CreatePathForFile(const char* path) {
  if (!path || !*path) return FALSE;
  // The whole path is kept: a longer one than the system takes is refused
  // rather than cut to a shallower folder.
  if (std::strlen(path) >= PATH_MAX) return FALSE;
  std::string p = ToPosix(path);

  // The last separator after the first character; the first character is
  // never taken as the cut.
  size_t cut = std::string::npos;
  for (size_t i = p.size() - 1; i >= 1; --i) {
    if (p[i] == '/') {
      cut = i;
      break;
    }
  }
  if (cut == std::string::npos) {
    // A bare file name: its folder is the current one (or the root).
    return DirExists(p[0] == '/' ? std::string("/") : std::string(".")) ? TRUE : FALSE;
  }
  p.resize(cut);
  int rc = SHCreateDirectoryEx(nullptr, p.c_str(), nullptr);
  return (rc == 0 || rc == static_cast<int>(ERROR_ALREADY_EXISTS)) ? TRUE : FALSE;
}

CString CValidFunction::ParseFileName(const char* path) {
  if (!path) return CString();
  std::string p(path);
  size_t cut = LastSeparator(p);
  if (cut == std::string::npos) return CString(path);
  return CString(p.c_str() + cut + 1);
}

BOOL CValidFunction::GetFileExt(CString path, CString& ext) {
  if (path.IsEmpty()) return FALSE;
  int dot = path.ReverseFind('.');
  if (dot < 0) return FALSE;
  ext = path.Mid(dot + 1);
  return TRUE;
}

CString CValidFunction::CombineFilePath(const char* folder, const char* name) {
  if (!folder) folder = "";
  if (!name) name = "";
  CString out(folder);
  size_t fl = std::strlen(folder);
  bool folderEnds = fl > 0 && IsSeparator(folder[fl - 1]);
  bool nameBegins = IsSeparator(name[0]);
  if (!folderEnds && !nameBegins) out += '/';
  out += name;
  return out;
}

int CValidFunction::IsInStringArray(const CStringArray& array, const char* text) {
  if (!text) return -1;
  for (INT_PTR i = 0; i < array.GetSize(); ++i) {
    if (array.GetAt(i).Compare(text) == 0) return static_cast<int>(i);
  }
  return -1;
}

int CValidFunction::IsInStringArrayNoCase(const CStringArray& array, const char* text) {
  if (!text) return -1;
  for (INT_PTR i = 0; i < array.GetSize(); ++i) {
    if (array.GetAt(i).CompareNoCase(text) == 0) return static_cast<int>(i);
  }
  return -1;
}

CString CValidFunction::LongPathToShort(const char* path) {
  if (!path || !*path) return CString();
  return GetFileAttributes(ToPosix(path).c_str()) != INVALID_FILE_ATTRIBUTES ? CString(path) : CString();
}

CString CValidFunction::ShortPathToLong(const char* path) { return LongPathToShort(path); }

CString CValidFunction::GetLONGLONGString(__int64 value) {
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
    value /= 10;
  }
  return CString(digits.c_str());
}
