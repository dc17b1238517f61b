// The status table of command and capability replies.
#pragma once

#include "RTSPErrors.h"
#include "platform/cstring.h"

// The whole reply text is searched and the first match wins; a reply that
// matches no row counts as 500.
inline int NvsCommandReplyStatus(const CString& reply) {
  if (reply.Find("200 OK") >= 0) return 0;
  if (reply.Find("450") >= 0) return RET_RTSPERR_450;
  if (reply.Find("500") >= 0) return RET_RTSPERR_500;
  if (reply.Find("501") >= 0) return RET_RTSPERR_501;
  return RET_RTSPERR_500;
}
