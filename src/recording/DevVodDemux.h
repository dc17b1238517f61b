// Splits what a device sends on a stored-recording connection into its
// interleaved RTP frames and its text replies. Byte-fed: chunks in, frames
// and replies out, no socket, so it runs the same under a unit test.
//
// Channel 0 is video RTP and 2 audio RTP; 1, 3, 'b' and 'c' are passed over,
// as are frames on any other channel (traced) and frames of length 0.
// Bytes that begin neither a frame nor a reply drop everything buffered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class RtspFramer;

class DevVodDemux {
 public:
  class Handler {
   public:
    virtual ~Handler() {}
    // One RTP packet (isVideo 1 for channel 0, 0 for channel 2); valid during
    // the call. Returning false stops the demultiplexer at once.
    virtual bool OnRtp(uint8_t* packet, int length, int isVideo) = 0;
    // One complete reply (head and body), cut at a NUL inside.
    virtual bool OnReply(const char* text, size_t length) = 0;
  };

  // The accumulation buffer holds capacity bytes (1.5 MB for a session).
  explicit DevVodDemux(size_t capacity);
  ~DevVodDemux();
  DevVodDemux(const DevVodDemux&) = delete;
  DevVodDemux& operator=(const DevVodDemux&) = delete;

  // Delivers every complete unit; false when a handler asked to stop.
  bool Feed(const uint8_t* data, size_t length, Handler& handler);
  // Free room of the accumulation buffer (never 0 while the device follows
  // the format: a unit is at most 64 KiB + 4).
  size_t Room() const;
  size_t Buffered() const;
  void Reset();

 private:
  class Sink;
  std::unique_ptr<RtspFramer> m_pFramer;
};

// Length of the reply that begins text[0..n): its head up to the blank line
// and the body "Content-Length:" announces. 1 with *unit set when complete,
// 0 when more bytes are needed, -1 when the bytes can never form a reply
// (no "RTSP/1.0" start, no blank line within 4096 bytes, a length over 4096).
int DevVodReplyUnit(const uint8_t* text, size_t n, size_t* unit);
