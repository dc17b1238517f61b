// Sound devices of the platform stand-in layer: playback and capture buffers
// on a virtual backend (device lists, a log of the played PCM, a fed capture
// source, real-time or manual pacing, fault switches) and on SDL2.
#include "platform/audio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio_shared.h"
#include "platform/timer.h"
#include "platform/testhooks.h"

#if defined(NVS_HAVE_SDL2)
#include <SDL2/SDL.h>
#endif

// The four ids differ in Data2 and in the last byte, which is enough for IsEqualGUID to tell them
// apart in QueryInterface. They are this layer's own values, not the ones in the Windows headers,
// so callers have to pass these constants and not ids written out by hand.
const GUID IID_IUnknown = {0x6e7f0000u, 0x0001, 0x4e56, {0x53, 0x41, 0x55, 0x44, 0x00, 0x00, 0x00, 0x01}};
const GUID IID_IDirectSoundBuffer = {0x6e7f0000u, 0x0002, 0x4e56, {0x53, 0x41, 0x55, 0x44, 0x00, 0x00, 0x00, 0x02}};
const GUID IID_IDirectSoundBuffer8 = {0x6e7f0000u, 0x0003, 0x4e56, {0x53, 0x41, 0x55, 0x44, 0x00, 0x00, 0x00, 0x03}};
const GUID IID_IDirectSoundNotify = {0x6e7f0000u, 0x0004, 0x4e56, {0x53, 0x41, 0x55, 0x44, 0x00, 0x00, 0x00, 0x04}};

namespace {

// A soft limit: LogRun drops whole runs from the front and keeps the newest one whatever its size,
// so a single long run can grow past these 32 MiB.
constexpr size_t kPlayedLogLimit = 32u << 20;  // bytes kept in the played log
constexpr DWORD kMaxNotifyPositions = 1024;
// MakeDevices cuts names to this many bytes before it compares and hashes them, so two names that
// agree in their first 259 bytes count as the same name.
constexpr size_t kDescriptionLimit = 259;

using nvs_audio::Device;

// One playback or capture buffer. The COM objects hold it; the pacer and
// the SDL callbacks reach it too.
struct Core {
  // Guards the cursor, the running state, volume, frequency and notification list. logM, feedM and
  // unlockM may be taken while it is held; Layer::m is not, which is why callers ask Fault()
  // before they lock the buffer.
  std::mutex m;
  NvsAudioDirection direction = NVS_AUDIO_PLAYBACK;
  NvsAudioBackend backend = NVS_AUDIO_VIRTUAL;
  DWORD id = 0;
  std::vector<BYTE> data;
  WAVEFORMATEX fmt{};
  DWORD flags = 0;
  DWORD frequency = 0;
  LONG volume = 0;
  // Byte offset into data, less than its size. It stands for the play and the write position alike
  // (or capture and read), so CorePosition reports one value twice.
  DWORD cursor = 0;
  bool running = false;
  bool looping = false;
  uint64_t carry = 0;   // frames x 10^6 not yet moved
  uint64_t lastUs = 0;  // real pacing: time of the last move
  std::vector<DSBPOSITIONNOTIFY> notifies;
  uint64_t unlocks = 0;  // guarded by Layer::unlockM
  std::string deviceName;
  bool defaultDevice = true;
#if defined(NVS_HAVE_SDL2)
  SDL_AudioDeviceID sdlDevice = 0;
  SDL_AudioSpec sdlSpec{};
  SDL_AudioStream* sdlStream = nullptr;
  DWORD sdlStreamFrequency = 0;
#endif
};

// Process-wide state behind the buffers, the wave devices and the test controls. Each group of
// fields has its own mutex: m for settings, device lists and the registry, logM for the played
// log, feedM for the capture source, unlockM for the unlock counts. Threads that move a cursor
// thus don't block callers that only change settings.
struct Layer {
  std::mutex m;
  NvsAudioBackend backend = NVS_AUDIO_VIRTUAL;
  // Indexed by NvsAudioDirection, like lastOpened and defaultDevice below. SDL2 device lists are
  // not kept here but read anew in CurrentDevices.
  std::vector<Device> devices[2];
  NvsAudioClock clock = NVS_AUDIO_CLOCK_REAL;
  bool lockstep = true;
  DWORD lockstepTimeoutMs = 2000;
  // Indexed by NvsAudioFault. DS_OK (0) means the call works normally; another value is returned
  // by each matching call until it is changed or reset.
  HRESULT faults[NVS_AUDIO_FAULT_COUNT] = {};
  // Weak references, so the registry does not keep a buffer alive after its COM object has gone.
  // Users take strong copies through LiveVirtualCores before they lock a buffer.
  std::vector<std::weak_ptr<Core>> cores;  // virtual backend
  DWORD nextId = 1;
  // Buffers of both backends, counted in RegisterCore and UnregisterCore, while cores lists the
  // virtual ones alone.
  int live = 0;
  int lastOpened[2] = {-1, -1};
  size_t defaultDevice[2] = {0, 0};  // index of the system's default device

  // Pacer: runs while virtual buffers exist. Started and joined under
  // pacerLife, which the pacer itself never takes.
  std::mutex pacerLife;
  std::thread pacer;
  std::mutex pacerM;
  std::condition_variable pacerCv;
  bool pacerStop = false;

  std::mutex logM;
  std::deque<NvsPlayedRun> played;
  size_t playedBytes = 0;

  std::mutex feedM;
  // One queue for all capture buffers and wave inputs: a byte taken by one reader is gone for the
  // others.
  std::deque<BYTE> feed;

  std::mutex unlockM;
  std::condition_variable unlockCv;
  // Counts from process start and is not cleared by NvsVirtualAudioReset, so waiters must work
  // from a value they read earlier.
  uint64_t totalUnlocks = 0;


#if defined(NVS_HAVE_SDL2)
  bool sdlReady = false;
#endif
};

// Never destroyed: buffers may outlive static destruction at exit.
Layer& L() {
  static Layer* layer = new Layer;
  return *layer;
}

GUID GuidForName(NvsAudioDirection direction, const std::string& name, int occurrence) {
  // FNV-1a over direction, name and the number of earlier devices with the
  // same name, so equal names still get distinct, stable identities.
  auto hash = [&](uint64_t seed) {
    uint64_t h = seed;
    auto mix = [&h](BYTE b) {
      h ^= b;
      h *= 1099511628211ull;
    };
    mix(static_cast<BYTE>(direction));
    for (char ch : name) mix(static_cast<BYTE>(ch));
    // The zero byte ends the name, so that the name's last characters and the occurrence bytes
    // cannot run together into the same input.
    mix(0);
    for (int i = 0; i < 4; ++i) mix(static_cast<BYTE>(occurrence >> (8 * i)));
    return h;
  };
  uint64_t a = hash(14695981039346656037ull);
  // A second pass, seeded from the first result, supplies the other 64 bits of the GUID.
  uint64_t b = hash(a ^ 0x9E3779B97F4A7C15ull);
  GUID g;
  g.Data1 = static_cast<uint32_t>(a);
  g.Data2 = static_cast<uint16_t>(a >> 32);
  g.Data3 = static_cast<uint16_t>(a >> 48);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(b >> (8 * i));
  // IsNullGuid treats an all-zero GUID as a request for the default device. A nonzero Data1 keeps
  // a real device from being mistaken for that.
  if (g.Data1 == 0) g.Data1 = 1;
  return g;
}

std::vector<Device> MakeDevices(NvsAudioDirection direction, const std::vector<std::string>& names) {
  std::vector<Device> out;
  for (size_t i = 0; i < names.size(); ++i) {
    Device d;
    d.name = names[i].substr(0, kDescriptionLimit);
    int occurrence = 0;
    // Counts equal names among the earlier entries: for A, B, A the last one gets occurrence 1 and
    // thus a GUID different from the first. Inserting an equal name ahead of a device changes that
    // device's GUID.
    for (size_t j = 0; j < i; ++j) {
      if (out[j].name == d.name) ++occurrence;
    }
    d.guid = GuidForName(direction, d.name, occurrence);
    out.push_back(d);
  }
  return out;
}

// Takes no lock itself. It runs either inside the one-time initialization in Ready() or with
// Layer::m held in NvsVirtualAudioReset, and locking here would deadlock the second case.
void SetDefaultDevices(Layer& l) {
  l.devices[NVS_AUDIO_PLAYBACK] = MakeDevices(NVS_AUDIO_PLAYBACK, {"Virtual Audio Output"});
  l.devices[NVS_AUDIO_CAPTURE] = MakeDevices(NVS_AUDIO_CAPTURE, {"Virtual Audio Input"});
}

// Uses L() and not Ready(), because Ready() is still initializing its static object while this
// constructor runs and must not be entered again.
struct DefaultsOnce {
  DefaultsOnce() { SetDefaultDevices(L()); }
};
// Entry points come through here so that the default device lists exist before they are read. The
// language runs the static initialization once and makes other threads wait for it. Code that
// works on an existing buffer can use L() directly, since RegisterCore has already passed through
// here.
Layer& Ready() {
  static DefaultsOnce once;
  return L();
}

// Read at the start of the calls that can be made to fail, before the buffer is locked or changed,
// so an injected failure leaves the state as it was.
HRESULT Fault(NvsAudioFault f) {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.m);
  return l.faults[f];
}

bool IsNullGuid(const GUID* g) {
  if (g == nullptr) return true;
  GUID zero{};
  return IsEqualGUID(*g, zero);
}

// Accepts 8 or 16 bit PCM with one or two channels and requires the derived fields to agree with
// the basic ones. For 8000 Hz, mono, 16 bit, nBlockAlign must be 2 and nAvgBytesPerSec 16000. The
// cursor arithmetic later relies on nBlockAlign being right.
bool ValidFormat(const WAVEFORMATEX* f) {
  if (f == nullptr || f->wFormatTag != WAVE_FORMAT_PCM) return false;
  if (f->nChannels < 1 || f->nChannels > 2) return false;
  if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) return false;
  if (f->nSamplesPerSec < DSBFREQUENCY_MIN || f->nSamplesPerSec > DSBFREQUENCY_MAX) return false;
  if (f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8) return false;
  if (f->nAvgBytesPerSec != f->nSamplesPerSec * f->nBlockAlign) return false;
  return true;
}

// ---- moving a cursor ----------------------------------------------------------

void NoteUnlock(Core& c) {
  Layer& l = L();
  {
    std::lock_guard<std::mutex> g(l.unlockM);
    ++c.unlocks;
    ++l.totalUnlocks;
  }
  l.unlockCv.notify_all();
}

uint64_t UnlocksOf(Core& c) {
  std::lock_guard<std::mutex> g(L().unlockM);
  return c.unlocks;
}

void LogRun(DWORD id, DWORD frequency, LONG volume, const BYTE* p, size_t n) {
  Layer& l = L();
  std::lock_guard<std::mutex> g(l.logM);
  // Bytes join the last run while id, frequency and volume stay the same; a change in one of them
  // opens a new run. Two buffers playing at once therefore leave many short alternating runs in
  // the order their cursors moved.
  if (l.played.empty() || l.played.back().bufferId != id || l.played.back().frequency != frequency ||
      l.played.back().volume != volume) {
    NvsPlayedRun run;
    run.bufferId = id;
    run.frequency = frequency;
    run.volume = volume;
    l.played.push_back(std::move(run));
  }
  std::vector<BYTE>& out = l.played.back().data;
  out.insert(out.end(), p, p + n);
  l.playedBytes += n;
  // Whole runs go from the front, and the size check keeps at least the run just written, so
  // back() stays valid and new bytes are not lost.
  while (l.playedBytes > kPlayedLogLimit && l.played.size() > 1) {
    l.playedBytes -= l.played.front().data.size();
    l.played.pop_front();
  }
}

void LogPlayed(Core& c, DWORD from, DWORD count) {
  DWORD size = static_cast<DWORD>(c.data.size());
  // Splits the range where the ring wraps. With size 1000, from 900 and count 300 it logs 100
  // bytes at 900, then 200 bytes at 0. The data must not be empty, because the offset is taken
  // modulo its size; Step checks that before it calls.
  for (DWORD done = 0; done < count;) {
    DWORD pos = (from + done) % size;
    DWORD chunk = std::min(count - done, size - pos);
    LogRun(c.id, c.frequency, c.volume, c.data.data() + pos, chunk);
    done += chunk;
  }
}

void FillCaptured(Core& c, DWORD from, DWORD count) {
  Layer& l = L();
  BYTE silence = c.fmt.wBitsPerSample == 8 ? 0x80 : 0x00;
  DWORD size = static_cast<DWORD>(c.data.size());
  // Held for the whole range, so bytes fed meanwhile land after it and not in its middle. Once the
  // queue runs dry the rest is silence, which for 8-bit samples is the midpoint 0x80.
  std::lock_guard<std::mutex> g(l.feedM);
  for (DWORD i = 0; i < count; ++i) {
    BYTE b = silence;
    if (!l.feed.empty()) {
      b = l.feed.front();
      l.feed.pop_front();
    }
    c.data[(from + i) % size] = b;
  }
}

// Events of the positions within the `count` bytes that follow `from`.
void CrossedEvents(const Core& c, DWORD from, DWORD count, std::vector<HANDLE>* out) {
  DWORD size = static_cast<DWORD>(c.data.size());
  for (const DSBPOSITIONNOTIFY& n : c.notifies) {
    if (n.dwOffset == DSBPN_OFFSETSTOP || n.dwOffset >= size) continue;
    // Forward distance from the start of the move, with size added first so the unsigned
    // subtraction cannot go below zero. With size 1000, from 900 and count 200, offset 50 gives
    // 150 and is signalled, offset 900 gives 0 and is signalled too, while offset 100 gives 200
    // and waits for the next move.
    DWORD d = (n.dwOffset + size - from) % size;
    if (d < count) out->push_back(n.hEventNotify);
  }
}

// Distance from the cursor to the nearest notification position, or ~0.
uint64_t NearestPosition(const Core& c) {
  DWORD size = static_cast<DWORD>(c.data.size());
  // The largest value means no position is set; Step's test against the bytes to move then fails
  // and the move is not shortened.
  uint64_t best = ~0ull;
  for (const DSBPOSITIONNOTIFY& n : c.notifies) {
    if (n.dwOffset == DSBPN_OFFSETSTOP || n.dwOffset >= size) continue;
    uint64_t d = (n.dwOffset + size - c.cursor) % size;
    best = std::min(best, d);
  }
  return best;
}

uint64_t FramesFor(Core& c, uint64_t micros) {
  // Keeps the part of a frame that does not fit into this interval. At 44100 Hz, 1000 microseconds
  // give 44 frames and a carry of 100000; the tenth such call gives 45, so 10 ms make exactly 441
  // frames. Without the carry the cursor would fall behind the clock.
  uint64_t units = static_cast<uint64_t>(c.frequency) * micros + c.carry;
  c.carry = units % 1000000u;
  return units / 1000000u;
}

// Moves a virtual buffer's cursor by `bytes`, passing bytes to the log (play)
// or from the capture source (capture), and signals each position passed,
// with the buffer's lock released. In lockstep it then waits for the next
// Unlock of the buffer.
void Step(const std::shared_ptr<Core>& c, uint64_t bytes, bool lockstep, DWORD timeoutMs,
          std::unique_lock<std::mutex>& lk) {
  // The state is tested again on each pass, because the lock is released while events are
  // signalled and the consumer may have stopped the buffer or moved its cursor in between.
  while (bytes > 0 && c->running && !c->data.empty()) {
    DWORD size = static_cast<DWORD>(c->data.size());
    DWORD align = std::max<DWORD>(1, c->fmt.nBlockAlign);
    // At most one trip round the ring per pass, so CrossedEvents, which works modulo the size,
    // does not miss a repeated position.
    uint64_t move = std::min<uint64_t>(bytes, size);
    uint64_t nearest = NearestPosition(*c);
    if (nearest < bytes) {
      // Stops just behind the nearest position, rounded up to a whole frame. With 2-byte frames, a
      // distance of 159 gives 160 and a distance of 160 gives 162. The added 1 puts the position's
      // own byte inside the move; without it a position right at the cursor would give a move of 0
      // and the loop would not advance.
      uint64_t upTo = (nearest + 1 + align - 1) / align * align;
      move = std::min(move, upTo);
    }
    bool ended = false;
    // Without looping the move is cut to what is left: at cursor 900 of 1000 a request for 500
    // bytes moves 100. The buffer then stops with its cursor back at 0, and the remaining bytes
    // are dropped by the loop condition.
    if (!c->looping && c->cursor + move >= size) {
      move = size - c->cursor;
      ended = true;
    }
    DWORD from = c->cursor;
    DWORD count = static_cast<DWORD>(move);
    if (c->direction == NVS_AUDIO_PLAYBACK) {
      LogPlayed(*c, from, count);
    } else {
      FillCaptured(*c, from, count);
    }
    c->cursor = static_cast<DWORD>((from + move) % size);
    bytes -= move;
    if (ended) {
      c->running = false;
      c->cursor = 0;
    }
    std::vector<HANDLE> events;
    CrossedEvents(*c, from, count, &events);
    if (events.empty()) continue;
    // Read before the events are set. A quick consumer could answer between SetEvent and a later
    // read, its Unlock would already be counted, and the wait below would run to its timeout.
    uint64_t before = UnlocksOf(*c);
    // The woken consumer calls GetCurrentPosition, Lock and Unlock, which need this same mutex.
    // The cursor has already moved, so it sees the position as passed.
    lk.unlock();
    for (HANDLE e : events) SetEvent(e);
    if (lockstep) {
      Layer& l = L();
      std::unique_lock<std::mutex> u(l.unlockM);
      // Waits for an accepted Unlock of this buffer, not of another one. The result is not looked
      // at: a consumer that does not answer delays the move by timeoutMs and playback then goes
      // on.
      l.unlockCv.wait_for(u, std::chrono::milliseconds(timeoutMs), [&] { return c->unlocks > before; });
    }
    // Callers expect the lock to be held on return, and the loop condition reads guarded fields.
    lk.lock();
  }
}

// Copies strong references under Layer::m and returns with it released, so callers can lock the
// buffers one by one. A buffer released in the meantime keeps its memory until the copy is gone.
std::vector<std::shared_ptr<Core>> LiveVirtualCores() {
  Layer& l = L();
  std::vector<std::shared_ptr<Core>> out;
  std::lock_guard<std::mutex> g(l.m);
  for (auto& w : l.cores) {
    if (auto c = w.lock()) out.push_back(c);
  }
  return out;
}


void PacerLoop() {
  Layer& l = L();
  for (;;) {
    {
      std::unique_lock<std::mutex> g(l.pacerM);
      // Wakes about every 2 ms, or at once when StopPacerIfIdleLocked sets the flag. The length of
      // the wait need not be exact, as the bytes to move come from the measured time.
      l.pacerCv.wait_for(g, std::chrono::milliseconds(2), [&] { return l.pacerStop; });
      if (l.pacerStop) return;
    }
    NvsAudioClock clock;
    {
      std::lock_guard<std::mutex> g(l.m);
      clock = l.clock;
    }
    uint64_t now = NvsMonotonicUs();
    for (auto& c : LiveVirtualCores()) {
      std::unique_lock<std::mutex> lk(c->m);
      // The time was read before the buffer was locked, so Run may have stored a later start in
      // between. That case counts as 0 and does not wrap to a huge unsigned interval.
      uint64_t elapsed = now > c->lastUs ? now - c->lastUs : 0;
      // Updated for stopped buffers and under the manual clock too; otherwise the first real-time
      // move after a pause or a clock change would make up for the whole gap at once.
      c->lastUs = now;
      if (clock != NVS_AUDIO_CLOCK_REAL || !c->running) continue;
      uint64_t bytes = FramesFor(*c, elapsed) * std::max<DWORD>(1, c->fmt.nBlockAlign);
      // Real pacing does not wait for the consumer, as one slow reader would hold up the other
      // buffers served by this thread.
      Step(c, bytes, false, 0, lk);
    }
    if (clock == NVS_AUDIO_CLOCK_REAL) nvs_audio::WaveDevices::PaceAll(now);
  }
}

// Under pacerLife: the pacer runs while virtual buffers or wave devices exist.
void StartPacerLocked() {
  Layer& l = L();
  // A joinable thread object means the pacer is running; StopPacerIfIdleLocked joins it, which
  // makes it not joinable again.
  if (l.pacer.joinable()) return;
  {
    std::lock_guard<std::mutex> g(l.pacerM);
    // A previous stop leaves the flag set, and a new thread would leave its loop at once if it
    // were not cleared first.
    l.pacerStop = false;
  }
  l.pacer = std::thread(PacerLoop);
}

void StopPacerIfIdleLocked() {
  Layer& l = L();
  {
    std::lock_guard<std::mutex> g(l.m);
    // Layer::m is released at the end of this block, before the join below, because the pacer
    // takes it in each round and joining with it held would deadlock. AnyOpen runs with it held
    // and so must not call a function that locks it.
    if (!l.cores.empty() || nvs_audio::WaveDevices::AnyOpen()) return;
  }
  if (!l.pacer.joinable()) return;
  {
    std::lock_guard<std::mutex> g(l.pacerM);
    l.pacerStop = true;
  }
  l.pacerCv.notify_all();
  l.pacer.join();
}

// Gives the buffer its id and makes it visible to the pacer. Holding pacerLife across both the
// registration and the start keeps a simultaneous last release from stopping the pacer in between.
// SDL2 buffers are counted but not listed, as SDL's own callback moves their cursor.
void RegisterCore(const std::shared_ptr<Core>& c) {
  Layer& l = Ready();
  std::lock_guard<std::mutex> life(l.pacerLife);
  {
    std::lock_guard<std::mutex> g(l.m);
    c->id = l.nextId++;
    ++l.live;
    if (c->backend == NVS_AUDIO_VIRTUAL) {
      l.cores.erase(std::remove_if(l.cores.begin(), l.cores.end(),
                                   [](const std::weak_ptr<Core>& w) { return w.expired(); }),
                    l.cores.end());
      l.cores.push_back(c);
    }
  }
  if (c->backend == NVS_AUDIO_VIRTUAL) StartPacerLocked();
}

// Takes the buffer out of the registry and drops expired entries on the way. The pacer may be
// joined in here, so the caller must not hold a lock that the pacer needs, such as a buffer's
// mutex.
void UnregisterCore(Core* c) {
  Layer& l = L();
  std::lock_guard<std::mutex> life(l.pacerLife);
  {
    std::lock_guard<std::mutex> g(l.m);
    --l.live;
    l.cores.erase(std::remove_if(l.cores.begin(), l.cores.end(),
                                 [c](const std::weak_ptr<Core>& w) {
                                   auto s = w.lock();
                                   return !s || s.get() == c;
                                 }),
                  l.cores.end());
  }
  StopPacerIfIdleLocked();
}

// Two-part view of `bytes` bytes from `offset`.
HRESULT LockRange(Core& c, DWORD offset, DWORD bytes, LPVOID* part1, LPDWORD bytes1, LPVOID* part2,
                  LPDWORD bytes2, DWORD flags) {
  if (part1 == nullptr || bytes1 == nullptr) return DSERR_INVALIDPARAM;
  DWORD size = static_cast<DWORD>(c.data.size());
  // The flags replace the caller's arguments: the entire-buffer flag sets both offset and length,
  // the cursor flag the offset alone.
  if (flags & DSBLOCK_ENTIREBUFFER) {
    offset = 0;
    bytes = size;
  } else if (flags & DSBLOCK_FROMWRITECURSOR) {
    offset = c.cursor;
  }
  if (offset >= size || bytes == 0 || bytes > size) return DSERR_INVALIDPARAM;
  // A range past the end continues at the start: with size 1000, offset 900 and 300 bytes, part 1
  // is 100 bytes at 900 and part 2 is 200 bytes at 0. If such a range comes without room for the
  // second part it is refused, not shortened. The parts point straight into data, which is sized
  // in NewCore and not resized later.
  DWORD first = std::min(bytes, size - offset);
  if (first < bytes && (part2 == nullptr || bytes2 == nullptr)) return DSERR_INVALIDPARAM;
  *part1 = c.data.data() + offset;
  *bytes1 = first;
  if (part2 != nullptr) *part2 = first < bytes ? c.data.data() : nullptr;
  if (bytes2 != nullptr) *bytes2 = bytes - first;
  return DS_OK;
}

// The caller wrote in place, so nothing is copied here; the parts are just checked to lie within
// the data. They need not equal the parts of an earlier Lock.
HRESULT UnlockRange(Core& c, LPVOID part1, DWORD bytes1, LPVOID part2, DWORD bytes2) {
  BYTE* begin = c.data.data();
  BYTE* end = begin + c.data.size();
  auto inside = [&](LPVOID p, DWORD n) {
    BYTE* b = static_cast<BYTE*>(p);
    // The pointer is compared with both ends first, so that end - b cannot be negative when it is
    // turned into an unsigned size.
    return b >= begin && b <= end && n <= static_cast<size_t>(end - b);
  };
  if (part1 == nullptr || !inside(part1, bytes1)) return DSERR_INVALIDPARAM;
  if (part2 != nullptr && !inside(part2, bytes2)) return DSERR_INVALIDPARAM;
  return DS_OK;
}

HRESULT SetPositions(Core& c, DWORD count, LPCDSBPOSITIONNOTIFY positions) {
  HRESULT f = Fault(NVS_AUDIO_FAULT_POSITIONS);
  if (f != DS_OK) return f;
  if (count > kMaxNotifyPositions || (count > 0 && positions == nullptr)) return DSERR_INVALIDPARAM;
  std::lock_guard<std::mutex> g(c.m);
  // Positions can change only while the buffer is stopped. The entries are then checked before the
  // list is assigned, so one bad offset leaves the old list whole, and a count of 0 clears it.
  if (c.running) return DSERR_INVALIDCALL;
  for (DWORD i = 0; i < count; ++i) {
    if (positions[i].dwOffset != DSBPN_OFFSETSTOP && positions[i].dwOffset >= c.data.size()) {
      return DSERR_INVALIDPARAM;
    }
  }
  c.notifies.assign(positions, positions + count);
  return DS_OK;
}

// ---- SDL2 ------------------------------------------------------------------------
#if defined(NVS_HAVE_SDL2)

SDL_AudioFormat SdlFormat(const WAVEFORMATEX& f) { return f.wBitsPerSample == 8 ? AUDIO_U8 : AUDIO_S16SYS; }

void ApplyVolume(BYTE* p, size_t n, const WAVEFORMATEX& f, LONG volume) {
  if (volume >= 0) return;
  // The volume is in hundredths of a decibel, so -2000 is -20 dB and gives a gain of 0.1: a 16-bit
  // sample of 10000 becomes 1000. Unsigned 8-bit samples are scaled around 128, so 228 becomes
  // 138. Values of 0 and above leave the data unchanged.
  double gain = std::pow(10.0, volume / 2000.0);
  if (f.wBitsPerSample == 16) {
    for (size_t i = 0; i + 1 < n; i += 2) {
      int16_t s;
      std::memcpy(&s, p + i, 2);
      s = static_cast<int16_t>(std::lround(s * gain));
      std::memcpy(p + i, &s, 2);
    }
  } else {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<BYTE>(128 + std::lround((p[i] - 128) * gain));
  }
}

// Runs on SDL's audio thread and plays the part that Step has for virtual buffers. It converts
// ring data to the device's format until the request can be filled. Events are collected under the
// buffer's lock and set after its release, since the woken consumer needs that lock.
void SdlPlayback(void* user, Uint8* out, int len) {
  Core* c = static_cast<Core*>(user);
  std::vector<HANDLE> events;
  {
    std::lock_guard<std::mutex> g(c->m);
    if (!c->running || c->data.empty()) {
      std::memset(out, c->sdlSpec.silence, static_cast<size_t>(len));
      return;
    }
    // A stream's source rate is fixed when it is made, so a SetFrequency call is taken up here by
    // building a new one.
    if (c->sdlStream == nullptr || c->sdlStreamFrequency != c->frequency) {
      if (c->sdlStream != nullptr) SDL_FreeAudioStream(c->sdlStream);
      c->sdlStream = SDL_NewAudioStream(SdlFormat(c->fmt), static_cast<Uint8>(c->fmt.nChannels),
                                        static_cast<int>(c->frequency), c->sdlSpec.format,
                                        c->sdlSpec.channels, c->sdlSpec.freq);
      c->sdlStreamFrequency = c->frequency;
    }
    if (c->sdlStream == nullptr) {
      std::memset(out, c->sdlSpec.silence, static_cast<size_t>(len));
      return;
    }
    DWORD size = static_cast<DWORD>(c->data.size());
    DWORD align = std::max<DWORD>(1, c->fmt.nBlockAlign);
    std::vector<BYTE> chunk;
    while (c->running && SDL_AudioStreamAvailable(c->sdlStream) < len) {
      // Feeds up to 256 frames at a time (512 bytes for 16-bit mono), but not more than one trip
      // round the ring. Without looping it stops exactly at the end, so a cursor of 0 after the
      // move below means the buffer has played out.
      DWORD count = std::min<DWORD>(256 * align, size);
      if (!c->looping) count = std::min(count, size - c->cursor);
      chunk.resize(count);
      for (DWORD i = 0; i < count; ++i) chunk[i] = c->data[(c->cursor + i) % size];
      CrossedEvents(*c, c->cursor, count, &events);
      c->cursor = (c->cursor + count) % size;
      if (!c->looping && c->cursor == 0) c->running = false;
      ApplyVolume(chunk.data(), chunk.size(), c->fmt, c->volume);
      SDL_AudioStreamPut(c->sdlStream, chunk.data(), static_cast<int>(chunk.size()));
    }
    int got = SDL_AudioStreamGet(c->sdlStream, out, len);
    if (got < 0) got = 0;
    // Fills what the stream could not supply, for example after the end of a buffer that does not
    // loop.
    if (got < len) std::memset(out + got, c->sdlSpec.silence, static_cast<size_t>(len - got));
  }
  for (HANDLE e : events) SetEvent(e);
}

void SdlCapture(void* user, Uint8* in, int len) {
  Core* c = static_cast<Core*>(user);
  std::vector<HANDLE> events;
  {
    std::lock_guard<std::mutex> g(c->m);
    if (!c->running || c->data.empty()) return;
    // Converts the other way from playback: from the format the device delivers to the one the
    // buffer was created with.
    if (c->sdlStream == nullptr) {
      c->sdlStream = SDL_NewAudioStream(c->sdlSpec.format, c->sdlSpec.channels, c->sdlSpec.freq,
                                        SdlFormat(c->fmt), static_cast<Uint8>(c->fmt.nChannels),
                                        static_cast<int>(c->fmt.nSamplesPerSec));
    }
    if (c->sdlStream == nullptr) return;
    SDL_AudioStreamPut(c->sdlStream, in, len);
    DWORD size = static_cast<DWORD>(c->data.size());
    std::vector<BYTE> chunk(static_cast<size_t>(std::max(0, SDL_AudioStreamAvailable(c->sdlStream))));
    int got = SDL_AudioStreamGet(c->sdlStream, chunk.data(), static_cast<int>(chunk.size()));
    for (int i = 0; i < got; ++i) c->data[(c->cursor + static_cast<DWORD>(i)) % size] = chunk[static_cast<size_t>(i)];
    if (got > 0) {
      // The converter may return more bytes than the ring holds. The count is capped at the ring's
      // size, so a position is signalled once per callback at most.
      CrossedEvents(*c, c->cursor, static_cast<DWORD>(std::min<int>(got, static_cast<int>(size))), &events);
      c->cursor = static_cast<DWORD>((c->cursor + static_cast<DWORD>(got)) % size);
    }
  }
  for (HANDLE e : events) SetEvent(e);
}

// Called from Run on the first start; later starts find the device open. SDL may choose another
// format than the one asked for and reports it in sdlSpec, from which the callbacks build their
// converters. The device opens paused, and Run sets it going.
bool SdlOpen(Core& c) {
  if (c.sdlDevice != 0) return true;
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(c.fmt.nSamplesPerSec);
  want.format = SdlFormat(c.fmt);
  want.channels = static_cast<Uint8>(c.fmt.nChannels);
  want.samples = 512;
  want.callback = c.direction == NVS_AUDIO_PLAYBACK ? SdlPlayback : SdlCapture;
  want.userdata = &c;
  // A null name lets SDL pick the system's default device.
  const char* name = c.defaultDevice ? nullptr : c.deviceName.c_str();
  c.sdlDevice = SDL_OpenAudioDevice(name, c.direction == NVS_AUDIO_CAPTURE ? 1 : 0, &want, &c.sdlSpec,
                                    SDL_AUDIO_ALLOW_ANY_CHANGE);
  return c.sdlDevice != 0;
}

void SdlClose(Core& c) {
  // Has to come before the stream is freed, because a running callback may still use it. The
  // buffer's mutex must not be held here: the callback takes it, and closing waits for the
  // callback.
  if (c.sdlDevice != 0) SDL_CloseAudioDevice(c.sdlDevice);  // waits for a callback in flight
  c.sdlDevice = 0;
  if (c.sdlStream != nullptr) SDL_FreeAudioStream(c.sdlStream);
  c.sdlStream = nullptr;
}

std::vector<std::string> SdlDeviceNames(NvsAudioDirection direction) {
  std::vector<std::string> names;
  int n = SDL_GetNumAudioDevices(direction == NVS_AUDIO_CAPTURE ? 1 : 0);
  for (int i = 0; i < n; ++i) {
    const char* name = SDL_GetAudioDeviceName(i, direction == NVS_AUDIO_CAPTURE ? 1 : 0);
    if (name != nullptr) names.push_back(name);
  }
  return names;
}

#endif  // NVS_HAVE_SDL2

// Starts or stops a buffer's cursor (the caller holds no lock).
HRESULT Run(Core& c, bool run, bool looping) {
  std::lock_guard<std::mutex> g(c.m);
#if defined(NVS_HAVE_SDL2)
  if (c.backend == NVS_AUDIO_SDL2) {
    if (run && !SdlOpen(c)) return DSERR_NODRIVER;
    c.running = run;
    c.looping = looping;
    if (c.sdlDevice != 0) SDL_PauseAudioDevice(c.sdlDevice, run ? 0 : 1);
    return DS_OK;
  }
#endif
  // Timing starts afresh only when a stopped buffer starts. A second Play on a running buffer just
  // changes the looping flag and loses no elapsed time. The cursor is left alone, so Play after
  // Stop goes on from the same place.
  if (run && !c.running) {
    c.lastUs = NvsMonotonicUs();
    c.carry = 0;
  }
  c.running = run;
  c.looping = looping;
  return DS_OK;
}

// ---- COM objects ----------------------------------------------------------------

template <class Self>
class RefCounted {
 protected:
  std::atomic<ULONG> m_refs{1};
  ULONG DoAddRef() { return ++m_refs; }
  ULONG DoRelease(Self* self) {
    // Kept in a local variable because the object may be gone by the return. The count starts at 1
    // for the creator, so a new object is handed out without AddRef.
    ULONG left = --m_refs;
    if (left == 0) delete self;
    return left;
  }
};

std::shared_ptr<Core> NewCore(NvsAudioDirection direction, NvsAudioBackend backend, const std::string& device,
                              bool isDefault, const WAVEFORMATEX& fmt, DWORD bytes, DWORD flags) {
  auto c = std::make_shared<Core>();
  c->direction = direction;
  c->backend = backend;
  c->data.assign(bytes, 0);
  c->fmt = fmt;
  c->flags = flags;
  c->frequency = fmt.nSamplesPerSec;
  c->volume = 0;
  c->deviceName = device;
  c->defaultDevice = isDefault;
  // Comes last, because the pacer can reach the buffer as soon as it is registered and reads the
  // fields set above.
  RegisterCore(c);
  return c;
}

void DropCore(std::shared_ptr<Core>& c) {
#if defined(NVS_HAVE_SDL2)
  if (c->backend == NVS_AUDIO_SDL2) {
    std::lock_guard<std::mutex> g(c->m);
    // A callback that gets the mutex from here on plays silence or ignores its input. The lock
    // ends with this block, before SdlClose waits for the callback.
    c->running = false;
  }
  if (c->backend == NVS_AUDIO_SDL2) SdlClose(*c);
#endif
  // Done while this reference still exists, so the registry entry can be found by its address. The
  // pacer may hold a strong copy for the rest of its round, and the memory goes with the last
  // reference.
  UnregisterCore(c.get());
  c.reset();
}

// What the play and the capture buffer answer alike.
HRESULT CorePosition(Core& c, LPDWORD first, LPDWORD second) {
  HRESULT f = Fault(NVS_AUDIO_FAULT_POSITION);
  if (f != DS_OK) return f;
  std::lock_guard<std::mutex> g(c.m);
  if (first != nullptr) *first = c.cursor;
  if (second != nullptr) *second = c.cursor;
  return DS_OK;
}

HRESULT CoreLock(Core& c, DWORD offset, DWORD bytes, LPVOID* p1, LPDWORD n1, LPVOID* p2, LPDWORD n2, DWORD flags) {
  HRESULT f = Fault(NVS_AUDIO_FAULT_LOCK);
  if (f != DS_OK) return f;
  std::lock_guard<std::mutex> g(c.m);
  return LockRange(c, offset, bytes, p1, n1, p2, n2, flags);
}

HRESULT CoreUnlock(Core& c, LPVOID p1, DWORD n1, LPVOID p2, DWORD n2) {
  HRESULT hr;
  {
    std::lock_guard<std::mutex> g(c.m);
    hr = UnlockRange(c, p1, n1, p2, n2);
  }
  // Only an accepted Unlock counts, so a call with wrong pointers does not let a lockstep Step go
  // on.
  if (hr == DS_OK) NoteUnlock(c);
  return hr;
}

HRESULT CoreStart(Core& c, bool looping) {
  HRESULT f = Fault(NVS_AUDIO_FAULT_START);
  if (f != DS_OK) return f;
  return Run(c, true, looping);
}

// QueryInterface of an object that offers IUnknown only.
HRESULT QueryUnknownOnly(IUnknown* self, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualGUID(riid, IID_IUnknown)) return E_NOINTERFACE;
  *ppv = self;
  self->AddRef();
  return S_OK;
}

class PlayBuffer final : public IDirectSoundBuffer8, public IDirectSoundNotify, RefCounted<PlayBuffer> {
 public:
  explicit PlayBuffer(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
  // Runs on the thread that makes the last Release. If this was the last virtual buffer and no
  // wave device is open, that thread also waits for the pacer to end.
  ~PlayBuffer() override { DropCore(m_core); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // A query for IUnknown gives the same pointer as one for IDirectSoundBuffer, whichever
    // interface it came through, as COM's identity rule asks. The casts name a path because both
    // base interfaces bring their own IUnknown.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDirectSoundBuffer)) {
      *ppv = static_cast<IDirectSoundBuffer*>(static_cast<IDirectSoundBuffer8*>(this));
    } else if (IsEqualGUID(riid, IID_IDirectSoundBuffer8)) {
      HRESULT f = Fault(NVS_AUDIO_FAULT_BUFFER8);
      if (f != DS_OK) return f;
      *ppv = static_cast<IDirectSoundBuffer8*>(this);
    } else if (IsEqualGUID(riid, IID_IDirectSoundNotify)) {
      HRESULT f = Fault(NVS_AUDIO_FAULT_NOTIFY);
      if (f != DS_OK) return f;
      // Notification has to be asked for when the buffer is created, through the flag kept in the
      // core.
      if (!(m_core->flags & DSBCAPS_CTRLPOSITIONNOTIFY)) return E_NOINTERFACE;
      *ppv = static_cast<IDirectSoundNotify*>(this);
    } else {
      return E_NOINTERFACE;
    }
    DoAddRef();
    return S_OK;
  }
  ULONG AddRef() override { return DoAddRef(); }
  ULONG Release() override { return DoRelease(this); }

  HRESULT GetCurrentPosition(LPDWORD play, LPDWORD write) override { return CorePosition(*m_core, play, write); }
  HRESULT GetStatus(LPDWORD status) override {
    if (status == nullptr) return DSERR_INVALIDPARAM;
    std::lock_guard<std::mutex> g(m_core->m);
    *status = (m_core->running ? DSBSTATUS_PLAYING : 0) | (m_core->running && m_core->looping ? DSBSTATUS_LOOPING : 0);
    return DS_OK;
  }
  HRESULT GetVolume(LPLONG volume) override {
    if (volume == nullptr) return DSERR_INVALIDPARAM;
    if (!(m_core->flags & DSBCAPS_CTRLVOLUME)) return DSERR_INVALIDCALL;
    std::lock_guard<std::mutex> g(m_core->m);
    *volume = m_core->volume;
    return DS_OK;
  }
  HRESULT SetVolume(LONG volume) override {
    if (!(m_core->flags & DSBCAPS_CTRLVOLUME)) return DSERR_INVALIDCALL;
    if (volume < DSBVOLUME_MIN || volume > DSBVOLUME_MAX) return DSERR_INVALIDPARAM;
    std::lock_guard<std::mutex> g(m_core->m);
    m_core->volume = volume;
    return DS_OK;
  }
  HRESULT GetFrequency(LPDWORD frequency) override {
    HRESULT f = Fault(NVS_AUDIO_FAULT_FREQUENCY);
    if (f != DS_OK) return f;
    if (frequency == nullptr) return DSERR_INVALIDPARAM;
    if (!(m_core->flags & DSBCAPS_CTRLFREQUENCY)) return DSERR_INVALIDCALL;
    std::lock_guard<std::mutex> g(m_core->m);
    *frequency = m_core->frequency;
    return DS_OK;
  }
  HRESULT SetFrequency(DWORD frequency) override {
    HRESULT f = Fault(NVS_AUDIO_FAULT_FREQUENCY);
    if (f != DS_OK) return f;
    if (!(m_core->flags & DSBCAPS_CTRLFREQUENCY)) return DSERR_INVALIDCALL;
    // DSBFREQUENCY_ORIGINAL is let through ahead of the range check and turned into the format's
    // own rate below. The format itself stays as created, so the original rate can be restored at
    // a later time. The carry counts millionths of a frame and remains valid across the change.
    if (frequency != DSBFREQUENCY_ORIGINAL && (frequency < DSBFREQUENCY_MIN || frequency > DSBFREQUENCY_MAX)) {
      return DSERR_INVALIDPARAM;
    }
    std::lock_guard<std::mutex> g(m_core->m);
    m_core->frequency = frequency == DSBFREQUENCY_ORIGINAL ? m_core->fmt.nSamplesPerSec : frequency;
    return DS_OK;
  }
  HRESULT Lock(DWORD offset, DWORD bytes, LPVOID* p1, LPDWORD n1, LPVOID* p2, LPDWORD n2, DWORD flags) override {
    return CoreLock(*m_core, offset, bytes, p1, n1, p2, n2, flags);
  }
  HRESULT Unlock(LPVOID p1, DWORD n1, LPVOID p2, DWORD n2) override { return CoreUnlock(*m_core, p1, n1, p2, n2); }
  HRESULT Play(DWORD, DWORD, DWORD flags) override { return CoreStart(*m_core, (flags & DSBPLAY_LOOPING) != 0); }
  HRESULT Stop() override { return Run(*m_core, false, false); }
  HRESULT SetCurrentPosition(DWORD position) override {
    std::lock_guard<std::mutex> g(m_core->m);
    if (position >= m_core->data.size()) return DSERR_INVALIDPARAM;
    DWORD align = std::max<DWORD>(1, m_core->fmt.nBlockAlign);
    // Rounds down to the start of a frame: 1001 becomes 1000 with 4-byte frames. Starting inside a
    // frame would swap channels or sample bytes.
    m_core->cursor = position / align * align;
    return DS_OK;
  }

  HRESULT SetNotificationPositions(DWORD count, LPCDSBPOSITIONNOTIFY positions) override {
    return SetPositions(*m_core, count, positions);
  }

 private:
  std::shared_ptr<Core> m_core;
};

class CaptureBuffer final : public IDirectSoundCaptureBuffer, public IDirectSoundNotify, RefCounted<CaptureBuffer> {
 public:
  explicit CaptureBuffer(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
  ~CaptureBuffer() override { DropCore(m_core); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualGUID(riid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(static_cast<IDirectSoundCaptureBuffer*>(this));
    } else if (IsEqualGUID(riid, IID_IDirectSoundNotify)) {
      // Unlike PlayBuffer this asks for no creation flag, as CreateCaptureBuffer stores 0 for the
      // flags.
      HRESULT f = Fault(NVS_AUDIO_FAULT_NOTIFY);
      if (f != DS_OK) return f;
      *ppv = static_cast<IDirectSoundNotify*>(this);
    } else {
      return E_NOINTERFACE;
    }
    DoAddRef();
    return S_OK;
  }
  ULONG AddRef() override { return DoAddRef(); }
  ULONG Release() override { return DoRelease(this); }

  HRESULT GetCurrentPosition(LPDWORD capture, LPDWORD read) override { return CorePosition(*m_core, capture, read); }
  HRESULT Lock(DWORD offset, DWORD bytes, LPVOID* p1, LPDWORD n1, LPVOID* p2, LPDWORD n2, DWORD flags) override {
    // Lets just the entire-buffer flag through, so a stray bit cannot make LockRange replace the
    // offset by the cursor.
    return CoreLock(*m_core, offset, bytes, p1, n1, p2, n2, flags & DSBLOCK_ENTIREBUFFER);
  }
  HRESULT Unlock(LPVOID p1, DWORD n1, LPVOID p2, DWORD n2) override { return CoreUnlock(*m_core, p1, n1, p2, n2); }
  HRESULT Start(DWORD flags) override { return CoreStart(*m_core, (flags & DSCBSTART_LOOPING) != 0); }
  HRESULT Stop() override { return Run(*m_core, false, false); }

  HRESULT SetNotificationPositions(DWORD count, LPCDSBPOSITIONNOTIFY positions) override {
    return SetPositions(*m_core, count, positions);
  }

 private:
  std::shared_ptr<Core> m_core;
};

// What Open settled, kept by the device object. Buffers created from it later use this backend and
// device, even if the backend or the device list has been changed since.
struct OpenedDevice {
  NvsAudioBackend backend;
  std::string name;
  bool isDefault;
};

class DirectSound final : public IDirectSound8, RefCounted<DirectSound> {
 public:
  explicit DirectSound(OpenedDevice d) : m_device(std::move(d)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return QueryUnknownOnly(this, riid, ppv); }
  ULONG AddRef() override { return DoAddRef(); }
  ULONG Release() override { return DoRelease(this); }
  HRESULT SetCooperativeLevel(HWND, DWORD) override { return DS_OK; }
  HRESULT CreateSoundBuffer(LPCDSBUFFERDESC desc, IDirectSoundBuffer** buffer, LPUNKNOWN) override {
    if (buffer == nullptr) return DSERR_INVALIDPARAM;
    *buffer = nullptr;
    HRESULT f = Fault(NVS_AUDIO_FAULT_BUFFER);
    if (f != DS_OK) return f;
    // The order matters: desc is tested before its fields are read, and ValidFormat refuses a null
    // format before nBlockAlign is read through it. The last test makes the buffer hold at least
    // one frame.
    if (desc == nullptr || desc->dwSize < sizeof(DSBUFFERDESC) || (desc->dwFlags & DSBCAPS_PRIMARYBUFFER) ||
        !ValidFormat(desc->lpwfxFormat) || desc->dwBufferBytes < DSBSIZE_MIN ||
        desc->dwBufferBytes > DSBSIZE_MAX || desc->dwBufferBytes < desc->lpwfxFormat->nBlockAlign) {
      return DSERR_INVALIDPARAM;
    }
    auto core = NewCore(NVS_AUDIO_PLAYBACK, m_device.backend, m_device.name, m_device.isDefault,
                        *desc->lpwfxFormat, desc->dwBufferBytes, desc->dwFlags);
    *buffer = static_cast<IDirectSoundBuffer8*>(new PlayBuffer(std::move(core)));
    return DS_OK;
  }

 private:
  OpenedDevice m_device;
};

class DirectSoundCapture final : public IDirectSoundCapture, RefCounted<DirectSoundCapture> {
 public:
  explicit DirectSoundCapture(OpenedDevice d) : m_device(std::move(d)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return QueryUnknownOnly(this, riid, ppv); }
  ULONG AddRef() override { return DoAddRef(); }
  ULONG Release() override { return DoRelease(this); }
  HRESULT CreateCaptureBuffer(LPCDSCBUFFERDESC desc, IDirectSoundCaptureBuffer** buffer, LPUNKNOWN) override {
    if (buffer == nullptr) return DSERR_INVALIDPARAM;
    *buffer = nullptr;
    HRESULT f = Fault(NVS_AUDIO_FAULT_BUFFER);
    if (f != DS_OK) return f;
    if (desc == nullptr || desc->dwSize < sizeof(DSCBUFFERDESC) || !ValidFormat(desc->lpwfxFormat) ||
        desc->dwBufferBytes < DSBSIZE_MIN || desc->dwBufferBytes > DSBSIZE_MAX ||
        desc->dwBufferBytes < desc->lpwfxFormat->nBlockAlign) {
      return DSERR_INVALIDPARAM;
    }
    auto core = NewCore(NVS_AUDIO_CAPTURE, m_device.backend, m_device.name, m_device.isDefault,
                        *desc->lpwfxFormat, desc->dwBufferBytes, 0);
    *buffer = new CaptureBuffer(std::move(core));
    return DS_OK;
  }

 private:
  OpenedDevice m_device;
};

std::vector<Device> CurrentDevices(NvsAudioDirection direction, NvsAudioBackend* backend) {
  Layer& l = Ready();
  NvsAudioBackend b;
  std::vector<Device> list;
  {
    // Backend and list are read under one lock so that they belong together. The SDL2 list
    // replaces the stored one after its release, as asking SDL for names may take a while.
    std::lock_guard<std::mutex> g(l.m);
    b = l.backend;
    list = l.devices[direction];
  }
#if defined(NVS_HAVE_SDL2)
  if (b == NVS_AUDIO_SDL2) list = MakeDevices(direction, SdlDeviceNames(direction));
#endif
  if (backend != nullptr) *backend = b;
  return list;
}

HRESULT Enumerate(NvsAudioDirection direction, LPDSENUMCALLBACKA callback, LPVOID context) {
  if (callback == nullptr) return DSERR_INVALIDPARAM;
  std::vector<Device> list = CurrentDevices(direction, nullptr);
  if (list.empty()) return DS_OK;
  const char* primary = direction == NVS_AUDIO_PLAYBACK ? "Default Sound Device" : "Default Capture Device";
  // The default device comes first, with a null GUID that Open understands. A callback returning
  // FALSE ends the enumeration here or in the loop. No lock is held during the calls, and the GUID
  // and name pointers belong to a local list that ends with this function.
  if (!callback(nullptr, primary, "", context)) return DS_OK;
  for (Device& d : list) {
    if (!callback(&d.guid, d.name.c_str(), "nvsaudio", context)) break;
  }
  return DS_OK;
}

HRESULT Open(NvsAudioDirection direction, LPCGUID guid, OpenedDevice* out) {
  HRESULT f = Fault(NVS_AUDIO_FAULT_CREATE);
  if (f != DS_OK) return f;
  NvsAudioBackend backend;
  std::vector<Device> list = CurrentDevices(direction, &backend);
  if (list.empty()) return DSERR_NODRIVER;
  int index = -1;
  if (IsNullGuid(guid)) {
    // The configured default applies to null and all-zero GUIDs alike. A GUID that matches no
    // current device leaves the index at -1 and is refused, with no fallback to the default.
    index = static_cast<int>(nvs_audio::DefaultDeviceIndex(direction, list.size()));
  } else {
    for (size_t i = 0; i < list.size(); ++i) {
      if (IsEqualGUID(list[i].guid, *guid)) {
        index = static_cast<int>(i);
        break;
      }
    }
  }
  if (index < 0) return DSERR_NODRIVER;
  out->backend = backend;
  out->name = list[static_cast<size_t>(index)].name;
  // Follows how the device was asked for, not which one was found: the default device opened by
  // its own GUID is still opened by name under SDL2.
  out->isDefault = IsNullGuid(guid);
  Layer& l = L();
  std::lock_guard<std::mutex> g(l.m);
  l.lastOpened[direction] = index;
  return DS_OK;
}


}  // namespace

// ---- entry points -------------------------------------------------------------------

HRESULT DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context) {
  return Enumerate(NVS_AUDIO_PLAYBACK, callback, context);
}

HRESULT DirectSoundCaptureEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context) {
  return Enumerate(NVS_AUDIO_CAPTURE, callback, context);
}

HRESULT DirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* ds, LPUNKNOWN) {
  if (ds == nullptr) return DSERR_INVALIDPARAM;
  *ds = nullptr;
  OpenedDevice d;
  HRESULT hr = Open(NVS_AUDIO_PLAYBACK, device, &d);
  if (hr != DS_OK) return hr;
  *ds = new DirectSound(std::move(d));
  return DS_OK;
}

HRESULT DirectSoundCaptureCreate(LPCGUID device, LPDIRECTSOUNDCAPTURE* dsc, LPUNKNOWN) {
  if (dsc == nullptr) return DSERR_INVALIDPARAM;
  *dsc = nullptr;
  OpenedDevice d;
  HRESULT hr = Open(NVS_AUDIO_CAPTURE, device, &d);
  if (hr != DS_OK) return hr;
  *dsc = new DirectSoundCapture(std::move(d));
  return DS_OK;
}

// Affects devices opened from now on; existing ones keep their backend. On FALSE the previous
// backend stays selected, which includes the case where SDL starts but finds neither a playback
// nor a capture device.
BOOL NvsAudioSetBackend(NvsAudioBackend backend) {
  Layer& l = Ready();
  if (backend == NVS_AUDIO_SDL2) {
#if defined(NVS_HAVE_SDL2)
    {
      std::lock_guard<std::mutex> g(l.m);
      if (!l.sdlReady) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return FALSE;
        l.sdlReady = true;
      }
    }
    if (SdlDeviceNames(NVS_AUDIO_PLAYBACK).empty() && SdlDeviceNames(NVS_AUDIO_CAPTURE).empty()) return FALSE;
#else
    return FALSE;
#endif
  }
  std::lock_guard<std::mutex> g(l.m);
  l.backend = backend;
  return TRUE;
}

NvsAudioBackend NvsAudioGetBackend() {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.m);
  return l.backend;
}

void NvsVirtualAudioSetDevices(NvsAudioDirection direction, const std::vector<std::string>& names) {
  Layer& l = Ready();
  std::vector<Device> list = MakeDevices(direction, names);
  std::lock_guard<std::mutex> g(l.m);
  l.devices[direction] = std::move(list);
}

void NvsVirtualAudioSetClock(NvsAudioClock clock) {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.m);
  l.clock = clock;
}

void NvsVirtualAudioSetLockstep(BOOL on, DWORD timeoutMs) {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.m);
  l.lockstep = on != FALSE;
  l.lockstepTimeoutMs = timeoutMs;
}

void NvsVirtualAudioAdvance(DWORD ms) {
  Layer& l = Ready();
  bool lockstep;
  DWORD timeout;
  {
    std::lock_guard<std::mutex> g(l.m);
    // With the real clock the pacer moves the cursors, and moving them here as well would count
    // the time twice.
    if (l.clock != NVS_AUDIO_CLOCK_MANUAL) return;
    lockstep = l.lockstep;
    timeout = l.lockstepTimeoutMs;
  }
  // One millisecond at a time, all buffers in turn, so that buffers move
  // together and a consumer answering one buffer sees the others' time too.
  std::vector<std::shared_ptr<Core>> cores = LiveVirtualCores();
  // The list of buffers was taken once before the loop, so one created by a consumer during the
  // advance starts to move with the next call. With lockstep on, a consumer that does not answer
  // can hold up this call by the timeout at each event.
  for (DWORD t = 0; t < ms; ++t) {
    for (auto& c : cores) {
      std::unique_lock<std::mutex> lk(c->m);
      if (!c->running) continue;
      uint64_t bytes = FramesFor(*c, 1000) * std::max<DWORD>(1, c->fmt.nBlockAlign);
      Step(c, bytes, lockstep, timeout, lk);
    }
    nvs_audio::WaveDevices::StepAll(1000, lockstep, timeout);
  }
}

std::vector<NvsPlayedRun> NvsVirtualAudioPlayed() {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.logM);
  return std::vector<NvsPlayedRun>(l.played.begin(), l.played.end());
}

// Joins the runs in the order they were logged. With several buffers playing, their bytes are
// mixed run by run, and NvsVirtualAudioPlayed is the way to tell them apart.
std::vector<BYTE> NvsVirtualAudioPlayedBytes() {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.logM);
  std::vector<BYTE> out;
  out.reserve(l.playedBytes);
  for (const NvsPlayedRun& r : l.played) out.insert(out.end(), r.data.begin(), r.data.end());
  return out;
}

void NvsVirtualAudioClearPlayed() {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.logM);
  l.played.clear();
  l.playedBytes = 0;
}

void NvsVirtualAudioFeedCapture(const BYTE* pcm, size_t length) {
  if (pcm == nullptr || length == 0) return;
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.feedM);
  l.feed.insert(l.feed.end(), pcm, pcm + length);
}

size_t NvsVirtualAudioCapturePending() {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.feedM);
  return l.feed.size();
}

ULONGLONG NvsVirtualAudioUnlockCount() {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.unlockM);
  return l.totalUnlocks;
}

// The count is an absolute total, not a number of further unlocks: after reading 40 from
// NvsVirtualAudioUnlockCount, pass 43 to wait for three more. It returns TRUE at once if the total
// has already been reached.
BOOL NvsVirtualAudioWaitUnlocks(ULONGLONG count, DWORD timeoutMs) {
  Layer& l = Ready();
  std::unique_lock<std::mutex> g(l.unlockM);
  return l.unlockCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return l.totalUnlocks >= count; })
             ? TRUE
             : FALSE;
}

void NvsVirtualAudioSetFault(NvsAudioFault fault, HRESULT result) {
  if (fault < 0 || fault >= NVS_AUDIO_FAULT_COUNT) return;
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.m);
  l.faults[fault] = result;
}

int NvsVirtualAudioLastOpenedDevice(NvsAudioDirection direction) {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.m);
  return l.lastOpened[direction];
}

int NvsVirtualAudioLiveBuffers() {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.m);
  return l.live;
}

// Looks at virtual buffers alone, while NvsVirtualAudioLiveBuffers counts SDL2 ones as well. The
// buffers are locked in turn, so the sum is no single moment's picture while the pacer runs.
int NvsVirtualAudioRunningBuffers() {
  int n = 0;
  for (auto& c : LiveVirtualCores()) {
    std::lock_guard<std::mutex> g(c->m);
    if (c->running) ++n;
  }
  return n;
}

// Puts settings, faults, log and capture queue back to their starting state. The selected backend,
// open buffers, the id counter and the unlock totals stay as they are, so callers should release
// their buffers first if they need a clean start.
void NvsVirtualAudioReset() {
  Layer& l = Ready();
  {
    std::lock_guard<std::mutex> g(l.m);
    SetDefaultDevices(l);
    l.clock = NVS_AUDIO_CLOCK_REAL;
    l.lockstep = true;
    l.lockstepTimeoutMs = 2000;
    for (HRESULT& f : l.faults) f = DS_OK;
    l.defaultDevice[0] = l.defaultDevice[1] = 0;
    l.lastOpened[0] = l.lastOpened[1] = -1;
  }
  nvs_audio::WaveDevices::Reset();
  NvsVirtualAudioClearPlayed();
  std::lock_guard<std::mutex> g(l.feedM);
  l.feed.clear();
}

void NvsVirtualAudioSetDefaultDevice(NvsAudioDirection direction, size_t index) {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.m);
  // Stored unchecked, so it can be set before the matching device list. DefaultDeviceIndex
  // compares it with the number of devices when a device is opened.
  l.defaultDevice[direction] = index;
}

// ---- shared with the wave devices ----------------------------------------------------

namespace nvs_audio {

std::vector<Device> CurrentDevices(NvsAudioDirection direction, NvsAudioBackend* backend) {
  // The leading :: selects the function above; without it the call would find this one and
  // recurse. The same goes for ValidFormat and LogRun below.
  return ::CurrentDevices(direction, backend);
}

size_t DefaultDeviceIndex(NvsAudioDirection direction, size_t count) {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.m);
  // An index beyond the list falls back to the first device: 2 with two devices gives 0.
  return l.defaultDevice[direction] < count ? l.defaultDevice[direction] : 0;
}

void NoteOpened(NvsAudioDirection direction, int index) {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.m);
  l.lastOpened[direction] = index;
}

bool ValidFormat(const WAVEFORMATEX* f) { return ::ValidFormat(f); }

// Draws from the same counter as the buffers, so a wave device and a buffer cannot share an id and
// have their runs merged in the played log.
DWORD NextObjectId() {
  Layer& l = Ready();
  std::lock_guard<std::mutex> g(l.m);
  return l.nextId++;
}

void LogRun(DWORD id, DWORD frequency, LONG volume, const BYTE* p, size_t n) { ::LogRun(id, frequency, volume, p, n); }

void TakeCapture(BYTE* out, size_t n, BYTE silence) {
  Layer& l = L();
  std::lock_guard<std::mutex> g(l.feedM);
  // Fills the n bytes in full: with 100 bytes queued and 320 asked for, the first 100 come from
  // the queue and the other 220 are set to the caller's silence value.
  size_t fed = std::min(n, l.feed.size());
  std::copy(l.feed.begin(), l.feed.begin() + static_cast<std::ptrdiff_t>(fed), out);
  l.feed.erase(l.feed.begin(), l.feed.begin() + static_cast<std::ptrdiff_t>(fed));
  std::memset(out + fed, silence, n - fed);
}

// Discards queued input without copying it, so that the next reader starts behind it. Asking for
// more than is queued just empties the queue.
void DropCapture(size_t n) {
  Layer& l = L();
  std::lock_guard<std::mutex> g(l.feedM);
  size_t drop = std::min(n, l.feed.size());
  l.feed.erase(l.feed.begin(), l.feed.begin() + static_cast<std::ptrdiff_t>(drop));
}

// Runs the caller's change and starts the pacer under one hold of pacerLife, so a detach on
// another thread cannot find the layer idle in between. The change must not create or release a
// virtual or SDL2 buffer, because that takes pacerLife again and would deadlock.
void PacerAttach(const std::function<void()>& change) {
  Layer& l = Ready();
  std::lock_guard<std::mutex> life(l.pacerLife);
  change();
  StartPacerLocked();
}

void PacerDetach(const std::function<void()>& change) {
  Layer& l = Ready();
  std::lock_guard<std::mutex> life(l.pacerLife);
  // Comes before the idle test, which has to see the device as already closed; in the other order
  // the pacer would keep running after the last one.
  change();
  StopPacerIfIdleLocked();
}

}  // namespace nvs_audio
