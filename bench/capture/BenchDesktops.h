#pragma once
// Scripted desktops for the side-by-side capture comparison: what is on the screen at the start,
// and the changes, phase by phase. Every script is deterministic, so repeated runs and different
// builds see exactly the same pixels.
#include <functional>
#include <string>
#include <vector>

#include "BenchContent.h"

namespace kelvo::bench {

// Where a script draws: a virtual display, or a screen in memory for replays without timing.
class IBenchPainter {
 public:
  virtual ~IBenchPainter() = default;
  virtual void PutImage(int AX, int AY, int AW, int AH, const std::uint8_t* ABgrx) = 0;
  virtual void CopyArea(int AFromX, int AFromY, int AToX, int AToY, int AW, int AH) = 0;
  // One step of the script is drawn; the next one comes AMs milliseconds later.
  virtual void Step(int AMs) = 0;
};

struct TBenchPhase {
  std::string Name;
  std::function<void(IBenchPainter&)> Run;
};

struct TBenchDesktop {
  std::string Name;
  std::function<void(IBenchPainter&)> Start;  // the picture before the first phase
  std::vector<TBenchPhase> Phases;
};

// Draws into a TMemoryScreen and hands every step to AOnStep at once.
class TMemoryPainter : public IBenchPainter {
 public:
  TMemoryPainter(TMemoryScreen& AScreen, std::function<void()> AOnStep)
      : FScreen(AScreen), FOnStep(std::move(AOnStep)) {}
  void PutImage(int AX, int AY, int AW, int AH, const std::uint8_t* ABgrx) override {
    FScreen.PutImage(AX, AY, AW, AH, ABgrx);
  }
  void CopyArea(int AFromX, int AFromY, int AToX, int AToY, int AW, int AH) override {
    FScreen.CopyArea(AFromX, AFromY, AToX, AToY, AW, AH);
  }
  void Step(int) override { FOnStep(); }

 private:
  TMemoryScreen& FScreen;
  std::function<void()> FOnStep;
};

// A W x H part of a picture that is APicW pixels wide.
inline std::vector<std::uint8_t> SubPicture(const std::vector<std::uint8_t>& APic, int APicW, int AX, int AY, int AW,
                                            int AH) {
  std::vector<std::uint8_t> out(std::size_t(AW) * AH * 4);
  for (int y = 0; y < AH; ++y)
    std::memcpy(&out[std::size_t(y) * AW * 4], &APic[(std::size_t(AY + y) * APicW + AX) * 4], std::size_t(AW) * 4);
  return out;
}

// Copies ASrc (AW x AH) into ADst (ADstW wide) at (AX, AY).
inline void Blit(std::vector<std::uint8_t>& ADst, int ADstW, int AX, int AY, const std::vector<std::uint8_t>& ASrc,
                 int AW, int AH) {
  for (int y = 0; y < AH; ++y)
    std::memcpy(&ADst[(std::size_t(AY + y) * ADstW + AX) * 4], &ASrc[std::size_t(y) * AW * 4], std::size_t(AW) * 4);
}

// A long web page AW pixels wide: paragraphs of text with photographs between them.
inline std::vector<std::uint8_t> WebPage(int AW, int AH) {
  std::vector<std::uint8_t> page(std::size_t(AW) * AH * 4, 0xF0);
  int seed = 20;
  for (int top = 0; top + 700 <= AH; top += 700) {
    Blit(page, AW, 0, top, testing::TextPicture(AW, 360, std::uint32_t(seed)), AW, 360);
    const int photoW = AW / 2 - 120;
    Blit(page, AW, 80, top + 380, PhotoPicture(photoW, 300, seed + 1), photoW, 300);
    Blit(page, AW, AW / 2 + 40, top + 380, testing::TextPicture(AW / 2 - 120, 300, std::uint32_t(seed + 2)),
         AW / 2 - 120, 300);
    seed += 3;
  }
  return page;
}

// The comparison's first desktop: text on a plain background, typing, scrolling, whole-screen
// text changes (window switches) and whole-screen photographs.
inline TBenchDesktop TextDesktop(int W, int H) {
  auto text = std::make_shared<std::vector<std::uint8_t>>(testing::TextPicture(W, H, 1));
  auto text2 = std::make_shared<std::vector<std::uint8_t>>(testing::TextPicture(W, H, 5));
  auto photo = std::make_shared<std::vector<std::uint8_t>>(PhotoPicture(W, H, 3));
  auto photo2 = std::make_shared<std::vector<std::uint8_t>>(PhotoPicture(W, H, 4));
  auto word = std::make_shared<std::vector<std::uint8_t>>(testing::TextPicture(40, 16, 9));
  TBenchDesktop d;
  d.Name = "text desktop";
  d.Start = [=](IBenchPainter& p) { p.PutImage(0, 0, W, H, text->data()); };
  d.Phases.push_back({"60 words typed", [=](IBenchPainter& p) {
                        for (int i = 0; i < 60; ++i) {
                          p.PutImage(300 + 45 * (i % 20), 400 + 18 * (i / 20), 40, 16, word->data());
                          p.Step(60);
                        }
                      }});
  d.Phases.push_back({"20 scrolls", [=](IBenchPainter& p) {
                        // a 1000 x 600 text area scrolls by one line and a new line appears
                        for (int i = 0; i < 20; ++i) {
                          p.CopyArea(200, 218, 200, 200, 1000, 582);
                          for (int x = 200; x + 40 <= 1200; x += 45) p.PutImage(x, 782, 40, 16, word->data());
                          p.Step(60);
                        }
                      }});
  d.Phases.push_back({"6 full-screen text changes", [=](IBenchPainter& p) {
                        for (int i = 0; i < 6; ++i) {
                          p.PutImage(0, 0, W, H, (i % 2 ? *text : *text2).data());
                          p.Step(150);
                        }
                      }});
  d.Phases.push_back({"4 full-screen photo changes", [=](IBenchPainter& p) {
                        for (int i = 0; i < 4; ++i) {
                          p.PutImage(0, 0, W, H, (i % 2 ? *photo : *photo2).data());
                          p.Step(300);
                        }
                      }});
  return d;
}

// The second desktop: a photograph as wallpaper under a text window. The document in the window
// scrolls, a photo viewer shows a slide show, the window is dragged over the wallpaper, and a
// web page of text and photographs scrolls over the whole screen.
inline TBenchDesktop PhotoDesktop(int W, int H) {
  constexpr int kWinX = 460, kWinY = 190, kWinW = 1000, kWinH = 700, kBar = 24, kLine = 18;
  auto wallpaper = std::make_shared<std::vector<std::uint8_t>>(PhotoPicture(W, H, 7));
  auto window = std::make_shared<std::vector<std::uint8_t>>(testing::TextPicture(kWinW, kWinH, 11));
  for (int y = 0; y < kBar; ++y)  // title bar
    for (int x = 0; x < kWinW; ++x) {
      std::uint8_t* px = &(*window)[(std::size_t(y) * kWinW + x) * 4];
      px[0] = 0x90, px[1] = 0x50, px[2] = 0x30;
    }
  auto doc = std::make_shared<std::vector<std::uint8_t>>(testing::TextPicture(kWinW, 40 * kLine, 12));
  std::vector<std::vector<std::uint8_t>> slidesInit;
  for (int i = 0; i < 4; ++i) slidesInit.push_back(PhotoPicture(800, 600, 30 + i));
  auto slides = std::make_shared<std::vector<std::vector<std::uint8_t>>>(std::move(slidesInit));
  auto page = std::make_shared<std::vector<std::uint8_t>>(WebPage(W, 3 * H));

  TBenchDesktop d;
  d.Name = "photo desktop";
  d.Start = [=](IBenchPainter& p) {
    p.PutImage(0, 0, W, H, wallpaper->data());
    p.PutImage(kWinX, kWinY, kWinW, kWinH, window->data());
  };
  d.Phases.push_back({"30 document lines scrolled", [=](IBenchPainter& p) {
                        const int bodyTop = kWinY + kBar, bodyH = kWinH - kBar;
                        for (int i = 0; i < 30; ++i) {
                          p.CopyArea(kWinX, bodyTop + kLine, kWinX, bodyTop, kWinW, bodyH - kLine);
                          const auto line = SubPicture(*doc, kWinW, 0, (i % 40) * kLine, kWinW, kLine);
                          p.PutImage(kWinX, bodyTop + bodyH - kLine, kWinW, kLine, line.data());
                          p.Step(50);
                        }
                      }});
  d.Phases.push_back({"8 photos in a viewer", [=](IBenchPainter& p) {
                        for (int i = 0; i < 8; ++i) {
                          p.PutImage(60, 80, 800, 600, (*slides)[std::size_t(i % 4)].data());
                          p.Step(200);
                        }
                      }});
  d.Phases.push_back({"window dragged 20 steps", [=](IBenchPainter& p) {
                        // The window moves right and down; the wallpaper shows where it was.
                        constexpr int kDx = 16, kDy = 8;
                        int x = kWinX, y = kWinY;
                        for (int i = 0; i < 20; ++i) {
                          const auto left = SubPicture(*wallpaper, W, x, y, kDx, kWinH);
                          const auto top = SubPicture(*wallpaper, W, x, y, kWinW, kDy);
                          x += kDx;
                          y += kDy;
                          p.PutImage(x, y, kWinW, kWinH, window->data());
                          p.PutImage(x - kDx, y - kDy, kDx, kWinH, left.data());
                          p.PutImage(x - kDx, y - kDy, kWinW, kDy, top.data());
                          p.Step(40);
                        }
                      }});
  d.Phases.push_back({"web page scrolled 20 times", [=](IBenchPainter& p) {
                        constexpr int kStep = 60;
                        p.PutImage(0, 0, W, H, page->data());
                        p.Step(200);
                        for (int i = 1; i <= 20; ++i) {
                          p.CopyArea(0, kStep, 0, 0, W, H - kStep);
                          const auto rows = SubPicture(*page, W, 0, H - kStep + i * kStep, W, kStep);
                          p.PutImage(0, H - kStep, W, kStep, rows.data());
                          p.Step(50);
                        }
                      }});
  return d;
}

}  // namespace kelvo::bench
