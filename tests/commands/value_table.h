// The shared table of host texts for the command value check
// (CMD_CheckTextValue), and a runner that puts every text through command
// class calls against the simulated device and checks the device's command
// log: an accepted text reaches the device inside exactly the expected line,
// a refused one sends nothing and gives 0.
//
// Every command class test runs the table through one Set and one Get of the
// class (see ValueCheckThroughEveryClass in device_test.cpp):
//   RunValueTable(*dev, {{"CMD_SetBps", [&](const CString& v) { return
//                           bps.CMD_SetBps(v, 2048); },
//                         [](const std::string& v) { return
//                           "enccfg -act set -chn " + v + " -bps 2048"; }}});
// Texts a class passes on by design without the check (raw option texts)
// stay out of it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "devicesim/device.h"
#include "platform/cstring.h"

struct TextValueCase {
  std::string text;
  bool ok;  // CMD_CheckTextValue accepts it
};

inline const std::vector<TextValueCase>& TextValueCases() {
  static const std::vector<TextValueCase> cases = {
      {"", true},
      {"1", true},
      {"1/2", true},
      {"cam-1", true},
      {"1-2", true},
      {"Front door", true},
      {"1 ", true},
      {"-8", true},   // a negative number is a value
      {"-", true},    // a lone dash is a value
      {"Caf\xc3\xa9-1", true},      // UTF-8 letter before '-'
      {"\xe4\xb8\xad-1", true},     // a CJK character before '-'
      {"-save", false},             // an option name
      {"-Save", false},
      {"1 -save 0", false},
      {"1  -", false},
      {"1\t-save 0", false},
      {"1\v-save 0", false},
      {"1\f-save 0", false},
      {"1\x01-save 0", false},
      {"1\x1f-save 0", false},
      {"1\x7f-save 0", false},
      {"1\xc2\xa0-save 0", false},  // U+00A0 as UTF-8
      {"1\xa0-save 0", false},      // U+00A0 as one Latin-1 byte
      {"1\xc2\x85-save 0", false},  // U+0085
      {"1\xe2\x80\x83-save 0", false},  // U+2003
      {"1\xe2\x80\x8b-save 0", false},  // U+200B
      {"1\xe3\x80\x80-save 0", false},  // U+3000
      {"1\xef\xbb\xbf-save 0", false},  // U+FEFF
      {"1\r", false},
      {"1\n", false},
      {"1\r\n-chn 2", false},
      {"1\rx", false},
      {std::string("1\0x", 3), false},
  };
  return cases;
}

// One command class call that puts its text argument into a line.
struct ValueProbe {
  std::string name;
  std::function<int(const CString&)> call;
  std::function<std::string(const std::string&)> line;  // the line an accepted text gives
  bool checkResult = true;  // false: a Get whose result depends on the reply's fields
};

// Runs every case of the table through every probe, with the device's record
// cleared before each call.
inline void RunValueTable(devicesim::Device& dev, const std::vector<ValueProbe>& probes) {
  for (const ValueProbe& p : probes) {
    for (const TextValueCase& c : TextValueCases()) {
      dev.clearRecord();
      const CString value(c.text.data(), static_cast<int>(c.text.size()));
      const int result = p.call(value);
      std::vector<std::string> sent;
      for (const auto& r : dev.record().requests)
        if (r.request.method == "CMD") sent.push_back(r.command);
      if (c.ok) {
        if (p.checkResult) {
          EXPECT_EQ(1, result) << p.name << " [" << c.text << "]";
        }
        EXPECT_EQ(std::vector<std::string>{p.line(c.text)}, sent) << p.name << " [" << c.text << "]";
      } else {
        EXPECT_EQ(0, result) << p.name << " [" << c.text << "]";
        EXPECT_TRUE(sent.empty()) << p.name << " [" << c.text << "]";
      }
    }
  }
}
