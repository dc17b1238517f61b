// The simulated device's stored-recording persona: a loopback server that
// plays recordings of its store over its RTSP dialect (DESCRIBE with the
// dialect's description keys, SETUP of track1/track2 interleaved, PLAY,
// PAUSE, GET_PARAMETER / SET_PARAMETER for frame position, speed and key
// frame, ANNOUNCE keep-alive, TEARDOWN), with the media of the shared media
// library, a record of every request and hooks for faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devicesim/media.h"
#include "devicesim/wire.h"

namespace devicesim {

// One recording of the store.
struct StoredRecording {
  int encoding = 2;  // "a=videoformat:": 2 H.264, 4 MPEG-4, 5 Motion JPEG; others stream H.264
  int width = 352;
  int height = 288;
  double fps = 25.0;   // described and paced; the encoder runs at the rounded rate
  uint32_t frames = 250;
  int keyInterval = 25;
  AudioCodec audio = AudioCodec::None;
  uint32_t audioFrames = 500;  // "a=audioframes:"
  int amrFrames = 3;           // 12.2 kbit/s frames per AMR packet
  int pcmuBytes = 160;
  // > 0: from frame switchAtFrame on, the pictures have this second size
  // (a new key picture with its parameter sets starts the change).
  int switchWidth = 0, switchHeight = 0;
  uint32_t switchAtFrame = 0;

  // ---- description variants ----
  bool upperCase = false;              // keys and "M=AUDIO" in capitals
  std::vector<std::string> dropKeys;   // dialect keys left out, e.g. "a=videoframerate:"
  bool noAudioFrames = false;          // m=audio without "a=audioframes:"
  std::string frameRateText;           // replaces the rate's value text ("nan", "12.5")
  std::string widthText, heightText;   // replace the size values ("0", "9000")
  std::string spropOverride;           // replaces the whole sprop-parameter-sets text
  bool noSdpType = false;              // Content-Type other than application/sdp
  bool contentBaseEcho = false;        // "Content-Base:" with the request URL (credentials included)
  size_t describePiece = 0;            // > 0: the DESCRIBE reply is written in pieces of this size
};

struct VodConfig {
  std::string address = "127.0.0.1";  // 127.0.0.0/8 only
  uint16_t port = 0;
  std::string user, password;  // checked on DESCRIBE when either is set (401)
  StoredRecording recording;   // served for every name not in store
  std::map<std::string, StoredRecording> store;
  std::string sessionHeader = "5D3F;timeout=60";
  double paceFactor = 1.0;       // > 1 sends faster than real time
  bool seekExact = false;        // a frame seek continues at f itself (P frames first)
  bool pauseReplyWithFrames = false;  // the PAUSE reply leaves in one write with the last frames
  bool closeOnTeardown = false;
  bool closeAtEnd = false;       // end of recording: close the connection (else only stop)
  bool reportFrameNo = true;     // GET_PARAMETER answers "videoframeno:" / "speed:"
  int iframeStatus = 200;        // answer to the key-frame request (then a key frame follows)
  size_t pieceBytes = 0;         // > 0: every write cut into pieces
  int coalesce = 0;              // > 1: units written this many at a time
};

struct VodConnection {
  int id = 0;
  bool open = true;
  bool playing = false;
  std::string name;          // recording name of the DESCRIBE URL
  uint32_t framesSent = 0;   // video frames sent
  uint32_t position = 0;     // next frame number
  uint32_t audioPackets = 0;
  int speed = 1;
  std::vector<double> announceTimes;
};

struct RecordedRequestVod {
  int connection = 0;
  double time = 0;   // seconds since the device started
  Request request;   // the exact bytes in request.raw
};

struct VodRecord {
  std::vector<RecordedRequestVod> requests;
  std::vector<VodConnection> connections;
  size_t count(const std::string& method) const;
};

class VodDevice {
 public:
  // Replaces the device's answer to a request: return true with the bytes
  // to write (empty: no answer at all); false keeps the device's own.
  using Hook = std::function<bool(int connection, const Request& req, std::string& reply)>;

  explicit VodDevice(VodConfig cfg = {});
  ~VodDevice();
  VodDevice(const VodDevice&) = delete;
  VodDevice& operator=(const VodDevice&) = delete;

  // Encodes the media, binds and listens. Throws on failure.
  void start();
  void stop();
  uint16_t port() const;

  void setHook(Hook h);
  // Raw bytes into the stream of a connection (-1: every open one).
  void sendRaw(int connection, const std::string& bytes);
  void closeConnection(int connection);

  VodRecord record() const;
  bool waitFor(const std::function<bool(const VodRecord&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  bool waitRequests(const std::string& method, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

  // The description the device gives for a recording (the body of DESCRIBE).
  static std::string describeBody(const StoredRecording& r);
  // RTP timestamp of frame n of a recording: base + n * 90000 / fps.
  static uint32_t frameTimestamp(const StoredRecording& r, uint32_t n);
  static const uint32_t kTimestampBase = 0x10000;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace devicesim
