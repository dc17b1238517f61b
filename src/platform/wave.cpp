// Wave devices of the sound stand-in: block-queue playback and capture on the
// sound layer's device lists. Headers play or fill in order at the format's
// byte rate (the virtual clock, or an SDL device per handle on the SDL2
// backend); each finished header comes back through the device's callback
// on one audio thread of the layer, which holds no lock of the layer while
// it calls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio.h"
#include "platform/audio_shared.h"
#include "platform/testhooks.h"
#include "platform/timer.h"

#if defined(NVS_HAVE_SDL2)
#include <SDL2/SDL.h>
#endif

using nvs_audio::Device;

// A wave device (its handle is a pointer to it, checked against the live set).
struct NvsWaveDevice {
  // Guards the queue, position, started, closed, volume, carry, lastUs and the SDL stream. Where
  // this lock and WaveLayer::cbM are held together, this one is taken first, as when Step calls
  // Post.
  std::mutex m;
  NvsAudioDirection direction = NVS_AUDIO_PLAYBACK;
  size_t index = 0;  // in its direction's device list
  DWORD id = 0;      // in the played log
  WAVEFORMATEX fmt{};
  NVS_WAVECALLBACK callback = nullptr;
  DWORD_PTR instance = 0;
  // Borrowed pointers: the caller keeps each header and its data alive until it comes back, since
  // Step and the SDL callbacks read and write through them. The front header is the one being
  // played or filled.
  std::deque<WAVEHDR*> queue;
  DWORD position = 0;  // bytes of the front header played or filled
  bool started = false;
  bool closed = false;  // set by a close that succeeds; every later call is refused
  // Low word left, high word right; all ones is full volume on both sides.
  DWORD volume = 0xFFFFFFFFu;
  // What Step could not turn into a whole sample frame, in millionths of a frame (0 to 999999).
  uint64_t carry = 0;
  // The monotonic time up to which PaceAll has already charged this device.
  uint64_t lastUs = 0;
  // Counts callbacks queued, and delivered follows it. One thread takes them in order, so
  // delivered reaching a remembered value of posted means that everything queued up to then has
  // come back.
  uint64_t posted = 0;     // guarded by WaveLayer::cbM
  uint64_t delivered = 0;  // guarded by WaveLayer::cbM
  // The SDL callbacks get only a raw pointer and make from this the shared_ptr that Post needs. It
  // is weak so that the device does not keep itself alive.
  std::weak_ptr<NvsWaveDevice> self;
  bool sdl = false;  // paced by an SDL device instead of the virtual clock
#if defined(NVS_HAVE_SDL2)
  SDL_AudioDeviceID sdlDevice = 0;
  SDL_AudioSpec sdlSpec{};
  SDL_AudioStream* sdlStream = nullptr;  // guarded by m
  std::atomic<bool> sdlRunning{false};   // capture unpaused
#endif
};

namespace {

// A fault switch: `result` while set; `atResult` once, at the countdown's end.
struct FaultSwitch {
  MMRESULT result = MMSYSERR_NOERROR;
  MMRESULT atResult = MMSYSERR_NOERROR;
  // Calls left until atResult is given; 0 means that no countdown is armed.
  unsigned countdown = 0;
};

// Lock order: life comes before m or cbM, and a device's own lock comes before cbM. The layer's m
// is not nested with a device's lock: code that needs both copies shared pointers out under m,
// releases it, and then locks the devices.
struct WaveLayer {
  std::mutex m;
  std::vector<std::shared_ptr<NvsWaveDevice>> waves;  // guarded by m
  FaultSwitch faults[NVS_WAVE_FAULT_COUNT];           // guarded by m
  std::map<size_t, DWORD> volumes;                    // output volume per device index, guarded by m

  // The callback thread runs while devices are open; started and joined under life.
  std::mutex life;
  std::thread thread;
  // Read without a lock by OnWaveThread; holds the empty id while no callback thread runs.
  std::atomic<std::thread::id> threadId{};

  std::mutex cbM;
  // Shared by the callback thread and by waiters with different conditions, hence notify_all at
  // each change: waking a single thread could pick one whose condition does not hold yet.
  std::condition_variable cbCv;
  struct Pending {
    std::shared_ptr<NvsWaveDevice> device;
    UINT msg;
    DWORD_PTR param;
  };
  std::deque<Pending> pending;  // guarded by cbM
  bool stop = false;            // guarded by cbM
  uint64_t delivered = 0;       // guarded by cbM
  uint64_t headersDone[2] = {0, 0};  // DONE/DATA callbacks delivered per direction, guarded by cbM
};

// Never destroyed: devices may outlive static destruction at exit.
WaveLayer& W() {
  static WaveLayer* layer = new WaveLayer;
  return *layer;
}

// Returns a copy, so callers can lock devices one by one without holding the layer's lock. The
// shared pointers keep a device valid even if it is closed meanwhile; its closed flag then makes
// Step do nothing.
std::vector<std::shared_ptr<NvsWaveDevice>> LiveWaves() {
  WaveLayer& w = W();
  std::lock_guard<std::mutex> g(w.m);
  return w.waves;
}

// Compares the handle by address and does not read through it, so a stale, null or wrong-direction
// handle gives an empty result. The returned shared pointer keeps the device alive for the rest of
// the caller's work.
std::shared_ptr<NvsWaveDevice> FindWave(NvsWaveDevice* h, NvsAudioDirection direction) {
  WaveLayer& w = W();
  std::lock_guard<std::mutex> g(w.m);
  for (auto& d : w.waves) {
    if (d.get() == h && d->direction == direction) return d;
  }
  return nullptr;
}

// The result that operation `f` gives now (counting the call for a switch set at the n-th call).
MMRESULT Fault(NvsWaveFault f) {
  WaveLayer& w = W();
  std::lock_guard<std::mutex> g(w.m);
  FaultSwitch& s = w.faults[f];
  // With countdown 3 and result 0, calls one and two give 0, the third gives atResult, and the
  // fourth gives 0 again because the countdown stays at 0.
  if (s.countdown > 0 && --s.countdown == 0) return s.atResult;
  return s.result;
}

// True inside a device callback. Code that waits for callbacks or joins their thread asks this
// first, as it would otherwise wait for itself.
bool OnWaveThread() { return std::this_thread::get_id() == W().threadId.load(); }

// Takes one callback at a time and calls it with cbM released, so the callback may queue headers
// again. The local Pending holds a shared pointer, which keeps the device alive through the call.
// On stop the loop still delivers what is pending before it ends.
void CallbackLoop() {
  WaveLayer& w = W();
  for (;;) {
    WaveLayer::Pending cb;
    {
      std::unique_lock<std::mutex> g(w.cbM);
      w.cbCv.wait(g, [&] { return w.stop || !w.pending.empty(); });
      if (w.pending.empty()) return;  // stopping, nothing left to deliver
      cb = std::move(w.pending.front());
      w.pending.pop_front();
    }
    NvsWaveDevice* d = cb.device.get();
    // A device opened without a callback still goes through here, so its counters advance and
    // waits on it end.
    if (d->callback != nullptr) d->callback(d, cb.msg, d->instance, cb.param, 0);
    {
      // Counted only after the callback has returned; a waiter that sees the new count knows the
      // callback is no longer running.
      std::lock_guard<std::mutex> g(w.cbM);
      ++d->delivered;
      ++w.delivered;
      if (cb.msg == WOM_DONE || cb.msg == WIM_DATA) ++w.headersDone[d->direction];
    }
    w.cbCv.notify_all();
  }
}

// Queues a callback. Callers hold the device's lock, so that what a reset or
// a close posts comes after every callback of the device posted before it.
void Post(const std::shared_ptr<NvsWaveDevice>& d, UINT msg, DWORD_PTR param) {
  WaveLayer& w = W();
  {
    std::lock_guard<std::mutex> g(w.cbM);
    w.pending.push_back({d, msg, param});
    ++d->posted;
  }
  w.cbCv.notify_all();
}

uint64_t PostedOf(const std::shared_ptr<NvsWaveDevice>& d) {
  std::lock_guard<std::mutex> g(W().cbM);
  return d->posted;
}

// Waits until the device's callbacks up to `mark` are delivered (one in
// flight included); at once on the callback thread itself, which would wait
// for itself.
void WaitDelivered(const std::shared_ptr<NvsWaveDevice>& d, uint64_t mark, DWORD timeoutMs) {
  if (OnWaveThread()) return;
  WaveLayer& w = W();
  std::unique_lock<std::mutex> g(w.cbM);
  if (timeoutMs == INFINITE) {
    // The mark was taken before the wait, so callbacks posted later do not prolong it.
    w.cbCv.wait(g, [&] { return d->delivered >= mark; });
  } else {
    // Running out of time is not reported; the caller simply goes on.
    w.cbCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return d->delivered >= mark; });
  }
}

// Advances a device on the virtual clock by `micros`: turns the time into bytes, moves them
// through the queued headers and posts a callback for each header completed. With lockstep it also
// waits, after releasing the device's lock, until those callbacks have run.
void Step(const std::shared_ptr<NvsWaveDevice>& d, uint64_t micros, bool lockstep, DWORD timeoutMs) {
  bool finished = false;
  {
    std::lock_guard<std::mutex> g(d->m);
    // SDL devices are paced by SDL's own audio thread; stepping them here as well would consume
    // their headers twice.
    if (d->closed || d->sdl) return;
    DWORD align = std::max<DWORD>(1, d->fmt.nBlockAlign);
    // At 44100 Hz a step of 1000 us gives 44100000 units: 44 whole frames and a carry of 100000.
    // Nine such steps leave 900000, so the tenth gives 45 frames and the sum is the exact 441 for
    // 10 ms.
    uint64_t units = static_cast<uint64_t>(d->fmt.nSamplesPerSec) * micros + d->carry;
    d->carry = units % 1000000u;
    // Divides before multiplying by the block size, so that only whole frames move: 44 frames of 4
    // bytes are 176 bytes.
    uint64_t bytes = units / 1000000u * align;
    if (d->direction == NVS_AUDIO_PLAYBACK) {
      // One step can span several headers. With 176 bytes due and 100 left in the front header,
      // that header finishes and the next one gives 76. Time that passes with an empty queue is
      // not made up later.
      while (bytes > 0 && !d->queue.empty()) {
        WAVEHDR* h = d->queue.front();
        DWORD take = static_cast<DWORD>(std::min<uint64_t>(bytes, h->dwBufferLength - d->position));
        nvs_audio::LogRun(d->id, d->fmt.nSamplesPerSec, static_cast<LONG>(d->volume),
                          reinterpret_cast<const BYTE*>(h->lpData) + d->position, take);
        d->position += take;
        bytes -= take;
        if (d->position >= h->dwBufferLength) {
          // The flags change before Post, so the callback finds the header done and out of the
          // queue, and may write it again at once.
          h->dwFlags = (h->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
          d->queue.pop_front();
          d->position = 0;
          Post(d, WOM_DONE, reinterpret_cast<DWORD_PTR>(h));
          finished = true;
        }
      }
    } else if (d->started) {
      // Unsigned 8-bit samples have their midpoint at 0x80, 16-bit samples at zero.
      BYTE silence = d->fmt.wBitsPerSample == 8 ? 0x80 : 0x00;
      while (bytes > 0) {
        if (d->queue.empty()) {  // nowhere to put it: the input is lost
          nvs_audio::DropCapture(static_cast<size_t>(bytes));
          break;
        }
        WAVEHDR* h = d->queue.front();
        DWORD take = static_cast<DWORD>(std::min<uint64_t>(bytes, h->dwBufferLength - d->position));
        nvs_audio::TakeCapture(reinterpret_cast<BYTE*>(h->lpData) + d->position, take, silence);
        d->position += take;
        bytes -= take;
        if (d->position >= h->dwBufferLength) {
          // Recorded length is set only when a header is full; Return sets it for one handed back
          // early.
          h->dwBytesRecorded = h->dwBufferLength;
          h->dwFlags = (h->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
          d->queue.pop_front();
          d->position = 0;
          Post(d, WIM_DATA, reinterpret_cast<DWORD_PTR>(h));
          finished = true;
        }
      }
    }
  }
  // Must come after the device's lock is released: the callback being waited for may call
  // waveOutWrite or waveInAddBuffer, which take that lock.
  if (lockstep && finished) WaitDelivered(d, PostedOf(d), timeoutMs);
}

// ---- SDL2: a real device per handle ------------------------------------------------
#if defined(NVS_HAVE_SDL2)

SDL_AudioFormat SdlFormat(const WAVEFORMATEX& f) { return f.wBitsPerSample == 8 ? AUDIO_U8 : AUDIO_S16SYS; }

// The volume word as a gain: left in the low word, right in the high word,
// mono at the low word.
void ApplyGain(BYTE* p, size_t n, const WAVEFORMATEX& f, DWORD volume) {
  // Full volume leaves the samples untouched.
  if (volume == 0xFFFFFFFFu) return;
  DWORD gain[2] = {volume & 0xFFFFu, volume >> 16};
  size_t frame = std::max<size_t>(1, f.nBlockAlign);
  size_t sample = f.wBitsPerSample == 8 ? 1 : 2;
  for (size_t i = 0; i + sample <= n; i += sample) {
    // For 16-bit stereo a frame is 4 bytes, so offsets 0 and 2 give channels 0 and 1.
    DWORD g = gain[f.nChannels == 2 ? (i % frame) / sample : 0];
    if (sample == 2) {
      int16_t s;
      std::memcpy(&s, p + i, 2);
      // With gain 0x8000 a sample of 10000 becomes 10000 * 32768 / 65535 = 5000. The product fits
      // 32 bits even at the extremes: -32768 * 65535 is -2147450880.
      s = static_cast<int16_t>(static_cast<int32_t>(s) * static_cast<int32_t>(g) / 65535);
      std::memcpy(p + i, &s, 2);
    } else {
      // Scales the distance from the midpoint 128, not the raw byte: 228 at gain 0x8000 becomes
      // 128 + 50 = 178. Scaling the byte itself would shift the silence level.
      p[i] = static_cast<BYTE>(128 + (static_cast<int32_t>(p[i]) - 128) * static_cast<int32_t>(g) / 65535);
    }
  }
}

// SDL's audio thread wants `len` bytes: queued headers in order, converted.
void SdlPlay(void* user, Uint8* out, int len) {
  auto* d = static_cast<NvsWaveDevice*>(user);
  // Held for the whole conversion, so a reset, a write or a volume change falls between two calls
  // and not into the middle of one.
  std::lock_guard<std::mutex> g(d->m);
  int got = 0;
  if (!d->closed && d->sdlStream != nullptr) {
    DWORD align = std::max<DWORD>(1, d->fmt.nBlockAlign);
    std::vector<BYTE> chunk;
    // Converts only until the stream can fill this request. What counts is the converted size,
    // which can differ from the header bytes when SDL chose another rate or format.
    while (SDL_AudioStreamAvailable(d->sdlStream) < len && !d->queue.empty()) {
      WAVEHDR* h = d->queue.front();
      // At most 256 frames at a time, so little is converted ahead of need and a volume change
      // soon takes effect.
      DWORD take = std::min<DWORD>(256 * align, h->dwBufferLength - d->position);
      chunk.assign(reinterpret_cast<const BYTE*>(h->lpData) + d->position,
                   reinterpret_cast<const BYTE*>(h->lpData) + d->position + take);
      // Works on the copy; the caller's header data stays unchanged.
      ApplyGain(chunk.data(), chunk.size(), d->fmt, d->volume);
      SDL_AudioStreamPut(d->sdlStream, chunk.data(), static_cast<int>(chunk.size()));
      d->position += take;
      if (d->position >= h->dwBufferLength) {
        h->dwFlags = (h->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
        d->queue.pop_front();
        d->position = 0;
        // The header comes back once its last bytes are in the stream, which can be a little
        // before they are heard.
        Post(d->self.lock(), WOM_DONE, reinterpret_cast<DWORD_PTR>(h));
      }
    }
    if (d->queue.empty()) SDL_AudioStreamFlush(d->sdlStream);  // the tail of the last header too
    got = std::max(0, SDL_AudioStreamGet(d->sdlStream, out, len));
  }
  // Covers an empty queue, a closed device and a short or failed read, so the output buffer is
  // fully written in each case.
  if (got < len) std::memset(out + got, d->sdlSpec.silence, static_cast<size_t>(len - got));
}

// SDL's audio thread hands over `len` captured bytes: converted into the
// queued headers in order; lost when none is queued.
void SdlCapture(void* user, Uint8* in, int len) {
  auto* d = static_cast<NvsWaveDevice*>(user);
  std::lock_guard<std::mutex> g(d->m);
  // SDL keeps running after waveInStop, so input that arrives while capture is stopped is dropped
  // here.
  if (d->closed || !d->started || d->sdlStream == nullptr) return;
  SDL_AudioStreamPut(d->sdlStream, in, len);
  // The stream turns the device's format into the handle's; its output size is known only after
  // the data has been put in.
  std::vector<BYTE> pcm(static_cast<size_t>(std::max(0, SDL_AudioStreamAvailable(d->sdlStream))));
  int n = SDL_AudioStreamGet(d->sdlStream, pcm.data(), static_cast<int>(pcm.size()));
  size_t at = 0;
  while (n > 0 && at < static_cast<size_t>(n) && !d->queue.empty()) {
    WAVEHDR* h = d->queue.front();
    // Takes the smaller of what is left of the input and the room in the front header; one
    // delivery can finish several headers or leave one partly filled.
    DWORD take = static_cast<DWORD>(std::min<size_t>(static_cast<size_t>(n) - at, h->dwBufferLength - d->position));
    std::memcpy(reinterpret_cast<BYTE*>(h->lpData) + d->position, pcm.data() + at, take);
    d->position += take;
    at += take;
    if (d->position >= h->dwBufferLength) {
      h->dwBytesRecorded = h->dwBufferLength;
      h->dwFlags = (h->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
      d->queue.pop_front();
      d->position = 0;
      Post(d->self.lock(), WIM_DATA, reinterpret_cast<DWORD_PTR>(h));
    }
  }
}

// Opens the SDL device of `name` (NULL: the system's default) for the handle.
bool SdlOpen(NvsWaveDevice& d, const char* name) {
  bool capture = d.direction == NVS_AUDIO_CAPTURE;
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(d.fmt.nSamplesPerSec);
  want.format = SdlFormat(d.fmt);
  want.channels = static_cast<Uint8>(d.fmt.nChannels);
  want.samples = 512;
  want.callback = capture ? SdlCapture : SdlPlay;
  want.userdata = &d;
  // SDL may choose another rate, format or channel count and reports it in sdlSpec; the stream
  // below bridges the difference. The device opens paused, so no callback runs before the stream
  // exists.
  d.sdlDevice = SDL_OpenAudioDevice(name, capture ? 1 : 0, &want, &d.sdlSpec, SDL_AUDIO_ALLOW_ANY_CHANGE);
  if (d.sdlDevice == 0) return false;
  Uint8 channels = static_cast<Uint8>(d.fmt.nChannels);
  int rate = static_cast<int>(d.fmt.nSamplesPerSec);
  // Capture converts from the device's format to the handle's, playback the other way round.
  d.sdlStream = capture ? SDL_NewAudioStream(d.sdlSpec.format, d.sdlSpec.channels, d.sdlSpec.freq, SdlFormat(d.fmt),
                                             channels, rate)
                        : SDL_NewAudioStream(SdlFormat(d.fmt), channels, rate, d.sdlSpec.format, d.sdlSpec.channels,
                                             d.sdlSpec.freq);
  if (d.sdlStream == nullptr) {
    SDL_CloseAudioDevice(d.sdlDevice);
    d.sdlDevice = 0;
    return false;
  }
  return true;
}

// Closes the SDL device; SDL waits for a callback in flight. Without the
// handle's lock: the callback takes it.
void SdlClose(NvsWaveDevice& d) {
  if (d.sdlDevice != 0) SDL_CloseAudioDevice(d.sdlDevice);
  d.sdlDevice = 0;
  // Taken only now that no callback can run any more; the lock still keeps out a Return that is
  // clearing the stream.
  std::lock_guard<std::mutex> g(d.m);
  if (d.sdlStream != nullptr) SDL_FreeAudioStream(d.sdlStream);
  d.sdlStream = nullptr;
}

#endif  // NVS_HAVE_SDL2

UINT DeviceCount(NvsAudioDirection direction) {
  return static_cast<UINT>(nvs_audio::CurrentDevices(direction, nullptr).size());
}

// Index of device `id` (WAVE_MAPPER: the default device), or -1.
long DeviceIndex(NvsAudioDirection direction, UINT_PTR id, const std::vector<Device>& list) {
  if (list.empty()) return -1;
  // The mapper id may arrive as a 32-bit value or as -1 in pointer width, as the capability calls
  // take a UINT_PTR and Open a UINT; both are accepted.
  if (id == WAVE_MAPPER || id == static_cast<UINT_PTR>(-1)) {
    return static_cast<long>(nvs_audio::DefaultDeviceIndex(direction, list.size()));
  }
  return id < list.size() ? static_cast<long>(id) : -1;
}

// Shared by playback and capture, whose structures have these fields in common. The size must
// cover the whole structure, and a fault switch is counted only after the arguments pass.
template <class Caps>
MMRESULT GetCaps(NvsAudioDirection direction, UINT_PTR id, Caps* caps, UINT size) {
  if (caps == nullptr || size < sizeof(Caps)) return MMSYSERR_INVALPARAM;
  MMRESULT f = Fault(NVS_WAVE_FAULT_CAPS);
  if (f != MMSYSERR_NOERROR) return f;
  std::vector<Device> list = nvs_audio::CurrentDevices(direction, nullptr);
  long index = DeviceIndex(direction, id, list);
  if (index < 0) return MMSYSERR_BADDEVICEID;
  // Zeroed first, so the name copy, limited to MAXPNAMELEN - 1 characters, ends in a zero even
  // when the name is cut.
  std::memset(caps, 0, sizeof(Caps));
  caps->wMid = 0x00FF;
  caps->wPid = static_cast<WORD>(direction == NVS_AUDIO_PLAYBACK ? 1 : 2);
  caps->vDriverVersion = 0x0100;
  std::strncpy(caps->szPname, list[static_cast<size_t>(index)].name.c_str(), MAXPNAMELEN - 1);
  caps->dwFormats = 0x00000FFFu;
  caps->wChannels = 2;
  return MMSYSERR_NOERROR;
}

// Does nothing when the thread already runs. The life lock makes starting and joining exclude each
// other.
void StartCallbackThread() {
  WaveLayer& w = W();
  std::lock_guard<std::mutex> life(w.life);
  if (w.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> g(w.cbM);
    // Left over from the last shutdown; with it still set the new loop would end at once on an
    // empty queue.
    w.stop = false;
  }
  w.thread = std::thread(CallbackLoop);
  // Stored before Open posts the device's first callback, so OnWaveThread gives the right answer
  // inside it.
  w.threadId.store(w.thread.get_id());
}

// Joins the callback thread once the live set is empty. It must not run on that thread, which
// Close ensures by refusing calls from inside a callback.
void StopCallbackThreadIfIdle() {
  WaveLayer& w = W();
  std::lock_guard<std::mutex> life(w.life);
  {
    std::lock_guard<std::mutex> g(w.m);
    if (!w.waves.empty()) return;
  }
  if (!w.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> g(w.cbM);
    w.stop = true;
  }
  w.cbCv.notify_all();
  w.thread.join();
  // Thread ids can be reused after a join; an old value could make an unrelated thread look like
  // the callback thread.
  w.threadId.store(std::thread::id());
}

// Common path of both open calls: checks, then the optional SDL device, the callback thread, entry
// into the live set, and last the open message. A failure returns before the device is in the live
// set, so there is nothing to undo there.
MMRESULT Open(NvsAudioDirection direction, NvsWaveDevice** handle, UINT id, const WAVEFORMATEX* fmt,
              DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  MMRESULT f = Fault(NVS_WAVE_FAULT_OPEN);
  if (f != MMSYSERR_NOERROR) return f;
  bool query = (flags & WAVE_FORMAT_QUERY) != 0;
  // A query counts against both the open switch and the query switch, in this order.
  if (query) {
    f = Fault(NVS_WAVE_FAULT_QUERY);
    if (f != MMSYSERR_NOERROR) return f;
  }
  if (!query && handle == nullptr) return MMSYSERR_INVALPARAM;
  if (fmt == nullptr) return MMSYSERR_INVALPARAM;
  NvsAudioBackend backend = NVS_AUDIO_VIRTUAL;
  std::vector<Device> list = nvs_audio::CurrentDevices(direction, &backend);
  long index = DeviceIndex(direction, id, list);
  if (index < 0) return MMSYSERR_BADDEVICEID;
  if (!nvs_audio::ValidFormat(fmt)) return WAVERR_BADFORMAT;
  // A query ends here: it has checked device and format, needs no handle and opens nothing.
  if (query) return MMSYSERR_NOERROR;
  if ((flags & CALLBACK_FUNCTION) != CALLBACK_FUNCTION && callback != 0) return MMSYSERR_INVALPARAM;

  auto d = std::make_shared<NvsWaveDevice>();
  d->direction = direction;
  d->index = static_cast<size_t>(index);
  d->fmt = *fmt;
  d->callback = reinterpret_cast<NVS_WAVECALLBACK>(callback);
  d->instance = instance;
  d->lastUs = NvsMonotonicUs();
  d->id = nvs_audio::NextObjectId();
  d->self = d;
#if defined(NVS_HAVE_SDL2)
  if (backend == NVS_AUDIO_SDL2) {
    d->sdl = true;
    // The mapper passes no name, which leaves the choice to SDL; any other id opens the listed
    // device by its name.
    const char* name = id == WAVE_MAPPER ? nullptr : list[static_cast<size_t>(index)].name.c_str();
    if (!SdlOpen(*d, name)) return MMSYSERR_NODRIVER;
  }
#endif
  StartCallbackThread();
  WaveLayer& w = W();
  // The stored volume is read under the same lock that adds the device to the set. A
  // waveOutSetVolume at the same time thus either is seen in the map or finds the device in the
  // set.
  nvs_audio::PacerAttach([&] {
    std::lock_guard<std::mutex> g(w.m);
    if (direction == NVS_AUDIO_PLAYBACK) {
      auto v = w.volumes.find(d->index);
      if (v != w.volumes.end()) d->volume = v->second;
    }
    w.waves.push_back(d);
  });
  nvs_audio::NoteOpened(direction, static_cast<int>(index));
  *handle = d.get();
  {
    // The handle has been stored by now, so an open callback that reads the caller's variable
    // finds it.
    std::lock_guard<std::mutex> g(d->m);
    Post(d, direction == NVS_AUDIO_PLAYBACK ? WOM_OPEN : WIM_OPEN, 0);
  }
#if defined(NVS_HAVE_SDL2)
  // Playback runs from the start (silence while nothing is queued); capture
  // from waveInStart.
  if (d->sdl && direction == NVS_AUDIO_PLAYBACK) SDL_PauseAudioDevice(d->sdlDevice, 0);
#endif
  return MMSYSERR_NOERROR;
}

// Marks the device closed, shuts SDL down, posts the close message, waits until it is delivered,
// and only then removes the device from the live set. When the call returns, no callback of this
// handle is left to come.
MMRESULT Close(NvsAudioDirection direction, NvsWaveDevice* h) {
  auto d = FindWave(h, direction);
  if (!d) return MMSYSERR_INVALHANDLE;
  MMRESULT f = Fault(NVS_WAVE_FAULT_CLOSE);
  if (f != MMSYSERR_NOERROR) return f;
  if (OnWaveThread()) return MMSYSERR_ERROR;  // never from inside a callback
  {
    std::lock_guard<std::mutex> g(d->m);
    if (d->closed) return MMSYSERR_INVALHANDLE;
    // Headers still queued block the close and leave the device usable; the caller resets first or
    // waits until they are done.
    if (!d->queue.empty()) return WAVERR_STILLPLAYING;
    d->started = false;
    // Set under the lock together with the empty-queue check, so no header can slip in between.
    // From here Step and the SDL callbacks leave the device alone.
    d->closed = true;
  }
#if defined(NVS_HAVE_SDL2)
  if (d->sdl) SdlClose(*d);
#endif
  {
    // Posted after SDL has stopped, which makes the close message the device's last callback.
    std::lock_guard<std::mutex> g(d->m);
    Post(d, direction == NVS_AUDIO_PLAYBACK ? WOM_CLOSE : WIM_CLOSE, 0);
  }
  WaitDelivered(d, PostedOf(d), INFINITE);
  WaveLayer& w = W();
  nvs_audio::PacerDetach([&] {
    std::lock_guard<std::mutex> g(w.m);
    w.waves.erase(std::remove(w.waves.begin(), w.waves.end(), d), w.waves.end());
  });
  StopCallbackThreadIfIdle();
  return MMSYSERR_NOERROR;
}

// Only flags are changed; nothing is copied or allocated. Preparing an already prepared header
// succeeds, as does unpreparing one that was not prepared.
MMRESULT Prepare(NvsAudioDirection direction, NvsWaveDevice* h, WAVEHDR* hdr, UINT size, bool prepare) {
  auto d = FindWave(h, direction);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (hdr == nullptr || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  MMRESULT f = Fault(prepare ? NVS_WAVE_FAULT_PREPARE : NVS_WAVE_FAULT_UNPREPARE);
  if (f != MMSYSERR_NOERROR) return f;
  std::lock_guard<std::mutex> g(d->m);
  if (d->closed) return MMSYSERR_INVALHANDLE;
  if (prepare) {
    if (hdr->lpData == nullptr || hdr->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
    hdr->dwFlags |= WHDR_PREPARED;
  } else {
    if (hdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    hdr->dwFlags &= ~WHDR_PREPARED;  // not prepared: nothing to do
  }
  return MMSYSERR_NOERROR;
}

// Appends a header for playing or filling. It must be prepared and not queued already, and it
// keeps its prepared flag when it comes back, so it can be queued again without another prepare.
MMRESULT Queue(NvsAudioDirection direction, NvsWaveDevice* h, WAVEHDR* hdr, UINT size) {
  auto d = FindWave(h, direction);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (hdr == nullptr || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  MMRESULT f = Fault(NVS_WAVE_FAULT_WRITE);
  if (f != MMSYSERR_NOERROR) return f;
  std::lock_guard<std::mutex> g(d->m);
  if (d->closed) return MMSYSERR_INVALHANDLE;
  if (!(hdr->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  // Keeps the same header from standing in a queue twice, since its flags and progress cannot
  // describe two places.
  if (hdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  if (hdr->lpData == nullptr || hdr->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
  // The in-queue flag stays set until Step, an SDL callback or Return takes the header out.
  hdr->dwFlags = (hdr->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  if (direction == NVS_AUDIO_CAPTURE) hdr->dwBytesRecorded = 0;
  if (d->queue.empty()) d->position = 0;
  d->queue.push_back(hdr);
  return MMSYSERR_NOERROR;
}

// Hands back queued headers (all, or only a partly filled front one) and
// waits until every callback of the device posted so far is delivered.
MMRESULT Return(NvsAudioDirection direction, NvsWaveDevice* h, bool all, bool faultable) {
  auto d = FindWave(h, direction);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (faultable) {
    MMRESULT f = Fault(NVS_WAVE_FAULT_RESET);
    if (f != MMSYSERR_NOERROR) return f;
  }
  {
    std::lock_guard<std::mutex> g(d->m);
    if (d->closed) return MMSYSERR_INVALHANDLE;
    // Stops capture for both reset and stop; playback does not look at this flag.
    d->started = false;
    while (!d->queue.empty()) {
      WAVEHDR* hdr = d->queue.front();
      // Stop takes back only a front header that already holds data. Untouched headers stay queued
      // and are filled after the next waveInStart.
      if (!all && (direction != NVS_AUDIO_CAPTURE || d->position == 0)) break;
      // A header of 1000 bytes with 300 filled comes back with 300 recorded; an untouched one on
      // reset comes back with 0.
      if (direction == NVS_AUDIO_CAPTURE) hdr->dwBytesRecorded = d->position;
      hdr->dwFlags = (hdr->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
      d->queue.pop_front();
      d->position = 0;
      Post(d, direction == NVS_AUDIO_PLAYBACK ? WOM_DONE : WIM_DATA, reinterpret_cast<DWORD_PTR>(hdr));
      if (!all) break;
    }
#if defined(NVS_HAVE_SDL2)
    if (d->sdlStream != nullptr && all) SDL_AudioStreamClear(d->sdlStream);  // nothing of them plays on
#endif
  }
  // After the device's lock is released, since a callback in flight may need it. Called from
  // inside a callback this returns at once, and the posted headers follow later.
  WaitDelivered(d, PostedOf(d), INFINITE);
  return MMSYSERR_NOERROR;
}

// Idle means no header queued and no callback outstanding. The queue is looked at first: a header
// leaves it and is counted as posted under one hold of the device's lock, so it cannot fall
// between the two checks.
bool QueueIdle(const std::shared_ptr<NvsWaveDevice>& d) {
  {
    std::lock_guard<std::mutex> g(d->m);
    if (!d->queue.empty()) return false;
  }
  std::lock_guard<std::mutex> g(W().cbM);
  return d->delivered >= d->posted;
}

}  // namespace

// ---- what the rest of the sound layer calls ------------------------------------

namespace nvs_audio {

// Devices are stepped one after another, each by the full time; with lockstep the time-out applies
// to each device, not to the sum.
void WaveDevices::StepAll(uint64_t micros, bool lockstep, DWORD timeoutMs) {
  for (auto& d : LiveWaves()) Step(d, micros, lockstep, timeoutMs);
}

// Charges each device for the real stretch since its own last visit, so devices opened at
// different moments need no common start.
void WaveDevices::PaceAll(uint64_t nowUs) {
  for (auto& d : LiveWaves()) {
    uint64_t elapsed;
    {
      std::lock_guard<std::mutex> g(d->m);
      // A time at or before the last one counts as zero; the unsigned difference would otherwise
      // become huge.
      elapsed = nowUs > d->lastUs ? nowUs - d->lastUs : 0;
      d->lastUs = nowUs;
    }
    Step(d, elapsed, false, 0);
  }
}

bool WaveDevices::AnyOpen() {
  WaveLayer& w = W();
  std::lock_guard<std::mutex> g(w.m);
  return !w.waves.empty();
}

// Clears fault switches and stored volumes only. Open handles stay open and keep the volume they
// have.
void WaveDevices::Reset() {
  WaveLayer& w = W();
  std::lock_guard<std::mutex> g(w.m);
  for (FaultSwitch& f : w.faults) f = FaultSwitch();
  w.volumes.clear();
}

}  // namespace nvs_audio

// ---- entry points -------------------------------------------------------------------

UINT waveOutGetNumDevs() { return DeviceCount(NVS_AUDIO_PLAYBACK); }
UINT waveInGetNumDevs() { return DeviceCount(NVS_AUDIO_CAPTURE); }

MMRESULT waveOutGetDevCaps(UINT_PTR deviceId, LPWAVEOUTCAPS caps, UINT size) {
  MMRESULT r = GetCaps(NVS_AUDIO_PLAYBACK, deviceId, caps, size);
  // Playback alone has this field; it is written only on success, when caps is known not to be
  // null.
  if (r == MMSYSERR_NOERROR) caps->dwSupport = WAVECAPS_VOLUME | WAVECAPS_LRVOLUME;
  return r;
}
MMRESULT waveInGetDevCaps(UINT_PTR deviceId, LPWAVEINCAPS caps, UINT size) {
  return GetCaps(NVS_AUDIO_CAPTURE, deviceId, caps, size);
}

MMRESULT waveOutOpen(LPHWAVEOUT handle, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags) {
  return Open(NVS_AUDIO_PLAYBACK, handle, deviceId, format, callback, instance, flags);
}
MMRESULT waveInOpen(LPHWAVEIN handle, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags) {
  return Open(NVS_AUDIO_CAPTURE, handle, deviceId, format, callback, instance, flags);
}
MMRESULT waveOutClose(HWAVEOUT handle) { return Close(NVS_AUDIO_PLAYBACK, handle); }
MMRESULT waveInClose(HWAVEIN handle) { return Close(NVS_AUDIO_CAPTURE, handle); }

MMRESULT waveOutPrepareHeader(HWAVEOUT handle, LPWAVEHDR header, UINT size) {
  return Prepare(NVS_AUDIO_PLAYBACK, handle, header, size, true);
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, LPWAVEHDR header, UINT size) {
  return Prepare(NVS_AUDIO_PLAYBACK, handle, header, size, false);
}
MMRESULT waveInPrepareHeader(HWAVEIN handle, LPWAVEHDR header, UINT size) {
  return Prepare(NVS_AUDIO_CAPTURE, handle, header, size, true);
}
MMRESULT waveInUnprepareHeader(HWAVEIN handle, LPWAVEHDR header, UINT size) {
  return Prepare(NVS_AUDIO_CAPTURE, handle, header, size, false);
}
MMRESULT waveOutWrite(HWAVEOUT handle, LPWAVEHDR header, UINT size) {
  return Queue(NVS_AUDIO_PLAYBACK, handle, header, size);
}
MMRESULT waveInAddBuffer(HWAVEIN handle, LPWAVEHDR header, UINT size) {
  return Queue(NVS_AUDIO_CAPTURE, handle, header, size);
}
MMRESULT waveOutReset(HWAVEOUT handle) { return Return(NVS_AUDIO_PLAYBACK, handle, true, true); }
MMRESULT waveInReset(HWAVEIN handle) { return Return(NVS_AUDIO_CAPTURE, handle, true, true); }
// Hands back at most the partly filled front header, and no fault switch applies.
MMRESULT waveInStop(HWAVEIN handle) { return Return(NVS_AUDIO_CAPTURE, handle, false, false); }

MMRESULT waveInStart(HWAVEIN handle) {
  auto d = FindWave(handle, NVS_AUDIO_CAPTURE);
  if (!d) return MMSYSERR_INVALHANDLE;
  MMRESULT f = Fault(NVS_WAVE_FAULT_START);
  if (f != MMSYSERR_NOERROR) return f;
  {
    std::lock_guard<std::mutex> g(d->m);
    if (d->closed) return MMSYSERR_INVALHANDLE;
    if (!d->started) {
      d->started = true;
      // Capture starts counting here, so time before the start is not filled into the first
      // header. A second start while running leaves the clock alone.
      d->lastUs = NvsMonotonicUs();
      d->carry = 0;
    }
  }
#if defined(NVS_HAVE_SDL2)
  // Outside the handle's lock: SDL holds the device's lock while its callback takes ours.
  if (d->sdl && !d->sdlRunning.exchange(true)) SDL_PauseAudioDevice(d->sdlDevice, 0);
#endif
  return MMSYSERR_NOERROR;
}

// The volume belongs to the device: it outlives the handle and applies to
// every handle open on it.
MMRESULT waveOutSetVolume(HWAVEOUT handle, DWORD volume) {
  auto d = FindWave(handle, NVS_AUDIO_PLAYBACK);
  if (!d) return MMSYSERR_INVALHANDLE;
  MMRESULT f = Fault(NVS_WAVE_FAULT_VOLUME);
  if (f != MMSYSERR_NOERROR) return f;
  WaveLayer& w = W();
  std::vector<std::shared_ptr<NvsWaveDevice>> same;
  {
    std::lock_guard<std::mutex> g(w.m);
    w.volumes[d->index] = volume;
    for (auto& o : w.waves) {
      if (o->direction == NVS_AUDIO_PLAYBACK && o->index == d->index) same.push_back(o);
    }
  }
  // The layer's lock is released by now; each device is locked on its own.
  for (auto& o : same) {
    std::lock_guard<std::mutex> g(o->m);
    o->volume = volume;
  }
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetVolume(HWAVEOUT handle, LPDWORD volume) {
  auto d = FindWave(handle, NVS_AUDIO_PLAYBACK);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (volume == nullptr) return MMSYSERR_INVALPARAM;
  MMRESULT f = Fault(NVS_WAVE_FAULT_VOLUME);
  if (f != MMSYSERR_NOERROR) return f;
  std::lock_guard<std::mutex> g(d->m);
  *volume = d->volume;
  return MMSYSERR_NOERROR;
}

// ---- test hooks ----------------------------------------------------------------------

void NvsVirtualWaveSetFault(NvsWaveFault fault, MMRESULT result) {
  if (fault < 0 || fault >= NVS_WAVE_FAULT_COUNT) return;
  WaveLayer& w = W();
  std::lock_guard<std::mutex> g(w.m);
  w.faults[fault].result = result;
  // Also disarms a countdown set earlier.
  w.faults[fault].countdown = 0;
}

// Leaves the lasting result as it is; nth 1 hits the next call, nth 0 disarms the countdown.
void NvsVirtualWaveSetFaultAt(NvsWaveFault fault, MMRESULT result, unsigned nth) {
  if (fault < 0 || fault >= NVS_WAVE_FAULT_COUNT) return;
  WaveLayer& w = W();
  std::lock_guard<std::mutex> g(w.m);
  w.faults[fault].atResult = result;
  w.faults[fault].countdown = nth;
}

// Counts over all devices since the layer was created, open and close messages included.
ULONGLONG NvsVirtualWaveCallbackCount() {
  WaveLayer& w = W();
  std::lock_guard<std::mutex> g(w.cbM);
  return w.delivered;
}

BOOL NvsVirtualWaveWaitCallbacks(ULONGLONG count, DWORD timeoutMs) {
  WaveLayer& w = W();
  std::unique_lock<std::mutex> g(w.cbM);
  return w.cbCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return w.delivered >= count; }) ? TRUE
                                                                                                         : FALSE;
}

// Includes headers handed back by a reset or a stop, not only those played or filled to the end.
ULONGLONG NvsVirtualWaveHeadersDone(NvsAudioDirection direction) {
  WaveLayer& w = W();
  std::lock_guard<std::mutex> g(w.cbM);
  return w.headersDone[direction];
}

BOOL NvsVirtualWaveWaitHeadersDone(NvsAudioDirection direction, ULONGLONG count, DWORD timeoutMs) {
  WaveLayer& w = W();
  std::unique_lock<std::mutex> g(w.cbM);
  return w.cbCv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                         [&] { return w.headersDone[direction] >= count; })
             ? TRUE
             : FALSE;
}

// With no open device of the direction this is true at once. The state is checked before the
// deadline, so a time-out of 0 still gives one look.
BOOL NvsVirtualWaveWaitIdle(NvsAudioDirection direction, DWORD timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    bool idle = true;
    for (auto& d : LiveWaves()) {
      if (d->direction == direction && !QueueIdle(d)) idle = false;
    }
    if (idle) return TRUE;
    if (std::chrono::steady_clock::now() >= deadline) return FALSE;
    WaveLayer& w = W();
    std::unique_lock<std::mutex> g(w.cbM);
    // Wakes on a delivered callback or after 2 ms. The short limit is needed because a queue can
    // change without a signal on this condition variable.
    w.cbCv.wait_for(g, std::chrono::milliseconds(2));
  }
}

int NvsVirtualWaveOpenDevices(NvsAudioDirection direction) {
  int n = 0;
  for (auto& d : LiveWaves()) {
    if (d->direction == direction) ++n;
  }
  return n;
}

// Compares addresses only, so a closed handle gives 0.
DWORD NvsVirtualWaveLogId(NvsWaveDevice* handle) {
  for (auto& d : LiveWaves()) {
    if (d.get() == handle) return d->id;
  }
  return 0;
}
