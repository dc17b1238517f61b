// Reads a reply's fields in a fixed order through the object's GetParam,
// each ended by ";", stopping at the first missing one: the stop-at-first
// rule of the command parsers in one place. An int field that is missing is
// left at 0 (the int GetParam clears it before looking); unsigned and text
// fields and every later field keep what they held.
#pragma once

#include <initializer_list>

#include "CCMDBase.h"

struct ReplyField {
  enum Kind { kInt, kUint, kText };
  ReplyField(const char* k, int& v) : key(k), kind(kInt), i(&v) {}
  ReplyField(const char* k, unsigned int& v) : key(k), kind(kUint), u(&v) {}
  ReplyField(const char* k, CString& v) : key(k), kind(kText), s(&v) {}

  const char* key;
  Kind kind;
  union {
    int* i;
    unsigned int* u;
    CString* s;
  };
};

// 1 when every field was read, else 0 at the first missing one.
inline int ReadReplyFields(CCMDBase& reader, const CString& reply, std::initializer_list<ReplyField> fields) {
  for (const ReplyField& f : fields) {
    int found = 0;
    switch (f.kind) {
      case ReplyField::kInt: found = reader.GetParam(reply, f.key, ";", *f.i); break;
      case ReplyField::kUint: found = reader.GetParam(reply, f.key, ";", *f.u); break;
      case ReplyField::kText: found = reader.GetParam(reply, f.key, ";", *f.s); break;
    }
    if (!found) return 0;
  }
  return 1;
}
