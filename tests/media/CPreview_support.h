// Shared pieces of the live-view tests: the simulated device, a headless
// draw window and a reach into the view's queue and flags.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CAutoLock.h"
#include "CDIRECTXDraw.h"
#include "CPreview.h"
#include "devicesim/device.h"
#include "devicesim/media.h"
#include "media/PicturePool.h"
#include "platform/audio.h"
#include "platform/display.h"
#include "platform/window.h"
#include "platform/testhooks.h"

class CPreviewTestPeer {
 public:
  explicit CPreviewTestPeer(CPreview& v) : v(v) {}
  std::deque<std::shared_ptr<NvsPicture>>& Filled() { return v.m_FilledQueue; }
  void SetRunning(int r) { v.m_bRunning = r; }
  void SetFrameRate(int fps) { v.m_nFrameRate = fps; }
  int Interval() { return v.FrameIntervalMs(); }
  int Threshold() { return v.m_nImageThreshold; }
  int Buffering() { return v.m_bBuffering; }
  // The queued pictures' frame numbers (the device's test picture), oldest
  // first; -1 for a picture without one.
  std::vector<int> QueuedNumbers() {
    CAutoLock lock(&v.m_csPicture);
    std::vector<int> n;
    for (auto& p : v.m_FilledQueue) {
      n.push_back(devicesim::readFrameNumber(p->planes[0], p->strides[0], p->width, p->height));
    }
    return n;
  }
  CDIRECTXDraw* Renderer() { return v.m_pDirectDraw; }
  void SetAudio(int amr, int codec) {
    v.m_bAmr = amr;
    v.m_nAudioCodec = codec;
  }
  int WaitKey() { return v.m_bWaitKeyFrame; }
  int Amr() { return v.m_bAmr; }
  void SetEncoding(int e) { v.m_RTSPProtocol.m_emRTSPState.emVEncFormat = e; }
  unsigned Position() { return v.m_nPlayPosition; }
  UINT TimerId() { return v.m_nTimerId; }
  CPreview& v;
};

namespace lvtest {

inline PREVIEW_CONNECT_S Conn(uint16_t port, const char* stream, int transport, HWND draw = nullptr,
                              HWND msg = nullptr, const char* user = "", const char* pass = "") {
  PREVIEW_CONNECT_S r;
  std::memset(&r, 0, sizeof(r));
  r.hMsgWnd = msg;
  r.hDrawWnd = draw;
  r.nConnectType = transport;
  r.nPort = port;
  std::snprintf(r.szStreamName, sizeof(r.szStreamName), "%s", stream);
  std::snprintf(r.szDevIP, sizeof(r.szDevIP), "%s", "127.0.0.1");
  std::snprintf(r.szUserName, sizeof(r.szUserName), "%s", user);
  std::snprintf(r.szPassword, sizeof(r.szPassword), "%s", pass);
  return r;
}

inline bool WaitUntil(const std::function<bool()>& f, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// A headless draw window whose client area shows the view.
struct DrawWindow {
  NvsRecordingWindow win{"live view"};
  DrawWindow(int w = 352, int h = 288) {
    NvsTestSetWindowGeometry(win.GetHwnd(), RECT{0, 0, w, h}, POINT{0, 0}, 0);
  }
  HWND Hwnd() const { return win.GetHwnd(); }
  // Mean luminance of the four quadrants of the client area.
  bool Quadrants(double out[4]) const {
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    if (!NvsDisplayReadClient(win.GetHwnd(), &px, &w, &h) || w <= 0 || h <= 0) return false;
    double sum[4] = {0, 0, 0, 0};
    int n[4] = {0, 0, 0, 0};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint32_t c = px[size_t(y) * w + x];
        int lum = int(((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF)) / 3;
        int q = (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0);
        sum[q] += lum;
        n[q]++;
      }
    }
    for (int i = 0; i < 4; ++i) out[i] = n[i] ? sum[i] / n[i] : 0;
    return true;
  }
  // Mean chroma (BT.601, read back from RGB) of a 9x9 block centred at the
  // client area's fractions (fx, fy).
  bool ChromaAt(double fx, double fy, int& u, int& v) const {
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    if (!NvsDisplayReadClient(win.GetHwnd(), &px, &w, &h) || w <= 0 || h <= 0) return false;
    int cx = int(fx * w), cy = int(fy * h), su = 0, sv = 0, n = 0;
    for (int y = std::max(0, cy - 4); y <= std::min(h - 1, cy + 4); ++y)
      for (int x = std::max(0, cx - 4); x <= std::min(w - 1, cx + 4); ++x) {
        uint32_t c = px[size_t(y) * w + x];
        int pu, pv;
        devicesim::chromaFromRgb(int((c >> 16) & 0xFF), int((c >> 8) & 0xFF), int(c & 0xFF), pu, pv);
        su += pu;
        sv += pv;
        ++n;
      }
    if (n == 0) return false;
    u = su / n;
    v = sv / n;
    return true;
  }
  // True when the centres of the four quadrants show the colour pattern's
  // chroma of a w x h picture (within tol); `why` says what differed.
  bool ShowsColourPattern(int w, int h, std::string* why = nullptr, int tol = 12) const {
    for (int q = 0; q < 4; ++q) {
      double fx = (q & 1) ? 0.75 : 0.25, fy = (q & 2) ? 0.75 : 0.3;
      uint8_t eu, ev;
      devicesim::testPatternChroma(int(fx * w), int(fy * h), w, h, eu, ev);
      int u = 0, v = 0;
      if (!ChromaAt(fx, fy, u, v)) return false;
      if (std::abs(u - eu) > tol || std::abs(v - ev) > tol) {
        if (why)
          *why = "quadrant " + std::to_string(q) + ": U " + std::to_string(u) + " V " + std::to_string(v) +
                 ", expected U " + std::to_string(eu) + " V " + std::to_string(ev);
        return false;
      }
    }
    return true;
  }
  int Count(UINT msg) const {
    int c = 0;
    for (auto& m : win.Messages())
      if (m.msg == msg) ++c;
    return c;
  }
};

// Quadrant means of the device's test picture, as RGB luminance.
inline void PictureQuadrants(int n, int w, int h, double out[4]) {
  std::vector<uint8_t> y, u, v;
  devicesim::drawTestPicture(n, w, h, y, u, v);
  double sum[4] = {0, 0, 0, 0};
  int cnt[4] = {0, 0, 0, 0};
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      double l = (y[size_t(r) * w + c] - 16) * 255.0 / 219.0;
      int q = (r >= h / 2 ? 2 : 0) + (c >= w / 2 ? 1 : 0);
      sum[q] += l;
      cnt[q]++;
    }
  }
  for (int i = 0; i < 4; ++i) out[i] = sum[i] / cnt[i];
}

inline devicesim::Profile MakeProfile(devicesim::VideoCodec vc, devicesim::AudioCodec ac, int w = 352,
                                      int h = 288) {
  devicesim::Profile p;
  p.video.codec = vc;
  p.video.width = w;
  p.video.height = h;
  p.video.fps = 25;
  p.audio.codec = ac;
  p.audio.amrFrames = 2;
  return p;
}

// Bytes of the virtual playback device that are not silence.
inline size_t PlayedSound() {
  size_t n = 0;
  for (BYTE b : NvsVirtualAudioPlayedBytes())
    if (b != 0) ++n;
  return n;
}

}  // namespace lvtest
