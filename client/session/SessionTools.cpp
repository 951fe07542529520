/*
 * Carries the helper's profile to the helped side. SendProfile posts a bar-separated text (kind
 * 15) and sometimes a packed picture (kind 16). HandleMessage joins the pieces of each kind and,
 * when not the viewer, parses both, firing OnProfile once nothing more is awaited. Every other
 * complete message goes to OnOther.
 */
#include "client/session/SessionTools.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace kelvo {

namespace {

constexpr std::uint8_t KProfileKind = 15;
constexpr std::uint8_t KPictureKind = 16;

// A bar would split a field in two at the receiver, so each one becomes a slash.
std::string NoBars(std::string AText) {
  std::replace(AText.begin(), AText.end(), '|', '/');
  return AText;
}

}  // namespace

std::string Trim(const std::string& AText) {
  const char* ws = " \t\r\n";
  auto b = AText.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return AText.substr(b, AText.find_last_not_of(ws) - b + 1);
}

// Always yields at least one field: "" gives [""], and "a||b" gives ["a", "", "b"].
std::vector<std::string> SplitBars(const std::string& AText) {
  std::vector<std::string> r;
  std::size_t start = 0;
  for (;;) {
    auto bar = AText.find('|', start);
    r.push_back(AText.substr(start, bar - start));
    if (bar == std::string::npos) return r;
    start = bar + 1;
  }
}

// Layout: width and height as 16-bit little-endian, then the zlib stream of the rows; empty when
// compress fails.
TBytes PackPicture(int AW, int AH, TByteView ABgr) {
  TBytes out(4);
  PutU16LE(out.data(), static_cast<std::uint16_t>(AW));
  PutU16LE(out.data() + 2, static_cast<std::uint16_t>(AH));
  uLongf size = compressBound(static_cast<uLong>(ABgr.size()));
  out.resize(4 + size);
  if (compress(out.data() + 4, &size, ABgr.data(), static_cast<uLong>(ABgr.size())) != Z_OK) return {};
  out.resize(4 + size);
  return out;
}

bool UnpackPicture(TByteView AData, int& AW, int& AH, TBytes& ABgr, int AMaxSide) {
  if (AData.size() <= 4) return false;
  int w = GetU16LE(AData.data()), h = GetU16LE(AData.data() + 2);
  if (w < 1 || h < 1 || w > AMaxSide || h > AMaxSide) return false;
  // One spare byte: data that inflates past W x H x 3 spills into it and fails the size check. For
  // 2 x 1 the buffer is 7 bytes, and only exactly 6 inflated bytes pass.
  TBytes pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3 + 1);
  uLongf size = static_cast<uLongf>(pixels.size());
  int rc = uncompress(pixels.data(), &size, AData.data() + 4, static_cast<uLong>(AData.size() - 4));
  if (rc != Z_OK || size != pixels.size() - 1) return false;
  pixels.pop_back();
  AW = w;
  AH = h;
  ABgr = std::move(pixels);
  return true;
}

TBasicTools::TBasicTools(const TToolsSetup& ASetup) : FSetup(ASetup) {}

void TBasicTools::HandleMessage(const TChannelMsg& AMsg) {
  TBytes& part = FParts[AMsg.Kind];
  // A piece that would take its kind past KMaxPartsBytes is left out, yet the message still
  // completes when its last piece arrives.
  if (part.size() + AMsg.Data.size() <= KMaxPartsBytes) part.insert(part.end(), AMsg.Data.begin(), AMsg.Data.end());
  if (AMsg.More) return;
  TChannelMsg whole{AMsg.Kind, false, std::move(part)};
  FParts.erase(AMsg.Kind);
  if (!FSetup.IsViewer && whole.Kind == KProfileKind) {
    HandleProfile(BytesToString(whole.Data));
  } else if (!FSetup.IsViewer && whole.Kind == KPictureKind) {
    HandlePicture(whole.Data);
  } else if (OnOther) {
    OnOther(whole);
  }
}

void TBasicTools::HandleProfile(const std::string& AText) {
  auto fields = SplitBars(AText);
  std::string name = Trim(fields[0]);
  if (!name.empty()) {
    FHelperName = name;
    FSetup.PartnerName = name;
  }
  if (fields.size() > 1) FHelperCompany = Trim(fields[1]);
  // A fifth field of "1" announces a picture in kind 16, so completion waits for HandlePicture;
  // otherwise the profile is complete now.
  if (fields.size() < 5 || fields[4] != "1") ProfileComplete();
}

void TBasicTools::HandlePicture(TByteView AData) {
  if (!UnpackPicture(AData, FPicW, FPicH, FPic, 256)) {
    FPic.clear();
    FPicW = FPicH = 0;
  }
  // A bad picture is dropped but still completes the profile, so nothing waiting on OnProfile is
  // held back.
  ProfileComplete();
}

void TBasicTools::ProfileComplete() {
  FProfileDone = true;
  if (OnProfile) OnProfile();
}

void TBasicTools::HelperPicture(int& AW, int& AH, TBytes& ABgr) const {
  AW = FPicW;
  AH = FPicH;
  ABgr = FPic;
}

void TBasicTools::SendProfile() {
  if (!FSetup.Channel) return;
  const TSessionProfile& p = FSetup.Profile;
  // The picture is sent only when its size matches W x H x 3; the flag in the text tells the
  // receiver whether to wait for it.
  bool picture = p.PictureW > 0 && p.PictureH > 0 &&
                 p.PictureBgr.size() == static_cast<std::size_t>(p.PictureW) * p.PictureH * 3;
  std::string text = NoBars(p.Name) + "|" + NoBars(p.Company) + "|" + NoBars(p.Email) + "|" + NoBars(p.Phone) +
                     "|" + (picture ? "1" : "0");
  FSetup.Channel->PostText(KProfileKind, text);
  if (picture) FSetup.Channel->PostBytes(KPictureKind, PackPicture(p.PictureW, p.PictureH, p.PictureBgr));
}

}  // namespace kelvo
