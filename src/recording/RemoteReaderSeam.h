// How the file player obtains the reader thread of a remote file.
#pragma once

#include "CFileReaderThread.h"

// Makes the remote reader thread (created suspended), or NULL.
typedef CFileReaderThread* (*NvsRemoteReaderFactory)(HWND msgWnd, HWND drawWnd, const CString& host, unsigned port,
                                                      const CString& path, int yuvDrawMode);

// The factory in use (the built-in one when none was set).
NvsRemoteReaderFactory NvsGetRemoteReaderFactory();
// Replaces the factory (NULL: the built-in one). For tests.
void NvsSetRemoteReaderFactory(NvsRemoteReaderFactory factory);
