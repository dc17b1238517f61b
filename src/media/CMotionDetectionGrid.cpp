// Motion-detection grid overlay and the picture wrapper it draws on.
#include "CMotionDetectionGrid.h"

#include <cstring>
#include <string>
#include <vector>

#include "TraceSite.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

namespace {

// Outlines the marked cells of a motion-detection grid on planar 4:2:0 pictures, and separately
// provides a wrapper that owns one FFmpeg frame with its pixel buffer. Overlay is the drawing
// entry point: it has Build turn the grid text into a cached picture-sized overlay, then copies
// the opaque blocks into the picture. Build parses the text with String2MotionDectectionGrid and
// draws the cell edges through Mark. The cache is rebuilt when the picture size changes or after
// Init. New grid text at an unchanged size therefore takes effect only once Init has been called.
const int kGridRows = 12;
const int kGridColumns = 20;
// Overlay luma at or above this keeps the picture (255 = transparent).
const BYTE kTransparentFrom = 205;
// Has to stay below kTransparentFrom, or Overlay would skip the lines.
const BYTE kLineY = 128;
// Zero in both chroma planes with luma 128 pushes red and blue below range and green to the top,
// so the lines come out green.
const BYTE kLineUV = 0;

}  // namespace

// ---- CMotionDetectionFrame -------------------------------------------------

CMotionDetectionFrame::CMotionDetectionFrame()
    : m_pFrame(nullptr),
      m_pBuffer(nullptr),
      m_nBufferSize(0),
      m_nWidth(0),
      m_nHeight(0),
      m_nPixelFormat(-1),
      m_bCreated(false) {}

CMotionDetectionFrame::~CMotionDetectionFrame() { Release(); }

// The frame's data pointers refer to m_pBuffer without owning it, so av_frame_free leaves the
// pixels alone and they need their own av_free. Width, height and pixel format are kept, because a
// later Create reads them.
void CMotionDetectionFrame::Release() {
  if (m_pFrame) av_frame_free(&m_pFrame);
  m_pFrame = nullptr;
  if (m_pBuffer) av_free(m_pBuffer);
  m_pBuffer = nullptr;
  m_nBufferSize = 0;
  m_bCreated = false;
}

// Takes its size and format from the members, which must be set beforehand. Errors are thrown as
// string literals, so a handler for std::exception does not catch them. With fill false the frame
// gets no pixel planes.
void CMotionDetectionFrame::Create(bool fill) {
  if (m_bCreated) throw "CMotionDetectionFrame: Frame already created";
  m_pFrame = av_frame_alloc();
  if (!m_pFrame) {
    Release();
    throw "CMotionDetectionFrame: Could not allocate frame";
  }
  if (fill) {
    if (!IsValid() || m_nWidth < 0 || m_nHeight < 0) {
      Release();
      throw "CMotionDetectionFrame: Could not create frame, invalid parameters";
    }
    AVPixelFormat fmt = static_cast<AVPixelFormat>(m_nPixelFormat);
    // Alignment 1 means rows without padding: 720x576 in YUV420P needs 414720 + 2 * 103680 =
    // 622080 bytes. The av_image_fill_arrays call below must use the same alignment, or its planes
    // would not match this size.
    int size = av_image_get_buffer_size(fmt, m_nWidth, m_nHeight, 1);
    if (size <= 0) {
      Release();
      throw "CMotionDetectionFrame: Could not create frame, invalid parameters";
    }
    m_pBuffer = static_cast<BYTE*>(av_malloc(static_cast<size_t>(size)));
    if (!m_pBuffer) {
      Release();
      throw "CMotionDetectionFrame: Could not allocate buffer";
    }
    m_nBufferSize = size;
    av_image_fill_arrays(m_pFrame->data, m_pFrame->linesize, m_pBuffer, fmt, m_nWidth, m_nHeight, 1);
    m_pFrame->width = m_nWidth;
    m_pFrame->height = m_nHeight;
    m_pFrame->format = m_nPixelFormat;
    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
      // Black: Y 0, chroma 128.
      int chromaRows = (m_nHeight + 1) / 2;
      // Clearing linesize times rows covers each plane in full. The chroma row count is rounded up
      // so that an odd height keeps its last chroma row.
      memset(m_pFrame->data[0], 0, static_cast<size_t>(m_pFrame->linesize[0]) * m_nHeight);
      memset(m_pFrame->data[1], 128, static_cast<size_t>(m_pFrame->linesize[1]) * chromaRows);
      memset(m_pFrame->data[2], 128, static_cast<size_t>(m_pFrame->linesize[2]) * chromaRows);
    }
  }
  // Set last, so a throw on the way leaves the object uncreated and Create can be called again.
  m_bCreated = true;
}

// Compares format and size only; two frames with different pixels can be equal.
bool CMotionDetectionFrame::operator==(const CMotionDetectionFrame& other) const {
  return m_nPixelFormat == other.m_nPixelFormat && m_nWidth == other.m_nWidth &&
         m_nHeight == other.m_nHeight;
}

void CMotionDetectionFrame::CopyFrame(const AVCodecContext* context, const AVFrame* source) {
  if (!source) return;
  int format = source->format;
  int width = source->width;
  int height = source->height;
  // A frame that lacks a usable format or size takes all three values from the codec context, so
  // they are not mixed from two sources.
  if ((format < 0 || width <= 0 || height <= 0) && context) {
    format = context->pix_fmt;
    width = context->width;
    height = context->height;
  }
  // The buffer is reused while format and size stay the same. On a change the members are set
  // between Release and Create, because Create allocates from them.
  if (!m_bCreated || format != m_nPixelFormat || width != m_nWidth || height != m_nHeight) {
    Release();
    m_nPixelFormat = format;
    m_nWidth = width;
    m_nHeight = height;
    Create(true);
  }
  // Copies row by row with separate strides, so padding in the source rows is not carried over.
  av_image_copy(m_pFrame->data, m_pFrame->linesize, const_cast<const uint8_t**>(source->data),
                source->linesize, static_cast<AVPixelFormat>(m_nPixelFormat), m_nWidth, m_nHeight);
}

// ---- grid text -------------------------------------------------------------

int String2MotionDectectionGrid(const char* text, BYTE** grid, int* rows, int* columns) {
  // The outputs are reset before any check, so a failed call leaves a null grid and zero counts.
  if (grid) *grid = nullptr;
  if (rows) *rows = 0;
  if (columns) *columns = 0;
  if (!text || !grid || !rows || !columns) return -1;
  std::vector<std::string> pieces;
  std::string current;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      // Empty pieces are dropped, so leading, trailing or doubled commas do not count as rows.
      if (!current.empty()) pieces.push_back(current);
      current.clear();
      if (*p == '\0') break;
    } else {
      current.push_back(*p);
    }
  }
  if (pieces.empty() || pieces[0].empty()) return -1;
  size_t width = pieces[0].size();
  for (const std::string& row : pieces) {
    if (row.size() != width) return -1;
  }
  // The row count is fixed here, while the column count is only required to be equal in all rows;
  // Build checks it against kGridColumns.
  if (pieces.size() != static_cast<size_t>(kGridRows)) return -1;
  // Ownership passes to the caller, who must use delete[].
  BYTE* cells = new BYTE[pieces.size() * width];
  for (size_t r = 0; r < pieces.size(); ++r) {
    for (size_t c = 0; c < width; ++c) {
      cells[r * width + c] = static_cast<BYTE>(pieces[r][c] - '0');
    }
  }
  *grid = cells;
  *rows = static_cast<int>(pieces.size());
  *columns = static_cast<int>(width);
  return 0;
}

// ---- CMotionDetectionGrid --------------------------------------------------

CMotionDetectionGrid::CMotionDetectionGrid()
    : m_bBuilt(false), m_pOverlay(nullptr), m_nOverlaySize(0), m_nOverlayWidth(0), m_nOverlayHeight(0) {}

CMotionDetectionGrid::~CMotionDetectionGrid() { delete[] m_pOverlay; }

// Only marks the overlay as stale; its memory is kept for the next Build.
void CMotionDetectionGrid::Init() {
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "[CMotionDetectionGrid::Init()]");
  m_bBuilt = false;
}

void CMotionDetectionGrid::Mark(int x, int y) {
  int w = m_nOverlayWidth;
  int h = m_nOverlayHeight;
  // Points outside are dropped silently. Build relies on this for the right and bottom edges of
  // the outermost cells, which can lie beyond the picture.
  if (x < 0 || y < 0 || x >= w || y >= h) return;
  // Rounds down to the 2x2 block that shares one chroma sample: (5, 7) becomes (4, 6), with its
  // chroma at column 2, row 3.
  int xe = x & ~1;
  int ye = y & ~1;
  BYTE* ov = m_pOverlay;
  ov[static_cast<size_t>(ye) * w + xe] = kLineY;
  if (ye + 1 < h) ov[static_cast<size_t>(ye + 1) * w + xe] = kLineY;
  int cw = (w + 1) / 2;
  int chh = (h + 1) / 2;
  BYTE* u = ov + static_cast<size_t>(w) * h;
  BYTE* v = u + static_cast<size_t>(cw) * chh;
  u[static_cast<size_t>(ye / 2) * cw + xe / 2] = kLineUV;
  v[static_cast<size_t>(ye / 2) * cw + xe / 2] = kLineUV;
}

void CMotionDetectionGrid::Build(int w, int h, const char* gridText) {
  size_t lumaSize = static_cast<size_t>(w) * h;
  size_t chromaSize = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
  size_t need = lumaSize + 2 * chromaSize;
  // m_nOverlaySize is the capacity, not the current use, so a smaller picture reuses the larger
  // buffer.
  if (need > m_nOverlaySize) {
    delete[] m_pOverlay;
    m_pOverlay = new BYTE[need];
    m_nOverlaySize = need;
  }
  m_nOverlayWidth = w;
  m_nOverlayHeight = h;
  // 255 is transparent to Overlay, so cells that are not marked leave the picture unchanged. Text
  // that fails to parse gives a wholly transparent overlay.
  memset(m_pOverlay, 255, lumaSize);
  memset(m_pOverlay + lumaSize, 128, 2 * chromaSize);

  BYTE* cells = nullptr;
  int rows = 0;
  int columns = 0;
  const char* text = gridText ? gridText : "";
  int parsed = String2MotionDectectionGrid(text, &cells, &rows, &columns);
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "[String2MotionDectectionGrid] %s", text);
  // A cell is 1/20 of the width and 1/12 of the height, rounded down: 720x576 gives 36x48. At
  // width 330 a cell is 16 wide, and the last 10 pixels lie outside the grid.
  int cellW = w * 16 / 320;
  int cellH = h * 15 / 180;
  if (parsed == 0 && rows == kGridRows && columns == kGridColumns && cellW > 0 && cellH > 0) {
    int rowCount = h / cellH < rows ? h / cellH : rows;
    int colCount = w / cellW < columns ? w / cellW : columns;
    int lastRow = 0;
    int lastCol = 0;
    for (int r = 0; r < rowCount; ++r) {
      for (int c = 0; c < colCount; ++c) {
        if (cells[r * columns + c] == 0) continue;
        // Top and bottom edges, four rows deep. The bottom edge starts where the next cell begins,
        // so marked neighbours share one line.
        for (int i = 0; i < cellW; ++i) {
          int x = c * cellW + i;
          for (int k = 0; k < 4; ++k) {
            Mark(x, r * cellH + k);
            Mark(x, (r + 1) * cellH + k);
          }
        }
        for (int j = 0; j < cellH; ++j) {
          int y = r * cellH + j;
          for (int k = 0; k < 4; ++k) {
            Mark(c * cellW + k, y);
            Mark((c + 1) * cellW + k, y);
          }
        }
        lastRow = r;
        lastCol = c;
      }
    }
    if (lastRow != 0 && lastCol != 0) {
      // The edges of a cell stop short of its bottom right corner, so the last marked cell gets it
      // filled here. For row 1, column 2 with 36x48 cells, the 4x4 patch starts at x 108, y 96.
      for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 4; ++k) Mark((lastCol + 1) * cellW + k, (lastRow + 1) * cellH + j);
      }
    }
  }
  delete[] cells;
  m_bBuilt = true;
}

// Returns 0 on every path, whether or not something was drawn. The picture must be planar 4:2:0,
// since the plane sizes are computed on that basis.
int CMotionDetectionGrid::Overlay(AVFrame* picture, int width, int height, const char* gridText) {
  if (!picture || width <= 0 || height <= 0) return 0;
  if (!picture->data[0] || !picture->data[1] || !picture->data[2]) return 0;
  // A picture too small for one cell gets no grid.
  if (width * 16 / 320 == 0 || height * 15 / 180 == 0) return 0;
  if (!m_bBuilt || width != m_nOverlayWidth || height != m_nOverlayHeight) Build(width, height, gridText);

  const BYTE* ovY = m_pOverlay;
  int cw = (width + 1) / 2;
  const BYTE* ovU = m_pOverlay + static_cast<size_t>(width) * height;
  const BYTE* ovV = ovU + static_cast<size_t>(cw) * ((height + 1) / 2);
  BYTE* py = picture->data[0];
  BYTE* pu = picture->data[1];
  BYTE* pv = picture->data[2];
  int ys = picture->linesize[0];
  int us = picture->linesize[1];
  int vs = picture->linesize[2];
  // Works in 2x2 blocks: the top left overlay luma decides for the block and is written to its
  // four pixels. The + 1 checks protect the last column and row of odd sizes.
  for (int y = 0; y < height; y += 2) {
    for (int x = 0; x < width; x += 2) {
      BYTE value = ovY[static_cast<size_t>(y) * width + x];
      if (value >= kTransparentFrom) continue;
      // Signed arithmetic keeps this right for a negative linesize, which FFmpeg uses for
      // bottom-up pictures.
      BYTE* row0 = py + static_cast<ptrdiff_t>(y) * ys;
      row0[x] = value;
      if (x + 1 < width) row0[x + 1] = value;
      if (y + 1 < height) {
        BYTE* row1 = row0 + ys;
        row1[x] = value;
        if (x + 1 < width) row1[x + 1] = value;
      }
      size_t ci = static_cast<size_t>(y / 2) * cw + x / 2;
      pu[static_cast<ptrdiff_t>(y / 2) * us + x / 2] = ovU[ci];
      pv[static_cast<ptrdiff_t>(y / 2) * vs + x / 2] = ovV[ci];
    }
  }
  return 0;
}
