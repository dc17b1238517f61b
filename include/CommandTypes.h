// Numbers and records that the device command classes take and return.
// The enumerations are fixed to 32 bits and define no named values: what
// each number means is the device's, and every 32-bit number is a valid
// value that travels unchanged.
#pragma once

#include <cstdint>

#include "platform/cstring.h"

// The device's audio codec ("codetype").
enum AUDIO_CODEC_FORMAT_E : int32_t {};
// The device's AMR bit rate ("amrbps").
enum Amr_Bps_E : int32_t {};
// A user's group or rights class ("group").
enum User_Power_E : int32_t {};
// The platform a device reports to ("platform").
enum PLATFORM_E : int32_t {};
// A firmware update step ("update -cmd").
enum UpdateFile_Type : int32_t {};

// One device user as the user list returns it. Texts are zero-terminated
// and cut to 259 bytes.
struct User_Dev_S {
  char name[260];
  char password[260];  // as the device reports it, in clear
  uint32_t group;      // a User_Power_E number
};

// Device-side recording: the recording status, what to do when the disk is
// full, how recording files are cut, and a snapshot's rotation.
enum E_DevRecord_Status : int32_t {};
enum E_DevDiskStrategy : int32_t {};
enum E_DevFileStrategy : int32_t {};
enum Jpeg_Rotation_E : int32_t {};

// One disk of a device. The name is zero-terminated and cut to 259 bytes;
// the sizes are in the device's unit.
struct Dev_DiskInfo_S {
  char name[260];
  uint32_t total;
  uint32_t free;
};
static_assert(sizeof(Dev_DiskInfo_S) == 268, "Dev_DiskInfo_S layout");

// One entry of a decoder device's strategy: a source device with its
// credentials (in clear, as the device reports them) and a time value.
struct Dev_Decode_Strategy_S {
  char name[260];
  char ip[260];
  char chn[260];
  uint32_t port;
  char user[260];
  char pwd[260];
  uint32_t time;
};
static_assert(sizeof(Dev_Decode_Strategy_S) == 1308, "Dev_Decode_Strategy_S layout");

// One channel of a device's encoder list: encoding (a VEncode_Format_E
// number), resolution class (VEncode_Type_E), video standard (VI_Standard_E)
// and video input, as the device reports them.
struct VEncode_Chn_S {
  uint32_t nFormat;
  uint32_t nEncType;
  uint32_t nStandard;
  uint32_t nVI;
};
static_assert(sizeof(VEncode_Chn_S) == 16, "VEncode_Chn_S layout");

// The same with the channel's frame rate, bit rate, key-frame interval,
// bit-rate mode and frame-rate preference.
struct VEncode_Chn_Full_S {
  uint32_t nFormat;
  uint32_t nEncType;
  uint32_t nStandard;
  uint32_t nVI;
  uint32_t nFps;
  uint32_t nBps;
  uint32_t nGop;
  int32_t nBrMode;
  int32_t nPreferFps;
};
static_assert(sizeof(VEncode_Chn_Full_S) == 36, "VEncode_Chn_Full_S layout");

// The network interface that PPPoE dials on ("nicsel").
enum Nic_Type : int32_t {};
// A device's chip family: 0 unknown, 1 "DM355", 2 "AMB_A2", 3 "DM365".
enum NVSDEV_Type : int32_t {};
// The size of a channel's second stream, on the scale of VEncode_Type_E.
enum VENC_SIZE_E : int32_t {};

// One access point a device sees. The name is third-party text (whatever
// the access point broadcasts), zero-terminated and cut to 259 bytes.
struct Wifi_AP_S {
  char szSSID[260];
  int32_t nEnc;  // the device's number for its encryption
};
static_assert(sizeof(Wifi_AP_S) == 264, "Wifi_AP_S layout");

// One device a recorder manages. Its password is the device's, in clear.
struct Nvr_Man_Nvs_S {
  char szName[260];
  char szAddr[260];
  char szUser[260];
  char szPwd[260];
  uint32_t nChn;
  uint32_t nPort;
  int32_t nOnline;
};
static_assert(sizeof(Nvr_Man_Nvs_S) == 1052, "Nvr_Man_Nvs_S layout");

// One address of a recorder interface (dotted IPv4 texts).
struct Nvr_Eth_S {
  char szIP[260];
  char szMask[260];
  char szGateway[260];
};
static_assert(sizeof(Nvr_Eth_S) == 780, "Nvr_Eth_S layout");

// One serial port of a recorder; the numbers (port type, baud rate, data
// bits, stop bits, parity) are the recorder's.
struct Nvr_ComSet_S {
  char szComName[260];
  int32_t nType;
  int32_t nBaud;
  int32_t nData;
  int32_t nStop;
  int32_t nCheck;
};
static_assert(sizeof(Nvr_ComSet_S) == 280, "Nvr_ComSet_S layout");

// One camera privacy mask as the mask list returns it. The name is
// zero-terminated and cut to 259 bytes.
struct Mask_Config {
  uint32_t id;
  char name[260];
  uint32_t width;   // in the device's units
  uint32_t height;  // in the device's units
};
static_assert(sizeof(Mask_Config) == 272, "Mask_Config layout");

// One motion detection area: on/off, the rectangle in the device's picture
// coordinates and the area's sensitivity threshold.
struct MD_Area_Ex_S {
  int32_t enable;
  CRect area;
  uint32_t thresh;
};
static_assert(sizeof(MD_Area_Ex_S) == 24, "MD_Area_Ex_S layout");

// One motion level the device reports for an area ("precent%d=").
struct MD_Mole_Ex_S {
  int32_t value;
};
static_assert(sizeof(MD_Mole_Ex_S) == 4, "MD_Mole_Ex_S layout");

// The status of a device's HTTP/FTP upload client ("statusclient",
// "teststatusclient"); the numbers are the device's.
enum FTP_CLIENT_STATUS_E : int32_t {};

// A PTZ action: 0..12 single-axis and lens actions numbered by the device,
// 13..16 the diagonal moves (up-left, down-left, up-right, down-right).
// Other values are refused by the PTZ commands.
enum PTZ_Type : int32_t {};

// One preset of a preset list, or one point of a patrol track (preset
// number in id, empty name, stay time in time). The name is zero-terminated
// and cut to 259 bytes.
struct PRESET_CONFIG_S {
  uint32_t id;
  char name[260];
  uint32_t time;
};
static_assert(sizeof(PRESET_CONFIG_S) == 268, "PRESET_CONFIG_S layout");

// One alarm host: its enable value and its zero-terminated description.
struct ALARM_HOST_S {
  int32_t enable;
  char desc[260];
};
static_assert(sizeof(ALARM_HOST_S) == 264, "ALARM_HOST_S layout");
