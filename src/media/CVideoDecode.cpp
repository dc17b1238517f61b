// Video decoder on libavcodec's send/receive interface, with the RGB24
// callback copy and the motion-detection grid.
#include "CVideoDecode.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "CAutoLock.h"
#include "TraceSite.h"
#include "core/DecoderLock.h"
#include "media/DecoderFramePool.h"
#include "media/FfmpegLog.h"
#include "media/PicturePool.h"
#include "media/Yuv420Layout.h"
#include "platform/memory.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

AVCodecID MapCodecId(CodecID id) {
  switch (id) {
    case NVS_CODEC_ID_MJPEG: return AV_CODEC_ID_MJPEG;
    case NVS_CODEC_ID_MPEG4: return AV_CODEC_ID_MPEG4;
    case NVS_CODEC_ID_H264: return AV_CODEC_ID_H264;
    default: return AV_CODEC_ID_NONE;
  }
}

AVPixelFormat MapPixelFormat(int format) {
  switch (format) {
    case NVS_PIX_FMT_YUV420P: return AV_PIX_FMT_YUV420P;
    case NVS_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUVJ420P;
    case NVS_PIX_FMT_RGB24: return AV_PIX_FMT_RGB24;
    default: return AV_PIX_FMT_NONE;
  }
}

// The J formats carry full range in the format itself; for other formats the frame's color_range
// decides. PreparePicture uses the answer to choose between YUVJ420P and YUV420P as the working
// format, so the range is not lost on the way to 4:2:0.
bool IsFullRange(const AVFrame* f) {
  switch (f->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return f->color_range == AVCOL_RANGE_JPEG;
  }
}

// Largest picture side accepted from a stream.
const int kMaxSide = 16384;

// A scaler registered as the library's own before it is initialised, so
// that the messages of its set-up go to the trace channel too.
SwsContext* MakeScaler(int w, int h, AVPixelFormat src, AVPixelFormat dst) {
  SwsContext* s = sws_alloc_context();
  if (!s) return nullptr;
  NvsFfmpegLogOwn(s);
  av_opt_set_int(s, "srcw", w, 0);
  av_opt_set_int(s, "srch", h, 0);
  av_opt_set_int(s, "src_format", src, 0);
  av_opt_set_int(s, "dstw", w, 0);
  av_opt_set_int(s, "dsth", h, 0);
  av_opt_set_int(s, "dst_format", dst, 0);
  av_opt_set_int(s, "sws_flags", SWS_BICUBIC, 0);
  if (sws_init_context(s, nullptr, nullptr) < 0) {
    NvsFfmpegLogDisown(s);
    sws_freeContext(s);
    return nullptr;
  }
  return s;
}

// Takes the pointer by reference so that it ends as null and a second call does nothing. Disowning
// comes first, since a later allocation may reuse the address.
void FreeScaler(SwsContext*& s) {
  if (!s) return;
  NvsFfmpegLogDisown(s);
  sws_freeContext(s);
  s = nullptr;
}

}  // namespace

CVideoDecode::CVideoDecode()
    : m_pCodec(nullptr),
      m_pCodecCtx(nullptr),
      m_pSwsCtx(nullptr),
      m_pFrame(nullptr),
      m_pFrameOut(nullptr),
      m_pOutBuffer(nullptr),
      m_nGotPicture(0),
      m_nDestPixFmt(NVS_PIX_FMT_YUV420P),
      m_bSupportIFrame(1),
      m_bOpened(0),
      m_nWidth(0),
      m_nHeight(0),
      m_pLastPicture(nullptr),
      m_bGridEnable(false),
      m_pRGBBuffer(nullptr),
      m_pRGBCallback(nullptr),
      m_pRGBUser(nullptr),
      m_nPicWidth(0),
      m_nPicHeight(0),
      m_nPicFormat(-1),
      m_nRGBSize(0),
      m_pSws420(nullptr),
      m_pFrame420(nullptr),
      m_p420Buffer(nullptr),
      m_pPacket(nullptr),
      m_pFrameRecv(nullptr),
      m_pInput(nullptr),
      m_nInputSize(0),
      m_bOut420(false),
      m_bShareFrames(false),
      m_pPicturePool(new NvsPicturePool(3)) {}

CVideoDecode::~CVideoDecode() {
  UnInitDecode();
  // UnInitDecode leaves the RGB buffer alone, so it survives a reopening and is released only here
  // or when AVDecode needs another size.
  NvsLargeFree(m_pRGBBuffer);
  m_pRGBBuffer = nullptr;
}

// m_bOut420 tells who owns m_pOutBuffer: when true it points into m_pOutPicture and must not be
// freed here, when false it is the decoder's own NvsLargeAlloc block. The zero sizes and format -1
// make PreparePicture build everything anew for the next picture.
void CVideoDecode::FreeBuffers() {
  if (!m_bOut420) NvsLargeFree(m_pOutBuffer);
  m_pOutBuffer = nullptr;
  m_bOut420 = false;
  m_pOutPicture.reset();
  m_pPicturePool->Clear();
  FreeScaler(m_pSwsCtx);
  FreeScaler(m_pSws420);
  NvsLargeFree(m_p420Buffer);
  m_p420Buffer = nullptr;
  m_nPicWidth = 0;
  m_nPicHeight = 0;
  m_nPicFormat = -1;
  m_pLastPicture = nullptr;
}

// Also cleans up after a half-done InitDecode, so each pointer is tested and cleared, and a
// repeated call finds nothing left to free.
int CVideoDecode::UnInitDecode() {
  m_bOpened = 0;
  FreeBuffers();
  {
    NvsFfmpegLogDefer texts;  // traced after the lock is released
    // Locals are destroyed in reverse order, so this lock must stay declared after texts for the
    // traces to come out unlocked.
    CAutoLock lock(&NvsDecoderLock());
    if (m_pCodecCtx) {
      NvsFfmpegLogDisown(m_pCodecCtx->priv_data);
      NvsFfmpegLogDisown(m_pCodecCtx);
      // The pool is reached through opaque, so the pointer is read before the context goes. The
      // pool itself is freed afterwards, when the codec can no longer ask it for buffers.
      NvsFramePool* pool = static_cast<NvsFramePool*>(m_pCodecCtx->opaque);
      avcodec_free_context(&m_pCodecCtx);
      NvsFreeMappedFramePool(pool);
    }
    m_pCodecCtx = nullptr;
  }
  if (m_pFrame) av_frame_free(&m_pFrame);
  if (m_pFrameOut) av_frame_free(&m_pFrameOut);
  if (m_pFrame420) av_frame_free(&m_pFrame420);
  if (m_pFrameRecv) av_frame_free(&m_pFrameRecv);
  if (m_pPacket) av_packet_free(&m_pPacket);
  if (m_pInput) av_free(m_pInput);
  m_pInput = nullptr;
  m_nInputSize = 0;
  m_pCodec = nullptr;
  return 1;
}

int CVideoDecode::InitDecode(int width, int height, CodecID codecId, int pixelFormat) {
  AVPixelFormat dest = MapPixelFormat(pixelFormat);
  AVCodecID id = MapCodecId(codecId);
  if (m_bOpened && m_pCodecCtx && dest != AV_PIX_FMT_NONE && m_pCodecCtx->codec_id == id &&
      pixelFormat == m_nDestPixFmt && width == m_nWidth && height == m_nHeight) {
    // Opened again for the same stream (a view restarting): the codec
    // context, its picture pool, the scalers and the output buffers are
    // kept, so a long run of reconnects does not make and free them each
    // time; the decoder forgets its pictures and starts like a new one.
    avcodec_flush_buffers(m_pCodecCtx);
    av_frame_unref(m_pFrame);
    av_frame_unref(m_pFrameRecv);
    m_nGotPicture = 0;
    m_pLastPicture = nullptr;
    // With another output format m_pOutBuffer is the decoder's own block and stays for the next
    // run.
    if (m_bOut420) {
      // The last run's picture (or frame) is let go; a picture still held
      // elsewhere stays valid.
      m_pOutPicture.reset();
      m_pOutBuffer = nullptr;
    }
    m_MotionGrid.Init();
    m_bGridEnable = false;
    m_strGridText = "";
    return 1;
  }
  UnInitDecode();
  m_nDestPixFmt = pixelFormat;
  if (dest == AV_PIX_FMT_NONE || id == AV_CODEC_ID_NONE) return 0;
  bool opened = false;
  {
    // Nothing else is taken while the decoder lock is held; FFmpeg's texts
    // of the opening are traced after it is released.
    NvsFfmpegLogDefer texts;
    CAutoLock lock(&NvsDecoderLock());
    m_pCodec = avcodec_find_decoder(id);
    if (m_pCodec) {
      m_pCodecCtx = avcodec_alloc_context3(m_pCodec);
      NvsFfmpegLogOwn(m_pCodecCtx);
      m_pFrame = av_frame_alloc();
      m_pFrameOut = av_frame_alloc();
      m_pFrame420 = av_frame_alloc();
      m_pFrameRecv = av_frame_alloc();
      m_pPacket = av_packet_alloc();
      if (m_pCodecCtx && m_pFrame && m_pFrameOut && m_pFrame420 && m_pFrameRecv && m_pPacket) {
        m_pCodecCtx->codec_type = AVMEDIA_TYPE_VIDEO;
        m_pCodecCtx->codec_id = id;
        // The size is left at 0 so that it comes from the stream, not from the caller's width and
        // height.
        m_pCodecCtx->width = 0;
        m_pCodecCtx->height = 0;
        m_pCodecCtx->thread_count = 1;
        NvsUseMappedFramePool(m_pCodecCtx);
        opened = avcodec_open2(m_pCodecCtx, m_pCodec, nullptr) >= 0;
        if (opened) NvsFfmpegLogOwn(m_pCodecCtx->priv_data);
      }
    }
  }
  if (!opened) {
    UnInitDecode();
    return 0;
  }
  m_bOpened = 1;
  m_nWidth = width;
  m_nHeight = height;
  m_MotionGrid.Init();
  m_bGridEnable = false;
  m_strGridText = "";
  return 1;
}

void CVideoDecode::SetSupportIFrame(int support) { m_bSupportIFrame = support; }

// Call it after InitDecode, since both successful paths of that method switch the grid off and
// clear the text.
void CVideoDecode::SetMotionDetectionGrid(bool enable, CString gridText) {
  m_MotionGrid.Init();
  m_bGridEnable = enable;
  m_strGridText = gridText;
}

// The callback runs inside AVDecode, on the caller's thread. The buffer it gets is reused for the
// next picture, so data needed later must be copied. InitDecode leaves the callback in place.
void CVideoDecode::SetRGBDataCallback(RGBDataCallback callback, void* user) {
  m_pRGBCallback = callback;
  m_pRGBUser = user;
}

int CVideoDecode::GetWidth() {
  if (m_nPicWidth > 0) return m_nPicWidth;
  return m_pCodecCtx ? m_pCodecCtx->width : 0;
}

int CVideoDecode::GetHeight() {
  if (m_nPicHeight > 0) return m_nPicHeight;
  return m_pCodecCtx ? m_pCodecCtx->height : 0;
}

// The size given is the decoded one: a decoder opened with 704x576 whose stream carries 1280x720
// reports 1280x720. The opening size only acts as a switch, as a 0 for either side makes the call
// return 0. The pointer stays the decoder's, so do not keep it past the next AVDecode.
int CVideoDecode::GetLastDecodeInfo(BYTE*& picture, int& width, int& height) {
  picture = nullptr;
  width = 0;
  height = 0;
  if (!m_pLastPicture || m_nWidth == 0 || m_nHeight == 0) return 0;
  // A shared frame is not one contiguous picture.
  if (m_pOutPicture && m_pOutPicture->data == nullptr && m_pLastPicture == m_pOutPicture->planes[0]) return 0;
  picture = m_pLastPicture;
  width = m_nPicWidth;
  height = m_nPicHeight;
  return 1;
}

// Makes the buffers for the decoded picture's size and format when they were
// made for another, and gives the 8-bit 4:2:0 picture to work on.
bool CVideoDecode::PreparePicture(const AVFrame* decoded, const AVFrame** working) {
  int w = decoded->width;
  int h = decoded->height;
  int fmt = decoded->format;
  // The bound keeps later size products in range: a 16384x16384 picture in RGB24 takes 805306368
  // bytes, which still fits an int.
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || fmt < 0) return false;
  if (!av_pix_fmt_desc_get(static_cast<AVPixelFormat>(fmt))) return false;
  AVPixelFormat dest = MapPixelFormat(m_nDestPixFmt);
  bool is420 = fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P;
  // A 4:2:0 picture keeps its format and anything else is converted: YUVJ422P becomes YUVJ420P, a
  // limited-range YUV422P becomes YUV420P.
  AVPixelFormat workFmt = is420 ? static_cast<AVPixelFormat>(fmt)
                                : (IsFullRange(decoded) ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P);

  if (w != m_nPicWidth || h != m_nPicHeight || fmt != m_nPicFormat) {
    FreeBuffers();
    // A 4:2:0 picture goes out in the one layout the view and the
    // renderers read; other formats as libavutil packs them.
    // (each picture into a pooled picture, see UsePicture).
    m_bOut420 = dest == AV_PIX_FMT_YUV420P || dest == AV_PIX_FMT_YUVJ420P;
    if (!m_bOut420) {
      int outSize = av_image_get_buffer_size(dest, w, h, 1);
      if (outSize <= 0) return false;
      m_pOutBuffer = static_cast<BYTE*>(NvsLargeAlloc(static_cast<size_t>(outSize)));
      if (!m_pOutBuffer) return false;
      av_image_fill_arrays(m_pFrameOut->data, m_pFrameOut->linesize, m_pOutBuffer, dest, w, h, 1);
    }
    if (!is420) {
      int size420 = av_image_get_buffer_size(workFmt, w, h, 1);
      m_p420Buffer = size420 > 0 ? static_cast<BYTE*>(NvsLargeAlloc(static_cast<size_t>(size420))) : nullptr;
      m_pSws420 = MakeScaler(w, h, static_cast<AVPixelFormat>(fmt), workFmt);
      if (!m_p420Buffer || !m_pSws420) {
        FreeBuffers();
        return false;
      }
      av_frame_unref(m_pFrame420);
      av_image_fill_arrays(m_pFrame420->data, m_pFrame420->linesize, m_p420Buffer, workFmt, w, h, 1);
      m_pFrame420->width = w;
      m_pFrame420->height = h;
      m_pFrame420->format = workFmt;
    }
    // Made even when workFmt equals dest: sws_scale then copies the planes into the output's own
    // layout and strides.
    m_pSwsCtx = MakeScaler(w, h, workFmt, dest);
    if (!m_pSwsCtx) {
      FreeBuffers();
      return false;
    }
    // Recorded last, so that a failed set-up is tried again on the next picture instead of being
    // taken as ready.
    m_nPicWidth = w;
    m_nPicHeight = h;
    m_nPicFormat = fmt;
  }
  if (is420) {
    *working = decoded;
  } else {
    sws_scale(m_pSws420, decoded->data, decoded->linesize, 0, h, m_pFrame420->data, m_pFrame420->linesize);
    m_pFrame420->key_frame = decoded->key_frame;
    *working = m_pFrame420;
  }
  return true;
}

// Points the output at a picture nobody else holds: the current one when
// only the decoder holds it, else one from the pool, so a picture a queue or
// a renderer still holds is never written again.
bool CVideoDecode::UseFreePicture(int w, int h) {
  // Null data marks a picture made from a decoded frame (see ShareDecodedFrames), which has no
  // contiguous buffer to write into, so it is replaced as well.
  if (!m_pOutPicture || m_pOutPicture->data == nullptr || m_pOutPicture.use_count() > 1) {
    m_pOutPicture.reset();
    m_pOutBuffer = nullptr;
    m_pLastPicture = nullptr;
    m_pOutPicture = m_pPicturePool->Get(w, h);
    if (!m_pOutPicture) return false;
  }
  const Yuv420Layout layout = Yuv420PlaneLayout(w, h);
  m_pOutBuffer = m_pOutPicture->data;
  m_pFrameOut->data[0] = m_pOutBuffer;
  m_pFrameOut->data[1] = m_pOutBuffer + layout.uOffset;
  m_pFrameOut->data[2] = m_pOutBuffer + layout.vOffset;
  m_pFrameOut->data[3] = nullptr;
  m_pFrameOut->linesize[0] = static_cast<int>(layout.lumaStride);
  m_pFrameOut->linesize[1] = m_pFrameOut->linesize[2] = static_cast<int>(layout.chromaStride);
  m_pFrameOut->linesize[3] = 0;
  return true;
}

// The returned reference raises the use count, which makes UseFreePicture turn to another picture
// for the next output. The result is null for an output format other than 4:2:0, and while no
// picture has come out since the opening.
std::shared_ptr<NvsPicture> CVideoDecode::GetLastPicture() {
  if (!m_bOut420 || !m_pLastPicture || !m_pOutPicture || m_pLastPicture != m_pOutPicture->planes[0]) return nullptr;
  return m_pOutPicture;
}

// A request rather than a guarantee: AVDecode shares a frame when both it and the output are
// YUV420P and no grid is drawn, and copies otherwise. InitDecode does not reset it.
void CVideoDecode::ShareDecodedFrames(bool share) { m_bShareFrames = share; }

// Sends one packet and gives the newest picture that comes out: 1 with picture and key set, or 0
// with both untouched. The order is decoding, PreparePicture, RGB callback, grid, then output by
// reference or through sws_scale.
int CVideoDecode::AVDecode(BYTE* data, int length, BYTE** picture, int& key) {
  if (!data || length <= 0 || !m_bOpened || !m_pCodecCtx) return 0;
  m_nGotPicture = 0;
  try {
    // The decoder may read past the end of the packet, so it gets a copy followed by zeroed
    // padding: with a padding of 64, a 1000-byte packet needs 1064 bytes. The buffer is replaced
    // only when a packet needs more.
    size_t need = static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE;
    if (need > m_nInputSize) {
      if (m_pInput) av_free(m_pInput);
      m_pInput = static_cast<BYTE*>(av_malloc(need));
      m_nInputSize = m_pInput ? need : 0;
      if (!m_pInput) return 0;
    }
    memcpy(m_pInput, data, static_cast<size_t>(length));
    memset(m_pInput + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    av_packet_unref(m_pPacket);
    m_pPacket->data = m_pInput;
    m_pPacket->size = length;

    // Receives until the codec has no more to give or reports an error. Each frame replaces the
    // one before, so m_pFrame ends with the last. Receiving into m_pFrameRecv keeps the previous
    // picture intact when nothing new comes.
    auto drain = [this]() {
      for (;;) {
        int r = avcodec_receive_frame(m_pCodecCtx, m_pFrameRecv);
        if (r < 0) break;
        av_frame_unref(m_pFrame);
        av_frame_move_ref(m_pFrame, m_pFrameRecv);
        m_nGotPicture = 1;
      }
    };
    int sent = avcodec_send_packet(m_pCodecCtx, m_pPacket);
    // EAGAIN means the packet was not taken because finished frames are waiting; once they are
    // fetched, the same packet is sent again.
    if (sent == AVERROR(EAGAIN)) {
      drain();
      sent = avcodec_send_packet(m_pCodecCtx, m_pPacket);
    }
    m_pPacket->data = nullptr;
    m_pPacket->size = 0;
    if (sent < 0) {
      // The decoder stays usable; drop whatever it half-made.
      drain();
      return 0;
    }
    drain();
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch avcodec_decode_video nInputSize = %d", length);
    return 0;
  }
  // Not necessarily an error: the codec may need more packets before it puts out a picture.
  if (!m_nGotPicture) return 0;

  const AVFrame* working = nullptr;
  if (!PreparePicture(m_pFrame, &working)) return 0;
  int w = m_nPicWidth;
  int h = m_nPicHeight;

  if (m_pRGBCallback) {
    size_t rgbSize = static_cast<size_t>(w) * h * 3;
    if (!m_pRGBBuffer || m_nRGBSize != rgbSize) {
      NvsLargeFree(m_pRGBBuffer);
      m_pRGBBuffer = static_cast<BYTE*>(NvsLargeAlloc(rgbSize));
      if (m_pRGBBuffer == nullptr) throw std::bad_alloc();
      m_nRGBSize = rgbSize;
    }
    // Converted from working before the overlay, so the callback's picture does not show the grid.
    // At 1280x720 the callback gets 2764800 bytes, bottom row first.
    YV12ToRGB24(m_pRGBBuffer, working->data[0], working->data[1], working->data[2], w, h, working->linesize[0],
                working->linesize[1], w);
    m_pRGBCallback(m_pRGBBuffer, static_cast<int>(rgbSize), m_pRGBUser);
  }

  const AVFrame* source = working;
  if (m_bGridEnable) {
    try {
      // The grid goes on a separate frame, because the codec may still predict later pictures from
      // the decoded one.
      m_MotionFrame.CopyFrame(m_pCodecCtx, working);
      m_MotionGrid.Overlay(m_MotionFrame.GetFrame(), w, h, m_strGridText);
      source = m_MotionFrame.GetFrame();
    } catch (const char* text) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "%s", text);
      return 0;
    }
  }
  // source equals m_pFrame only when neither the grid nor the 4:2:0 conversion stepped in.
  // YUVJ420P does not qualify, because its full range still has to go through the scaler.
  if (m_bShareFrames && source == m_pFrame && m_pFrame->format == AV_PIX_FMT_YUV420P &&
      MapPixelFormat(m_nDestPixFmt) == AV_PIX_FMT_YUV420P) {
    // The decoded frame is the picture: held by reference, not copied.
    m_pOutPicture.reset();
    m_pOutBuffer = nullptr;
    m_pLastPicture = nullptr;
    m_pOutPicture = NvsPictureFromFrame(m_pFrame);
    if (!m_pOutPicture) return 0;
    *picture = m_pOutPicture->planes[0];
    key = m_bSupportIFrame == 0 ? 1 : (m_pFrame->key_frame ? 1 : 0);
    m_pLastPicture = m_pOutPicture->planes[0];
    return 1;
  }
  // Other output formats have a single m_pOutBuffer, which the next call overwrites; 4:2:0 output
  // gets a picture that a holder can keep beyond the call.
  if (m_bOut420 && !UseFreePicture(w, h)) return 0;
  sws_scale(m_pSwsCtx, source->data, source->linesize, 0, h, m_pFrameOut->data, m_pFrameOut->linesize);

  *picture = m_pOutBuffer;
  key = m_bSupportIFrame == 0 ? 1 : (m_pFrame->key_frame ? 1 : 0);
  m_pLastPicture = m_pOutBuffer;
  return 1;
}
