// The recordings search of a device session: the search request, the
// recording kinds and the result record handed to the host's callback.
#pragma once

#include <cstdint>

// Recording kinds of a search; any other value asks for all kinds.
enum Dev_Record_Type_E {
  DEV_RECORD_MANUAL = 0,
  DEV_RECORD_SCHEDULE = 1,
  DEV_RECORD_ALARM = 2,
  DEV_RECORD_ALL = 3
};

// One result: the flag (always 0x24), the device's value and the recording's
// name, NUL-terminated. Valid during the callback only.
struct VOD_SEARCH_RECORD_S {
  uint32_t dwFlag;
  uint32_t dwValue;
  char szName[260];
};

// Called once per result record on the session's receive thread; the
// result is not used.
typedef unsigned int (*VodSearchCallBack)(VOD_SEARCH_RECORD_S* pRecord, void* pUser);

// A search: the callback (required), its user pointer, the time range as the
// device counts time (end not below start; 0-0 means no range) and the kind.
struct VOD_SEARCH_S {
  VodSearchCallBack pfnCallBack;
  void* pUser;
  uint32_t dwStartTime;
  uint32_t dwEndTime;
  Dev_Record_Type_E emRecordType;
};
