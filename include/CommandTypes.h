// Numbers and records that the device command classes take and return.
// The enumerations are fixed to 32 bits and define no named values: what
// each number means is the device's, and every 32-bit number is a valid
// value that travels unchanged.
#pragma once

#include <cstdint>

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
