// Cuts the byte stream of an RTSP connection into its units: interleaved
// "$" frames (channel, payload) and RTSP replies. Byte-fed: it owns the
// accumulation buffer and no socket, so framing is tested with chunk tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/memory.h"

class RtspFramer {
 public:
  // The receiver of the units. A handler returns false to stop the framer
  // at once (the session is stopping): nothing more is delivered from the
  // current chunk.
  class Sink {
   public:
    virtual ~Sink() {}
    // One frame on a known channel; the payload is valid during the call.
    virtual bool OnFrame(uint8_t channel, const uint8_t* payload, size_t length) = 0;
    // One complete reply: exactly its bytes, cut at a NUL inside.
    virtual bool OnReply(const char* text, size_t length) = 0;
    // A framing error or overflow, with the trace text to write.
    virtual void OnFramingError(const char* what) = 0;
  };

  // The largest reply unit (header, blank line and body).
  static const size_t kMaxReply = 4096;

  // How a session wants malformed input handled.
  struct Options {
    // Channel 'b' is known (live sessions) or unknown.
    bool acceptSearchChannel = true;
    // A frame on an unknown channel is reported ("channel") and its bytes
    // passed over, instead of dropping the buffer.
    bool skipUnknownChannels = false;
    // After a framing error the next chunk must begin a unit (true), or
    // accumulation simply starts again from the next byte received (false).
    bool resyncOnChunk = true;
  };

  // capacity: the most bytes held while waiting for the rest of a unit.
  // acceptSearchChannel: channel 'b' is known (live sessions) or unknown.
  explicit RtspFramer(size_t capacity, bool acceptSearchChannel = true);
  RtspFramer(size_t capacity, const Options& options);

  void SetCapacity(size_t capacity);
  size_t Capacity() const { return m_capacity; }
  // Drops what is held and waits for a chunk that begins a unit (or, without
  // resyncOnChunk, for the next byte).
  void Resync();
  void Reset();
  bool InResync() const { return m_resync; }
  size_t Fill() const { return m_fill; }

  // Appends one received chunk and delivers every complete unit in it.
  // Returns false when a sink handler asked to stop.
  bool Feed(const uint8_t* data, size_t length, Sink& sink);

 private:
  bool KnownChannel(uint8_t ch) const;
  // Delivers units from the front of the buffer until none is complete.
  // Returns false when a handler asked to stop.
  bool Drain(Sink& sink);
  void Consume(size_t n);

  // Valid bytes are m_buf[m_start .. m_start + m_fill): consumed units only
  // advance m_start, and the rest moves to the front once per chunk, so a
  // large chunk of many frames is not moved once per frame.
  void Compact();

  // Mapped: a capacity of megabytes costs only the pages the units fill.
  NvsLargeBuffer m_buf;
  size_t m_capacity;
  size_t m_start = 0;
  size_t m_fill = 0;
  bool m_resync = true;
  bool m_acceptSearch;
  bool m_skipUnknown = false;
  bool m_resyncOnChunk = true;
};
