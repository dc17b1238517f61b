// A C++20 host that includes X11 before the library's headers and uses
// std::span: the package's compile flags must not lower the language level
// the host chose, and the headers must live beside X11's macros.
#include <X11/Xlib.h>

#include <cstdio>
#include <span>

#include "CPreview.h"
#include "CTraceViewer.h"
#include "NVSMessages.h"
#include "platform/window.h"

int main() {
  int values[] = {1, 2, 3};
  std::span<int> s(values);
  CString text("nvs");
  text += "client";
  if (s.size() != 3 || text != "nvsclient" || None != 0L) {
    std::fprintf(stderr, "unexpected values\n");
    return 1;
  }
  std::printf("c++20 host ok: %s, __cplusplus %ld\n", text.GetString(), long(__cplusplus));
  return __cplusplus >= 202002L ? 0 : 1;
}
