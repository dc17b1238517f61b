/*
 * Sends numbered pelcod20ctrl commands that start and stop device tests and read or write its
 * serial number. The Pelcod20Ctrl overloads format, trace and send a line; the other methods pick
 * the numbers and leave the latest reply in m_strReply. Starting a test or writing the serial
 * number takes two exchanges, ImportantCmd first, held together by one guard.
 */
#include "CCMDPelcod20.h"

#include <memory>

#include "TraceSite.h"
#include "commands/ExchangeGuard.h"
#include "core/MaskSecrets.h"

namespace {

// The session's exchange lock for a pair of exchanges; nothing without a session.
std::unique_ptr<ExchangeGuard> HoldExchange(CRTSPProtocol* session) {
  // The lock lasts as long as the returned pointer, so callers keep it in a local until both
  // exchanges are done.
  return session ? std::unique_ptr<ExchangeGuard>(new ExchangeGuard(*session)) : nullptr;
}

}  // namespace

CCMDPelcod20::CCMDPelcod20(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDPelcod20::CCMDPelcod20(const CCMDPelcod20& other)
    : CCMDBase(other), m_strSerialNum(other.m_strSerialNum), m_strReply(other.m_strReply) {}

CCMDPelcod20& CCMDPelcod20::operator=(const CCMDPelcod20& other) {
  if (this == &other) return *this;
  CCMDBase::operator=(other);
  m_strSerialNum = other.m_strSerialNum;
  m_strReply = other.m_strReply;
  return *this;
}

CCMDPelcod20::~CCMDPelcod20() {}

int CCMDPelcod20::Pelcod20Ctrl(int type, int cmd, CString& reply) {
  CString line;
  line.Format("pelcod20ctrl -type %d -cmd %d", type, cmd);
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "%s", MaskSecrets(line.str()).c_str());
  return CMD_SendCMDRequest(line, reply);
}

int CCMDPelcod20::Pelcod20Ctrl(int type, int cmd, CString packet, CString& reply) {
  if (!CMD_CheckTextValue(packet)) return 0;
  CString line;
  line.Format("pelcod20ctrl -type %d -cmd %d -packet %s", type, cmd, (LPCTSTR)packet);
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "%s", MaskSecrets(line.str()).c_str());
  return CMD_SendCMDRequest(line, reply);
}

int CCMDPelcod20::ImportantCmd() { return Pelcod20Ctrl(9, 1, m_strReply); }

// The guard keeps other exchanges of the session from coming between the two commands. If the
// first fails, the second is not sent; otherwise its reply replaces the first one.
int CCMDPelcod20::ImportantThen(int type, int cmd) {
  std::unique_ptr<ExchangeGuard> hold = HoldExchange(m_pRTSPProtocol);
  if (!ImportantCmd()) return 0;
  return Pelcod20Ctrl(type, cmd, m_strReply);
}

int CCMDPelcod20::TestHardwareStart() { return ImportantThen(9, 5); }

int CCMDPelcod20::TestAgingStart() { return ImportantThen(9, 6); }

int CCMDPelcod20::TestAgingStop(CString& reply) {
  if (!Pelcod20Ctrl(9, 14, m_strReply)) {
    reply = "";
    return 0;
  }
  reply = m_strReply;
  return 1;
}

// The return value says whether the exchange worked, the flag whether the test passed: 1 if no
// listed key reads 1, else 0. On a failed exchange flag is not touched.
int CCMDPelcod20::TestHardwareStop(CString& details, int& flag) {
  if (!Pelcod20Ctrl(9, 13, m_strReply)) {
    details = "";
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "%s", MaskSecrets(m_strReply.str()).c_str());
    return 0;
  }
  const int at = m_strReply.Find("[Success]");
  // Skips the 9 characters of "[Success]". Without that marker details keeps its earlier value.
  if (at >= 0) details = m_strReply.Mid(at + 9);
  static const char* const kKeys[] = {"alarm=",   "apeak_origin_test=", "camera_message=", "clock=",
                                      "EEPROM=",  "fan=",               "font=",           "heat=",
                                      "Illumination=", "in_Voltage=",   "ir_light=",       "out_Voltage=",
                                      "rain=",    "string=",            "Temperature=",    "pan_origin_test="};
  int result = 1;
  for (const char* key : kKeys) {
    // Reset for each key so that a key missing from the reply counts as no fault instead of
    // repeating the last value.
    int value = 0;
    GetParam(m_strReply, key, ";", value);
    if (value == 1) result = 0;
  }
  flag = result;
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "%s", MaskSecrets(m_strReply.str()).c_str());
  return 1;
}

int CCMDPelcod20::SerialNumGet(CString& serial) {
  if (!Pelcod20Ctrl(13, 6, m_strReply)) return 0;
  return GetParam(m_strReply, "dev_sequence=", ";", serial);
}

// m_strSerialNum changes only after the first command succeeds, and keeps the new number even if
// the write then fails.
int CCMDPelcod20::SerialNumSet(CString serial) {
  if (!CMD_CheckTextValue(serial)) return 0;
  std::unique_ptr<ExchangeGuard> hold = HoldExchange(m_pRTSPProtocol);
  if (!ImportantCmd()) return 0;
  m_strSerialNum = serial;
  return Pelcod20Ctrl(14, 4, m_strSerialNum, m_strReply);
}
