// Compiled by ctest with one NVS_CHECK_* macro defined. The control case must
// compile; the others pass a CString where "%s" wants a char pointer and must
// be rejected by the format checks.
#include <cstdio>

#include "platform/cstring.h"

void Check() {
  CString name("cam");
  CString out;
#if defined(NVS_CHECK_CONTROL)
  out.Format("name=%s", static_cast<LPCTSTR>(name));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s", name.GetString());
#elif defined(NVS_CHECK_FORMAT)
  out.Format("name=%s", name);
#elif defined(NVS_CHECK_SNPRINTF)
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s", name);
#endif
}
