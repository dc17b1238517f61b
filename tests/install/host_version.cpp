// Prints the version of the loaded library and checks it against the
// headers the host was built with.
#include <cstdio>
#include <cstring>

#include "NvsVersion.h"

int main() {
  int major = -1, minor = -1, patch = -1;
  unsigned number = NvsGetVersion(&major, &minor, &patch);
  if (major != NVS_VERSION_MAJOR || minor != NVS_VERSION_MINOR || patch != NVS_VERSION_PATCH ||
      number != unsigned(NVS_VERSION_NUMBER) || std::strcmp(NvsGetVersionString(), NVS_VERSION_STRING) != 0) {
    std::fprintf(stderr, "version mismatch: %d.%d.%d (%s) against headers %s\n", major, minor, patch,
                 NvsGetVersionString(), NVS_VERSION_STRING);
    return 1;
  }
  std::printf("%s\n", NvsGetVersionString());
  return 0;
}
