// The simulated device: a loopback RTSP-dialect server with real media,
// scripted replies, a record of everything it received and fault modes.
// See tools/devicesim/README.md for how tests use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devicesim/media.h"
#include "devicesim/wire.h"

namespace devicesim {

enum class Persona { Device, Recorder };
enum class Pacing { RealTime, Burst };
enum class AcceptMode { Normal, Never, CloseAtOnce };

// What one stream name offers.
struct Profile {
  VideoSettings video;
  AudioSettings audio;
  SdpOptions sdp;
  int startFrame = 0;  // loop picture the stream starts with (P-first start: 1)
  bool contentBaseEcho = false;  // DESCRIBE reply carries "Content-Base:" with the request URL
  // G.711: the first audio packet after each key picture is a click (40
  // samples at full scale, alternating sign, then silence), for lip-sync checks.
  bool clickOnKey = false;
};

// Outbound write shaping of one connection.
struct WriteShaping {
  size_t pieceBytes = 0;  // > 0: every write is cut into pieces of this size
  int gapMs = 0;          // pause between pieces
  int coalesce = 0;       // > 1: units are held and written this many at a time
};

// Per-connection fault modes (device-wide defaults via Device::setFaults).
struct Faults {
  WriteShaping shaping;
  bool stopReading = false;     // the device stops reading from the client
  int closeAfterReplies = -1;   // >= 0: close after that many replies
  bool resetOnClose = false;    // close with RST instead of FIN
  bool silenceVideo = false;    // no video packets (replies go on)
  bool silenceAudio = false;    // no audio packets
  // Sees every RTP packet before it goes out (track 0 video, 1 audio);
  // may change it; returning false drops it.
  std::function<bool(int track, std::string& packet)> rtpFilter;
};

// A scripted answer.  status 0 keeps the device's own handling and status
// and only applies the changes below; any other status answers with that
// status and skips the request's effect (no stream set up, no key frame...).
struct Reply {
  int status = 0;
  std::string reason;  // empty: the standard reason text for status
  std::string body;    // replaces the default body when not empty
  std::vector<std::pair<std::string, std::string>> addHeaders;
  std::vector<std::string> dropHeaders;  // header names to leave out
  int delayMs = 0;          // wait before answering (the connection reads nothing meanwhile)
  bool omit = false;        // no reply at all
  bool deferToNext = false; // written after the reply to the next request
  bool staleFirst = false;  // a copy with the previous CSeq goes out first
  enum class CSeq { Echo, Wrong, Missing, LowerName, Stale } cseq = CSeq::Echo;
  std::string raw;          // non-empty: these bytes are written instead of a reply
  bool close = false;       // close the connection after this reply
  bool reset = false;       // ... with RST
};

enum class Match { Any, Exact, Prefix, Regex };

// A script rule.  The key it matches: the command text for CMD, the
// Content-Type for SET_PARAMETER, the URL for everything else.
struct Rule {
  std::string method;  // "" = any method
  Match match = Match::Any;
  std::string pattern;
  Reply reply;
  int times = -1;      // requests it answers; -1 = all
  int connection = -1; // -1 = any connection
};

struct DeviceConfig {
  std::string address = "127.0.0.1";  // 127.0.0.0/8 only
  uint16_t port = 0;                   // 0 = ephemeral
  Persona persona = Persona::Device;
  std::string user, password;          // checked on DESCRIBE when either is set
  Profile profile;                     // offered for every stream name ...
  std::map<std::string, Profile> streams;  // ... unless a name (or prefix) is listed here
  Pacing pacing = Pacing::RealTime;
  int frameLimit = -1;          // >= 0: stop the video after that many pictures
  int senderReportMs = -1;      // SR period on channels 1/3; -1: off for devices, 1000 for recorders
  bool closeOnTeardown = false;
  bool upperCaseSession = false;
  std::string sessionId;        // fixed session id; empty = generated
  int sessionTimeout = 60;
  AcceptMode accept = AcceptMode::Normal;
  int listenerRcvBuf = 0;       // > 0: SO_RCVBUF on the listener
  int backlog = 16;
  std::string multicastGroup = "239.255.42.1";
  uint16_t multicastPort = 16000;   // video; audio uses +2
  bool searchKeepsSending = false;  // records go on after VODSearchStop
  bool allowTcp = true, allowUdp = true, allowMulticast = true;  // transports SETUP accepts
};

struct RecordedRequest {
  int connection = 0;
  double time = 0;      // seconds since the device started
  Request request;      // raw bytes in request.raw
  std::string command;  // CMD: the body without its final CRLF
};

struct RecordedFrame {  // a '$' frame written by the client
  int connection = 0;
  double time = 0;
  uint8_t channel = 0;
  std::string payload;
};

struct RecordedChunk {  // bytes as they arrived
  int connection = 0;
  double time = 0;
  std::string bytes;
};

enum class OutKind { Reply, Rtp, Rtcp, Event, Search, Raw };

struct RecordedOut {
  int connection = 0;
  double time = 0;
  OutKind kind = OutKind::Reply;
  uint8_t channel = 0;    // for interleaved units
  std::string bytes;      // the unit as written (media: only the first 16 bytes)
  size_t size = 0;        // full size
};

struct TrackState {
  enum class Transport { None, Interleaved, Udp, Multicast } transport = Transport::None;
  int rtpChannel = -1, rtcpChannel = -1;  // interleaved
  int clientPort = 0;                      // UDP: the client's RTP port
  int serverPort = 0;                      // UDP/multicast: our port
  uint32_t packets = 0;
};

struct ConnectionInfo {
  int id = 0;
  int peerPort = 0;
  bool open = true;
  bool playing = false;
  std::string session;    // the id handed out
  std::string stream;     // path of the DESCRIBE URL
  int nptStart = -1;      // from the last PLAY's Range
  TrackState video, audio;
  int replies = 0;
  std::vector<double> announceTimes;
};

struct Record {
  std::vector<RecordedRequest> requests;
  std::vector<RecordedFrame> frames;
  std::vector<RecordedChunk> inbound;
  std::vector<RecordedOut> out;
  std::vector<ConnectionInfo> connections;
  std::vector<std::string> errors;  // malformed input, refused operations
  bool announceToRecorder = false;

  size_t count(const std::string& method) const;
  const RecordedRequest* last(const std::string& method) const;
  const ConnectionInfo* connection(int id) const;
};

class Device {
 public:
  explicit Device(DeviceConfig cfg = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Encodes the media, binds and starts listening.  Throws on failure.
  void start();
  void stop();

  uint16_t port() const;
  const DeviceConfig& config() const { return cfg_; }
  // "rtsp://127.0.0.1:<port>/<stream>".
  std::string url(const std::string& stream) const;

  // ---- script ----
  void addRule(Rule r);
  void clearRules();
  // Shorthand: reply to CMD whose text matches.
  void scriptCommand(Match m, const std::string& pattern, Reply r, int times = -1);
  // Records sent on channel 'b' after a VODSearchStart reply, cut into
  // frames of frameBytes (0 = one frame per record).
  void setSearchResults(std::vector<SearchRecord> records, size_t frameBytes = 0);

  // ---- faults ----
  void setFaults(const Faults& f);            // default and every open connection
  void setFaults(int connection, const Faults& f);
  void setVideo(const VideoSettings& v);      // switch the picture of every stream now (size change)

  // Runs action on the device's timer thread once delay has passed (a timed
  // fault: silence after 2 s, a close mid-stream...).  Actions must not call stop().
  void after(std::chrono::milliseconds delay, std::function<void(Device&)> action);

  // ---- unsolicited output ----
  // 'c' frame on one connection (-1 = all).  Held back until the client has
  // sent a request after DESCRIBE.
  void sendEvent(const std::string& text, int connection = -1);
  void sendSearchRecords(int connection, const std::vector<SearchRecord>& records, size_t frameBytes = 0);
  void sendFrame(int connection, uint8_t channel, const std::string& payload);
  void sendRaw(int connection, const std::string& bytes);
  void sendSenderReport(int connection, int track);  // track 0 video, 1 audio
  // A datagram to the client's UDP port of a track, from our server port or
  // from another 127.x address (fromAddress).
  void sendUdp(int connection, int track, const std::string& bytes, const std::string& fromAddress = "");
  void closeConnection(int connection, bool reset = false);

  // ---- record ----
  Record record() const;
  // Waits until pred holds over the record (evaluated after every change).
  bool waitFor(const std::function<bool(const Record&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  bool waitRequests(const std::string& method, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  void clearRecord();

  struct Impl;

 private:
  DeviceConfig cfg_;
  std::unique_ptr<Impl> impl_;
};

// Standard reason text of a status code ("Invalid status code" when unknown).
const char* reasonText(int status);

// True when the address is in 127.0.0.0/8.
bool isLoopback(const std::string& address);
// True when this process sits in a network namespace whose only interface is lo.
bool onlyLoopbackInterface();

}  // namespace devicesim
