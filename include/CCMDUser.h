// The device's login requirement ("authen") and user accounts
// ("userpasswd"): list, add, delete, change a password or group, read a
// user's password or group. Passwords cross the network in clear, as the
// device's protocol has them; they never reach a trace, and command objects
// keep no copy beyond the call. A text holding CR, LF or NUL, or that would
// start another option (such as "x -group 0"), cannot be sent.
#pragma once

#include <vector>

#include "CCMDBase.h"
#include "CommandTypes.h"

class NVS_API CCMDUser : public CCMDBase {
 public:
  explicit CCMDUser(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDUser(const CCMDUser& other);
  CCMDUser& operator=(const CCMDUser& other);
  ~CCMDUser() override;

  // User and password 1..63 bytes; group 0, 1 or 2.
  int CMD_AddUser(CString user, CString password, User_Power_E group);
  // User and password 1..63 bytes.
  int CMD_SetUserPwd(CString user, CString password);
  // User 1..63 bytes; any group.
  int CMD_SetUserPower(CString user, User_Power_E group);
  // User 1..63 bytes.
  int CMD_DelUser(CString user);
  int CMD_SetAuthMode(int enable);

  // The password as the device reports it; untouched when missing.
  int CMD_GetUserPwd(CString user, CString& password);
  // Untouched when missing.
  int CMD_GetUserPower(CString user, User_Power_E& group);
  // enable is 0 when missing.
  int CMD_GetAuthMode(int& enable);
  // Replaces list by the device's users (1 also for none); an entry with a
  // field missing ends the list.
  int CMD_GetAllUser(std::vector<User_Dev_S>& list);

 protected:
  int CMD_ParseAllUser(CString reply, std::vector<User_Dev_S>& list);
  int CMD_ParseAuthEnable(CString reply, int& enable);
  int CMD_ParseUserPower(CString reply, User_Power_E& group);
  int CMD_ParsePasswd(CString reply, CString& password);

 private:
  // 1 for a user name or password of 1..63 bytes that may go into a line.
  static int CMD_CheckAccountText(const CString& text);
};
