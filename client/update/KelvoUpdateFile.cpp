#include "client/update/KelvoUpdateFile.h"

#include <limits>
#include <optional>
#include <vector>

#include "base/Hex.h"
#include "client/shell/KelvoText.h"
#include "crypto/KelvoCrypto.h"

namespace kelvo {
namespace {

// Splits on '\n' and drops one '\r' before it, so CRLF files parse the same; a trailing newline
// yields no empty last line, and empty text yields no lines.
std::vector<std::string_view> SplitLines(std::string_view AText) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < AText.size()) {
    std::size_t nl = AText.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? AText.size() : nl;
    std::size_t stop = (end > pos && AText[end - 1] == '\r') ? end - 1 : end;
    lines.push_back(AText.substr(pos, stop - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// Decimal with an optional sign; nullopt when not a number within the range.
std::optional<std::int64_t> ParseDecimal(std::string_view AText, std::int64_t AMin,
                                         std::int64_t AMax) {
  std::size_t i = 0;
  bool negative = false;
  if (i < AText.size() && (AText[i] == '+' || AText[i] == '-')) negative = AText[i++] == '-';
  // Empty text, or a sign alone, is not a number.
  if (i >= AText.size()) return std::nullopt;
  std::uint64_t v = 0;
  // limit is 2^63, the magnitude of the int64 minimum, so "-9223372036854775808" parses while the
  // same digits without a minus are refused below.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  for (; i < AText.size(); ++i) {
    char c = AText[i];
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // (limit - digit) / 10 is the largest v that can take one more digit without passing limit.
    if (v > (limit - digit) / 10) return std::nullopt;  // checked before it could wrap
    v = v * 10 + digit;
  }
  if (!negative && v == limit) return std::nullopt;
  // 0 - v in unsigned arithmetic gives the bit pattern of -v, so the cast yields the negative
  // value without a signed overflow.
  std::int64_t s = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  if (s < AMin || s > AMax) return std::nullopt;
  return s;
}

bool VerifySignature(TByteView APublicKey, const std::string& ASignedText, TByteView ASignature) {
  // Lengths are checked first; CreateFromPublic throws for a point off the curve, and that throw
  // becomes false here.
  if (ASignature.size() != KSignatureSize || APublicKey.size() != KPublicKeySize) return false;
  try {
    auto key = TEcdsaKey::CreateFromPublic(APublicKey);
    return key->Verify(TByteView(reinterpret_cast<const std::uint8_t*>(ASignedText.data()),
                                 ASignedText.size()),
                       ASignature);
  } catch (const std::exception&) {
    return false;  // a key that is not a point of the curve verifies nothing
  }
}

}  // namespace

std::string UpdateSignedText(const TUpdateInfo& AInfo) {
  // Fields are joined by '|' in a fixed order, with build and size in decimal; the signer must
  // build the same text, so changing this order or format invalidates every existing signature.
  return std::string(KUpdateMagic) + "|" + std::to_string(AInfo.Build) + "|" +
         std::to_string(AInfo.Size) + "|" + AInfo.Sha256 + "|" + AInfo.Url;
}

bool ParseUpdateFile(std::string_view AText, TUpdateInfo& AInfo, std::string& AReason) {
  // With an empty built-in key VerifySignature refuses every signature, so any otherwise complete
  // file fails with the bad-signature reason.
  return ParseUpdateFile(AText, UpdatePublicKey(), AInfo, AReason);
}

namespace {

// The parse itself; AInfo holds whatever was read, also when the file is refused.
bool ParseInto(std::string_view AText, TByteView APublicKey, TUpdateInfo& AInfo, std::string& AReason) {
  auto lines = SplitLines(AText);
  // The magic line is compared after trimming, so surrounding spaces are accepted; empty text is
  // not an update file.
  if (lines.empty() || TrimText(lines[0]) != KUpdateMagic) {
    AReason = KUpdateNotAnUpdateFile;
    return false;
  }

  std::optional<std::string> build, size, sha, url, sig;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto eq = lines[i].find('=');
    // Lines without '=' are skipped, and so are unknown names.
    if (eq == std::string_view::npos) continue;
    std::string name = TrimText(lines[i].substr(0, eq));
    std::string value = TrimText(lines[i].substr(eq + 1));
    std::optional<std::string>* slot = nullptr;
    if (SameTextAscii(name, "build")) slot = &build;
    else if (SameTextAscii(name, "size")) slot = &size;
    else if (SameTextAscii(name, "sha256")) slot = &sha;
    else if (SameTextAscii(name, "url")) slot = &url;
    else if (SameTextAscii(name, "sig")) slot = &sig;
    if (slot != nullptr && !*slot) *slot = std::move(value);  // the first line wins
  }

  // A missing or malformed build or size becomes 0, which the completeness check below refuses, as
  // it refuses negative values.
  AInfo.Build = static_cast<std::int32_t>(
      ParseDecimal(build.value_or(""), std::numeric_limits<std::int32_t>::min(),
                   std::numeric_limits<std::int32_t>::max())
          .value_or(0));
  AInfo.Size = ParseDecimal(size.value_or(""), std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max())
                   .value_or(0);
  // Lower-casing here means the signed text always carries the lower-case hash, whatever case the
  // file used.
  AInfo.Sha256 = LowerAscii(sha.value_or(""));
  AInfo.Url = url.value_or("");

  // Only the hash's length is checked here. The URL's first 8 characters are compared
  // case-insensitively, and substr copes with a shorter URL.
  if (AInfo.Build <= 0 || AInfo.Size <= 0 || AInfo.Sha256.size() != 64 ||
      !SameTextAscii(AInfo.Url.substr(0, 8), "https://")) {
    AReason = KUpdateIncomplete;
    return false;
  }
  TBytes signature = HexToBytes(sig.value_or(""));
  // Empty bytes, as for a missing sig line, give the not-signed reason; a value of the wrong
  // length reaches VerifySignature and is refused there as a bad signature.
  if (signature.empty()) {
    AReason = KUpdateNotSigned;
    return false;
  }
  if (!VerifySignature(APublicKey, UpdateSignedText(AInfo), signature)) {
    AReason = KUpdateBadSignature;
    return false;
  }
  return true;
}

}  // namespace

bool ParseUpdateFile(std::string_view AText, TByteView APublicKey, TUpdateInfo& AInfo,
                     std::string& AReason) {
  // A refused file leaves nothing behind that a caller could take for a valid announcement.
  TUpdateInfo info;
  // Cleared first so that an accepted file leaves it empty; ParseInto sets it on each refusal.
  AReason.clear();
  const bool ok = ParseInto(AText, APublicKey, info, AReason);
  AInfo = ok ? std::move(info) : TUpdateInfo{};
  return ok;
}

}  // namespace kelvo
