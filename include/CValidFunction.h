// Static helpers for paths, folders and files.
//
// Paths may use '/' or '\' to separate levels: both are read on input, and
// the texts this class builds use '/'. No member traces or throws; failures
// give 0, -1 or an empty text.
#pragma once

#include "platform/cstring.h"
#include "platform/export.h"
#include "platform/types.h"

class NVS_API CValidFunction {
 public:
  CValidFunction() = delete;

  // File name (after the last '/') of the running executable.
  static void GetExeFileName(CString& name);
  // Folder of the running executable, without the trailing '/'.
  static void GetWorkPath(CString& path);
  // The layer's system folder setting ("/usr" by default).
  static void GetWindowDir(CString& dir);
  // "/" on this system.
  static void GetWindowDisk(CString& disk);
  // "/opt" on this system.
  static void GetProgramFileDir(CString& dir);

  // 1 when path exists and is not a folder; 0 otherwise and for NULL.
  static BOOL IsFileExist(const char* path);
  // 1 when path exists and is a folder; 0 otherwise and for NULL.
  static BOOL IsPathExist(const char* path);
  // Creates the folder and, upper levels first, every missing parent.
  // 1 when the folder exists afterwards; 0 for NULL/"" or when a level
  // cannot be made (a file in the way, a relative path whose top folder is
  // missing, a path longer than PATH_MAX). "/" exists; "./x" works.
  static BOOL CreatePath(const char* path);
  // Creates the folder a file path lies in (every missing level). 1 when it
  // exists afterwards. A bare file name creates nothing and gives 1 when the
  // current folder (or, for "/name", the root) exists. 0 for NULL, "", a
  // path of PATH_MAX characters or more, or a failure.
  static BOOL CreatePathForFile(const char* path);

  // The text after the last separator; the whole text when there is none.
  static CString ParseFileName(const char* path);
  // When path is not empty and holds a '.', ext = the text after the last
  // '.' and the result is 1; else 0 and ext is left as it was.
  static BOOL GetFileExt(CString path, CString& ext);
  // folder + '/' + name, without the '/' when the folder ends in a
  // separator or the name begins with one. ("", "x") gives "/x".
  static CString CombineFilePath(const char* folder, const char* name);

  // Index of the first element equal to text, or -1 (also for NULL).
  static int IsInStringArray(const CStringArray& array, const char* text);
  // The same, ignoring ASCII case.
  static int IsInStringArrayNoCase(const CStringArray& array, const char* text);

  // There is one form of a path here: the path itself when it exists, else "".
  static CString LongPathToShort(const char* path);
  static CString ShortPathToLong(const char* path);

  // Decimal digits of a positive value; "" for 0 and for negative values.
  static CString GetLONGLONGString(__int64 value);
};
