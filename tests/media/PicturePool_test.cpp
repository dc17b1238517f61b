// Pictures shared by reference: a held picture is never handed out again,
// released ones come back most recent first, and pictures may outlive their
// pool.
#include "media/PicturePool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "media/Yuv420Layout.h"

namespace {

TEST(PicturePool, HeldPicturesAreNeverHandedOutAndReleasedOnesComeBackNewestFirst) {
  NvsPicturePool pool(2);
  NvsPictureRef a = pool.Get(176, 144);
  NvsPictureRef b = pool.Get(176, 144);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->data, b->data);
  EXPECT_EQ(Yuv420PlaneLayout(176, 144).size, a->size);
  EXPECT_EQ(176, a->width);
  EXPECT_EQ(144, a->height);
  EXPECT_EQ(0, a->data[a->size - 1]) << "new pictures are zero-filled";
  BYTE* aData = a->data;
  BYTE* bData = b->data;
  a.reset();
  b.reset();
  NvsPictureRef c = pool.Get(176, 144);
  EXPECT_EQ(bData, c->data) << "the most recently released first";
  NvsPictureRef d = pool.Get(176, 144);
  EXPECT_EQ(aData, d->data);
  NvsPictureRef e = pool.Get(176, 144);
  EXPECT_NE(e->data, c->data);
  EXPECT_NE(e->data, d->data);
}

TEST(PicturePool, OtherSizesAreDroppedAndPicturesMayOutliveThePool) {
  NvsPictureRef late;
  {
    NvsPicturePool pool(2);
    NvsPictureRef small = pool.Get(176, 144);
    std::memset(small->data, 0x55, small->size);
    small.reset();
    NvsPictureRef big = pool.Get(352, 288);
    ASSERT_TRUE(big);
    EXPECT_EQ(352, big->width);
    big.reset();
    // The 176x144 one went when a 352x288 one was asked for: a new one is
    // zero-filled, a recycled one would hold 0x55.
    NvsPictureRef again = pool.Get(176, 144);
    EXPECT_EQ(0, again->data[0]);
    late = pool.Get(176, 144);
    // Released on another thread while the pool is in use.
    std::thread t([p = std::move(again)]() mutable { p.reset(); });
    t.join();
  }
  // The pool is gone; its picture is still readable and is freed on release
  // (a leak or a use after free shows under the sanitizers).
  late->data[late->size - 1] = 1;
  late.reset();
  EXPECT_FALSE(NvsPicturePool().Get(0, 144));
  EXPECT_FALSE(NvsNewPicture(176, -1));
}

}  // namespace
