// Draws a decoder's picture on a renderer without the renderer's copy of it:
// when the picture is the decoder's last one, the renderer keeps a
// reference to it as its saved picture (the decoder writes its next
// pictures elsewhere meanwhile); any other picture is drawn as planes.
#pragma once

#include "CDIRECTXDraw.h"
#include "CVideoDecode.h"
#include "media/PicturePool.h"
#include "media/Yuv420Layout.h"

inline int NvsDrawDecoded(CDIRECTXDraw& renderer, CVideoDecode* decoder, BYTE* picture, int width, int height) {
  if (picture == nullptr || width <= 0 || height <= 0) return 0;
  std::shared_ptr<NvsPicture> shared = decoder != nullptr ? decoder->GetLastPicture() : nullptr;
  if (shared && shared->planes[0] == picture && shared->width == width && shared->height == height)
    return renderer.DrawPicture(shared);
  const Yuv420Layout l = Yuv420PlaneLayout(width, height);
  return renderer.DrawImageFromYUVBuf(nullptr, picture, picture + l.uOffset, picture + l.vOffset);
}
