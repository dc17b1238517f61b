#include "NvsVersion.h"

unsigned NvsGetVersion(int* major, int* minor, int* patch) {
  if (major) *major = NVS_VERSION_MAJOR;
  if (minor) *minor = NVS_VERSION_MINOR;
  if (patch) *patch = NVS_VERSION_PATCH;
  return NVS_VERSION_NUMBER;
}

const char* NvsGetVersionString() { return NVS_VERSION_STRING; }
