// The recordings search: start and stop requests, and the reassembly of the
// result records that arrive on interleaved channel 'b'.
#include <cstring>
#include <vector>

#include "CAutoLock.h"
#include "CRTSPProtocol.h"
#include "TraceSite.h"
#include "platform/socket.h"

namespace {

uint32_t Le32(const unsigned char* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

CString CRTSPProtocol::MakeVodSearchParam(uint32_t dwStart, uint32_t dwEnd, Dev_Record_Type_E emType) {
  CString body;
  if (dwStart != 0 || dwEnd != 0) body.Format("time:%d-%d\r\n", (int32_t)dwStart, (int32_t)dwEnd);
  switch ((int)emType) {
    case DEV_RECORD_MANUAL: body += "filetype:manual\r\n"; break;
    case DEV_RECORD_SCHEDULE: body += "filetype:schedule\r\n"; break;
    case DEV_RECORD_ALARM: body += "filetype:alarm\r\n"; break;
    default: body += "filetype:manual/alarm/schedule\r\n"; break;
  }
  return body;
}

int CRTSPProtocol::SendVodSearchRequest(const char* who, const char* contentType, const CString* body) {
  CString reply;
  int r = SendContentRequest(who, contentType, body, reply);
  if (r != 0) return r;
  if (reply.Find("200 OK") < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "%s : Content %s", who, TraceText((const char*)reply).c_str());
    return -1;
  }
  return 0;
}

int CRTSPProtocol::RTSP_SendStartVodSearch(uint32_t dwStart, uint32_t dwEnd, Dev_Record_Type_E emType) {
  CString body = MakeVodSearchParam(dwStart, dwEnd, emType);
  return SendVodSearchRequest("RTSP_SendStartVodSearch", "application/VODSearchStart", &body);
}

int CRTSPProtocol::RTSP_SendStopVodSearch() {
  return SendVodSearchRequest("RTSP_SendStopVodSearch", "application/VODSearchStop", nullptr);
}

void CRTSPProtocol::ClearSearch() {
  std::unique_lock<std::mutex> g(m_searchLock);
  std::memset(&m_stVodSearch, 0, sizeof(m_stVodSearch));
  ++m_nSearchGen;
  m_nSearchFill = 0;
  // A callback of the old search may still run on the receive thread: wait
  // for it, unless this is that thread (called from inside the callback).
  if (!OnReceiveThread()) m_searchCv.wait(g, [this] { return m_nSearchCallbacks == 0; });
}

int CRTSPProtocol::RTSP_StartVodSearch(VOD_SEARCH_S stSearch) {
  if (!stSearch.pfnCallBack || stSearch.dwEndTime < stSearch.dwStartTime || RunState() == RTP_RUNSTATE_IDLE)
    return -1;
  if (OnReceiveThread()) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_StartVodSearch : called on the receive thread, no reply can arrive");
    return -1;
  }
  // The old search ends first (its callbacks may call into the session, so
  // no exchange is held while waiting for them).
  ClearSearch();
  int r;
  {
    std::lock_guard<std::recursive_mutex> ex(m_exchangeLock);
    // Stored before the request goes out: records may follow the reply at
    // once.
    {
      std::lock_guard<std::mutex> g(m_searchLock);
      m_stVodSearch = stSearch;
      m_nSearchFill = 0;
    }
    r = RTSP_SendStartVodSearch(stSearch.dwStartTime, stSearch.dwEndTime, stSearch.emRecordType);
  }
  if (r != 0) ClearSearch();
  return r;
}

int CRTSPProtocol::RTSP_StopVodSearch() {
  if (RunState() == RTP_RUNSTATE_IDLE) return -1;
  if (OnReceiveThread()) {
    // From inside a search callback: drop the search, no reply to wait for.
    ClearSearch();
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_StopVodSearch : called on the receive thread, no reply can arrive");
    return -1;
  }
  int r;
  {
    std::lock_guard<std::recursive_mutex> ex(m_exchangeLock);
    r = RTSP_SendStopVodSearch();
  }
  ClearSearch();
  return r;
}

int CRTSPProtocol::DealDevVodSearch(unsigned char* pData, unsigned int nLength) {
  if (!pData && nLength > 0) return -1;
  struct Item {
    VOD_SEARCH_RECORD_S rec;
  };
  std::vector<Item> ready;
  VodSearchCallBack pfn;
  void* user;
  uint64_t gen;
  int result = 0;
  {
    std::lock_guard<std::mutex> g(m_searchLock);
    pfn = m_stVodSearch.pfnCallBack;
    user = m_stVodSearch.pUser;
    gen = m_nSearchGen;
    if (!pfn) return -1;
    if (!RTSP_NewVodSearchmemory()) return -1;
    if (nLength > m_SearchBuffer.size() - m_nSearchFill) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "CRTSPProtocol::DealDevVodSearch Buffer Overflow");
      m_nSearchFill = 0;
      return -1;
    }
    if (nLength) std::memcpy(m_SearchBuffer.data() + m_nSearchFill, pData, nLength);
    m_nSearchFill += nLength;
    size_t off = 0;
    const unsigned char* b = m_SearchBuffer.data();
    while (m_nSearchFill - off >= 12) {
      uint32_t flag = Le32(b + off);
      uint32_t value = Le32(b + off + 4);
      int32_t len = (int32_t)Le32(b + off + 8);
      if (flag != 0x24) {
        NVS_TRACE(TRACE_LEVEL_ERROR, "CRTSPProtocol::DealDevVodSearch Meet Wrong Flag...");
        m_nSearchFill = 0;
        off = 0;
        result = -1;
        break;
      }
      if (len < 0 || len >= 260) {
        NVS_TRACE(TRACE_LEVEL_ERROR, "CRTSPProtocol::DealDevVodSearch File Length Error Len = %d ...", (int)len);
        m_nSearchFill = 0;
        off = 0;
        result = -1;
        break;
      }
      if (m_nSearchFill - off < 12 + (size_t)len) break;  // the rest comes in the next frame
      Item it;
      std::memset(&it.rec, 0, sizeof(it.rec));
      it.rec.dwFlag = flag;
      it.rec.dwValue = value;
      std::memcpy(it.rec.szName, b + off + 12, (size_t)len);
      it.rec.szName[len] = 0;
      ready.push_back(it);
      off += 12 + (size_t)len;
    }
    if (off > 0) {
      std::memmove(m_SearchBuffer.data(), b + off, m_nSearchFill - off);
      m_nSearchFill -= off;
    }
    if (!ready.empty()) ++m_nSearchCallbacks;
  }
  if (ready.empty()) return result;
  // The callbacks run outside the search lock; a stop or a new search in
  // between drops the rest.
  for (Item& it : ready) {
    {
      std::lock_guard<std::mutex> g(m_searchLock);
      if (m_nSearchGen != gen) break;
    }
    pfn(&it.rec, user);
  }
  {
    std::lock_guard<std::mutex> g(m_searchLock);
    --m_nSearchCallbacks;
  }
  m_searchCv.notify_all();
  return result;
}
