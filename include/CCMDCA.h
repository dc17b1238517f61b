// Alarm linkage of a channel: which alarm sources (alarm inputs 0..3, motion
// detection, video loss, alarm hosts) set off which actions (sound, alarm
// output, alarm centre report, recording, e-mail, SMS, FTP upload,
// snapshot), seen per action ("ca" verbs) and per source ("ca2" verbs), and
// the services the actions use (alarm centre, FTP client, e-mail account,
// HTTP/FTP upload client, server list, alarm test).
//
// Flags travel as the caller gives them; units and ranges of intervals,
// times and types are the device's. Texts go into the line unquoted after
// the value check: a text holding a blank or ";" is sent but does not read
// back intact. Passwords (e-mail, FTP, upload) travel and come back in clear,
// as the device's protocol has them; they are masked in every trace and no
// object keeps a copy.
#pragma once

#include "CCMDBase.h"
#include "CommandTypes.h"

class NVS_API CCMDCA : public CCMDBase {
 public:
  explicit CCMDCA(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDCA(const CCMDCA& other);
  CCMDCA& operator=(const CCMDCA& other);
  ~CCMDCA() override;

  // Every Get: 0 with every output untouched when the exchange fails; else
  // the fields are read in order up to the first missing one (a missing int
  // becomes 0, later outputs keep their values), 1 when all were read.
  // Every Set: 1 when the device accepted the line.

  // Per action: sound.
  int CMD_GetCASound(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                     unsigned int& interval);
  int CMD_SetCASound(CString chn, int ai0en, int ai1en, int ai2en, int ai3en, int mden, int vlen,
                     unsigned int interval);
  // Alarm output. The selector goes out as 1 for 0 and as 0 for any other
  // value, in the Get and the Set alike.
  int CMD_GetCASensorOut(CString chn, int aosel, int& ao, int& ai0en, int& ai1en, int& ai2en, int& ai3en,
                         int& mden, int& vlen, unsigned int& interval);
  int CMD_SetCASensorOut(CString chn, int aosel, int ao, int ai0en, int ai1en, int ai2en, int ai3en, int mden,
                         int vlen, unsigned int interval);
  // Alarm centre report. Set: achost 1..260 bytes, acport 1..65535,
  // interval 5..36000.
  int CMD_GetCAAlarmCenter(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                           CString& achost, unsigned int& acport, unsigned int& interval);
  int CMD_SetCAAlarmCenter(CString chn, int ai0en, int ai1en, int ai2en, int ai3en, int mden, int vlen,
                           CString achost, unsigned int acport, unsigned int interval);
  // Recording. Set: recordtime 1..600.
  int CMD_GetCARecord(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                      unsigned int& recordtime, unsigned int& interval);
  int CMD_SetCARecord(CString chn, int ai0en, int ai1en, int ai2en, int ai3en, int mden, int vlen,
                      unsigned int recordtime, unsigned int interval);
  // FTP upload ("caftp"); passwd in clear.
  int CMD_GetCAFTP(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen, CString& host,
                   CString& user, CString& passwd, CString& path, unsigned int& type, unsigned int& interval);
  int CMD_SetCAFTP(CString chn, int ai0en, int ai1en, int ai2en, int ai3en, int mden, int vlen, CString host,
                   CString user, CString passwd, CString path, unsigned int type, unsigned int interval);
  // E-mail. Set: each text 1..260 bytes; smtppasswd in clear.
  int CMD_GetCAEmail(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                     CString& smtpserver, CString& smtpuser, CString& smtppasswd, CString& toaddr,
                     unsigned int& interval);
  int CMD_SetCAEmail(CString chn, int ai0en, int ai1en, int ai2en, int ai3en, int mden, int vlen,
                     CString smtpserver, CString smtpuser, CString smtppasswd, CString toaddr,
                     unsigned int interval);
  // SMS. Set: each text 1..70 bytes, then interval 5..36000.
  int CMD_GetCASMS(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                   int& ai0smsen, int& ai1smsen, int& ai2smsen, int& ai3smsen, int& mdsmsen, int& vlsmsen,
                   CString& ai0str, CString& ai1str, CString& ai2str, CString& ai3str, CString& mdstr,
                   CString& vlstr, unsigned int& interval);
  int CMD_SetCASMS(CString chn, int ai0en, int ai1en, int ai2en, int ai3en, int mden, int vlen, int ai0smsen,
                   int ai1smsen, int ai2smsen, int ai3smsen, int mdsmsen, int vlsmsen, CString ai0str,
                   CString ai1str, CString ai2str, CString ai3str, CString mdstr, CString vlstr,
                   unsigned int interval);
  // Raw device option text after the channel and one blank: trusted host
  // input, sent as given (only CR, LF and NUL are refused).
  int CMD_SetCASMS(CString chn, CString options);

  // Per source: alarm input aisel, alarm host selnum, motion detection,
  // video loss. Sets of inputs and hosts: interval 5..36000. The host Set
  // traces the device's reply (verbose) after every send.
  int CMD_GetCASensorIn(CString chn, unsigned int aisel, int& acen, int& emailen, int& ao0en, int& ao1en,
                        int& recorden, int& ftpen, int& sounden, int& captureen, unsigned int& interval);
  int CMD_SetCASensorIn(CString chn, unsigned int aisel, int acen, int emailen, int ao0en, int ao1en, int recorden,
                        int ftpen, int sounden, int captureen, unsigned int interval);
  int CMD_GetCAHost(CString chn, unsigned int selnum, int& acen, int& emailen, int& ao0en, int& ao1en,
                    int& recorden, int& ftpen, int& sounden, int& captureen, unsigned int& interval);
  int CMD_SetCAHost(CString chn, unsigned int selnum, int acen, int emailen, int ao0en, int ao1en, int recorden,
                    int ftpen, int sounden, int captureen, unsigned int interval);
  int CMD_GetCAMD(CString chn, int& acen, int& emailen, int& ao0en, int& ao1en, int& recorden, int& ftpen,
                  int& sounden, int& captureen, unsigned int& interval);
  int CMD_SetCAMD(CString chn, int acen, int emailen, int ao0en, int ao1en, int recorden, int ftpen, int sounden,
                  int captureen, unsigned int interval);
  int CMD_GetCAVL(CString chn, int& acen, int& emailen, int& ao0en, int& ao1en, int& sounden,
                  unsigned int& interval);
  int CMD_SetCAVL(CString chn, int acen, int emailen, int ao0en, int ao1en, int sounden, unsigned int interval);

  // Alarm output setting ("alarmoutcfg").
  int CMD_GetCASensorOut(CString chn, int& ao0alarm, int& ao1alarm, unsigned int& holdtime);
  int CMD_SetCASensorOut(CString chn, int ao0alarm, int ao1alarm, unsigned int holdtime);

  // Services. Alarm centre address: Set achost 1..260 bytes, acport
  // 1..65535.
  int CMD_GetCAAlarmCenter(CString chn, CString& achost, unsigned int& acport);
  int CMD_SetCAAlarmCenter(CString chn, CString achost, unsigned int acport);
  // FTP client ("ftpclicfg"); passwd in clear.
  int CMD_GetCAFTP(CString chn, CString& host, CString& user, CString& passwd, CString& path, unsigned int& type);
  int CMD_SetCAFTP(CString chn, CString host, CString user, CString passwd, CString path, unsigned int type);
  // E-mail account. Set: each text 1..260 bytes; smtppasswd in clear.
  int CMD_GetCAEmail(CString chn, CString& smtpserver, CString& smtpuser, CString& smtppasswd, CString& toaddr);
  int CMD_SetCAEmail(CString chn, CString smtpserver, CString smtpuser, CString smtppasswd, CString toaddr);
  // HTTP/FTP upload client; passwd in clear.
  int CMD_GetUploadFileFtp(CString chn, CString& server, unsigned int& port, CString& mode, CString& usrname,
                           CString& passwd, CString& path, int& validday, int& delfileafterupload,
                           int& uploadbrandwidth, CString& uploadstarttime, CString& uploadstoptime, CString& type,
                           CString& filestarttime, CString& filestoptime, FTP_CLIENT_STATUS_E& statusclient,
                           CString& filename);
  int CMD_SetUploadFileFtp(CString chn, CString server, unsigned int port, CString mode, CString usrname,
                           CString passwd, CString path, int validday, int delfileafterupload, int uploadbrandwidth,
                           CString uploadstarttime, CString uploadstoptime, CString type, CString filestarttime,
                           CString filestoptime);
  // The upload client's test status (no channel); a missing status reads 0.
  int CMD_GetHttpFtpTestStatus(FTP_CLIENT_STATUS_E& status);
  // Server list. The reply's keys are found as plain substrings, so a key
  // that is the tail of another ("port=" of "actsvrport=") takes whichever
  // comes first in the reply.
  int CMD_GetSVSvrList(CString chn, int& enable, CString& svrlist, unsigned int& port, CString& linkserver,
                       unsigned int& linkport, int& linkstatus, CString& serial, CString& actsvraddr,
                       unsigned int& actsvrport, CString& version, CString& usragent, int& proxyenable,
                       unsigned int& proxyport, CString& proxyaddr, CString& proxylinkaddr, unsigned int& proxylinkport,
                       int& proxylinkstatus, int& mobilesize, int& livesize, CString& actproxyaddr,
                       unsigned int& actproxyport);
  int CMD_SetSVSvrList(CString chn, int enable, CString svrlist, unsigned int port, CString actsvraddr,
                       unsigned int actsvrport, CString version, CString usragent, int proxyenable,
                       unsigned int proxyport, CString proxyaddr, int mobilesize, int livesize, CString actproxyaddr,
                       unsigned int actproxyport);
  // Sets off a test alarm of the given type on the device.
  int CMD_AlarmTest(CString chn, int alarmtype, int filter);

 protected:
  int CMD_ParseCASound(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                       unsigned int& interval);
  int CMD_ParseCARecord(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                        unsigned int& recordtime, unsigned int& interval);
  int CMD_ParseCAFTP(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                     CString& host, CString& user, CString& passwd, CString& path, unsigned int& type,
                     unsigned int& interval);
  int CMD_ParseCAFTP(CString reply, CString& host, CString& user, CString& passwd, CString& path,
                     unsigned int& type);
  int CMD_ParseCASensorOut(CString reply, int& ao, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden,
                           int& vlen, unsigned int& interval);
  int CMD_ParseCASensorOut(CString reply, int& ao0alarm, int& ao1alarm, unsigned int& holdtime);
  int CMD_ParseCAEmail(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                       CString& smtpserver, CString& smtpuser, CString& smtppasswd, CString& toaddr,
                       unsigned int& interval);
  int CMD_ParseCAEmail(CString reply, CString& smtpserver, CString& smtpuser, CString& smtppasswd, CString& toaddr);
  int CMD_ParseCASMS(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                     int& ai0smsen, int& ai1smsen, int& ai2smsen, int& ai3smsen, int& mdsmsen, int& vlsmsen,
                     CString& ai0str, CString& ai1str, CString& ai2str, CString& ai3str, CString& mdstr,
                     CString& vlstr, unsigned int& interval);
  int CMD_ParseCAAlarmCenter(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                             CString& achost, unsigned int& acport, unsigned int& interval);
  int CMD_ParseCAAlarmCenter(CString reply, CString& achost, unsigned int& acport);
  // The replies of "ca2aicfg", "ca2host" and "ca2mdcfg".
  int CMD_ParseCASensorIn(CString reply, int& acen, int& emailen, int& ao0en, int& ao1en, int& recorden,
                          int& ftpen, int& sounden, int& captureen, unsigned int& interval);
  int CMD_ParseCAVL(CString reply, int& acen, int& emailen, int& ao0en, int& ao1en, int& sounden,
                    unsigned int& interval);
  int CMD_ParseHttpFtpTestStatus(CString reply, FTP_CLIENT_STATUS_E& status);
  int CMD_ParseUploadFileFtp(CString reply, CString& server, unsigned int& port, CString& mode, CString& usrname,
                             CString& passwd, CString& path, int& validday, int& delfileafterupload,
                             int& uploadbrandwidth, CString& uploadstarttime, CString& uploadstoptime,
                             CString& type, CString& filestarttime, CString& filestoptime,
                             FTP_CLIENT_STATUS_E& statusclient, CString& filename);
  int CMD_ParseSVSvrList(CString reply, int& enable, CString& svrlist, unsigned int& port, CString& linkserver,
                         unsigned int& linkport, int& linkstatus, CString& serial, CString& actsvraddr,
                         unsigned int& actsvrport, CString& version, CString& usragent, int& proxyenable,
                         unsigned int& proxyport, CString& proxyaddr, CString& proxylinkaddr,
                         unsigned int& proxylinkport, int& proxylinkstatus, int& mobilesize, int& livesize,
                         CString& actproxyaddr, unsigned int& actproxyport);
};
