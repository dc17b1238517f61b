// Fixed-width names the library's interfaces are written in.
// Sizes are those of the original 32-bit interfaces: DWORD/UINT are
// 32 bits, LONG/BOOL are 32 bits, pointer-sized values follow the pointer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

typedef uint32_t DWORD;
typedef uint32_t UINT;
// LONG is int32_t and not the built-in long, because long is 64 bits wide on 64-bit Linux and
// macOS; RECT, POINT and SIZE would double in size there.
typedef int32_t LONG;
typedef uint32_t ULONG;
// A 32-bit integer, not bool, so a result can be non-zero without being 1; test it against 0
// rather than comparing it with TRUE.
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t INT;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef float FLOAT;
typedef int64_t __int64;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t INT64;
typedef uint64_t UINT64;

typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;

// The handle kinds below are all this same void pointer, so the compiler does not notice an HDC
// passed where an HWND is expected.
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void VOID;
typedef HANDLE HWND;
typedef HANDLE HDC;
typedef HANDLE HMONITOR;
typedef HANDLE HINSTANCE;
typedef HANDLE HMODULE;

typedef char* LPSTR;
typedef const char* LPCSTR;
typedef char* LPTSTR;
typedef const char* LPCTSTR;
typedef char TCHAR;
// wchar_t is 2 bytes on Windows but normally 4 on Linux, so WCHAR data cannot be assumed to be
// UTF-16.
typedef wchar_t WCHAR;
typedef wchar_t* LPWSTR;
typedef const wchar_t* LPCWSTR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INFINITE 0xFFFFFFFFu

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u

#define MAX_PATH 260

#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | ((WORD)((BYTE)(b))) << 8))
// The first argument becomes the low half: MAKELONG(0x1234, 0x5678) gives 0x56781234. The DWORD
// cast makes the shift unsigned; without it a high half of 0x8000 or more would overflow a signed
// int.
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l) & 0xffff))
#define HIWORD(l) ((WORD)(((DWORD_PTR)(l) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w) & 0xff))
#define HIBYTE(w) ((BYTE)(((DWORD_PTR)(w) >> 8) & 0xff))

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;

struct POINT {
  LONG x;
  LONG y;
};
typedef POINT* LPPOINT;

struct SIZE {
  LONG cx;
  LONG cy;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
