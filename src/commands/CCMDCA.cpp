/*
 * Reads and changes a device's alarm settings: what an event triggers, and the servers and outputs
 * it uses. A getter checks the channel, sends a "-act list" line and hands the reply to a parser,
 * which pairs the reply's keys with the outputs. A setter checks its texts, and in some cases its
 * ranges, then sends one "-act set" line with the values. Several names are overloaded: the longer
 * form carries the event flags and the shorter one holds only the service or output data, and the
 * two use different device commands. The only state is the session pointer kept by the base class,
 * and 0 stands for refused input as well as for a failed exchange.
 */
#include "CCMDCA.h"

#include <string>

#include "TraceSite.h"
#include "commands/ReplyFields.h"
#include "core/MaskSecrets.h"

namespace {

// The output selector of "caalarmout" goes out inverted: 1 for 0, 0 for any
// other value, in the Get and the Set alike.
int WireSelector(int aosel) { return aosel == 0 ? 1 : 0; }

// Both ends are included: 5 and 36000 pass, 4 and 36001 do not. The range applies only in the
// setters that call this.
bool IntervalOk(unsigned int interval) { return interval >= 5 && interval <= 36000; }
// Port 0 is refused. A negative number passed as the unsigned argument wraps to a large one, so -1
// arrives as 4294967295 and fails the upper bound.
bool PortOk(unsigned int port) { return port >= 1 && port <= 65535; }

}  // namespace

// Stores a session it does not own; the session has to stay alive as long as this object or a copy
// of it sends commands.
CCMDCA::CCMDCA(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

// The base copy takes over the session pointer, so both objects send through the same session.
CCMDCA::CCMDCA(const CCMDCA& other) : CCMDBase(other) {}

CCMDCA& CCMDCA::operator=(const CCMDCA& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDCA::~CCMDCA() {}

// ---- per action ----

int CCMDCA::CMD_GetCASound(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                           unsigned int& interval) {
  // The channel is formatted into the command as %s, so it is checked before the line is built. On
  // this early return, as on a failed send below, the outputs keep the values the caller gave
  // them.
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "casound -act list -chn %s", (LPCTSTR)chn)) return 0;
  // Reached only when the reply carried the success mark, so the parser does not have to test for
  // it.
  return CMD_ParseCASound(reply, ai0en, ai1en, ai2en, ai3en, mden, vlen, interval);
}

int CCMDCA::CMD_SetCASound(CString chn, int ai0en, int ai1en, int ai2en, int ai3en, int mden, int vlen,
                           unsigned int interval) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // The adjacent literals are joined into one format, so the space at the end of the first part is
  // what separates "%d" from "-interval". The arguments must follow the order of the options,
  // because swapping two int flags still compiles.
  return CMD_SendFormat(reply, "casound -act set -chn %s -ai0en %d -ai1en %d -ai2en %d -ai3en %d -mden %d -vlen %d "
                        "-interval %d", (LPCTSTR)chn, ai0en, ai1en, ai2en, ai3en, mden, vlen, CMD_Arg(interval));
}

int CCMDCA::CMD_GetCASensorOut(CString chn, int aosel, int& ao, int& ai0en, int& ai1en, int& ai2en, int& ai3en,
                               int& mden, int& vlen, unsigned int& interval) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // The caller's selector is turned round on its way out: aosel 0 is sent as "-aosel 1", while 1,
  // and also 2, is sent as "-aosel 0".
  if (!CMD_SendFormat(reply, "caalarmout -act list -chn %s -aosel %d", (LPCTSTR)chn, WireSelector(aosel))) return 0;
  // The number of arguments selects the parser that starts with "ao="; the overload with three
  // outputs belongs to "alarmoutcfg".
  return CMD_ParseCASensorOut(reply, ao, ai0en, ai1en, ai2en, ai3en, mden, vlen, interval);
}

int CCMDCA::CMD_SetCASensorOut(CString chn, int aosel, int ao, int ai0en, int ai1en, int ai2en, int ai3en, int mden,
                               int vlen, unsigned int interval) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // The selector needs the same inversion as in the getter, otherwise reading and then writing
  // with one aosel would address two different outputs. The ao value itself is sent unchanged.
  return CMD_SendFormat(reply, "caalarmout -act set -chn %s -aosel %d -ao %d -ai0en %d -ai1en %d -ai2en %d -ai3en %d "
                        "-mden %d -vlen %d -interval %d", (LPCTSTR)chn, WireSelector(aosel), ao, ai0en, ai1en,
                        ai2en, ai3en, mden, vlen, CMD_Arg(interval));
}

int CCMDCA::CMD_GetCAAlarmCenter(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                                 CString& achost, unsigned int& acport, unsigned int& interval) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // This form asks "cacentercfg", whose reply has the event flags and interval next to host and
  // port; the three-argument overload asks "accfg" for host and port alone.
  if (!CMD_SendFormat(reply, "cacentercfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseCAAlarmCenter(reply, ai0en, ai1en, ai2en, ai3en, mden, vlen, achost, acport, interval);
}

int CCMDCA::CMD_SetCAAlarmCenter(CString chn, int ai0en, int ai1en, int ai2en, int ai3en, int mden, int vlen,
                                 CString achost, unsigned int acport, unsigned int interval) {
  // The host must be 1 to 260 bytes long, so an empty one is refused. A bad host, port or interval
  // gives 0 before the line is built, and the device keeps its old settings.
  if (!CMD_CheckTextValue(achost, 1, 260) || !PortOk(acport) || !IntervalOk(interval)) return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // The casts to LPCTSTR are needed because a variadic call cannot turn a CString object into the
  // character pointer that %s expects.
  return CMD_SendFormat(reply, "cacentercfg -act set -chn %s -ai0en %d -ai1en %d -ai2en %d -ai3en %d -mden %d "
                        "-vlen %d -achost %s -acport %d -interval %d", (LPCTSTR)chn, ai0en, ai1en, ai2en, ai3en,
                        mden, vlen, (LPCTSTR)achost, CMD_Arg(acport), CMD_Arg(interval));
}

int CCMDCA::CMD_GetCARecord(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                            unsigned int& recordtime, unsigned int& interval) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // The reply to this command has a "recordtime=" field in addition to the flags and the interval,
  // which is why it has a parser of its own.
  if (!CMD_SendFormat(reply, "carecordcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseCARecord(reply, ai0en, ai1en, ai2en, ai3en, mden, vlen, recordtime, interval);
}

int CCMDCA::CMD_SetCARecord(CString chn, int ai0en, int ai1en, int ai2en, int ai3en, int mden, int vlen,
                            unsigned int recordtime, unsigned int interval) {
  // The recording time may be 1 to 600, both included: 0 and 601 return 0. It is a separate limit
  // from the interval's.
  if (recordtime < 1 || recordtime > 600) return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "carecordcfg -act set -chn %s -ai0en %d -ai1en %d -ai2en %d -ai3en %d -mden %d "
                        "-vlen %d -recordtime %d -interval %d", (LPCTSTR)chn, ai0en, ai1en, ai2en, ai3en, mden,
                        vlen, CMD_Arg(recordtime), CMD_Arg(interval));
}

int CCMDCA::CMD_GetCAFTP(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                         CString& host, CString& user, CString& passwd, CString& path, unsigned int& type,
                         unsigned int& interval) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // The line names only the channel; the login data comes back in the reply.
  if (!CMD_SendFormat(reply, "caftp -act list -chn %s", (LPCTSTR)chn)) return 0;
  // The password is returned as plain text in passwd, so a caller that logs these outputs has to
  // mask it.
  return CMD_ParseCAFTP(reply, ai0en, ai1en, ai2en, ai3en, mden, vlen, host, user, passwd, path, type, interval);
}

int CCMDCA::CMD_SetCAFTP(CString chn, int ai0en, int ai1en, int ai2en, int ai3en, int mden, int vlen, CString host,
                         CString user, CString passwd, CString path, unsigned int type, unsigned int interval) {
  // The one-argument check judges only the content of each text and sets no length range here,
  // unlike the e-mail setter, which asks for 1 to 260 bytes. One refused text stops the whole
  // command.
  if (!CMD_CheckTextValue(chn) || !CMD_CheckTextValue(host) || !CMD_CheckTextValue(user) ||
      !CMD_CheckTextValue(passwd) || !CMD_CheckTextValue(path))
    return 0;
  CString reply;
  // Host, user, password and path are four texts in a row, so a wrong order would compile and
  // store them under each other's options.
  return CMD_SendFormat(reply, "caftp -act set -chn %s -ai0en %d -ai1en %d -ai2en %d -ai3en %d -mden %d -vlen %d "
                        "-host %s -user %s -passwd %s -path %s -type %d -interval %d", (LPCTSTR)chn, ai0en, ai1en,
                        ai2en, ai3en, mden, vlen, (LPCTSTR)host, (LPCTSTR)user, (LPCTSTR)passwd, (LPCTSTR)path,
                        CMD_Arg(type), CMD_Arg(interval));
}

int CCMDCA::CMD_GetCAEmail(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                           CString& smtpserver, CString& smtpuser, CString& smtppasswd, CString& toaddr,
                           unsigned int& interval) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // This command covers the event flags together with the mail account; CMD_GetCAEmail without
  // flags uses "emailcfg" instead.
  if (!CMD_SendFormat(reply, "caemailcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  // The smtppasswd output holds the password as the reply gave it, so treat it as secret in logs.
  return CMD_ParseCAEmail(reply, ai0en, ai1en, ai2en, ai3en, mden, vlen, smtpserver, smtpuser, smtppasswd, toaddr,
                          interval);
}

int CCMDCA::CMD_SetCAEmail(CString chn, int ai0en, int ai1en, int ai2en, int ai3en, int mden, int vlen,
                           CString smtpserver, CString smtpuser, CString smtppasswd, CString toaddr,
                           unsigned int interval) {
  // The minimum of 1 applies to the user and password as well, so an account without a login
  // cannot be set here. A text of 260 bytes passes and one of 261 returns 0.
  if (!CMD_CheckTextValue(smtpserver, 1, 260) || !CMD_CheckTextValue(smtpuser, 1, 260) ||
      !CMD_CheckTextValue(smtppasswd, 1, 260) || !CMD_CheckTextValue(toaddr, 1, 260))
    return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // The four mail texts go out in the order server, user, password, recipient, between the flags
  // and the interval.
  return CMD_SendFormat(reply, "caemailcfg -act set  -chn %s -ai0en %d -ai1en %d -ai2en %d -ai3en %d -mden %d "
                        "-vlen %d -smtpserver %s -smtpuser %s -smtppasswd %s -toaddr %s -interval %d", (LPCTSTR)chn,
                        ai0en, ai1en, ai2en, ai3en, mden, vlen, (LPCTSTR)smtpserver, (LPCTSTR)smtpuser,
                        (LPCTSTR)smtppasswd, (LPCTSTR)toaddr, CMD_Arg(interval));
}

int CCMDCA::CMD_GetCASMS(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                         int& ai0smsen, int& ai1smsen, int& ai2smsen, int& ai3smsen, int& mdsmsen, int& vlsmsen,
                         CString& ai0str, CString& ai1str, CString& ai2str, CString& ai3str, CString& mdstr,
                         CString& vlstr, unsigned int& interval) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // One list command fetches all three groups of values: the event flags, the flags ending in
  // smsen and the message texts.
  if (!CMD_SendFormat(reply, "casmscfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  // The outputs are passed on by position, with twelve ints followed by six texts and the
  // interval, so the order must match the parser's parameter list; a swap within a group would not
  // be caught by the compiler.
  return CMD_ParseCASMS(reply, ai0en, ai1en, ai2en, ai3en, mden, vlen, ai0smsen, ai1smsen, ai2smsen, ai3smsen,
                        mdsmsen, vlsmsen, ai0str, ai1str, ai2str, ai3str, mdstr, vlstr, interval);
}

int CCMDCA::CMD_SetCASMS(CString chn, int ai0en, int ai1en, int ai2en, int ai3en, int mden, int vlen, int ai0smsen,
                         int ai1smsen, int ai2smsen, int ai3smsen, int mdsmsen, int vlsmsen, CString ai0str,
                         CString ai1str, CString ai2str, CString ai3str, CString mdstr, CString vlstr,
                         unsigned int interval) {
  // The list holds pointers, so the six texts are checked without being copied. Each must be 1 to
  // 70 bytes long: a single empty text, or one of 71 bytes, refuses the whole set, even when the
  // flag that goes with it is 0.
  for (const CString* text : {&ai0str, &ai1str, &ai2str, &ai3str, &mdstr, &vlstr})
    if (!CMD_CheckTextValue(*text, 1, 70)) return 0;
  // The interval is checked here but not in the overload that takes ready-made options.
  if (!IntervalOk(interval)) return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // Six event flags, six flags ending in smsen, six texts and the interval follow the channel;
  // when you add an option, extend the format and the argument list at the same place.
  return CMD_SendFormat(reply, "casmscfg -act set -chn %s -ai0en %d -ai1en %d -ai2en %d -ai3en %d -mden %d -vlen %d "
                        "-ai0smsen %d -ai1smsen %d -ai2smsen %d -ai3smsen %d -mdsmsen %d -vlsmsen %d -ai0str %s "
                        "-ai1str %s -ai2str %s -ai3str %s -mdstr %s -vlstr %s -interval %d", (LPCTSTR)chn, ai0en,
                        ai1en, ai2en, ai3en, mden, vlen, ai0smsen, ai1smsen, ai2smsen, ai3smsen, mdsmsen, vlsmsen,
                        (LPCTSTR)ai0str, (LPCTSTR)ai1str, (LPCTSTR)ai2str, (LPCTSTR)ai3str, (LPCTSTR)mdstr,
                        (LPCTSTR)vlstr, CMD_Arg(interval));
}

int CCMDCA::CMD_SetCASMS(CString chn, CString options) {
  // The options are the host's own device option text, passed on by design;
  // only a line break or NUL, which would end or cut the line, is refused.
  if (!CMD_CheckTextValue(chn)) return 0;
  // The explicit length of 3 keeps the NUL in the search set; built from the literal alone, the
  // string would end before it and hold only the carriage return and the line feed.
  if (options.str().find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return 0;
  CString reply;
  // The text is appended as it stands, so it must bring its own option names: "-ai0en 1 -interval
  // 30" becomes the tail of the line after the channel. Lengths and the interval are not checked
  // on this path.
  return CMD_SendFormat(reply, "casmscfg -act set -chn %s %s", (LPCTSTR)chn, (LPCTSTR)options);
}

// ---- per source ----

int CCMDCA::CMD_GetCASensorIn(CString chn, unsigned int aisel, int& acen, int& emailen, int& ao0en, int& ao1en,
                              int& recorden, int& ftpen, int& sounden, int& captureen, unsigned int& interval) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // The input to be listed is chosen by aisel in the request. The parser does not read it back, so
  // the outputs do not show which input they belong to.
  if (!CMD_SendFormat(reply, "ca2aicfg -act list -chn %s -aisel %d", (LPCTSTR)chn, CMD_Arg(aisel))) return 0;
  // Shares its parser with CMD_GetCAHost and CMD_GetCAMD, because the three commands are read with
  // the same nine keys.
  return CMD_ParseCASensorIn(reply, acen, emailen, ao0en, ao1en, recorden, ftpen, sounden, captureen, interval);
}

int CCMDCA::CMD_SetCASensorIn(CString chn, unsigned int aisel, int acen, int emailen, int ao0en, int ao1en,
                              int recorden, int ftpen, int sounden, int captureen, unsigned int interval) {
  // An interval outside 5 to 36000 returns 0 before the channel is looked at.
  if (!IntervalOk(interval)) return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // aisel is sent without a range check here, so a number that the device does not know is left
  // for the device to answer.
  return CMD_SendFormat(reply, "ca2aicfg -act set -chn %s -aisel %d -acen %d -emailen %d -ao0en %d -ao1en %d "
                        "-recorden %d -ftpen %d -sounden %d -captureen %d -interval %d", (LPCTSTR)chn,
                        CMD_Arg(aisel), acen, emailen, ao0en, ao1en, recorden, ftpen, sounden, captureen,
                        CMD_Arg(interval));
}

int CCMDCA::CMD_GetCAHost(CString chn, unsigned int selnum, int& acen, int& emailen, int& ao0en, int& ao1en,
                          int& recorden, int& ftpen, int& sounden, int& captureen, unsigned int& interval) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // Same shape as the sensor input query, with the entry chosen by "-selnum" instead of "-aisel".
  if (!CMD_SendFormat(reply, "ca2host -act list -chn %s -selnum %d", (LPCTSTR)chn, CMD_Arg(selnum))) return 0;
  return CMD_ParseCASensorIn(reply, acen, emailen, ao0en, ao1en, recorden, ftpen, sounden, captureen, interval);
}

int CCMDCA::CMD_SetCAHost(CString chn, unsigned int selnum, int acen, int emailen, int ao0en, int ao1en,
                          int recorden, int ftpen, int sounden, int captureen, unsigned int interval) {
  // Uses the same 5 to 36000 limit as CMD_SetCASensorIn.
  if (!IntervalOk(interval)) return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // The result is kept in a variable so that the reply can be traced before returning, whether or
  // not the command succeeded.
  const int result = CMD_SendFormat(reply, "ca2host -act set -chn %s -selnum %d -acen %d -emailen %d -ao0en %d "
                                    "-ao1en %d -recorden %d -ftpen %d -sounden %d -captureen %d -interval %d",
                                    (LPCTSTR)chn, CMD_Arg(selnum), acen, emailen, ao0en, ao1en, recorden, ftpen,
                                    sounden, captureen, CMD_Arg(interval));
  // The reply goes through MaskSecrets before it is traced. It is passed as an argument to "%s",
  // so percent signs in the device's text are not taken as format directives.
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "%s", MaskSecrets(reply.str()).c_str());
  return result;
}

int CCMDCA::CMD_GetCAMD(CString chn, int& acen, int& emailen, int& ao0en, int& ao1en, int& recorden, int& ftpen,
                        int& sounden, int& captureen, unsigned int& interval) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // There is only one such entry per channel, as far as the command goes: no selector is sent,
  // unlike for the sensor inputs and hosts.
  if (!CMD_SendFormat(reply, "ca2mdcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseCASensorIn(reply, acen, emailen, ao0en, ao1en, recorden, ftpen, sounden, captureen, interval);
}

int CCMDCA::CMD_SetCAMD(CString chn, int acen, int emailen, int ao0en, int ao1en, int recorden, int ftpen,
                        int sounden, int captureen, unsigned int interval) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // The eight action flags and the interval have the same option names as in "ca2aicfg" and
  // "ca2host", so a new action has to be considered in all three setters.
  return CMD_SendFormat(reply, "ca2mdcfg -act set -chn %s -acen %d -emailen %d -ao0en %d -ao1en %d -recorden %d "
                        "-ftpen %d -sounden %d -captureen %d -interval %d", (LPCTSTR)chn, acen, emailen, ao0en,
                        ao1en, recorden, ftpen, sounden, captureen, CMD_Arg(interval));
}

int CCMDCA::CMD_GetCAVL(CString chn, int& acen, int& emailen, int& ao0en, int& ao1en, int& sounden,
                        unsigned int& interval) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "ca2vlcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  // Needs its own parser, because this command is read without the "recorden=", "ftpen=" and
  // "captureen=" fields that CMD_ParseCASensorIn asks for.
  return CMD_ParseCAVL(reply, acen, emailen, ao0en, ao1en, sounden, interval);
}

int CCMDCA::CMD_SetCAVL(CString chn, int acen, int emailen, int ao0en, int ao1en, int sounden,
                        unsigned int interval) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // Carries only the five flags that CMD_ParseCAVL reads back, plus the interval.
  return CMD_SendFormat(reply, "ca2vlcfg -act set -chn %s -acen %d -emailen %d -ao0en %d -ao1en %d -sounden %d "
                        "-interval %d", (LPCTSTR)chn, acen, emailen, ao0en, ao1en, sounden, CMD_Arg(interval));
}

int CCMDCA::CMD_GetCASensorOut(CString chn, int& ao0alarm, int& ao1alarm, unsigned int& holdtime) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // This overload lists "alarmoutcfg", which covers both outputs in one reply; it sends no
  // selector, so the inversion used with "caalarmout" plays no part.
  if (!CMD_SendFormat(reply, "alarmoutcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseCASensorOut(reply, ao0alarm, ao1alarm, holdtime);
}

int CCMDCA::CMD_SetCASensorOut(CString chn, int ao0alarm, int ao1alarm, unsigned int holdtime) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // Both outputs are set by the same line and share one holdtime, so to change only one of them
  // pass the current values for the rest.
  return CMD_SendFormat(reply, "alarmoutcfg -act set -chn %s -ao0alarm %d -ao1alarm %d -holdtime %d", (LPCTSTR)chn,
                        ao0alarm, ao1alarm, CMD_Arg(holdtime));
}

// ---- services ----

int CCMDCA::CMD_GetCAAlarmCenter(CString chn, CString& achost, unsigned int& acport) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // The short form: host and port only, without event flags or an interval.
  if (!CMD_SendFormat(reply, "accfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseCAAlarmCenter(reply, achost, acport);
}

int CCMDCA::CMD_SetCAAlarmCenter(CString chn, CString achost, unsigned int acport) {
  // Same host and port limits as in the longer overload, so a value accepted by one is accepted by
  // the other; there is no interval to check here.
  if (!CMD_CheckTextValue(achost, 1, 260) || !PortOk(acport)) return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "accfg -act set -chn %s -achost %s -acport %d", (LPCTSTR)chn, (LPCTSTR)achost,
                        CMD_Arg(acport));
}

int CCMDCA::CMD_GetCAFTP(CString chn, CString& host, CString& user, CString& passwd, CString& path,
                         unsigned int& type) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // Lists "ftpclicfg", which holds just the server data; the overload with event flags talks to
  // "caftp".
  if (!CMD_SendFormat(reply, "ftpclicfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  // The parser overload is chosen by the argument list: without the flags and the interval, the
  // call resolves to the five-field version.
  return CMD_ParseCAFTP(reply, host, user, passwd, path, type);
}

int CCMDCA::CMD_SetCAFTP(CString chn, CString host, CString user, CString passwd, CString path, unsigned int type) {
  // These are the same content checks as in the longer overload; all of them are made before the
  // line is built, so there is no partly applied login.
  if (!CMD_CheckTextValue(chn) || !CMD_CheckTextValue(host) || !CMD_CheckTextValue(user) ||
      !CMD_CheckTextValue(passwd) || !CMD_CheckTextValue(path))
    return 0;
  CString reply;
  return CMD_SendFormat(reply, "ftpclicfg -act set -chn %s -host %s -user %s -passwd %s -path %s -type %d",
                        (LPCTSTR)chn, (LPCTSTR)host, (LPCTSTR)user, (LPCTSTR)passwd, (LPCTSTR)path, CMD_Arg(type));
}

int CCMDCA::CMD_GetCAEmail(CString chn, CString& smtpserver, CString& smtpuser, CString& smtppasswd,
                           CString& toaddr) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // Lists "emailcfg", the account alone, in contrast to "caemailcfg" with its flags and interval.
  if (!CMD_SendFormat(reply, "emailcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseCAEmail(reply, smtpserver, smtpuser, smtppasswd, toaddr);
}

int CCMDCA::CMD_SetCAEmail(CString chn, CString smtpserver, CString smtpuser, CString smtppasswd, CString toaddr) {
  // As in the longer overload, each of the four texts must be 1 to 260 bytes long, so none can be
  // cleared by sending an empty one.
  if (!CMD_CheckTextValue(smtpserver, 1, 260) || !CMD_CheckTextValue(smtpuser, 1, 260) ||
      !CMD_CheckTextValue(smtppasswd, 1, 260) || !CMD_CheckTextValue(toaddr, 1, 260))
    return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "emailcfg -act set -chn %s -smtpserver %s -smtpuser %s -smtppasswd %s -toaddr %s",
                        (LPCTSTR)chn, (LPCTSTR)smtpserver, (LPCTSTR)smtpuser, (LPCTSTR)smtppasswd, (LPCTSTR)toaddr);
}

int CCMDCA::CMD_GetUploadFileFtp(CString chn, CString& server, unsigned int& port, CString& mode, CString& usrname,
                                 CString& passwd, CString& path, int& validday, int& delfileafterupload,
                                 int& uploadbrandwidth, CString& uploadstarttime, CString& uploadstoptime,
                                 CString& type, CString& filestarttime, CString& filestoptime,
                                 FTP_CLIENT_STATUS_E& statusclient, CString& filename) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "httpftpcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  // The last two outputs, statusclient and filename, are reported by the device only;
  // CMD_SetUploadFileFtp has no options for them.
  return CMD_ParseUploadFileFtp(reply, server, port, mode, usrname, passwd, path, validday, delfileafterupload,
                                uploadbrandwidth, uploadstarttime, uploadstoptime, type, filestarttime, filestoptime,
                                statusclient, filename);
}

int CCMDCA::CMD_SetUploadFileFtp(CString chn, CString server, unsigned int port, CString mode, CString usrname,
                                 CString passwd, CString path, int validday, int delfileafterupload,
                                 int uploadbrandwidth, CString uploadstarttime, CString uploadstoptime, CString type,
                                 CString filestarttime, CString filestoptime) {
  // The channel is part of this list, so no separate check follows. The loop ends at the first
  // refused text, and the numbers among the parameters are not checked.
  for (const CString* text : {&chn, &server, &mode, &usrname, &passwd, &path, &uploadstarttime, &uploadstoptime,
                              &type, &filestarttime, &filestoptime})
    if (!CMD_CheckTextValue(*text)) return 0;
  CString reply;
  // Start and stop times are passed as texts, not converted, so they have to be in the form the
  // device expects already.
  return CMD_SendFormat(reply, "httpftpcfg -act set -chn %s -server %s -port %d -mode %s -usrname %s -passwd %s "
                        "-path %s -validday %d -delfileafterupload %d -uploadbrandwidth %d -uploadstarttime %s "
                        "-uploadstoptime %s -type %s -filestarttime %s -filestoptime %s", (LPCTSTR)chn,
                        (LPCTSTR)server, CMD_Arg(port), (LPCTSTR)mode, (LPCTSTR)usrname, (LPCTSTR)passwd,
                        (LPCTSTR)path, validday, delfileafterupload, uploadbrandwidth, (LPCTSTR)uploadstarttime,
                        (LPCTSTR)uploadstoptime, (LPCTSTR)type, (LPCTSTR)filestarttime, (LPCTSTR)filestoptime);
}

int CCMDCA::CMD_GetHttpFtpTestStatus(FTP_CLIENT_STATUS_E& status) {
  CString reply;
  // The fixed command goes in as an argument to "%s" and is therefore not read as a format itself;
  // the line sent is the text unchanged. This query takes no channel.
  if (!CMD_SendFormat(reply, "%s", "httpftptest -act list")) return 0;
  // On a failed exchange the line above returns first and status keeps the caller's value; once
  // the parser runs, status is always assigned.
  return CMD_ParseHttpFtpTestStatus(reply, status);
}

int CCMDCA::CMD_GetSVSvrList(CString chn, int& enable, CString& svrlist, unsigned int& port, CString& linkserver,
                             unsigned int& linkport, int& linkstatus, CString& serial, CString& actsvraddr,
                             unsigned int& actsvrport, CString& version, CString& usragent, int& proxyenable,
                             unsigned int& proxyport, CString& proxyaddr, CString& proxylinkaddr,
                             unsigned int& proxylinkport, int& proxylinkstatus, int& mobilesize, int& livesize,
                             CString& actproxyaddr, unsigned int& actproxyport) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "svsvrcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  // The 21 outputs are handed over by position in the parser's parameter order, which differs from
  // the order of the keys in the reply; neighbouring outputs often share a type, so check both
  // signatures when you add one.
  return CMD_ParseSVSvrList(reply, enable, svrlist, port, linkserver, linkport, linkstatus, serial, actsvraddr,
                            actsvrport, version, usragent, proxyenable, proxyport, proxyaddr, proxylinkaddr,
                            proxylinkport, proxylinkstatus, mobilesize, livesize, actproxyaddr, actproxyport);
}

int CCMDCA::CMD_SetSVSvrList(CString chn, int enable, CString svrlist, unsigned int port, CString actsvraddr,
                             unsigned int actsvrport, CString version, CString usragent, int proxyenable,
                             unsigned int proxyport, CString proxyaddr, int mobilesize, int livesize,
                             CString actproxyaddr, unsigned int actproxyport) {
  // Covers the channel and the six other texts. Ports, sizes and enable flags are sent without a
  // range check.
  for (const CString* text : {&chn, &svrlist, &actsvraddr, &version, &usragent, &proxyaddr, &actproxyaddr})
    if (!CMD_CheckTextValue(*text)) return 0;
  CString reply;
  // Sends 14 of the 21 values that the getter returns. The other seven, linkserver, linkport,
  // linkstatus, serial, proxylinkaddr, proxylinkport and proxylinkstatus, can only be read.
  return CMD_SendFormat(reply, "svsvrcfg -act set -chn %s -enable %d -svrlist %s -port %d -actsvraddr %s "
                        "-actsvrport %d -version %s -usragent %s -proxyenable %d -proxyport %d -proxyaddr %s "
                        "-mobilesize %d -livesize %d -actproxyaddr %s -actproxyport %d", (LPCTSTR)chn, enable,
                        (LPCTSTR)svrlist, CMD_Arg(port), (LPCTSTR)actsvraddr, CMD_Arg(actsvrport), (LPCTSTR)version,
                        (LPCTSTR)usragent, proxyenable, CMD_Arg(proxyport), (LPCTSTR)proxyaddr, mobilesize, livesize,
                        (LPCTSTR)actproxyaddr, CMD_Arg(actproxyport));
}

int CCMDCA::CMD_AlarmTest(CString chn, int alarmtype, int filter) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  // Type and filter are passed to the device as plain numbers; a result of 1 means that the device
  // accepted the command, not that an alarm was carried out.
  return CMD_SendFormat(reply, "alarmtest -act set -chn %s -alarmtype %d -filter %d", (LPCTSTR)chn, alarmtype,
                        filter);
}

// ---- parsers ----

int CCMDCA::CMD_ParseCASound(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                             unsigned int& interval) {
  // Each pair ties a key, including its equals sign, to the variable that receives the value. The
  // pairs accept int, unsigned and text outputs side by side, so the type of the variable decides
  // how its field is read.
  return ReadReplyFields(*this, reply, {{"ai0en=", ai0en}, {"ai1en=", ai1en}, {"ai2en=", ai2en}, {"ai3en=", ai3en},
                                        {"mden=", mden}, {"vlen=", vlen}, {"interval=", interval}});
}

int CCMDCA::CMD_ParseCARecord(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                              unsigned int& recordtime, unsigned int& interval) {
  // The fields of the sound reply with "recordtime=" added; it is a separate list, so a change to
  // the common flags has to be repeated here.
  return ReadReplyFields(*this, reply, {{"ai0en=", ai0en}, {"ai1en=", ai1en}, {"ai2en=", ai2en}, {"ai3en=", ai3en},
                                        {"mden=", mden}, {"vlen=", vlen}, {"recordtime=", recordtime},
                                        {"interval=", interval}});
}

int CCMDCA::CMD_ParseCAFTP(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                           CString& host, CString& user, CString& passwd, CString& path, unsigned int& type,
                           unsigned int& interval) {
  // The flags, then the login data, then type and interval. The shorter overload below reads the
  // login data and type with the same keys.
  return ReadReplyFields(*this, reply, {{"ai0en=", ai0en}, {"ai1en=", ai1en}, {"ai2en=", ai2en}, {"ai3en=", ai3en},
                                        {"mden=", mden}, {"vlen=", vlen}, {"host=", host}, {"user=", user},
                                        {"passwd=", passwd}, {"path=", path}, {"type=", type},
                                        {"interval=", interval}});
}

int CCMDCA::CMD_ParseCAFTP(CString reply, CString& host, CString& user, CString& passwd, CString& path,
                           unsigned int& type) {
  return ReadReplyFields(*this, reply, {{"host=", host}, {"user=", user}, {"passwd=", passwd}, {"path=", path},
                                        {"type=", type}});
}

int CCMDCA::CMD_ParseCASensorOut(CString reply, int& ao, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden,
                                 int& vlen, unsigned int& interval) {
  // Here "ao=" is the state of the one output that the request selected; the overload below reads
  // a value for each of two outputs.
  return ReadReplyFields(*this, reply, {{"ao=", ao}, {"ai0en=", ai0en}, {"ai1en=", ai1en}, {"ai2en=", ai2en},
                                        {"ai3en=", ai3en}, {"mden=", mden}, {"vlen=", vlen},
                                        {"interval=", interval}});
}

int CCMDCA::CMD_ParseCASensorOut(CString reply, int& ao0alarm, int& ao1alarm, unsigned int& holdtime) {
  // Reads the "alarmoutcfg" reply, whose keys have nothing in common with those of the longer
  // overload.
  return ReadReplyFields(*this, reply, {{"ao0alarm=", ao0alarm}, {"ao1alarm=", ao1alarm}, {"holdtime=", holdtime}});
}

int CCMDCA::CMD_ParseCAEmail(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                             CString& smtpserver, CString& smtpuser, CString& smtppasswd, CString& toaddr,
                             unsigned int& interval) {
  // Has to stay in step with the options written by the longer CMD_SetCAEmail: a key is the
  // option's name with an equals sign in place of the leading dash.
  return ReadReplyFields(*this, reply, {{"ai0en=", ai0en}, {"ai1en=", ai1en}, {"ai2en=", ai2en}, {"ai3en=", ai3en},
                                        {"mden=", mden}, {"vlen=", vlen}, {"smtpserver=", smtpserver},
                                        {"smtpuser=", smtpuser}, {"smtppasswd=", smtppasswd}, {"toaddr=", toaddr},
                                        {"interval=", interval}});
}

int CCMDCA::CMD_ParseCAEmail(CString reply, CString& smtpserver, CString& smtpuser, CString& smtppasswd,
                             CString& toaddr) {
  return ReadReplyFields(*this, reply, {{"smtpserver=", smtpserver}, {"smtpuser=", smtpuser},
                                        {"smtppasswd=", smtppasswd}, {"toaddr=", toaddr}});
}

int CCMDCA::CMD_ParseCASMS(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden, int& vlen,
                           int& ai0smsen, int& ai1smsen, int& ai2smsen, int& ai3smsen, int& mdsmsen, int& vlsmsen,
                           CString& ai0str, CString& ai1str, CString& ai2str, CString& ai3str, CString& mdstr,
                           CString& vlstr, unsigned int& interval) {
  // Reads 19 fields: six event flags, six flags ending in smsen, six texts and the interval. The
  // names differ only in their endings, as in ai0en, ai0smsen and ai0str, so compare key and
  // variable closely when you edit a pair.
  return ReadReplyFields(*this, reply, {{"ai0en=", ai0en}, {"ai1en=", ai1en}, {"ai2en=", ai2en}, {"ai3en=", ai3en},
                                        {"mden=", mden}, {"vlen=", vlen}, {"ai0smsen=", ai0smsen},
                                        {"ai1smsen=", ai1smsen}, {"ai2smsen=", ai2smsen}, {"ai3smsen=", ai3smsen},
                                        {"mdsmsen=", mdsmsen}, {"vlsmsen=", vlsmsen}, {"ai0str=", ai0str},
                                        {"ai1str=", ai1str}, {"ai2str=", ai2str}, {"ai3str=", ai3str},
                                        {"mdstr=", mdstr}, {"vlstr=", vlstr}, {"interval=", interval}});
}

int CCMDCA::CMD_ParseCAAlarmCenter(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en, int& mden,
                                   int& vlen, CString& achost, unsigned int& acport, unsigned int& interval) {
  // Reads the "cacentercfg" reply; the overload below uses the same two keys for host and port on
  // the "accfg" reply.
  return ReadReplyFields(*this, reply, {{"ai0en=", ai0en}, {"ai1en=", ai1en}, {"ai2en=", ai2en}, {"ai3en=", ai3en},
                                        {"mden=", mden}, {"vlen=", vlen}, {"achost=", achost}, {"acport=", acport},
                                        {"interval=", interval}});
}

int CCMDCA::CMD_ParseCAAlarmCenter(CString reply, CString& achost, unsigned int& acport) {
  return ReadReplyFields(*this, reply, {{"achost=", achost}, {"acport=", acport}});
}

int CCMDCA::CMD_ParseCASensorIn(CString reply, int& acen, int& emailen, int& ao0en, int& ao1en, int& recorden,
                                int& ftpen, int& sounden, int& captureen, unsigned int& interval) {
  // Serves the replies of "ca2aicfg", "ca2host" and "ca2mdcfg", so adding or renaming a key here
  // affects three getters at once.
  return ReadReplyFields(*this, reply, {{"acen=", acen}, {"emailen=", emailen}, {"ao0en=", ao0en},
                                        {"ao1en=", ao1en}, {"recorden=", recorden}, {"ftpen=", ftpen},
                                        {"sounden=", sounden}, {"captureen=", captureen}, {"interval=", interval}});
}

int CCMDCA::CMD_ParseCAVL(CString reply, int& acen, int& emailen, int& ao0en, int& ao1en, int& sounden,
                          unsigned int& interval) {
  // The reduced set for "ca2vlcfg": five flags and the interval.
  return ReadReplyFields(*this, reply, {{"acen=", acen}, {"emailen=", emailen}, {"ao0en=", ao0en},
                                        {"ao1en=", ao1en}, {"sounden=", sounden}, {"interval=", interval}});
}

int CCMDCA::CMD_ParseHttpFtpTestStatus(CString reply, FTP_CLIENT_STATUS_E& status) {
  int value = 0;
  const int found = GetParam(reply, "teststatusclient=", ";", value);
  // Assigned even when the field is missing; status is then the enum value 0, so only the return
  // value tells a real 0 from an absent field.
  status = static_cast<FTP_CLIENT_STATUS_E>(value);
  return found;
}

int CCMDCA::CMD_ParseUploadFileFtp(CString reply, CString& server, unsigned int& port, CString& mode,
                                   CString& usrname, CString& passwd, CString& path, int& validday,
                                   int& delfileafterupload, int& uploadbrandwidth, CString& uploadstarttime,
                                   CString& uploadstoptime, CString& type, CString& filestarttime,
                                   CString& filestoptime, FTP_CLIENT_STATUS_E& statusclient, CString& filename) {
  // The first 14 fields are plain texts and numbers and are read as one list. If that fails,
  // statusclient and filename are not touched.
  if (!ReadReplyFields(*this, reply, {{"server=", server}, {"port=", port}, {"mode=", mode}, {"usrname=", usrname},
                                      {"passwd=", passwd}, {"path=", path}, {"validday=", validday},
                                      {"delfileafterupload=", delfileafterupload},
                                      {"uploadbrandwidth=", uploadbrandwidth}, {"uploadstarttime=", uploadstarttime},
                                      {"uploadstoptime=", uploadstoptime}, {"type=", type},
                                      {"filestarttime=", filestarttime}, {"filestoptime=", filestoptime}}))
    return 0;
  // The status is read like an int: a missing one reads 0.
  int status = 0;
  // Read outside the list because the output is an enum: the number goes into an int first and is
  // then cast.
  const int found = GetParam(reply, "statusclient=", ";", status);
  statusclient = static_cast<FTP_CLIENT_STATUS_E>(status);
  // The test comes after the assignment, so a reply without the status still stores 0 in
  // statusclient, but the file name is then not read.
  if (!found) return 0;
  // The text form of GetParam leaves filename unchanged when the field is missing, so on a result
  // of 0 it may still hold the caller's old text.
  return GetParam(reply, "filename=", ";", filename);
}

int CCMDCA::CMD_ParseSVSvrList(CString reply, int& enable, CString& svrlist, unsigned int& port, CString& linkserver,
                               unsigned int& linkport, int& linkstatus, CString& serial, CString& actsvraddr,
                               unsigned int& actsvrport, CString& version, CString& usragent, int& proxyenable,
                               unsigned int& proxyport, CString& proxyaddr, CString& proxylinkaddr,
                               unsigned int& proxylinkport, int& proxylinkstatus, int& mobilesize, int& livesize,
                               CString& actproxyaddr, unsigned int& actproxyport) {
  // The device's key order, which is not the order of the outputs.
  return ReadReplyFields(*this, reply, {{"enable=", enable}, {"svrlist=", svrlist}, {"port=", port},
                                        {"actsvraddr=", actsvraddr}, {"actsvrport=", actsvrport},
                                        {"version=", version}, {"usragent=", usragent}, {"linkserver=", linkserver},
                                        {"linkport=", linkport}, {"linkstatus=", linkstatus}, {"serial=", serial},
                                        {"proxyenable=", proxyenable}, {"proxyport=", proxyport},
                                        {"proxyaddr=", proxyaddr}, {"proxylinkaddr=", proxylinkaddr},
                                        {"proxylinkport=", proxylinkport}, {"proxylinkstatus=", proxylinkstatus},
                                        {"mobilesize=", mobilesize}, {"livesize=", livesize},
                                        {"actproxyaddr=", actproxyaddr}, {"actproxyport=", actproxyport}});
}
