// Fixtures of the file player tests: small AVI and MP4 files whose pictures
// carry their frame number (the simulated device's test picture), made at
// test time with libavcodec, CWriteAVIFile and CMP4Write; a draw observer
// that reads the number back from the draw callback's device context; a
// reference mu-law decoder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CDIRECTXDraw.h"
#include "CMP4Write.h"
#include "CWriteAVIFile.h"
#include "companion/mp4_fixtures.h"
#include "devicesim/media.h"
#include "platform/display.h"
#include "platform/kernel.h"
#include "platform/timer.h"
#include "platform/testhooks.h"
#include "platform/window.h"

namespace playertest {

using mp4test::Bytes;
using mp4test::Packet;
using mp4test::Vc;

// Encodes `frames` test pictures (frame number as a luma barcode); a key
// picture every gop, no B-frames.
inline std::vector<Packet> EncodeNumbered(Vc codec, int w, int h, int frames, int gop, int first = 0) {
  std::vector<uint8_t> y, u, v;
  return mp4test::EncodeVideo(codec, w, h, frames, gop, [&](int i, AVFrame* f) {
    devicesim::drawTestPicture(first + i, w, h, y, u, v);
    for (int r = 0; r < h; ++r) std::memcpy(f->data[0] + r * f->linesize[0], &y[size_t(r) * w], w);
    for (int r = 0; r < h / 2; ++r) {
      std::memcpy(f->data[1] + r * f->linesize[1], &u[size_t(r) * (w / 2)], w / 2);
      std::memcpy(f->data[2] + r * f->linesize[2], &v[size_t(r) * (w / 2)], w / 2);
    }
  });
}

inline const char* FourCC(Vc c) { return c == Vc::H264 ? "H264" : c == Vc::MPEG4 ? "MP4S" : "JPEG"; }

enum class Audio { None, G711, AMR };

struct AviSpec {
  Vc codec = Vc::H264;
  int width = 176, height = 144;
  int frames = 100;  // 4 s at 25 fps
  int gop = 10;
  const char* fourCC = nullptr;  // default from the codec
  bool audio = false;
  int audioBits = 8;  // declared bits of the mu-law track
  int audioBytes = 320;
};

// The mu-law bytes of frame i's audio chunk.
inline Bytes AviAudioChunk(const AviSpec& s, int i) { return mp4test::MulawTone(i * s.audioBytes, s.audioBytes); }

inline bool MakeAvi(const std::string& path, const AviSpec& s, std::vector<Packet>* encoded = nullptr) {
  std::vector<Packet> v = EncodeNumbered(s.codec, s.width, s.height, s.frames, s.gop);
  if (static_cast<int>(v.size()) != s.frames) return false;
  CWriteAVIFile w;
  if (!w.InitWriter(path.c_str())) return false;
  w.InitVideoInfo(s.width, s.height, 25, s.fourCC ? s.fourCC : FourCC(s.codec));
  if (s.audio) w.InitAudioInfo(1, 8000, s.audioBits, 7);
  for (int i = 0; i < s.frames; ++i) {
    w.WriteFrame(1, v[i].data.data(), static_cast<long>(v[i].data.size()));
    if (s.audio) {
      Bytes a = AviAudioChunk(s, i);
      w.WriteFrame(0, a.data(), static_cast<long>(a.size()));
    }
  }
  w.CloseFile();
  if (encoded) *encoded = v;
  return true;
}

struct Mp4Spec {
  Vc codec = Vc::H264;
  int width = 176, height = 144;
  int frames = 100;
  int gop = 10;
  DWORD frameTicks = 3600;  // 90 kHz per frame
  Audio audio = Audio::None;
  int audioMs = -1;  // audio length in ms (-1: as long as the video)
};

// G.711 audio: 160-byte blocks (20 ms) of the mu-law tone; AMR: one 20 ms
// frame per payload.
inline int Mp4AudioBlocks(const Mp4Spec& s) {
  int ms = s.audioMs >= 0 ? s.audioMs : static_cast<int>(int64_t(s.frames) * s.frameTicks / 90);
  return ms / 20;
}

inline bool MakeMp4(const std::string& path, const Mp4Spec& s, std::vector<Bytes>* amrFrames = nullptr) {
  std::vector<Packet> v = EncodeNumbered(s.codec, s.width, s.height, s.frames, s.gop);
  if (static_cast<int>(v.size()) != s.frames) return false;
  CMP4Write w;
  if (w.Open(path.c_str(), 1) != 0) return false;
  w.InitVideo(s.codec == Vc::MJPEG ? 26 : 96, CSize(s.width, s.height), "");
  if (s.audio == Audio::G711) w.InitAudio(0);
  if (s.audio == Audio::AMR) w.InitAudio(97);
  int blocks = s.audio == Audio::None ? 0 : Mp4AudioBlocks(s);
  std::vector<Bytes> amr;
  if (s.audio == Audio::AMR) amr = mp4test::EncodeAmrFrames(blocks, 7);
  auto writeAudio = [&](int k) {
    Bytes p = s.audio == Audio::G711 ? mp4test::MulawTone(k * 160, 160) : mp4test::AmrPayload({amr[k]});
    w.WriteFrame(0, p.data(), static_cast<int>(p.size()), static_cast<DWORD>(k) * 160);
  };
  // Interleaved by time: audio block b at b * 20 ms, frame i at i * ticks.
  int b = 0;
  for (int i = 0; i < s.frames; ++i) {
    DWORD vt = static_cast<DWORD>(i) * s.frameTicks;
    while (b < blocks && uint64_t(b) * 1800 <= vt) writeAudio(b++);
    if (s.codec == Vc::H264) {
      for (const Bytes& n : mp4test::SplitNals(v[i].data)) {
        Bytes unit = mp4test::WithStartCode(n);
        w.WriteFrame(1, unit.data(), static_cast<int>(unit.size()), vt);
      }
    } else {
      w.WriteFrame(1, v[i].data.data(), static_cast<int>(v[i].data.size()), vt);
    }
  }
  while (b < blocks) writeAudio(b++);
  if (amrFrames) *amrFrames = amr;
  return w.Close() == 0;
}

// Reference G.711 mu-law expansion (ITU-T G.711).
inline int16_t MulawDecode(uint8_t u) {
  u = static_cast<uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

inline Bytes MulawToPcm(const Bytes& mu) {
  Bytes out(mu.size() * 2);
  for (size_t i = 0; i < mu.size(); ++i) {
    int16_t s = MulawDecode(mu[i]);
    out[2 * i] = static_cast<uint8_t>(s & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
  }
  return out;
}

// Played PCM without the silence the device played while starved (whole
// 1000-byte halves of zeros).
inline Bytes PlayedWithoutSilence(const std::vector<BYTE>& played) {
  Bytes out;
  for (size_t i = 0; i + 1000 <= played.size(); i += 1000) {
    bool zero = true;
    for (size_t k = i; k < i + 1000 && zero; ++k) zero = played[k] == 0;
    if (!zero) out.insert(out.end(), played.begin() + i, played.begin() + i + 1000);
  }
  return out;
}

// One drawn picture as the draw callback saw it.
struct Drawn {
  int id;
  DWORD tick;
  std::thread::id thread;
  int width, height;
};

// Collects the frame numbers of drawn pictures through the draw callback.
class DrawObserver {
 public:
  static long Callback(long /*second*/, HDC dc, long first) {
    auto* self = reinterpret_cast<DrawObserver*>(static_cast<intptr_t>(first));
    self->OnDraw(dc);
    return 0;
  }
  long Value() { return static_cast<long>(reinterpret_cast<intptr_t>(this)); }

  void OnDraw(HDC dc) {
    NvsDcPixels px;
    int id = -1, w = 0, h = 0;
    if (NvsDcGetPixels(dc, &px) && px.pixels != nullptr) {
      w = px.width;
      h = px.height;
      if (px.format.dwFlags & DDPF_FOURCC) {
        id = devicesim::readFrameNumber(px.pixels, px.pitch, px.width, px.height);
      } else if (px.format.dwRGBBitCount == 32) {
        std::vector<uint8_t> luma(size_t(px.width) * 16);
        for (int r = 0; r < 16 && r < px.height; ++r)
          for (int c = 0; c < px.width; ++c) luma[size_t(r) * px.width + c] = px.pixels[r * px.pitch + c * 4 + 1];
        id = devicesim::readFrameNumber(luma.data(), px.width, px.width, 16);
      }
    }
    std::function<void(int)> hook;
    {
      std::lock_guard<std::mutex> l(m_mu);
      m_drawn.push_back({id, GetTickCount(), std::this_thread::get_id(), w, h});
      hook = m_hook;
    }
    if (hook) hook(id);
  }
  std::vector<Drawn> Get() {
    std::lock_guard<std::mutex> l(m_mu);
    return m_drawn;
  }
  std::vector<int> Ids() {
    std::vector<int> ids;
    for (const Drawn& d : Get()) ids.push_back(d.id);
    return ids;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m_mu);
    return m_drawn.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> l(m_mu);
    m_drawn.clear();
  }
  void SetHook(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> l(m_mu);
    m_hook = std::move(hook);
  }

 private:
  std::mutex m_mu;
  std::vector<Drawn> m_drawn;
  std::function<void(int)> m_hook;
};

inline bool WaitUntil(const std::function<bool()>& f, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

// A headless draw window and a message window.
struct Windows {
  NvsRecordingWindow draw{"player draw"};
  NvsRecordingWindow msg{"player messages"};
  // Views drawn at once need distinct places: overlapping windows share
  // the monitor's pixels.
  explicit Windows(int x = 0) { NvsTestSetWindowGeometry(draw.GetHwnd(), RECT{0, 0, 352, 288}, POINT{x, 0}, 0); }
  HWND Draw() const { return draw.GetHwnd(); }
  HWND Msg() const { return msg.GetHwnd(); }
  // The stop codes posted so far, in order.
  std::vector<int> StopCodes() const {
    std::vector<int> codes;
    for (auto& m : msg.Messages())
      if (m.msg == 0x4C8) codes.push_back(static_cast<int>(m.wParam));
    return codes;
  }
};

}  // namespace playertest
