// Video decoder: one compressed frame (H.264 Annex B, MPEG-4 part 2 or a
// whole JPEG) in, one planar YUV 4:2:0 picture out, with an optional RGB24
// copy for a callback and the motion-detection grid over the picture.
#pragma once

#include <memory>

#include "CMotionDetectionGrid.h"
#include "platform/cstring.h"
#include "platform/types.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
struct NvsPicture;
class NvsPicturePool;

// Codec numbers of the interface (the same numbers the device streams use).
typedef int CodecID;
#define NVS_CODEC_ID_MJPEG 8
#define NVS_CODEC_ID_MPEG4 13
#define NVS_CODEC_ID_H264 28

// Destination pixel formats of InitDecode.
#define NVS_PIX_FMT_YUV420P 0
#define NVS_PIX_FMT_RGB24 2
#define NVS_PIX_FMT_YUVJ420P 12

// Receives every decoded picture as a bottom-up BGR24 picture of
// width x height x 3 bytes, before the grid is drawn.
typedef void (*RGBDataCallback)(BYTE* rgb, int size, void* user);

class NVS_API CVideoDecode {
 public:
  CVideoDecode();
  virtual ~CVideoDecode();
  CVideoDecode(const CVideoDecode&) = delete;
  CVideoDecode& operator=(const CVideoDecode&) = delete;

  // Opens the decoder for codec 28 (H.264), 13 (MPEG-4) or 8 (Motion JPEG)
  // with destination format 0 (YUV 4:2:0), 12 (full-range 4:2:0) or 2
  // (RGB24). Takes the process-wide decoder lock. Result 1 or 0.
  int InitDecode(int width, int height, CodecID codecId, int pixelFormat);
  // Closes the decoder (under the decoder lock). Result 1.
  int UnInitDecode();
  // Decodes one frame. Result 1 with *picture pointing to the decoder's
  // output buffer (valid until the next call) and key = key-frame flag;
  // 0 for no input, no open decoder, an undecodable frame or no picture yet
  // (outputs untouched).
  int AVDecode(BYTE* data, int length, BYTE** picture, int& key);
  void SetSupportIFrame(int support);
  void SetMotionDetectionGrid(bool enable, CString gridText);
  void SetRGBDataCallback(RGBDataCallback callback, void* user);
  // Size of the decoded pictures (the context's size before the first one).
  int GetWidth();
  int GetHeight();
  // The last picture and its size. Result 0 with three zeros when there is
  // none or InitDecode was given a zero size.
  int GetLastDecodeInfo(BYTE*& picture, int& width, int& height);
  // The library's own (views and players): the last 4:2:0 picture as a
  // reference that stays valid while it is held, because the decoder writes
  // its next pictures elsewhere meanwhile. NULL when the last decode gave no
  // picture or the output is not 4:2:0.
  std::shared_ptr<NvsPicture> GetLastPicture();
  // The library's own (the live view, which reads pictures only through
  // GetLastPicture): 8-bit 4:2:0 pictures are then given as the decoder's
  // own frames, held by reference, instead of being copied out; *picture of
  // AVDecode is then the Y plane of such a frame, whose rows are
  // GetLastPicture()->strides apart, and GetLastDecodeInfo gives 0.
  void ShareDecodedFrames(bool share);

 private:
  bool PreparePicture(const AVFrame* decoded, const AVFrame** working);
  bool UseFreePicture(int width, int height);
  void FreeBuffers();

  const AVCodec* m_pCodec;
  AVCodecContext* m_pCodecCtx;
  SwsContext* m_pSwsCtx;
  AVFrame* m_pFrame;
  AVFrame* m_pFrameOut;
  BYTE* m_pOutBuffer;
  int m_nGotPicture;
  int m_nDestPixFmt;
  int m_bSupportIFrame;
  int m_bOpened;
  int m_nWidth;
  int m_nHeight;
  BYTE* m_pLastPicture;
  CMotionDetectionGrid m_MotionGrid;
  bool m_bGridEnable;
  CMotionDetectionFrame m_MotionFrame;
  CString m_strGridText;
  BYTE* m_pRGBBuffer;
  RGBDataCallback m_pRGBCallback;
  void* m_pRGBUser;

  // Buffers are made for one picture size and format and made again when a
  // decoded picture differs.
  int m_nPicWidth;
  int m_nPicHeight;
  int m_nPicFormat;
  size_t m_nRGBSize;
  // Pictures that are not 8-bit 4:2:0 are first converted to 4:2:0.
  SwsContext* m_pSws420;
  AVFrame* m_pFrame420;
  BYTE* m_p420Buffer;
  AVPacket* m_pPacket;
  AVFrame* m_pFrameRecv;
  BYTE* m_pInput;
  size_t m_nInputSize;
  // 4:2:0 output: each picture goes into a pooled picture nobody else holds
  // (m_pOutBuffer points into it).
  bool m_bOut420;
  bool m_bShareFrames;
  std::unique_ptr<NvsPicturePool> m_pPicturePool;
  std::shared_ptr<NvsPicture> m_pOutPicture;
};

// YUV 4:2:0 planes to a bottom-up BGR24 picture (rows of dstWidth pixels).
NVS_API void YV12ToRGB24(BYTE* dst, const BYTE* y, const BYTE* u, const BYTE* v, int width, int height,
                         int yStride, int uvStride, int dstWidth);
// Swaps the rows of a 24-bit picture top for bottom in place.
NVS_API void FlipRGB24Vertical(BYTE* buffer, int width, int height);
// Debug dumps; nothing in the library calls them.
NVS_API int DumpRowsToFile(const BYTE* base, int stride, int rowLength, int rowCount, const char* path);
NVS_API int DumpPictureAsBmp(const char* path, const BYTE* pixels, int width, int height, int bitsPerPixel);
NVS_API int DumpPictureRaw(const char* path, const BYTE* pixels, int width, int height, int bitsPerPixel);
