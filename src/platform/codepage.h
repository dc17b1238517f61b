// Code pages and conversions between 8-bit text and wide text (wchar_t,
// UTF-32 on Linux), through iconv. Also the few C-runtime helpers that the
// library's code expects under their usual names.
//
// The system code page (CP_ACP) is the locale's codeset, where C, POSIX and
// plain ASCII count as UTF-8. Tests may pin it by number or by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <strings.h>

#include "platform/types.h"

#ifndef CP_ACP
#define CP_ACP 0u
#endif
#ifndef CP_UTF8
#define CP_UTF8 65001u
#endif

// Flags of the conversion calls. Without them an ill-formed input becomes
// U+FFFD toward wide text and a character the code page lacks becomes the
// default character ('?') toward 8-bit text; with them the call fails.
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

// Number of the system code page: 65001 (UTF-8), 936 (GBK), 1252, 28591
// (ISO-8859-1), 950 (Big5), 932 (Shift-JIS), 949, or 0 for a codeset the
// layer has no number for (it is still converted by its name).
UINT GetACP();
// iconv name of the system code page, e.g. "UTF-8", "GBK", "CP1252".
std::string NvsGetACPName();
// Test hooks: pin the system code page by number (936, 1252, 65001 ...) or
// by iconv name. FALSE (and no change) for a page iconv cannot convert.
// NvsResetACP goes back to following the locale.
BOOL NvsSetACP(UINT codePage);
BOOL NvsSetACPName(const char* name);
void NvsResetACP();

// TRUE when b starts a two-byte character in the system code page (always
// FALSE under single-byte pages and UTF-8).
BOOL IsDBCSLeadByte(BYTE b);
BOOL IsDBCSLeadByteEx(UINT codePage, BYTE b);

// Whole-string conversions. codePage is CP_ACP, CP_UTF8 or a page number
// GetACP knows. A non-strict conversion succeeds for every input; a strict
// one fails (FALSE, out emptied) on an ill-formed or unmappable character.
// usedDefault, when given, tells whether a default character was written.
bool NvsMultiByteToWide(UINT codePage, const char* src, size_t len, bool strict,
                        std::wstring& out);
bool NvsWideToMultiByte(UINT codePage, const wchar_t* src, size_t len, bool strict,
                        std::string& out, bool* usedDefault = nullptr);

// Thin forms of the usual two-call interface. srcLen -1 takes the text up to
// and including its terminator. dstLen 0 asks for the length needed (in
// wchar_t or bytes). Give 0 on failure: bad arguments, a strict failure, or a
// destination too small. defaultChar NULL means '?'; only its first byte is used.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLen,
                        wchar_t* dst, int dstLen);
int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* src, int srcLen,
                        char* dst, int dstLen, const char* defaultChar,
                                BOOL* usedDefaultChar);

// ---- C runtime ----------------------------------------------------------

inline int _strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }
inline int _stricmp(const char* a, const char* b) { return strcasecmp(a, b); }

// Decimal text to number: optional leading white space, an optional sign,
// then digits up to the first other character. The digits accumulate modulo
// 2^32 (2^64) and the sign is applied last, so "4294967295" gives -1 and
// "-1" gives the pattern 0xFFFFFFFF. NULL or text without digits gives 0.
int32_t NvsAtoi32(const char* text);
uint32_t NvsAtou32(const char* text);
int64_t NvsAtoi64(const char* text);
