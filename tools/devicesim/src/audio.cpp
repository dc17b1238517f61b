// Audio loops: a 1 kHz tone at -10 dBFS, encoded by libavcodec's G.711
// mu-law encoder or by opencore AMR-NB, one RTP payload per packet.
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "devicesim/media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <opencore-amrnb/interf_enc.h>
}

namespace devicesim {
namespace {

// The amplitude is 32767 * 10^-0.5, about 10362. At 8000 samples per second the tone repeats every
// 8 samples, so sample 2 holds the positive peak and sample 6 the negative one.
std::vector<int16_t> tone(size_t samples) {
  std::vector<int16_t> pcm(samples);
  const double amp = 32767.0 * std::pow(10.0, -10.0 / 20.0);
  for (size_t i = 0; i < samples; ++i)
    pcm[i] = static_cast<int16_t>(std::lround(amp * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 8000.0)));
  return pcm;
}

// Sends the whole signal as one frame. Mu-law makes one byte of each 16-bit sample, so an output
// whose size differs from the sample count is treated as a failure.
std::string encodeMulaw(const std::vector<int16_t>& pcm) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PCM_MULAW);
  if (!codec) throw std::runtime_error("devicesim: encoder \"pcm_mulaw\" is not available in libavcodec");
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->sample_rate = 8000;
  c->sample_fmt = AV_SAMPLE_FMT_S16;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  av_channel_layout_copy(&c->ch_layout, &mono);
  std::string out;
  AVFrame* f = nullptr;
  AVPacket* p = nullptr;
  bool ok = avcodec_open2(c, codec, nullptr) >= 0;
  if (ok) {
    f = av_frame_alloc();
    f->nb_samples = static_cast<int>(pcm.size());
    f->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_copy(&f->ch_layout, &mono);
    f->sample_rate = 8000;
    ok = av_frame_get_buffer(f, 0) >= 0;
  }
  if (ok) {
    std::memcpy(f->data[0], pcm.data(), pcm.size() * 2);
    p = av_packet_alloc();
    ok = avcodec_send_frame(c, f) >= 0;
    while (ok && avcodec_receive_packet(c, p) == 0) {
      out.append(reinterpret_cast<char*>(p->data), p->size);
      av_packet_unref(p);
    }
  }
  // Success and failure both pass here; the free functions accept pointers that are still null
  // when an earlier step failed.
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&c);
  if (!ok || out.size() != pcm.size()) throw std::runtime_error("devicesim: G.711 encoding failed");
  return out;
}

void buildPcmu(AudioLoop& L) {
  const AudioSettings& s = L.settings;
  if (s.pcmuBytes < 1 || s.pcmuBytes > 2048) throw std::runtime_error("devicesim: G.711 packets hold 1..2048 bytes");
  L.payloadType = 0;
  L.samplesPerPacket = static_cast<uint32_t>(s.pcmuBytes);
  // One second of tone, rounded to whole packets (the tone's period is 8 samples).
  size_t packets = std::max<size_t>(1, 8000 / s.pcmuBytes);
  // 160-byte packets give 50 packets and 8000 samples; 2048-byte packets give 3 packets and only
  // 6144 samples.
  size_t samples = packets * s.pcmuBytes;
  std::string mu = encodeMulaw(tone(samples));
  for (size_t i = 0; i < packets; ++i) L.payloads.push_back(mu.substr(i * s.pcmuBytes, s.pcmuBytes));
}

// Builds octet-aligned RTP payloads: one leading byte, the table-of-contents bytes of all frames,
// then all their speech bytes. Three frames of mode 7 (32 bytes each from the encoder) give 1 + 3
// + 3 * 31 = 97 bytes.
void buildAmr(AudioLoop& L) {
  const AudioSettings& s = L.settings;
  if (s.amrMode < 0 || s.amrMode > 7) throw std::runtime_error("devicesim: AMR mode must be 0..7");
  if (s.amrFrames < 1 || s.amrFrames > 13) throw std::runtime_error("devicesim: AMR packets hold 1..13 frames");
  L.payloadType = 97;
  L.samplesPerPacket = static_cast<uint32_t>(160 * s.amrFrames);
  void* enc = Encoder_Interface_init(0);  // no DTX: every frame is speech
  if (!enc) throw std::runtime_error("devicesim: AMR encoder did not start");
  size_t packets = 10;
  // The tone runs on through all ten packets and one encoder takes them in order, because its
  // state carries over from frame to frame.
  std::vector<int16_t> pcm = tone(160 * s.amrFrames * packets);
  for (size_t p = 0; p < packets; ++p) {
    std::string toc, bodies;
    for (int i = 0; i < s.amrFrames; ++i) {
      unsigned char out[64];
      int n = Encoder_Interface_Encode(enc, static_cast<Mode>(s.amrMode), &pcm[(p * s.amrFrames + i) * 160], out, 0);
      if (n < 2) {
        Encoder_Interface_exit(enc);
        throw std::runtime_error("devicesim: AMR encoder gave no frame");
      }
      uint8_t ft = (out[0] >> 3) & 0x0F;
      // The top bit says that another entry follows, so the last frame lacks it: three mode 7
      // frames give 0xBC, 0xBC, 0x3C.
      toc.push_back(static_cast<char>((i + 1 < s.amrFrames ? 0x80 : 0x00) | (ft << 3) | 0x04));
      bodies.append(reinterpret_cast<char*>(out + 1), static_cast<size_t>(n - 1));
    }
    L.payloads.push_back(std::string(1, static_cast<char>(0xF0)) + toc + bodies);
  }
  Encoder_Interface_exit(enc);
}

}  // namespace

// Returns null for no audio, otherwise a loop shared by all callers with the same four settings.
// The lock is held while encoding, so a second caller waits and gets the first one's loop; when a
// build throws, nothing is cached.
std::shared_ptr<const AudioLoop> audioLoop(const AudioSettings& s) {
  if (s.codec == AudioCodec::None) return nullptr;
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const AudioLoop>> cache;
  std::string key = std::to_string(static_cast<int>(s.codec)) + "/" + std::to_string(s.pcmuBytes) + "/" +
                    std::to_string(s.amrMode) + "/" + std::to_string(s.amrFrames);
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  auto L = std::make_shared<AudioLoop>();
  // The build functions read their settings from the loop itself, so this must come first.
  L->settings = s;
  if (s.codec == AudioCodec::PCMU) buildPcmu(*L);
  else buildAmr(*L);
  cache[key] = L;
  return L;
}

}  // namespace devicesim
