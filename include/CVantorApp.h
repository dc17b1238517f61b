// The library's module object. One instance exists from the library's
// loading to its unloading: InitInstance runs at load, ExitInstance at
// unload. Between them COM (a no-op here) and the socket layer are started
// for the whole process.
#pragma once

#include "platform/cstring.h"
#include "platform/export.h"

class NVS_API CVantorApp : public CWinApp {
 public:
  CVantorApp();
  ~CVantorApp() override;

  // Starts COM and the socket layer. When the socket layer cannot be
  // started, reports "Init Windows Socket Failed..." (error trace and one
  // line on stderr) and gives 0; otherwise 1.
  BOOL InitInstance() override;
  // Releases what InitInstance started; gives the base class's result.
  int ExitInstance() override;

 private:
  bool m_socketsStarted = false;
};
