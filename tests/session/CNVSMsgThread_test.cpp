// The alarm-message listener against the simulated device's alarm sender,
// inside a private network namespace (the listener binds every local
// address): each text a device sends on a connection of its own becomes one
// message to the host window; bad texts, silent and refused peers are closed
// and the listener goes on.
#include "CNVSMsgThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CTraceViewer.h"
#include "devicesim/alarm.h"
#include "devicesim/netns.h"
#include "platform/testhooks.h"
#include "platform/timer.h"

using devicesim::AlarmScript;
using devicesim::AlarmSender;
using Clock = std::chrono::steady_clock;

namespace {

const UINT kPort = 7200;

std::string ReadHeapText(WPARAM w, LPARAM) { return reinterpret_cast<CString*>(w)->GetString(); }
void FreeHeapText(WPARAM w, LPARAM) { delete reinterpret_cast<CString*>(w); }

// Records each message with the text its CString* shows during the call.
struct AlarmWindow {
  NvsRecordingWindow win;
  std::mutex mu;
  struct Got {
    UINT msg;
    LPARAM lParam;
    std::string text;
    const CString* ptr;
  };
  std::vector<Got> got;
  AlarmWindow() {
    win.SetOwnedTextAdapter({&ReadHeapText, &FreeHeapText});
    win.SetHook([this](UINT msg, WPARAM w, LPARAM l) {
      std::string t;
      if ((msg == WM_VIDEOLOSS || msg == WM_MOTIONDETECT || msg == WM_ALARMIN || msg == WM_PTZREQ) && w)
        t = reinterpret_cast<const CString*>(w)->GetString();
      std::lock_guard<std::mutex> g(mu);
      got.push_back({msg, l, t, reinterpret_cast<const CString*>(w)});
    });
  }
  HWND Hwnd() const { return win.GetHwnd(); }
  std::vector<Got> Got_() {
    std::lock_guard<std::mutex> g(mu);
    return got;
  }
  // Waits until n messages were handled to the end (the window's own copy
  // of each text included): the listener's text pointers are valid only
  // while it lives, so a test destroys it only after this.
  bool WaitFor(size_t n) { return win.WaitFor(n, 20000) && Got_().size() >= n; }
};

void InNetns(const std::function<void()>& body) {
  devicesim::NetnsResult r = devicesim::runInPrivateNetns([&]() -> int {
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (!r.ran) GTEST_SKIP() << r.reason;
  EXPECT_EQ(0, r.status) << "the checks inside the namespace failed (see above) " << r.reason;
}

bool Captured(const CTraceViewer& v, const std::string& text) {
  for (const std::string& t : v.GetCaptured())
    if (t.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(CNVSMsgThread, EachKindPostsItsMessageWithTheWholeText) {
  InNetns([] {
    AlarmWindow w;
    CNVSMsgThread l(w.Hwnd(), kPort);
    EXPECT_EQ(1, l.IsInitSuccess());
    l.ResumeThread();
    AlarmSender dev(kPort);
    struct Case {
      const char* text;
      UINT msg;
      LPARAM lParam;
    } cases[] = {{"TYPE=VIDEOLOSS;", WM_VIDEOLOSS, 0},           {"TYPE=MOTIONDETECT;CH=1;", WM_MOTIONDETECT, 0},
                 {"TYPE=ALARMIN0;", WM_ALARMIN, 0},             {"TYPE=ALARMIN1;", WM_ALARMIN, 1},
                 {"TYPE=ALARMIN2;", WM_ALARMIN, 2},             {"TYPE=ALARMIN3;", WM_ALARMIN, 3},
                 {"TYPE=PTZREQ;ip=127.0.0.9;auth=x;", WM_PTZREQ, 0}};
    for (const Case& c : cases) EXPECT_TRUE(dev.send(c.text).closedByListener) << c.text;
    ASSERT_TRUE(w.WaitFor(7));
    auto got = w.Got_();
    for (size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(cases[i].msg, got[i].msg) << i;
      EXPECT_EQ(cases[i].lParam, got[i].lParam) << i;
      EXPECT_EQ(cases[i].text, got[i].text) << i;
    }
    // An earlier message's pointer still reads its own text after later ones.
    EXPECT_EQ("TYPE=VIDEOLOSS;", std::string(got[0].ptr->GetString()));
    EXPECT_EQ("TYPE=MOTIONDETECT;CH=1;", std::string(got[1].ptr->GetString()));
  });
}

TEST(CNVSMsgThread, APtzRequestCopyIsFreedWhateverBecomesOfTheWindow) {
  // The namespace's leak check fails the run when a copy is lost.
  InNetns([] {
    AlarmSender dev(kPort);
    {
      // A dead window: the post fails and the copy is freed.
      HWND dead;
      {
        NvsRecordingWindow gone;
        dead = gone.GetHwnd();
      }
      CNVSMsgThread l(dead, kPort);
      l.ResumeThread();
      EXPECT_TRUE(dev.send("TYPE=PTZREQ;ip=127.0.0.9;auth=x;").closedByListener);
      EXPECT_TRUE(dev.send("TYPE=VIDEOLOSS;").closedByListener);
    }
    {
      // A window of this thread, which does not pump: the message stays
      // queued until the window is destroyed.
      HWND held = NvsCreateWindow("held", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
      CNVSMsgThread l(held, kPort);
      l.ResumeThread();
      EXPECT_TRUE(dev.send("TYPE=PTZREQ;ip=127.0.0.9;auth=y;").closedByListener);
      for (int i = 0; i < 200 && NvsTestPostedCount(held) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(1u, NvsTestPostedCount(held));
      EXPECT_TRUE(DestroyWindow(held));
    }
  });
}

TEST(CNVSMsgThread, TextsThatAreNotAlarmsPostNothingAndTheListenerGoesOn) {
  InNetns([] {
    NvsSetTestClock(0, 10.0);  // texts without a whole kind wait out the 3 s deadline in 0.3 s
    CTraceViewer traces;
    ASSERT_TRUE(traces.Create(CTraceViewer::SINK_CAPTURE));
    AlarmWindow w;
    CNVSMsgThread l(w.Hwnd(), kPort);
    l.ResumeThread();
    AlarmSender dev(kPort);
    const char* ignored[] = {"TYPE=VIDEOLOSS", "type=videoloss;", "TYPE=ALARMIN4;", "TYPE=TP;LEN=1;VALUE=a",
                             "XTYPE=A;TYPE=VIDEOLOSS;"};
    for (const char* t : ignored) EXPECT_TRUE(dev.send(t).closedByListener) << t;
    EXPECT_TRUE(dev.send(AlarmSender::mode(AlarmScript::Mode::ConnectClose)).connected);
    EXPECT_TRUE(dev.send(AlarmSender::mode(AlarmScript::Mode::Reset)).connected);
    // A text in pieces with a gap is read whole; one cut by a zero byte
    // ends there; a longer text before a shorter one leaves nothing behind.
    EXPECT_TRUE(dev.send(AlarmSender::pieces({"TYPE=VIDEO", "LOSS;"}, 100)).closedByListener);
    EXPECT_TRUE(dev.send(std::string("TYPE=ALARMIN2;\0tail", 19)).closedByListener);
    EXPECT_TRUE(dev.send("TYPE=MOTIONDETECT;" + std::string(200, 'x')).closedByListener);
    EXPECT_TRUE(dev.send("TYPE=VIDEOLOSS;").closedByListener);
    ASSERT_TRUE(w.WaitFor(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto got = w.Got_();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(WM_VIDEOLOSS, got[0].msg);
    EXPECT_EQ("TYPE=VIDEOLOSS;", got[0].text);
    EXPECT_EQ(WM_ALARMIN, got[1].msg);
    EXPECT_EQ(2, got[1].lParam);
    EXPECT_EQ("TYPE=ALARMIN2;", got[1].text);
    EXPECT_EQ(WM_MOTIONDETECT, got[2].msg);
    EXPECT_EQ("TYPE=VIDEOLOSS;", got[3].text);
    // Skipped kinds are traced, their text through the mask.
    EXPECT_TRUE(Captured(traces, "CNVSMsgThread::Run unknown message: TYPE=ALARMIN4;"));
    NvsClearTestClock();
  });
}

TEST(CNVSMsgThread, TextsAreBoundedTo260Bytes) {
  InNetns([] {
    AlarmWindow w;
    CNVSMsgThread l(w.Hwnd(), kPort);
    l.ResumeThread();
    AlarmSender dev(kPort);
    std::string t260 = AlarmSender::sized("TYPE=VIDEOLOSS;", 260);
    std::string t261 = AlarmSender::sized("TYPE=ALARMIN1;", 260, 'b') + "Z";
    ASSERT_EQ(261u, t261.size());
    auto r260 = dev.send(t260);
    auto r261 = dev.send(t261);
    EXPECT_TRUE(r260.closedByListener);
    EXPECT_TRUE(r261.closedByListener);
    ASSERT_TRUE(w.WaitFor(2));
    auto got = w.Got_();
    EXPECT_EQ(t260, got[0].text);
    EXPECT_EQ(t261.substr(0, 260), got[1].text) << "the 261st byte is not read";
  });
}

TEST(CNVSMsgThread, ManyConnectionsAtOnceEachPostOnce) {
  InNetns([] {
    AlarmWindow w;
    CNVSMsgThread l(w.Hwnd(), kPort);
    l.ResumeThread();
    AlarmSender dev(kPort);
    auto results = dev.sendMany(AlarmSender::text("TYPE=ALARMIN1;"), 40);
    for (const auto& r : results) EXPECT_TRUE(r.closedByListener);
    ASSERT_TRUE(w.WaitFor(40));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto got = w.Got_();
    EXPECT_EQ(40u, got.size());
    for (const auto& g : got) EXPECT_EQ("TYPE=ALARMIN1;", g.text);
  });
}

TEST(CNVSMsgThread, ASilentPeerIsClosedAtTheDeadlineAndDoesNotHoldOthers) {
  InNetns([] {
    NvsSetTestClock(0, 10.0);  // the 3 s deadline passes in 0.3 s
    AlarmWindow w;
    CNVSMsgThread l(w.Hwnd(), kPort);
    l.ResumeThread();
    AlarmSender dev(kPort);
    devicesim::AlarmResult silent;
    std::thread quiet([&] { silent = dev.send(AlarmSender::mode(AlarmScript::Mode::Silent, 5000)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = Clock::now();
    EXPECT_TRUE(dev.send("TYPE=VIDEOLOSS;").closedByListener);
    ASSERT_TRUE(w.WaitFor(1));
    auto posted = Clock::now() - t0;
    quiet.join();
    ASSERT_TRUE(silent.closedByListener);
    // Held for its deadline (3 s at ten times speed), then closed; the
    // valid text was read after it.
    EXPECT_GE(silent.closedAfter, std::chrono::milliseconds(250));
    EXPECT_LT(silent.closedAfter, std::chrono::milliseconds(1500));
    EXPECT_LT(posted, std::chrono::seconds(2));
    NvsClearTestClock();
  });
}

TEST(CNVSMsgThread, AllowListRefusesOtherPeers) {
  InNetns([] {
    CTraceViewer traces;
    ASSERT_TRUE(traces.Create(CTraceViewer::SINK_CAPTURE));
    AlarmWindow w;
    CNVSMsgThread l(w.Hwnd(), kPort);
    EXPECT_EQ(0, l.SetAllowedPeers({CString("127.0.0.1"), CString("localhost")}));
    EXPECT_EQ(1, l.SetAllowedPeers({CString("127.0.0.1")}));
    l.ResumeThread();
    AlarmSender dev(kPort);
    AlarmScript other = AlarmSender::text("TYPE=VIDEOLOSS;");
    other.from = "127.0.0.2";  // a loopback address too (127/8 is on lo)
    auto refused = dev.send(other);
    EXPECT_TRUE(refused.connected);
    EXPECT_TRUE(refused.closedByListener);
    AlarmScript mine = AlarmSender::text("TYPE=ALARMIN3;");
    mine.from = "127.0.0.1";
    EXPECT_TRUE(dev.send(mine).closedByListener);
    ASSERT_TRUE(w.WaitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto got = w.Got_();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(WM_ALARMIN, got[0].msg);
    EXPECT_TRUE(Captured(traces, "refused a connection from 127.0.0.2"));
  });
}

TEST(CNVSMsgThread, LifeCycle) {
  InNetns([] {
    CTraceViewer traces;
    ASSERT_TRUE(traces.Create(CTraceViewer::SINK_CAPTURE));
    AlarmWindow w;
    AlarmSender dev(kPort);
    {
      // Never resumed: destroyed at once.
      CNVSMsgThread l(w.Hwnd(), kPort);
      EXPECT_EQ(1, l.IsInitSuccess());
    }
    {
      // Destroyed while waiting for a connection.
      CNVSMsgThread l(w.Hwnd(), kPort);
      l.ResumeThread();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
      // Destroyed during a silent peer: prompt, the peer is closed, and a
      // text that peer would still send is never posted.
      devicesim::AlarmResult silent;
      std::thread quiet;
      auto t0 = Clock::now();
      {
        CNVSMsgThread l(w.Hwnd(), kPort);
        l.ResumeThread();
        quiet = std::thread([&] {
          silent = dev.send(AlarmSender::pieces({"TYPE=VIDEO", "LOSS;"}, 600));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        t0 = Clock::now();
      }
      EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
      quiet.join();
      EXPECT_TRUE(silent.closedByListener);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(w.Got_().empty());
    }
    {
      // A direct KillThread returns.
      CNVSMsgThread l(w.Hwnd(), kPort);
      l.ResumeThread();
      EXPECT_EQ(1, l.KillThread());
    }
    // A null window, a port in use, and a port above 65535 (its low bits).
    CNVSMsgThread none(nullptr, kPort);
    EXPECT_EQ(0, none.IsInitSuccess());
    EXPECT_TRUE(Captured(traces, "Recevie Message Windows Handle Invalide."));
    CNVSMsgThread first(w.Hwnd(), kPort);
    CNVSMsgThread second(w.Hwnd(), kPort);
    EXPECT_EQ(1, first.IsInitSuccess());
    EXPECT_EQ(0, second.IsInitSuccess());
    EXPECT_TRUE(Captured(traces, "CNVSMsgThread::CreateListenSocket bind Failed. Err = 98"));
    EXPECT_TRUE(Captured(traces, "Create Listen Socket Failed."));
    CNVSMsgThread high(w.Hwnd(), 65536 + kPort + 1);
    high.ResumeThread();
    EXPECT_TRUE(AlarmSender(kPort + 1).send("TYPE=VIDEOLOSS;").closedByListener);
    ASSERT_TRUE(w.WaitFor(1));
    EXPECT_EQ(WM_VIDEOLOSS, w.Got_().back().msg);
  });
}

TEST(CNVSMsgThread, SuspendedItReadsNothingUntilResumed) {
  InNetns([] {
    AlarmWindow w;
    CNVSMsgThread l(w.Hwnd(), kPort);
    l.ResumeThread();
    // The listener parks at its next poll round (at most 250 ms).
    EXPECT_EQ(0u, l.SuspendThread());
    AlarmSender dev(kPort);
    devicesim::AlarmResult held;
    std::thread t([&] {
      AlarmScript s = AlarmSender::text("TYPE=VIDEOLOSS;");
      s.waitCloseMs = 5000;
      held = dev.send(s);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(w.Got_().empty()) << "read while suspended";
    auto resumed = Clock::now();
    EXPECT_EQ(1u, l.ResumeThread());
    t.join();
    EXPECT_TRUE(held.closedByListener);
    ASSERT_TRUE(w.WaitFor(1));
    EXPECT_EQ(WM_VIDEOLOSS, w.Got_()[0].msg);
    EXPECT_LT(Clock::now() - resumed, std::chrono::seconds(2));
  });
}

TEST(CNVSMsgThreadParam, FirstKeysAndTheEndAfterTheBegin) {
  struct Peer : CNVSMsgThread {
    Peer() : CNVSMsgThread(nullptr, 0) {}
    using CNVSMsgThread::GetParam;
  } p;
  CString out("untouched");
  EXPECT_EQ(0, p.GetParam("TYPE=VIDEOLOSS", "TYPE=", ";", out));
  EXPECT_EQ("untouched", out);
  EXPECT_EQ(0, p.GetParam("VIDEOLOSS;", "TYPE=", ";", out));
  EXPECT_EQ("untouched", out);
  EXPECT_EQ(1, p.GetParam("XTYPE=A;TYPE=VIDEOLOSS;", "TYPE=", ";", out));
  EXPECT_EQ("A", out);
  EXPECT_EQ(1, p.GetParam("a;TYPE=;", "TYPE=", ";", out));  // end only before the key: the one after
  EXPECT_EQ("", out);
  EXPECT_EQ(0, p.GetParam("x TYPE=", "TYPE=", ";", out));   // the begin key at the end
  // An end key inside the begin key is not taken.
  EXPECT_EQ(1, p.GetParam("ab=cd=", "ab=", "=", out));
  EXPECT_EQ("cd", out);
}
