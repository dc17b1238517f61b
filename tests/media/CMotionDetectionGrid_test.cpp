// Motion-detection grid on synthetic planes, pixel by pixel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CMotionDetectionGrid.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace {

// A mid-grey 4:2:0 picture with padded lines (line size above the width).
struct Picture {
  int w, h;
  AVFrame* f;
  // Luma 200, U 90 and V 160 all differ from what a marked pixel holds (luma 128, chroma 0), so a
  // drawn pixel can't be mistaken for an untouched one. Whole lines are filled, padding included.
  Picture(int width, int height) : w(width), h(height), f(av_frame_alloc()) {
    f->width = w;
    f->height = h;
    f->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(f, 64);
    for (int y = 0; y < h; ++y) memset(f->data[0] + y * f->linesize[0], 200, f->linesize[0]);
    // Chroma has half the lines, rounded up: a picture 143 high has 72 chroma lines.
    for (int y = 0; y < (h + 1) / 2; ++y) {
      memset(f->data[1] + y * f->linesize[1], 90, f->linesize[1]);
      memset(f->data[2] + y * f->linesize[2], 160, f->linesize[2]);
    }
  }
  ~Picture() { av_frame_free(&f); }
  BYTE Y(int x, int y) const { return f->data[0][y * f->linesize[0] + x]; }
  BYTE U(int x, int y) const { return f->data[1][(y / 2) * f->linesize[1] + x / 2]; }
  BYTE V(int x, int y) const { return f->data[2][(y / 2) * f->linesize[2] + x / 2]; }
  bool Marked(int x, int y) const { return Y(x, y) == 128; }
  int MarkedCount() const {
    int n = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) n += Marked(x, y);
    return n;
  }
};

// Builds rows joined by commas with none at the end, 12 x 20 by default. At most one cell is set
// to '1'; a row or column outside the grid, such as -1, leaves every cell at the fill character.
std::string GridText(int markRow, int markCol, char fill = '0', int rows = 12, int cols = 20) {
  std::string text;
  for (int r = 0; r < rows; ++r) {
    std::string row(static_cast<size_t>(cols), fill);
    if (r == markRow && markCol >= 0 && markCol < cols) row[static_cast<size_t>(markCol)] = '1';
    text += row;
    if (r + 1 < rows) text += ",";
  }
  return text;
}

TEST(CMotionDetectionGrid, AllZeroGridLeavesThePictureAlone) {
  Picture p(720, 576);
  CMotionDetectionGrid grid;
  grid.Init();
  EXPECT_EQ(0, grid.Overlay(p.f, 720, 576, GridText(-1, -1).c_str()));
  EXPECT_EQ(0, p.MarkedCount());
  EXPECT_EQ(90, p.U(100, 100));
}

TEST(CMotionDetectionGrid, FirstCellOutlineWithoutCornerPatch) {
  Picture p(720, 576);
  CMotionDetectionGrid grid;
  grid.Init();
  grid.Overlay(p.f, 720, 576, GridText(0, 0).c_str());
  // Cell 36 x 48: top edge rows 0..3 over x 0..35, left edge x 0..3 over
  // rows 0..47, right edge x 36..39, bottom edge rows 48..51.
  for (int x = 0; x < 36; ++x) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_TRUE(p.Marked(x, k)) << x << "," << k;
      EXPECT_TRUE(p.Marked(x, 48 + k)) << x << "," << 48 + k;
    }
  }
  for (int y = 0; y < 48; ++y) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_TRUE(p.Marked(k, y));
      EXPECT_TRUE(p.Marked(36 + k, y));
    }
  }
  // (37,49) lies right of the bottom edge (x 0..35) and below the right edge (rows 0..47), so only
  // a corner patch could mark it.
  EXPECT_FALSE(p.Marked(37, 49)) << "no corner patch after cell (0,0)";
  EXPECT_FALSE(p.Marked(20, 20)) << "inside stays";
  EXPECT_FALSE(p.Marked(41, 0));
  // 288 pixels for the horizontal edges plus 384 for the vertical ones, less the 16 shared at the
  // top left, is 656. The exact count also shows that nothing else in the picture was marked.
  EXPECT_EQ(36 * 4 * 2 + 48 * 4 * 2 - 16, p.MarkedCount());  // top-left corner drawn twice
  EXPECT_EQ(0, p.U(0, 0));
  // Pixel (38,10) is in the right edge, x 36..39; the outline clears chroma as well as setting
  // luma.
  EXPECT_EQ(0, p.V(38, 10));
  EXPECT_EQ(90, p.U(20, 20));
}

TEST(CMotionDetectionGrid, CellOneOneAddsTheCornerPatch) {
  Picture p(720, 576);
  CMotionDetectionGrid grid;
  grid.Init();
  grid.Overlay(p.f, 720, 576, GridText(1, 1).c_str());
  // Cell (1,1) covers x 36..71 and y 48..95, so its patch fills the gap at x 72..75, y 96..99 that
  // its right and bottom edges leave.
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(p.Marked(72 + k, 96 + j));
  EXPECT_TRUE(p.Marked(36, 48));
  // The 656 pixels of a plain outline plus the 4 x 4 patch: 672.
  EXPECT_EQ(36 * 4 * 2 + 48 * 4 * 2 - 16 + 16, p.MarkedCount());
}

TEST(CMotionDetectionGrid, NarrowPictureDrawsOnlyTheGridsColumns) {
  // 176 wide: cells of 8 pixels give 22 columns, the grid has 20.
  Picture p(176, 144);
  CMotionDetectionGrid grid;
  grid.Init();
  grid.Overlay(p.f, 176, 144, GridText(-1, -1, '1').c_str());
  // Column 19 covers x 152..159, so its right edge starts at 160. A column 21 would start at 168
  // and its left edge would take in x 170.
  EXPECT_TRUE(p.Marked(160, 20)) << "right edge of column 19";
  EXPECT_FALSE(p.Marked(170, 20)) << "column 21 does not exist in the grid";
}

TEST(CMotionDetectionGrid, MisshapenTextsMarkNothing) {
  std::string nineteen = GridText(0, 0);
  // Takes out a '0' and keeps the '1' in front, so a parser that let the short row through would
  // still draw something.
  nineteen.erase(5, 1);  // first row 19 characters
  // In order: 11 rows, a short first row, 13 rows, 21 columns, no text, a single short row, and
  // separators alone.
  const std::string cases[] = {GridText(0, 0, '0', 11), nineteen, GridText(0, 0, '0', 13), GridText(0, 0, '0', 12, 21),
                               "", "abc", ",,,,"};
  for (const std::string& text : cases) {
    Picture p(720, 576);
    CMotionDetectionGrid grid;
    grid.Init();
    grid.Overlay(p.f, 720, 576, text.c_str());
    EXPECT_EQ(0, p.MarkedCount()) << "'" << text << "'";
  }
  Picture p(720, 576);
  CMotionDetectionGrid grid;
  // Here the text is null and Init has not been called on this grid.
  grid.Overlay(p.f, 720, 576, nullptr);
  EXPECT_EQ(0, p.MarkedCount());
}

TEST(CMotionDetectionGrid, AnyCharacterButZeroMarksAndEmptyPiecesAreSkipped) {
  std::string text = GridText(0, 0);
  // Replaces the '1' of cell (0,0), so the mark now depends on 'x' counting as set.
  text[0] = 'x';
  // Splitting at the commas now gives 15 pieces, three of them empty; the text has its 12 rows
  // only if the empty ones are not counted.
  text = ",," + text + ",";
  Picture p(720, 576);
  CMotionDetectionGrid grid;
  grid.Init();
  grid.Overlay(p.f, 720, 576, text.c_str());
  EXPECT_TRUE(p.Marked(0, 0));
}

TEST(CMotionDetectionGrid, TinyPicturesAndSizeChangesWithoutInit) {
  // One grid object serves all the blocks below, so each picture meets the state left by the
  // previous size.
  CMotionDetectionGrid grid;
  grid.Init();
  {
    Picture p(16, 8);  // cells of 0 x 0 pixels: no grid at all
    grid.Overlay(p.f, 16, 8, GridText(0, 0).c_str());
    EXPECT_EQ(0, p.MarkedCount());
  }
  {
    Picture p(352, 288);
    grid.Overlay(p.f, 352, 288, GridText(0, 0).c_str());
    EXPECT_TRUE(p.Marked(17, 0));  // cell 17 x 24
  }
  {
    Picture p(720, 576);  // bigger without Init: the overlay is made again
    grid.Overlay(p.f, 720, 576, GridText(0, 0).c_str());
    // x 36 is the right edge of a 36 x 48 cell. With the 17 x 24 cells of the previous picture the
    // outline would end at x 20.
    EXPECT_TRUE(p.Marked(36, 40));
    EXPECT_FALSE(p.Marked(17, 30));
  }
  {
    Picture p(175, 143);  // odd size
    // Cells are 8 x 11 here, so the last one starts at (152,121) and its right and bottom edges
    // still fall inside the picture.
    grid.Overlay(p.f, 175, 143, GridText(11, 19).c_str());
    EXPECT_GT(p.MarkedCount(), 0);
  }
}

TEST(String2MotionDectectionGrid, ParsesRowsAndRefusesOtherShapes) {
  BYTE* cells = nullptr;
  int rows = 0, cols = 0;
  ASSERT_EQ(0, String2MotionDectectionGrid(GridText(2, 3).c_str(), &cells, &rows, &cols));
  EXPECT_EQ(12, rows);
  EXPECT_EQ(20, cols);
  // Cells are stored row by row, so row 2, column 3 is at index 43.
  EXPECT_EQ(1, cells[2 * 20 + 3]);
  EXPECT_EQ(0, cells[0]);
  // The caller owns the array after a successful parse and releases it with delete[].
  delete[] cells;
  // The pointer still holds the freed address here, so the null check that follows proves that a
  // refused text resets it.
  EXPECT_EQ(-1, String2MotionDectectionGrid("", &cells, &rows, &cols));
  EXPECT_EQ(nullptr, cells);
  EXPECT_EQ(-1, String2MotionDectectionGrid("01,011", &cells, &rows, &cols));
  // Rows of equal length are not enough: 11 of them are refused too.
  EXPECT_EQ(-1, String2MotionDectectionGrid(GridText(0, 0, '0', 11).c_str(), &cells, &rows, &cols));
}

TEST(CMotionDetectionFrame, CopyRemakesTheFrameForANewSize) {
  CMotionDetectionFrame frame;
  EXPECT_FALSE(frame.IsValid());
  Picture a(64, 48);
  frame.CopyFrame(nullptr, a.f);
  EXPECT_TRUE(frame.IsCreated());
  EXPECT_EQ(64, frame.GetWidth());
  EXPECT_EQ(200, frame.GetFrame()->data[0][0]);
  Picture b(128, 96);
  // Bottom right pixel of the 128 x 96 picture; finding it in the copy shows that the new size was
  // copied to its last line and column.
  b.f->data[0][b.f->linesize[0] * 95 + 127] = 7;
  frame.CopyFrame(nullptr, b.f);
  EXPECT_EQ(128, frame.GetWidth());
  // Uses the copy's own line size, which need not equal the source's.
  EXPECT_EQ(7, frame.GetFrame()->data[0][frame.GetFrame()->linesize[0] * 95 + 127]);

  CMotionDetectionFrame other;
  other.SetPixelFormat(AV_PIX_FMT_YUV420P);
  other.SetSize(128, 96);
  // Equal although only one of them has a picture so far: the comparison goes by format and size,
  // not by content.
  EXPECT_TRUE(other == frame);
  other.Create(true);
  EXPECT_EQ(0, other.GetFrame()->data[0][0]);    // black
  EXPECT_EQ(128, other.GetFrame()->data[1][0]);
  // Creating twice without releasing the first picture throws.
  EXPECT_THROW(other.Create(true), const char*);
  CMotionDetectionFrame invalid;
  // No format or size has been set, so creation throws and the frame stays uncreated.
  EXPECT_THROW(invalid.Create(true), const char*);
  EXPECT_FALSE(invalid.IsCreated());
}

}  // namespace
