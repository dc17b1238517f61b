/*
 * Turns AVI error numbers into text for the containers. PrintErrorText builds on FormatErrorText,
 * which takes the fixed text from the table and, for some numbers, adds the system's reason from
 * errno. Both therefore depend on errno still holding the value of the failed call when they are
 * entered.
 */
#include "recording/CAVIFileContainerCore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nvs_avi {

static const char* const kErrorTexts[15] = {
    "avilib - No Error",
    "avilib - AVI file size limit reached",
    "avilib - Error opening AVI file",
    "avilib - Error reading from AVI file",
    "avilib - Error writing to AVI file",
    "avilib - Error writing index (file may still be useable)",
    "avilib - Error closing AVI file",
    "avilib - Operation (read/_write) not permitted",
    "avilib - Out of memory (malloc failed)",
    "avilib - Not an AVI file",
    "avilib - AVI file has no header list (corrupted?)",
    "avilib - AVI file has no MOVI list (corrupted?)",
    "avilib - AVI file has no video data",
    "avilib - operation needs an index",
    "avilib - Unkown Error",
};

const char* ErrorTableText(int errNo) {
  if (errNo < 0 || errNo > 14) errNo = 14;
  return kErrorTexts[errNo];
}

// strerror_r comes in a GNU form (returns the text) and an XSI form
// (returns 0 and fills the buffer); take whichever this libc has.
[[maybe_unused]] static const char* PickSystemText(const char* gnu, char*) { return gnu; }
[[maybe_unused]] static const char* PickSystemText(int xsi, char* buf) { return xsi == 0 ? buf : "Unknown error"; }

static const char* SystemText(int e, char* buf, size_t size) {
  // Leaves a valid empty string should strerror_r not fill the buffer.
  buf[0] = '\0';
  const char* t = PickSystemText(strerror_r(e, buf, size), buf);
  return t != nullptr ? t : "";
}

char* FormatErrorText(int errNo, char* buf, size_t size) {
  // Saved first because the calls below may change errno, and restored at the end so that asking
  // again gives the same reason.
  const int sysErr = errno;
  memset(buf, 0, size);
  const char* text = ErrorTableText(errNo);
  if (errNo >= 2 && errNo <= 6) {
    char sys[256];
    snprintf(buf, size, "%s - %s", text, SystemText(sysErr, sys, sizeof(sys)));
  } else {
    snprintf(buf, size, "%s", text);
  }
  errno = sysErr;
  return buf;
}

void PrintErrorText(int errNo, const char* prefix, char* buf, size_t size) {
  const int sysErr = errno;
  const char* text = FormatErrorText(errNo, buf, size);
  fprintf(stderr, "%s: %s\n", prefix != nullptr ? prefix : "", text);
  if (errNo >= 2 && errNo <= 6) {
    // Printing to stderr may have changed errno, which perror reads.
    errno = sysErr;
    perror("REASON");
  }
}

}  // namespace nvs_avi
