// Kinds and states of a stream recorder (CRecord).
#pragma once

// The kind of a recording; part of its file name.
enum Record_Type {
  RECORD_TYPE_MANUAL = 0,    // "Manual"
  RECORD_TYPE_SCHEDULE = 1,  // "Schedule"
  RECORD_TYPE_ALARM = 2      // "Alarm   "; ends at its first file switch
};

// The device as a recorder sees it.
enum Device_Status {
  DEVICE_STATUS_OFFLINE = 0,
  DEVICE_STATUS_ONLINE = 1,
  DEVICE_STATUS_CONNECTING = 2
};

// Whether a recorder is writing a file.
enum Record_Status {
  RECORD_STATUS_STOPPED = 0,
  RECORD_STATUS_RECORDING = 1
};
