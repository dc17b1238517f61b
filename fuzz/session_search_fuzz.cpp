// Recordings-search records: reassembly over frames cut by the input, with
// corrupt flags and name lengths.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "CRTSPProtocol.h"

// Reaches the stored search without a device.
class CRTSPProtocolTestPeer {
 public:
  static void Store(CRTSPProtocol& s, VodSearchCallBack cb) {
    std::lock_guard<std::mutex> g(s.m_searchLock);
    std::memset(&s.m_stVodSearch, 0, sizeof(s.m_stVodSearch));
    s.m_stVodSearch.pfnCallBack = cb;
  }
};

namespace {

unsigned OnRecord(VOD_SEARCH_RECORD_S* r, void*) {
  if (r->dwFlag != 0x24) __builtin_trap();
  size_t n = strnlen(r->szName, sizeof(r->szName));
  if (n >= sizeof(r->szName)) __builtin_trap();
  return (unsigned)n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static CRTSPProtocol* session = new CRTSPProtocol();
  CRTSPProtocolTestPeer::Store(*session, &OnRecord);
  // The first byte sets the frame size; the rest is the channel-b stream.
  size_t chunk = (size_t)data[0] % 64 + 1;
  for (size_t off = 1; off < size; off += chunk) {
    size_t n = size - off < chunk ? size - off : chunk;
    std::vector<unsigned char> frame(data + off, data + off + n);
    session->DealDevVodSearch(frame.data(), (unsigned int)n);
  }
  return 0;
}
