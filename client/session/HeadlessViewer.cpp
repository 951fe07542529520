/*
 * Gives a session a viewer with no window, holding the picture in FScreen. Screen updates are
 * applied to FScreen directly. Decoded video is written into FScreen's own buffer between
 * VideoTarget and VideoDone. Each picture shown increases a counter and calls OnPicture. WritePng
 * builds a PNG by hand from such a bitmap, with zlib for compression and the chunk CRCs, and hands
 * the bytes to WriteFileAtomic.
 */
#include "client/session/HeadlessViewer.h"

#include <zlib.h>

#include "base/AtomicFile.h"
#include "client/media/capture/KelvoCapture.h"

namespace kelvo {

void THeadlessViewer::ShowUpdate(TByteView AUpdate) {
  ApplyScreenUpdate(FScreen, AUpdate);
  Shown();
}

// The size is checked before any resize, so a refused size leaves the current picture as it was.
// ABits and AStride are read after the resize, so they describe the buffer at its new size.
void THeadlessViewer::VideoTarget(int AW, int AH, std::uint8_t*& ABits, std::ptrdiff_t& AStride) {
  if (AW < 1 || AH < 1 || AW > KMaxSide || AH > KMaxSide)
    throw EKelvoCapture("picture size " + std::to_string(AW) + "x" + std::to_string(AH) + " refused");
  if (FScreen.Width() != AW || FScreen.Height() != AH) FScreen.SetSize(AW, AH);
  ABits = FScreen.Bits();
  AStride = FScreen.Stride();
}

void THeadlessViewer::VideoDone() {
  FScreen.Modified();
  Shown();
}

void THeadlessViewer::PictureSize(int& AW, int& AH) const {
  AW = FScreen.Width();
  AH = FScreen.Height();
}

void THeadlessViewer::AskPassword(std::function<void(std::optional<std::string>)> ADone) {
  ++FQuestions;
  // Answers at once, on the caller's thread, with Password; nullopt stands for a cancelled
  // question.
  ADone(Password);
}

void THeadlessViewer::FreeSafely(std::unique_ptr<IViewerSurface> ASelf) {
  // OnPicture is cleared before the viewer is deleted, so that no callback runs during or after
  // its destruction.
  OnPicture = nullptr;
  ASelf.reset();
}

void THeadlessViewer::Shown() {
  ++FPictures;
  if (OnPicture) OnPicture(*this);
}

namespace {

// Appends one PNG chunk: the data length as 4 big-endian bytes, the 4-byte type, the data, and
// then the CRC-32 of the type and data together. An empty IEND chunk gives 12 bytes.
void PutChunk(TBytes& AOut, const char* AType, TByteView AData) {
  std::uint8_t len[4] = {static_cast<std::uint8_t>(AData.size() >> 24), static_cast<std::uint8_t>(AData.size() >> 16),
                         static_cast<std::uint8_t>(AData.size() >> 8), static_cast<std::uint8_t>(AData.size())};
  AOut.insert(AOut.end(), len, len + 4);
  std::size_t typeAt = AOut.size();
  AOut.insert(AOut.end(), AType, AType + 4);
  AOut.insert(AOut.end(), AData.begin(), AData.end());
  uLong crc = crc32(0, AOut.data() + typeAt, static_cast<uInt>(4 + AData.size()));
  std::uint8_t c[4] = {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                       static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  AOut.insert(AOut.end(), c, c + 4);
}

}  // namespace

bool WritePng(const std::string& APath, const TBitmap32& APicture, std::string* AError) {
  const int w = APicture.Width(), h = APicture.Height();
  if (w < 1 || h < 1) {
    if (AError) *AError = "no picture";
    return false;
  }
  TBytes raw;
  // Each row takes one filter byte plus 3 bytes per pixel; a 100x2 picture gives 2 * 301 = 602
  // bytes.
  raw.reserve(static_cast<std::size_t>(h) * (static_cast<std::size_t>(w) * 3 + 1));
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);  // no filter
    const std::uint8_t* row = APicture.Row(y);
    for (int x = 0; x < w; ++x) {
      // Each source pixel is 4 bytes in B, G, R, x order; they are written as R, G, B and the
      // fourth byte is dropped.
      raw.push_back(row[x * 4 + 2]);
      raw.push_back(row[x * 4 + 1]);
      raw.push_back(row[x * 4 + 0]);
    }
  }
  // compressBound gives the worst-case output size; the buffer is then cut down to the size
  // compress2 actually wrote.
  uLongf zsize = compressBound(static_cast<uLong>(raw.size()));
  TBytes z(zsize);
  if (compress2(z.data(), &zsize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    if (AError) *AError = "compression failed";
    return false;
  }
  z.resize(zsize);
  TBytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Width and height are written as 4 big-endian bytes each. They are followed by bit depth 8,
  // colour type 2 (RGB truecolour), and 0 for the compression, filter and interlace methods.
  std::uint8_t ihdr[13] = {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                           static_cast<std::uint8_t>(w >> 8),  static_cast<std::uint8_t>(w),
                           static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
                           static_cast<std::uint8_t>(h >> 8),  static_cast<std::uint8_t>(h),
                           8, 2, 0, 0, 0};
  PutChunk(png, "IHDR", TByteView(ihdr, 13));
  PutChunk(png, "IDAT", z);
  PutChunk(png, "IEND", {});
  return WriteFileAtomic(APath, png, 0644, AError);
}

}  // namespace kelvo
