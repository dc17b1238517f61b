// The one layout of a planar 4:2:0 picture handed between the decoder, the
// view, the renderers and the recorders: Y rows of `width` bytes, then U,
// then V, each chroma plane ceil(width/2) x ceil(height/2) with rows of
// ceil(width/2) bytes, no padding anywhere. For even sizes this is the
// familiar w*h, then w*h/4 twice; odd sizes keep their last chroma column
// and row (175x143: U at 25025, V at 25025 + 88*72 = 31361).
#pragma once

#include <cstddef>

struct Yuv420Layout {
  size_t lumaStride = 0;    // bytes per Y row (the width)
  size_t chromaStride = 0;  // bytes per U or V row, ceil(width/2)
  size_t chromaRows = 0;    // rows of U or V, ceil(height/2)
  size_t lumaSize = 0;      // bytes of Y
  size_t chromaSize = 0;    // bytes of U (and of V)
  size_t uOffset = 0;       // U from the picture's start
  size_t vOffset = 0;       // V from the picture's start
  size_t size = 0;          // bytes of the whole picture
};

// The layout of a width x height picture; all zero for a size that is not positive.
inline Yuv420Layout Yuv420PlaneLayout(int width, int height) {
  Yuv420Layout l;
  if (width <= 0 || height <= 0) return l;
  l.lumaStride = static_cast<size_t>(width);
  l.chromaStride = (static_cast<size_t>(width) + 1) / 2;
  l.chromaRows = (static_cast<size_t>(height) + 1) / 2;
  l.lumaSize = l.lumaStride * static_cast<size_t>(height);
  l.chromaSize = l.chromaStride * l.chromaRows;
  l.uOffset = l.lumaSize;
  l.vOffset = l.lumaSize + l.chromaSize;
  l.size = l.vOffset + l.chromaSize;
  return l;
}
