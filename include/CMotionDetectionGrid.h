// Motion-detection grid drawn over decoded pictures: a picture wrapper that
// holds a private copy of each picture, and the grid that outlines the marked
// cells of a 20 x 12 grid text on that copy.
#pragma once

#include "platform/types.h"

struct AVFrame;
struct AVCodecContext;

// One picture with its own buffer (an FFmpeg frame laid over it).
class NVS_API CMotionDetectionFrame {
 public:
  CMotionDetectionFrame();
  ~CMotionDetectionFrame();
  CMotionDetectionFrame(const CMotionDetectionFrame&) = delete;
  CMotionDetectionFrame& operator=(const CMotionDetectionFrame&) = delete;

  // Makes the frame (and, with fill, its buffer for the current format and
  // size). Throws the failure text (a const char*).
  void Create(bool fill);
  void Release();

  // Copies `source` into the frame. The frame is made again whenever the
  // source's pixel format or size differ from the frame's. The context is
  // accepted for the caller's convenience; the source picture describes
  // itself. Throws like Create.
  void CopyFrame(const AVCodecContext* context, const AVFrame* source);

  void SetPixelFormat(int format) { m_nPixelFormat = format; }
  void SetSize(int width, int height) { m_nWidth = width; m_nHeight = height; }
  int GetWidth() const { return m_nWidth; }
  int GetHeight() const { return m_nHeight; }
  int GetPixelFormat() const { return m_nPixelFormat; }
  bool IsCreated() const { return m_bCreated; }
  AVFrame* GetFrame() const { return m_pFrame; }
  bool IsValid() const { return m_nPixelFormat != -1 && m_nWidth != 0 && m_nHeight != 0; }
  // Same pixel format, width and height.
  bool operator==(const CMotionDetectionFrame& other) const;

 private:
  AVFrame* m_pFrame;
  BYTE* m_pBuffer;
  int m_nBufferSize;
  int m_nWidth;
  int m_nHeight;
  int m_nPixelFormat;
  bool m_bCreated;
};

// Outlines the marked cells of a grid text on YUV 4:2:0 pictures.
class NVS_API CMotionDetectionGrid {
 public:
  CMotionDetectionGrid();
  virtual ~CMotionDetectionGrid();
  CMotionDetectionGrid(const CMotionDetectionGrid&) = delete;
  CMotionDetectionGrid& operator=(const CMotionDetectionGrid&) = delete;

  // Makes the next Overlay call build the overlay again.
  void Init();
  // Blends the overlay onto the planar 4:2:0 picture (built first when
  // needed, and again when the picture size changed). Result 0.
  int Overlay(AVFrame* picture, int width, int height, const char* gridText);

 private:
  void Build(int width, int height, const char* gridText);
  void Mark(int x, int y);

  bool m_bBuilt;
  BYTE* m_pOverlay;       // Y plane, then U, then V of the overlay picture
  size_t m_nOverlaySize;  // bytes allocated
  int m_nOverlayWidth;    // size the overlay was built for
  int m_nOverlayHeight;
};

// Parses a grid text: rows separated by ',' (empty pieces skipped), one
// character per cell. Result 0 with a new[] grid of rows x columns bytes
// (character minus '0'), or -1 (no grid) for a text without rows, with rows
// of unequal length, or with a row count other than 12.
NVS_API int String2MotionDectectionGrid(const char* text, BYTE** grid, int* rows, int* columns);
