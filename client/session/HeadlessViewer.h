#pragma once
// A viewer without a window: keeps the picture in memory, records the texts the session set,
// answers the password question from a given text, and can write the picture as a PNG file.
#include <functional>
#include <optional>
#include <string>

#include "client/media/capture/CaptureTypes.h"
#include "client/session/ViewerSurface.h"

namespace kelvo {

class THeadlessViewer final : public IViewerSurface {
 public:
  static constexpr int KMaxSide = 8192;

  explicit THeadlessViewer(std::string ACaption) : FCaption(std::move(ACaption)) {}

  void ShowUpdate(TByteView AUpdate) override;
  void VideoTarget(int AW, int AH, std::uint8_t*& ABits, std::ptrdiff_t& AStride) override;
  void VideoDone() override;
  void PictureSize(int& AW, int& AH) const override;
  void SetCaption(const std::string& ACaption) override { FCaption = ACaption; }
  void SetSessionInfo(const std::string& ATitle, const std::string& ASub) override {
    FInfoTitle = ATitle;
    FInfoSub = ASub;
  }
  void SetNotice(const std::string& AText) override { FNotice = AText; }
  void AskPassword(std::function<void(std::optional<std::string>)> ADone) override;
  void FreeSafely(std::unique_ptr<IViewerSurface> ASelf) override;

  // What the password question is answered with (nothing: cancelled).
  std::optional<std::string> Password;
  // Called after every picture shown.
  std::function<void(const THeadlessViewer&)> OnPicture;

  const TBitmap32& Picture() const { return FScreen; }
  int Pictures() const { return FPictures; }
  const std::string& Caption() const { return FCaption; }
  const std::string& InfoTitle() const { return FInfoTitle; }
  const std::string& InfoSub() const { return FInfoSub; }
  const std::string& Notice() const { return FNotice; }
  int PasswordQuestions() const { return FQuestions; }

 private:
  void Shown();
  TBitmap32 FScreen;
  int FPictures = 0;
  int FQuestions = 0;
  std::string FCaption, FInfoTitle, FInfoSub, FNotice;
};

// Writes a 32-bit BGRx picture as an 8-bit RGB PNG file. False with AError on failure.
bool WritePng(const std::string& APath, const TBitmap32& APicture, std::string* AError = nullptr);

}  // namespace kelvo
