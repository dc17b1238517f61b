// Files the stream recorders share inside one process: the per-address log
// (one open file per path, used by every recorder of that address), the list
// of finished files, and the mapping of host texts to safe path components.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/cstring.h"

// One open log file. Lines are written and flushed whole, under a lock of
// the file, so recorders sharing it never interleave within a line.
class RecordLogFile {
 public:
  ~RecordLogFile();
  RecordLogFile(const RecordLogFile&) = delete;
  RecordLogFile& operator=(const RecordLogFile&) = delete;

  // The file of this name in the current folder, opened "w" by its first
  // user and closed when the last user lets go. NULL when it cannot be
  // opened.
  static std::shared_ptr<RecordLogFile> Acquire(const char* name);
  void WriteLine(const char* text);

 private:
  explicit RecordLogFile(FILE* f) : m_pFile(f) {}
  std::mutex m_lock;
  FILE* m_pFile;
};

// Appends one line to "SavedFiles1.txt" in the current folder; the file is
// emptied once per process, at the first line.
void RecordAppendSavedFile(const char* text);

// A host text as one path component: '/', '\' and control bytes become '-';
// every other byte (UTF-8 included) is kept.
CString RecordSafeComponent(const CString& text);
