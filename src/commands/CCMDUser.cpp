/*
 * Manages device accounts through the userpasswd command and the login switch through the authen
 * command. Setters check their texts, then format and send one command. Password and power queries
 * send the same get request and differ only in the field they take from the reply, while the full
 * listing is unpacked by CMD_ParseAllUser from numbered fields.
 */
#include "CCMDUser.h"

#include <cstdint>

namespace {

// Upper limit for names and passwords when accounts are added, changed or deleted; the lower limit
// beside it is 1.
const int kMaxAccountBytes = 63;

}  // namespace

CCMDUser::CCMDUser(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDUser::CCMDUser(const CCMDUser& other) : CCMDBase(other) {}

CCMDUser& CCMDUser::operator=(const CCMDUser& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDUser::~CCMDUser() {}

int CCMDUser::CMD_CheckAccountText(const CString& text) { return CMD_CheckTextValue(text, 1, kMaxAccountBytes); }

int CCMDUser::CMD_AddUser(CString user, CString password, User_Power_E group) {
  if (!CMD_CheckAccountText(user) || !CMD_CheckAccountText(password)) return 0;
  // The unsigned cast lets one comparison cover both ends: -1 becomes 4294967295 and is refused
  // like 3.
  if (static_cast<uint32_t>(group) > 2) return 0;
  CString reply;
  return CMD_SendFormat(reply, "userpasswd -act add -user %s -passwd %s -group %d", (LPCTSTR)user,
                        (LPCTSTR)password, CMD_Arg(group));
}

int CCMDUser::CMD_SetUserPwd(CString user, CString password) {
  if (!CMD_CheckAccountText(user) || !CMD_CheckAccountText(password)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "userpasswd -act set -user %s -passwd %s", (LPCTSTR)user, (LPCTSTR)password);
}

int CCMDUser::CMD_SetUserPower(CString user, User_Power_E group) {
  if (!CMD_CheckAccountText(user)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "userpasswd -act set -user %s -group %d", (LPCTSTR)user, CMD_Arg(group));
}

int CCMDUser::CMD_DelUser(CString user) {
  if (!CMD_CheckAccountText(user)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "userpasswd -act del -user %s", (LPCTSTR)user);
}

int CCMDUser::CMD_SetAuthMode(int enable) {
  CString reply;
  return CMD_SendFormat(reply, "authen -act set -enable %d", CMD_Arg(enable));
}

int CCMDUser::CMD_GetUserPwd(CString user, CString& password) {
  if (!CMD_CheckTextValue(user)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "userpasswd -act get -user %s", (LPCTSTR)user)) return 0;
  return CMD_ParsePasswd(reply, password);
}

int CCMDUser::CMD_GetUserPower(CString user, User_Power_E& group) {
  if (!CMD_CheckTextValue(user)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "userpasswd -act get -user %s", (LPCTSTR)user)) return 0;
  return CMD_ParseUserPower(reply, group);
}

int CCMDUser::CMD_GetAuthMode(int& enable) {
  CString reply;
  if (!CMD_SendFormat(reply, "authen -act list")) return 0;
  return CMD_ParseAuthEnable(reply, enable);
}

int CCMDUser::CMD_GetAllUser(std::vector<User_Dev_S>& list) {
  CString reply;
  if (!CMD_SendFormat(reply, "userpasswd -act list")) return 0;
  return CMD_ParseAllUser(reply, list);
}

int CCMDUser::CMD_ParseAllUser(CString reply, std::vector<User_Dev_S>& list) {
  list.clear();
  // Entries are numbered from 0 without gaps, and the first missing field ends the list. With
  // user0, passwd0, group0, user1 and passwd1 but no group1, only user 0 is added.
  for (int i = 0;; ++i) {
    User_Dev_S entry{};
    CString key, value;
    key.Format("user%d=", i);
    if (!GetParam(reply, key, ";", value)) break;
    CMD_CopyText(entry.name, sizeof(entry.name), value);
    key.Format("passwd%d=", i);
    if (!GetParam(reply, key, ";", value)) break;
    CMD_CopyText(entry.password, sizeof(entry.password), value);
    key.Format("group%d=", i);
    if (!GetParam(reply, key, ";", entry.group)) break;
    list.push_back(entry);
  }
  // A reply without user0 still returns 1, with the list emptied; 0 from CMD_GetAllUser means the
  // request itself failed.
  return 1;
}

int CCMDUser::CMD_ParseAuthEnable(CString reply, int& enable) { return GetParam(reply, "enable=", ";", enable); }

int CCMDUser::CMD_ParseUserPower(CString reply, User_Power_E& group) {
  unsigned int value = 0;
  if (!GetParam(reply, "group=", ";", value)) return 0;
  // The number is cast without a range check, so group can hold a value outside the named ones.
  group = static_cast<User_Power_E>(static_cast<int32_t>(value));
  return 1;
}

int CCMDUser::CMD_ParsePasswd(CString reply, CString& password) { return GetParam(reply, "passwd=", ";", password); }
