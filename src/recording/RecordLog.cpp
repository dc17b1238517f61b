/*
 * Hands out shared log files by absolute path and keeps one process-wide list of finished
 * recordings. Acquire looks a path up in a registry under its lock and opens the file only if no
 * recorder still holds it. The registry keeps weak references, so the last holder closes the file.
 * Each file has its own lock for writing, separate from the registry's.
 */
#include "recording/RecordLog.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <map>

#include "platform/files.h"

namespace {

struct LogRegistry {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<RecordLogFile>> files;
};

LogRegistry& Registry() {
  static LogRegistry* r = new LogRegistry();  // outlives every recorder
  return *r;
}

std::string AbsoluteName(const char* name) {
  char cwd[PATH_MAX];
  // Without a current folder the bare name serves as the key.
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return name;
  std::string s(cwd);
  if (s.empty() || s.back() != '/') s += '/';
  return s + name;
}

// The finished-files list: opened at its first line, closed at process end.
struct SavedList {
  std::once_flag opened;
  std::mutex lock;
  FILE* file = nullptr;
  ~SavedList() {
    if (file != nullptr) fclose(file);
  }
};

SavedList& Saved() {
  static SavedList s;
  return s;
}

}  // namespace

RecordLogFile::~RecordLogFile() {
  if (m_pFile != nullptr) fclose(m_pFile);
}

std::shared_ptr<RecordLogFile> RecordLogFile::Acquire(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  const std::string path = AbsoluteName(name);
  LogRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.files.find(path);
  if (it != r.files.end()) {
    std::shared_ptr<RecordLogFile> live = it->second.lock();
    if (live) return live;
    // The last user is gone, so the entry is stale; opening with "w" below empties the file again.
    r.files.erase(it);
  }
  FILE* f = NvsFopen(path.c_str(), "w");
  if (f == nullptr) return nullptr;
  std::shared_ptr<RecordLogFile> file(new RecordLogFile(f));
  r.files[path] = file;
  return file;
}

void RecordLogFile::WriteLine(const char* text) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_pFile == nullptr || text == nullptr) return;
  fputs(text, m_pFile);
  fflush(m_pFile);
}

void RecordAppendSavedFile(const char* text) {
  SavedList& s = Saved();
  // call_once runs the open a single time, so a failed open is not retried and later lines are
  // dropped.
  std::call_once(s.opened, [&s] { s.file = NvsFopen("SavedFiles1.txt", "w"); });
  std::lock_guard<std::mutex> g(s.lock);
  if (s.file == nullptr || text == nullptr) return;
  fputs(text, s.file);
  fflush(s.file);
}

CString RecordSafeComponent(const CString& text) {
  std::string s = text.str();
  for (char& c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    // For example, "cam/1" becomes "cam-1".
    if (c == '/' || c == '\\' || b < 0x20 || b == 0x7F) c = '-';
  }
  return CString(s.c_str());
}
