#pragma once
// Records and file form of the address-book store: book files in the folder "Books", uploads
// in progress, and pairing codes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct TBookUpload {
  std::string Key;           // 64 lower-case hex digits
  std::uint64_t Stamp = 0;   // version
  unsigned Total = 0;
  std::vector<std::string> Parts;  // empty text = not received yet
  unsigned Received = 0;
  std::uint64_t Started = 0;
  std::string Answer;        // the final reply once stored
  bool Storing = false;      // complete and being written
};

struct TPairEntry {
  std::string Blob;
  std::uint64_t Created = 0;
  std::string FetchedBy;     // IP of the first fetcher
  std::uint64_t FetchedAt = 0;
};

struct TBookFile {
  std::uint64_t Stamp = 0;
  std::vector<std::string> Parts;
};

inline constexpr std::size_t KBookPartMax = 900;
inline constexpr unsigned KBookPartsMax = 16;

// The book key of a 64-hex book secret: lower-case hex of the SHA-256 of its 32 bytes.
std::string BookKeyOf(std::string_view ASecretHex);
// A book file's text, or nothing when it does not follow the form exactly.
std::optional<TBookFile> ParseBookFile(std::string_view AText);
std::string BookFileText(const TBookFile& ABook);
// A version word: 1-19 digits, no leading zero, above 0.
bool ParseBookStamp(std::string_view AWord, std::uint64_t& AStamp);
// A file name stem that is a book key (64 hex digits).
bool IsBookFileStem(std::string_view AStem);

}  // namespace kelvo
