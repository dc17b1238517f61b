// Files and folders: the executable's path, existence checks, folder
// creation, exclusive creation, deletion, the temporary folder and stdio with
// 64-bit offsets. Paths are POSIX paths ('/' separates levels); callers that
// accept '\' convert it first.
//
// Error codes: the calls that report one give 0 for success, 183 when a
// folder already exists, 80 when a file to be created exists, 122 when a
// buffer is too small, and the errno value otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/types.h"

#ifndef ERROR_FILE_EXISTS
#define ERROR_FILE_EXISTS 80
#endif
#ifndef ERROR_ALREADY_EXISTS
#define ERROR_ALREADY_EXISTS 183
#endif
#ifndef ERROR_INSUFFICIENT_BUFFER
#define ERROR_INSUFFICIENT_BUFFER 122
#endif

#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

// ---- paths of the process ------------------------------------------------------

// Full path of the running executable (from /proc/self/exe); "" when it
// cannot be read.
std::string NvsGetModuleFileName();
// The usual buffer form (module must be NULL: the executable). Gives the
// length copied without the terminator; when the path does not fit, the
// buffer receives as much as fits, terminated, and the result is `size`
// (error 122). 0 on failure.
DWORD GetModuleFileName(HMODULE module, char* buffer, DWORD size);
#define GetModuleFileNameA GetModuleFileName

// The folder for temporary files with a trailing '/': $TMPDIR when it is an
// absolute path, else "/tmp/".
std::string NvsGetTempPath();
// Buffer form: the length without the terminator, or the size needed
// (with the terminator) when the buffer is too small.
DWORD GetTempPath(DWORD size, char* buffer);
#define GetTempPathA GetTempPath

// ---- existence -------------------------------------------------------------------

// stat-based attributes: FILE_ATTRIBUTE_DIRECTORY for a folder, else
// FILE_ATTRIBUTE_NORMAL (plus READONLY when the process may not write it);
// INVALID_FILE_ATTRIBUTES when the path cannot be read or is NULL.
DWORD GetFileAttributes(const char* path);
#define GetFileAttributesA GetFileAttributes
bool NvsIsDirectory(const char* path);
// Exists and is not a folder.
bool NvsIsNonDirectory(const char* path);

// ---- folders -----------------------------------------------------------------------

// mkdir with mode 0777 less the umask. Gives 0, 183 when something of that
// name exists, or errno.
int NvsMakeDirectory(const char* path);
// The BOOL form; errno tells why it failed. Security attributes are ignored.
BOOL CreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security);
#define CreateDirectoryA CreateDirectory

// mkdir -p: creates the folder and every missing parent. Gives 0 when it
// made the folder, 183 when the folder already existed, ENOTDIR when a
// non-folder is in the way, ENAMETOOLONG beyond PATH_MAX, EINVAL for NULL or
// "", else errno. Several processes or threads may create the same path at
// once: a folder that appears under us counts as made.
int SHCreateDirectoryEx(HWND window, const char* path, const SECURITY_ATTRIBUTES* security);
#define SHCreateDirectoryExA SHCreateDirectoryEx

// ---- files -----------------------------------------------------------------------

// Opens a file as the disposition says (CREATE_NEW uses O_CREAT|O_EXCL, so
// it never opens an existing file). access is GENERIC_READ and/or
// GENERIC_WRITE. Gives the descriptor (close-on-exec) or -1 with *error set:
// 80 for CREATE_NEW on an existing file, errno otherwise.
int NvsOpenFile(const char* path, DWORD access, DWORD disposition, int* error);
// Creates a new empty file and closes it again: 0, 80 when it exists, errno.
int NvsCreateNewFile(const char* path);

// unlink; errno tells why it failed.
BOOL DeleteFile(const char* path);
#define DeleteFileA DeleteFile

// Size of the file at path (follows links); FALSE when it cannot be read or
// is a folder.
BOOL NvsGetFileSizeByName(const char* path, int64_t* size);

// ---- stdio with 64-bit offsets ---------------------------------------------------

// fopen with close-on-exec; NULL arguments give NULL.
FILE* NvsFopen(const char* path, const char* mode);
// fseeko / ftello; -1 on failure or for a NULL stream.
int NvsFseek64(FILE* f, int64_t offset, int whence);
int64_t NvsFtell64(FILE* f);
// The size of an open stream, keeping its position; -1 on failure.
int64_t NvsFileLength(FILE* f);

inline int _fseeki64(FILE* f, int64_t offset, int whence) { return NvsFseek64(f, offset, whence); }
inline int64_t _ftelli64(FILE* f) { return NvsFtell64(f); }

// ---- system folders ---------------------------------------------------------------

// The layer's stand-in for the system folder ("/usr" unless set). Buffer form
// as GetTempPath: the length, or the size needed when the buffer is too small.
std::string NvsGetWindowsDirectory();
void NvsSetWindowsDirectory(const char* dir);  // NULL or "" restores "/usr"
UINT GetWindowsDirectory(char* buffer, UINT size);
#define GetWindowsDirectoryA GetWindowsDirectory
