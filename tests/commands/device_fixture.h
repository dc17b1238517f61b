// The command-class tests against the simulated device: a session
// connected to a fresh device on loopback, the device's record of the
// command lines, and scripted replies.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CRTSPProtocol.h"
#include "devicesim/device.h"

namespace cmdtest {

using namespace devicesim;

inline unsigned OnRtp(unsigned char*, int, int, void*) { return 0; }

inline RTSP_CONNECT_S ConnRecord(uint16_t port) {
  RTSP_CONNECT_S r;
  std::memset(&r, 0, sizeof(r));
  r.stPreview.nConnectType = 1;
  r.stPreview.nPort = port;
  std::snprintf(r.stPreview.szStreamName, sizeof(r.stPreview.szStreamName), "%s", "ch0");
  std::snprintf(r.stPreview.szDevIP, sizeof(r.stPreview.szDevIP), "%s", "127.0.0.1");
  r.pfnRTPData = &OnRtp;
  return r;
}

inline std::vector<std::string> Commands(const Device& d) {
  std::vector<std::string> out;
  for (const auto& r : d.record().requests)
    if (r.request.method == "CMD") out.push_back(r.command);
  return out;
}

inline Reply Body(const std::string& body, int status = 0) {
  Reply r;
  r.status = status;
  r.body = body;
  return r;
}

class OnDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    dev.reset(new Device());
    dev->start();
    session.reset(new CRTSPProtocol());
    RTSP_CONNECT_S r = ConnRecord(dev->port());
    ASSERT_EQ(0, session->RTSP_Connect(&r));
  }
  void Authenticate() {
    ASSERT_EQ(0, session->RTSP_MakeAuthentication());
    ASSERT_EQ(RTP_RUNSTATE_AUTHENTICATED, session->RTSP_GetRTPRunState());
  }
  void TearDown() override {
    if (session) session->RTSP_DisConnect();
    session.reset();
    dev.reset();
  }
  std::unique_ptr<Device> dev;
  std::unique_ptr<CRTSPProtocol> session;
};

}  // namespace cmdtest
