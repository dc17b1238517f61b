#include "CVantorApp.h"

#include <cstdio>

#include "TraceSite.h"
#include "platform/kernel.h"
#include "platform/socket.h"

namespace {

BOOL DefaultSocketInit(WSADATA* data) { return AfxSocketInit(data); }

// Socket start-up used by InitInstance; tests replace it to see the failure
// path.
BOOL (*g_socketInit)(WSADATA*) = DefaultSocketInit;

}  // namespace

// Test seam (not exported): replaces the socket start-up, NULL restores it.
void NvsSetModuleSocketInitForTest(BOOL (*fn)(WSADATA*)) { g_socketInit = fn ? fn : DefaultSocketInit; }

CVantorApp::CVantorApp() : CWinApp("nvsclient") {}

CVantorApp::~CVantorApp() = default;

BOOL CVantorApp::InitInstance() {
  CoInitialize(nullptr);  // result not looked at
  WSADATA data;
  if (!g_socketInit(&data)) {
    // No message box: a library must not block its host. The message goes
    // to the trace channel and to stderr.
    NVS_TRACE(TRACE_LEVEL_ERROR, "%s", "Init Windows Socket Failed...");
    std::fprintf(stderr, "%s: %s\n", m_pszAppName, "Init Windows Socket Failed...");
    return FALSE;
  }
  m_socketsStarted = true;
  return TRUE;
}

int CVantorApp::ExitInstance() {
  CoUninitialize();
  if (m_socketsStarted) {
    m_socketsStarted = false;
    WSACleanup();
  }
  return CWinApp::ExitInstance();
}

namespace {

// The one module object, and the load/unload hooks around it. Both live in
// this file, so the object is constructed before InitInstance runs and
// ExitInstance runs before it is destroyed.
CVantorApp theApp;

struct ModuleLifetime {
  ModuleLifetime() { theApp.InitInstance(); }
  ~ModuleLifetime() { theApp.ExitInstance(); }
};
ModuleLifetime theLifetime;

}  // namespace
