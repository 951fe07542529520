#pragma once
// The session tools as the session sees them (chat, files, clipboard, monitors, profile,
// restart and elevation requests). TBasicTools carries the helper's profile (kinds 15 and 16)
// the consent step needs and hands every other message to OnOther; the full tools replace it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "client/frames/MsgChannel.h"
#include "client/media/capture/CaptureTypes.h"

namespace kelvo {

// Text helpers of the tools messages: blanks and line ends cut off both ends; fields between "|".
std::string Trim(const std::string& AText);
std::vector<std::string> SplitBars(const std::string& AText);

// The helper's profile as sent in kinds 15 and 16.
struct TSessionProfile {
  std::string Name, Company, Email, Phone;
  int PictureW = 0, PictureH = 0;
  TBytes PictureBgr;  // PictureW x PictureH x 3, rows top to bottom
};

class ISessionTools {
 public:
  virtual ~ISessionTools() = default;
  virtual void HandleMessage(const TChannelMsg& AMsg) = 0;
  virtual void Tick() = 0;
  // Helped side after consent: kinds 10 and 7.
  virtual void Announce() = 0;
  // Helper's side at the start: kinds 15 and 16.
  virtual void SendProfile() = 0;

  virtual bool ProfileDone() const = 0;
  virtual std::string HelperName() const = 0;
  virtual std::string HelperCompany() const = 0;
  // The helper's picture (24-bit, rows top to bottom); empty when none.
  virtual void HelperPicture(int& AW, int& AH, TBytes& ABgr) const = 0;
  virtual bool RestartAsked() const = 0;

  std::function<void()> OnProfile;                   // helped side: the profile is complete
  std::function<void(const TRect&)> OnPickMonitor;  // helped side: the helper picked a monitor
};

struct TToolsSetup {
  TMsgChannel* Channel = nullptr;
  std::string PartnerName, PartnerID;
  bool IsViewer = false;
  TSessionProfile Profile;  // helper's side: what SendProfile sends
};

class TBasicTools final : public ISessionTools {
 public:
  // Largest multi-piece message collected.
  static constexpr std::size_t KMaxPartsBytes = 1'049'726;

  explicit TBasicTools(const TToolsSetup& ASetup);

  void HandleMessage(const TChannelMsg& AMsg) override;
  void Tick() override {}
  void Announce() override {}
  void SendProfile() override;
  bool ProfileDone() const override { return FProfileDone; }
  std::string HelperName() const override { return FHelperName; }
  std::string HelperCompany() const override { return FHelperCompany; }
  void HelperPicture(int& AW, int& AH, TBytes& ABgr) const override;
  bool RestartAsked() const override { return false; }

  // Every complete message this class does not handle itself, in order.
  std::function<void(const TChannelMsg&)> OnOther;

 private:
  void HandleProfile(const std::string& AText);
  void HandlePicture(TByteView AData);
  void ProfileComplete();

  TToolsSetup FSetup;
  std::map<std::uint8_t, TBytes> FParts;
  std::string FHelperName, FHelperCompany;
  int FPicW = 0, FPicH = 0;
  TBytes FPic;
  bool FProfileDone = false;
};

// zlib of the picture rows, and back (nothing when the data does not inflate to exactly
// W x H x 3 bytes).
TBytes PackPicture(int AW, int AH, TByteView ABgr);
bool UnpackPicture(TByteView AData, int& AW, int& AH, TBytes& ABgr, int AMaxSide);

}  // namespace kelvo
