// The relay core's stores on a manual clock with a real data folder: address books and their
// limits, pairing codes, feedback and session report uploads, the brand, and the control
// requests that read and change the stores.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/Hex.h"
#include "base/TextForms.h"
#include "protocol/RelayCommands.h"
#include "protocol/RelayWire.h"
#include "relay/RelayCore.h"
#include "relay/RelayStoreControl.h"
#include "tests/relay/RelayStoreTestSupport.h"
#include "tools/relay-load/RelayTestClient.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using TTexts = std::vector<std::string>;

// Records every datagram the relay sends, queued per endpoint, so tests read the replies without
// sockets. HasUdp answers true, so the relay sends its replies over UDP.
class TWire : public IRelayTransport {
 public:
  bool HasUdp() const override { return true; }
  void SendUdp(std::uint32_t AIp, std::uint16_t APort, TByteView AData) override {
    Sent[UdpEndpointKey(AIp, APort)].emplace_back(AData.begin(), AData.end());
  }
  // Keyed by UdpEndpointKey of the destination; Inbox looks up a peer's queue with the same key.
  std::map<std::uint64_t, std::deque<TBytes>> Sent;
};

// A client as the relay sees it: its own address and port, a handshake core that seals and opens
// its commands, and the ID its registration returned.
struct TPeer {
  std::uint32_t Ip = 0;
  std::uint16_t Port = 0;
  TRelayClientCore Core;
  std::string Id;
};

// The file is read in binary mode so that the CRLF line ends stay visible in comparisons.
std::string ReadAll(const fs::path& APath) {
  std::ifstream In(APath, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Base64 of the UTF-8 bytes of a text, as uploads and BRAND names carry them.
std::string B64(std::string_view AText) { return Base64Encode(Utf8Bytes(AText)); }

class StoreCoreTest : public ::testing::Test {
 protected:
  StoreCoreTest() : Key(TEcdsaKey::CreateNew()), Events("") {}

  // The relay starts when a test has put its files in place.
  TRelay& Relay() {
    // The relay is built on first use, so files a test writes beforehand (books, brand) are
    // already there when it starts. WallClock returns the Wall field, so a test moves the relay's
    // wall time by changing Wall.
    if (!FRelay) {
      TRelay::TOptions O;
      O.DataDir = Dir.Str();
      FRelay = std::make_unique<TRelay>(*Key, Wire, Events, O, Now);
      FRelay->WallClock = [this] { return Wall; };
    }
    return *FRelay;
  }
  // Mail sending is replaced by a lambda that appends to Mails. SetFeedbackTo returns an empty
  // string on success, which the assertion requires before any feedback test depends on mail.
  void WithMail() {
    Relay().MailSetUp = [] { return true; };
    Relay().MailAsync = [this](const std::string& ATo, const std::string& ASubject, const std::string& AHtml,
                               const std::string& APrefix) { Mails.push_back({ATo, ASubject, AHtml, APrefix}); };
    ASSERT_EQ(Relay().SetFeedbackTo("owner@example.com"), "");
  }
  TPeer& Peer(std::uint32_t AIp = 0) {
    Peers.push_back(std::make_unique<TPeer>());
    TPeer& P = *Peers.back();
    P.Ip = AIp ? AIp : 0x0A000000u + static_cast<std::uint32_t>(Peers.size());
    P.Port = static_cast<std::uint16_t>(30000 + Peers.size());
    Relay().HandleUdp(P.Ip, P.Port, P.Core.StartHandshake(), Now);
    EXPECT_TRUE(P.Core.AcceptReply(Inbox(P).back()));
    Inbox(P).clear();
    return P;
  }
  // A HELLO with ID "0" asks for a new ID and gets three answers, the second being the BRAND line.
  // The ID is the second word of the last answer.
  TPeer& Registered(std::uint32_t AIp = 0) {
    TPeer& P = Peer(AIp);
    auto T = Say(P, BuildHello("0", "10.9.9.9", 5000, P.Core.PeerKeyHex(), "1.2.3.4", false));
    EXPECT_EQ(T.size(), 3u);
    if (!T.empty()) P.Id = SplitCommandWords(T.back())[1];
    return P;
  }
  std::deque<TBytes>& Inbox(TPeer& P) { return Wire.Sent[UdpEndpointKey(P.Ip, P.Port)]; }
  // Keeps only sealed-command datagrams that the peer's core can open, in order of arrival.
  // Everything else, such as raw error bytes, is dropped. Clearing afterwards means each call
  // returns only replies that arrived since the previous one.
  TTexts Texts(TPeer& P) {
    TTexts Out;
    for (auto& D : Inbox(P))
      if (!D.empty() && D[0] == KDgSealedCommand)
        if (auto T = P.Core.Open(D)) Out.push_back(*T);
    Inbox(P).clear();
    return Out;
  }
  // Sends one command and returns what came back.
  TTexts Say(TPeer& P, const std::string& AText) {
    // HandleUdp answers through Wire before it returns, so the replies are already in the inbox
    // when Texts reads it.
    Relay().HandleUdp(P.Ip, P.Port, P.Core.Seal(AText), Now);
    return Texts(P);
  }
  // Sends a whole chunked upload (FEEDBACK or REPORT) and returns the answers.
  TTexts Upload(TPeer& P, const std::string& AKeyword, const std::string& ARef, const std::string& AText) {
    const std::string Data = B64(AText);
    const std::size_t Count = (Data.size() + 799) / 800;
    TTexts All;
    for (std::size_t i = 0; i < Count; ++i)
      for (auto& T : Say(P, AKeyword + " " + ARef + " " + std::to_string(i) + " " + std::to_string(Count) + " " +
                                Data.substr(i * 800, 800)))
        All.push_back(T);
    return All;
  }
  // HandleStoreControl returns nothing for a request it does not handle. That case becomes a fixed
  // text the tests compare against.
  std::string Control(std::vector<std::string> AFields) {
    auto R = HandleStoreControl(Relay(), AFields);
    return R ? *R : "(not a store request)";
  }
  // Matches the text anywhere in any line of the event log.
  bool HasEvent(const std::string& AText) {
    for (const auto& L : Events.Lines())
      if (L.find(AText) != std::string::npos) return true;
    return false;
  }

  struct TMail {
    std::string To, Subject, Html, Prefix;
  };
  test::TTempDir Dir;
  // Now counts milliseconds (30000 is the 30-second pairing limit) and is handed to every
  // HandleUdp and Tick call. Wall is the Unix time in seconds that the relay reads through
  // WallClock.
  std::uint64_t Now = 5000000;
  std::int64_t Wall = test::LocalUnix(2026, 3, 2, 12, 0, 0);
  std::unique_ptr<TEcdsaKey> Key;
  TWire Wire;
  TRelayEventLog Events;
  std::vector<std::unique_ptr<TPeer>> Peers;
  std::vector<TMail> Mails;

 private:
  std::unique_ptr<TRelay> FRelay;
};

// A 64-character secret, the length BOOKPUT accepts (63 is refused), and a short valid Base64
// part.
const std::string KSecret(64, 'a');
const std::string KPart = "QUJD";

// Builds a BOOKPUT with the secret, the version stamp, the part index and count, and the part.
std::string Put(std::uint64_t AStamp, unsigned AIndex, unsigned ACount, const std::string& APart = KPart,
                const std::string& ASecret = KSecret) {
  return BuildBookPut(ASecret, AStamp, AIndex, ACount, APart);
}

// The steps show the book rules. Every accepted part is answered with BOOKPART OK, and the last
// part also with BOOKPUT OK. Repeating a part gives the same answer. An older version is refused
// with the stored version, while the same version replaces it. An unknown key reads as "BOOK 0 0 0
// -". Refused inputs: over 16 parts, index equal to count, over 900 characters, non-Base64, a
// leading zero, version 0, 20 digits, 63 hex and a missing word.
TEST_F(StoreCoreTest, BookVersionsPartsAndRepeats) {
  TPeer& C = Registered();
  struct {
    const char* Name;
    std::string Command;
    TTexts Want;
  } Steps[] = {
      {"first of two", Put(7, 0, 2), {"BOOKPART OK 7 0"}},
      {"the same part again", Put(7, 0, 2, "WFla"), {"BOOKPART OK 7 0"}},
      {"the last part stores", Put(7, 1, 2), {"BOOKPART OK 7 1", "BOOKPUT OK 7"}},
      {"last part again: same answer", Put(7, 1, 2), {"BOOKPART OK 7 1", "BOOKPUT OK 7"}},
      {"an older version", Put(5, 0, 1), {"BOOKPART OK 5 0", "ERR BOOK_OLDER 7"}},
      {"the same version replaces", Put(7, 0, 1, "TkVX"), {"BOOKPART OK 7 0", "BOOKPUT OK 7"}},
      {"read back", BuildBookGet(KSecret), {"BOOK 7 0 1 TkVX"}},
      {"never stored", BuildBookGet(std::string(64, 'b')), {"BOOK 0 0 0 -"}},
      {"17 parts", Put(8, 0, 17), {"ERR BAD_REQUEST"}},
      {"index = count", Put(8, 2, 2), {"ERR BAD_REQUEST"}},
      {"901 characters", Put(8, 0, 1, std::string(901, 'A')), {"ERR BAD_REQUEST"}},
      {"not Base64", "BOOKPUT " + KSecret + " 8 0 1 a-b", {"ERR BAD_REQUEST"}},
      {"leading zero", "BOOKPUT " + KSecret + " 08 0 1 QUJD", {"ERR BAD_REQUEST"}},
      {"version 0", "BOOKPUT " + KSecret + " 0 0 1 QUJD", {"ERR BAD_REQUEST"}},
      {"20 digits", "BOOKPUT " + KSecret + " 10000000000000000000 0 1 QUJD", {"ERR BAD_REQUEST"}},
      {"63 hex", "BOOKPUT " + KSecret.substr(1) + " 8 0 1 QUJD", {"ERR BAD_REQUEST"}},
      {"five words", "BOOKPUT " + KSecret + " 8 0 1", {"ERR BAD_REQUEST"}},
  };
  for (const auto& S : Steps) {
    EXPECT_EQ(Say(C, S.Command), S.Want) << S.Name;
    // 17 steps at 300 ms each stay well below 40 commands in ten seconds, so the rate limit never
    // interferes.
    Now += 300;  // stays inside the command window
  }
  // A book is stored under Books as BookKeyOf(secret).txt. It holds the version, the part count
  // and each part, each on a CRLF line.
  const fs::path File = Dir.Path() / "Books" / (BookKeyOf(KSecret) + ".txt");
  EXPECT_EQ(ReadAll(File), "7\r\n1\r\nTkVX\r\n");
  EXPECT_TRUE(HasEvent("refused: version 5 is older than the stored 7"));
  EXPECT_TRUE(HasEvent("Address book " + BookKeyOf(KSecret).substr(0, 8) + " saved by " + FormatID(C.Id)));

  // An upload left incomplete for more than 60 seconds is swept: its parts start over.
  Now += 11000;
  EXPECT_EQ(Say(C, Put(9, 0, 2)), TTexts{"BOOKPART OK 9 0"});
  Now += 30000;
  Say(C, BuildHello(C.Id, "10.9.9.9", 5000, C.Core.PeerKeyHex(), "1.2.3.4", false));  // keeps the client
  Now += 30001;
  Relay().Tick(Now);
  EXPECT_EQ(Say(C, Put(9, 1, 2)), TTexts{"BOOKPART OK 9 1"});
  EXPECT_EQ(ReadAll(File), "7\r\n1\r\nTkVX\r\n");
}

// Forty commands, mixing BOOK GET and LOGO GET, are sent 200 ms apart, the last at +7800 ms. The
// 41st at +8000 ms is refused and counted in RateLimited. After 2001 ms more, at +10001 ms, the
// window that opened with the first command has passed and commands work again.
TEST_F(StoreCoreTest, FortyFirstBookCommandInTenSecondsIsRefused) {
  TPeer& C = Registered();
  for (int i = 0; i < 40; ++i) {
    const std::string Cmd = i % 2 ? BuildBookGet(KSecret) : BuildLogoGet();
    ASSERT_NE(Say(C, Cmd), TTexts{"ERR BOOK_RATE"}) << i;
    Now += 200;
  }
  const auto Limited = Relay().Stats().RateLimited;
  EXPECT_EQ(Say(C, BuildLogoGet()), TTexts{"ERR BOOK_RATE"});
  EXPECT_EQ(Relay().Stats().RateLimited, Limited + 1);
  Now += 2001;  // the window that started with the first command has run out
  EXPECT_EQ(Say(C, BuildLogoGet()), TTexts{"LOGO - 0 0 -"});
}

// There are 1998 filler books named with 64 hex digits, plus two under real keys, making 2000
// books. not-a-book.txt is not counted, as the "2000 address book(s) stored" event shows. Once
// full, a new key is refused, but existing keys can still be written. The corrupt file has a part
// count of 2 with one part, so it reads as no book and can be overwritten without freeing room.
TEST_F(StoreCoreTest, TwoThousandBookQuota) {
  const std::string Stored(64, '1'), Corrupt(64, '2'), Fresh(64, '3');
  fs::create_directories(Dir.Path() / "Books");
  for (int i = 0; i < 1998; ++i) {
    char Name[80];
    std::snprintf(Name, sizeof Name, "%064x.txt", i + 100000);
    std::ofstream(Dir.Path() / "Books" / Name) << "1\r\n1\r\nQUJD\r\n";
  }
  std::ofstream(Dir.Path() / "Books" / (BookKeyOf(Stored) + ".txt"), std::ios::binary) << "4\r\n1\r\nQUJD\r\n";
  std::ofstream(Dir.Path() / "Books" / (BookKeyOf(Corrupt) + ".txt"), std::ios::binary) << "4\r\n2\r\nQUJD\r\n";
  std::ofstream(Dir.Path() / "Books" / "not-a-book.txt") << "x";
  TPeer& C = Registered();
  EXPECT_TRUE(HasEvent("2000 address book(s) stored"));
  struct {
    const char* Name;
    std::string Command;
    TTexts Want;
  } Steps[] = {
      {"a new key is refused", Put(1, 0, 1, KPart, Fresh), {"ERR BOOK_FULL"}},
      {"a stored key is updated", Put(5, 0, 1, KPart, Stored), {"BOOKPART OK 5 0", "BOOKPUT OK 5"}},
      {"a corrupt file reads as none", BuildBookGet(Corrupt), {"BOOK 0 0 0 -"}},
      {"and is overwritten", Put(1, 0, 1, "WFla", Corrupt), {"BOOKPART OK 1 0", "BOOKPUT OK 1"}},
      {"read back", BuildBookGet(Corrupt), {"BOOK 1 0 1 WFla"}},
      {"still full", Put(1, 0, 1, KPart, Fresh), {"ERR BOOK_FULL"}},
  };
  for (const auto& S : Steps) EXPECT_EQ(Say(C, S.Command), S.Want) << S.Name;
}

// The 30 seconds run from the first fetch, not from the PUT. B fetches at +1000 ms, and again
// 30000 ms later it still gets the data. A, on another IP, gets NONE. B at 30001 ms gets NONE. The
// IPs are set explicitly so that A and B differ.
TEST_F(StoreCoreTest, PairingCodeBindsToTheFirstFetcherFor30Seconds) {
  TPeer& A = Registered(0x0A000101);
  TPeer& B = Registered(0x0A000202);
  const std::string Code = "00112233445566778899aabbccddeeff", Blob = "YmxvYg==";
  EXPECT_EQ(Say(A, BuildBookPairPut(Code, Blob)), TTexts{"BOOKPAIR OK " + Code});
  struct {
    const char* Name;
    TPeer* Who;
    std::uint64_t After;
    bool Data;
  } Steps[] = {
      {"first fetch by B", &B, 1000, true},
      {"B again within 30 s", &B, 30000, true},
      {"A is another IP", &A, 0, false},
      {"B after 30 s", &B, 1, false},
  };
  for (const auto& S : Steps) {
    Now += S.After;
    const auto Got = Say(*S.Who, BuildBookPairGet(Code));
    EXPECT_EQ(Got, TTexts{S.Data ? "BOOKPAIR DATA " + Code + " " + Blob : "BOOKPAIR NONE " + Code}) << S.Name;
  }
  // Upper-case GET of a code stored in lower case; and ten minutes are the limit.
  const std::string Other = "FFEEDDCCBBAA99887766554433221100";
  Say(A, BuildBookPairPut(Other, Blob));
  Now += 600001;
  Say(B, BuildHello(B.Id, "10.9.9.9", 5000, B.Core.PeerKeyHex(), "1.2.3.4", false));
  EXPECT_EQ(Say(B, BuildBookPairGet("ffeeddccbbaa99887766554433221100")),
            TTexts{"BOOKPAIR NONE ffeeddccbbaa99887766554433221100"});

  // The malformed requests are a missing blob, a 31-character code, a 257-character blob, an extra
  // word and an unknown verb.
  struct {
    std::string Command, Want;
  } Bad[] = {
      {"BOOKPAIR PUT " + Code, "ERR BOOKPAIR_BAD"},
      {"BOOKPAIR PUT " + Code.substr(1) + " " + Blob, "ERR BOOKPAIR_BAD"},
      {"BOOKPAIR PUT " + Code + " " + std::string(257, 'A'), "ERR BOOKPAIR_BAD"},
      {"BOOKPAIR GET " + Code + " extra", "ERR BOOKPAIR_BAD"},
      {"BOOKPAIR DROP " + Code, "ERR BOOKPAIR_BAD"},
  };
  for (const auto& S : Bad) EXPECT_EQ(Say(A, S.Command), TTexts{S.Want}) << S.Command;
  // Ten PUTs per IP and rate window.
  TPeer& P = Registered(0x0A000303);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Say(P, BuildBookPairPut(Code, Blob)).size(), 1u);
  EXPECT_EQ(Say(P, BuildBookPairPut(Code, Blob)), TTexts{"ERR BOOKPAIR_RATE"});
}

// A feedback text is lines for the kind, the reply address, the build and then the message.
// Without mail set up, an upload is refused with FEEDBACK_MAIL.
TEST_F(StoreCoreTest, FeedbackChecksAndLimits) {
  {
    TPeer& C = Registered();
    EXPECT_EQ(Upload(C, "FEEDBACK", "0A0B0C0D", "idea\n\n1.0\nhello"), TTexts{"ERR FEEDBACK_MAIL"}) << "no mail";
  }
  WithMail();
  struct {
    const char* Name;
    std::string Text;
    std::string Want;
  } Cases[] = {
      {"three lines", "idea\nme@example.com\n1.0", "ERR BAD_REQUEST"},
      {"empty message", "idea\nme@example.com\n1.0\n  \n\n", "ERR BAD_REQUEST"},
      {"4001 characters", "idea\n\n1.0\n" + std::string(4001, 'm'), "ERR FEEDBACK_SIZE"},
      {"4000 characters", "idea\n\n1.0\n" + std::string(4000, 'm'), "FEEDBACK OK 0A0B0C0D"},
      {"not UTF-8", "idea\n\n1.0\nbad \xff byte", "ERR BAD_REQUEST"},
  };
  // Each case uploads from a newly registered peer on its own IP, so the five-per-IP limit never
  // counts. Only the 4000-character case is accepted, so exactly one mail is expected.
  for (const auto& C : Cases) EXPECT_EQ(Upload(Registered(), "FEEDBACK", "0A0B0C0D", C.Text), TTexts{C.Want}) << C.Name;
  ASSERT_EQ(Mails.size(), 1u);
  EXPECT_EQ(Mails[0].Subject, "Kelvo Out feedback: idea");
  EXPECT_EQ(Mails[0].To, "owner@example.com");
  EXPECT_EQ(Mails[0].Prefix, "Feedback: ");

  // These are single commands, not uploads. A count of 9 or an 801-character chunk is too large, a
  // count of 0 and an index equal to the count are malformed, and so is a 7-digit reference.
  // REPORT has its own size error.
  struct {
    std::string Command, Want;
  } Parts[] = {
      {"FEEDBACK 0A0B0C0D 0 9 QUJD", "ERR FEEDBACK_SIZE"},
      {"FEEDBACK 0A0B0C0D 0 1 " + std::string(801, 'A'), "ERR FEEDBACK_SIZE"},
      {"FEEDBACK 0A0B0C0D 0 0 QUJD", "ERR BAD_REQUEST"},
      {"FEEDBACK 0A0B0C0D 3 3 QUJD", "ERR BAD_REQUEST"},
      {"FEEDBACK 0A0B0C0 0 1 QUJD", "ERR BAD_REQUEST"},
      {"REPORT 0A0B0C0D 0 9 QUJD", "ERR REPORT_SIZE"},
  };
  TPeer& P = Registered();
  for (const auto& S : Parts) EXPECT_EQ(Say(P, S.Command), TTexts{S.Want}) << S.Command;

  // Five uploads per IP and hour; a repeated last part gets the same answer and no second mail.
  TPeer& Busy = Registered(0x0A0000EE);
  const std::string Text = "wish\nme@example.com\n2.0\nmore please";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Upload(Busy, "FEEDBACK", "1000000" + std::to_string(i), Text),
              TTexts{"FEEDBACK OK 1000000" + std::to_string(i)});
  EXPECT_EQ(Upload(Busy, "FEEDBACK", "10000004", Text), TTexts{"FEEDBACK OK 10000004"});
  EXPECT_EQ(Mails.back().Subject, "Kelvo Out feedback: other");
  EXPECT_EQ(Mails.size(), 6u);
  EXPECT_EQ(Upload(Busy, "FEEDBACK", "10000005", Text), TTexts{"ERR FEEDBACK_RATE"});
  EXPECT_FALSE(HasEvent("me@example.com")) << "the sender is not recorded";
}

// The first upload puts markup in the reply address and "<b>" as the build. The checks show both
// appear as text, with no img tag, and the address is not turned into a link. The second has a
// quoted address that does become one link, and an empty build shown as "unknown". The third has
// no address and is called anonymous.
TEST_F(StoreCoreTest, FeedbackMailEscapesEveryValue) {
  WithMail();
  TPeer& C = Registered();
  ASSERT_EQ(Upload(C, "FEEDBACK", "0A0B0C0D", "problem\n\"><img src=x>\n<b>\nfirst <b>line</b>\nsecond & more\n\npara 2"),
            TTexts{"FEEDBACK OK 0A0B0C0D"});
  ASSERT_EQ(Upload(Registered(), "FEEDBACK", "0A0B0C0E", "praise\n\"q\"@example.com\n\nthanks"),
            TTexts{"FEEDBACK OK 0A0B0C0E"});
  ASSERT_EQ(Upload(Registered(), "FEEDBACK", "0A0B0C0F", "idea\n\n\nanon"), TTexts{"FEEDBACK OK 0A0B0C0F"});
  ASSERT_EQ(Mails.size(), 3u);
  const auto Parsed = test::ParseHtmlAll({Mails[0].Html, Mails[1].Html, Mails[2].Html});
  const test::THtml& H = Parsed[0];
  EXPECT_TRUE(H.Errors.empty()) << H.Errors;
  EXPECT_EQ(H.Tags.count("img"), 0u);
  EXPECT_EQ(H.Tags.count("a"), 0u) << "no link for something that is not an address";
  auto Has = [&](const std::string& ARow) { return std::find(H.Rows.begin(), H.Rows.end(), ARow) != H.Rows.end(); };
  EXPECT_TRUE(Has("Reply to|\"><img src=x> (this does not look like an e-mail address)"));
  EXPECT_TRUE(Has("Kelvo Out build|<b>"));
  EXPECT_TRUE(Has("Kind|problem"));
  EXPECT_NE(H.Text.find("first <b>line</b>second & more"), std::string::npos);
  EXPECT_NE(H.Text.find("para 2"), std::string::npos);
  EXPECT_NE(H.Text.find("no Kelvo Out ID and no IP address"), std::string::npos);

  const test::THtml& Link = Parsed[1];
  EXPECT_TRUE(Link.Errors.empty()) << Link.Errors;
  EXPECT_EQ(Link.Tags.count("a"), 1u);
  EXPECT_TRUE(std::find(Link.Rows.begin(), Link.Rows.end(), "Kelvo Out build|unknown") != Link.Rows.end());
  EXPECT_NE(Parsed[2].Text.find("anonymous (no reply address given)"), std::string::npos);
}

// A report is R1, the reference, start and end as Unix seconds, an empty line and then the fields.
// The stored report shows the helped ID as the first field, the customer (with a tab) as the
// fourth, the billable minutes as 45, and the description last, spread over lines.
std::string ReportText(const std::string& ARef, std::int64_t AStart, std::int64_t AEnd, const std::string& AExtra = "") {
  return "R1\n" + ARef + "\n" + std::to_string(AStart) + "\n" + std::to_string(AEnd) + "\n\n123 456 789\nPC one\n" +
         "Helper Hal\nACME\tLtd\nJoe\n1\n45\nDid things\n\twith a tab" + AExtra;
}

TEST_F(StoreCoreTest, SessionReportsAskedAndTaken) {
  TPeer& Helper = Registered();
  TPeer& Helped = Registered();
  Say(Helper, BuildConnect(Helped.Id, "10.0.0.1", 1, Helper.Core.PeerKeyHex()));
  Helped.Id = SplitCommandWords(Texts(Helped).back())[1];
  const std::int64_t Started = Wall;
  Say(Helper, BuildSessionStart(Helped.Id, 'V'));
  Say(Helped, BuildSessionStart(Helper.Id, 'H'));
  Now += 29000;
  Wall += 29;
  Say(Helped, BuildSessionEnd());
  // A helper session of 29 s asks for no report; the helped side's end is in the session log.
  EXPECT_EQ(Say(Helper, BuildSessionEnd()), TTexts{});
  const std::string Log = ReadAll(Dir.Path() / "SupportSessions.txt");
  EXPECT_EQ(Log, LocalStampText(Started) + "\t" + LocalStampText(Wall) + "\t29\t" + FormatID(Helper.Id) + "\t" +
                     FormatID(Helped.Id) + "\t10.0.0.2\r\n");

  // At 30 s the helper's end is answered with REPORTASK: reference, start, end, seconds and helped
  // ID.
  Say(Helper, BuildSessionStart(Helped.Id, 'V'));
  Now += 30000;
  Wall += 30;
  const auto Ask = Say(Helper, BuildSessionEnd());
  ASSERT_EQ(Ask.size(), 1u);
  const auto W = SplitCommandWords(Ask[0]);
  ASSERT_EQ(W.size(), 6u);
  EXPECT_EQ(W[0], "REPORTASK");
  EXPECT_EQ(W[2], std::to_string(Wall - 30));
  EXPECT_EQ(W[3], std::to_string(Wall));
  EXPECT_EQ(W[4], "30");
  EXPECT_EQ(W[5], Helped.Id);
  const std::string Ref = W[1];

  // The asked-for report takes the relay's times once; the second one with that reference
  // keeps the client's.
  const std::int64_t ClientStart = Wall - 3600, ClientEnd = Wall - 600;
  EXPECT_EQ(Upload(Helper, "REPORT", "AAAA0001", ReportText(Ref, ClientStart, ClientEnd)), TTexts{"REPORT OK AAAA0001"});
  EXPECT_EQ(Upload(Helper, "REPORT", "AAAA0002", ReportText(Ref, ClientStart, ClientEnd)), TTexts{"REPORT OK AAAA0002"});
  auto Stored = Relay().Reports()->Between(0, Wall + 1);
  ASSERT_EQ(Stored.size(), 2u);
  EXPECT_EQ(Stored[0].TimesFrom, "relay");
  EXPECT_EQ(Stored[0].Started, Wall - 30);
  EXPECT_EQ(Stored[0].Seconds, 30);
  EXPECT_EQ(Stored[0].HelpedID, FormatID(Helped.Id));
  EXPECT_EQ(Stored[0].Ref, Ref);
  EXPECT_EQ(Stored[1].TimesFrom, "client");
  EXPECT_EQ(Stored[1].Started, ClientStart);
  EXPECT_EQ(Stored[1].Seconds, 3000);
  EXPECT_EQ(Stored[1].HelpedID, "123 456 789");
  EXPECT_EQ(Stored[1].Customer, "ACME\tLtd");
  EXPECT_EQ(Stored[1].Description, "Did things\r\n\twith a tab");
  EXPECT_EQ(Stored[1].BillMinutes, 45);
  EXPECT_TRUE(HasEvent("Session report from " + FormatID(Helper.Id) + " (10.0.0.1): ACME Ltd, 45 billable minute(s)"));

  // Each text is refused: an end two days ahead, a start 32 days back, an end before the start, a
  // first line other than R1, and too few lines.
  struct {
    const char* Name;
    std::string Text;
  } Bad[] = {
      {"end two days ahead", ReportText("-", Wall - 60, Wall + 2 * 86400)},
      {"start 32 days back", ReportText("-", Wall - 32 * 86400, Wall)},
      {"end before start", ReportText("-", Wall - 60, Wall - 120)},
      {"first line not R1", "R2" + ReportText("-", Wall - 60, Wall).substr(2)},
      {"12 lines", "R1\n-\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10"},
  };
  for (const auto& B : Bad) EXPECT_EQ(Upload(Helper, "REPORT", "BBBB0001", B.Text), TTexts{"ERR BAD_REQUEST"}) << B.Name;
  // A peer that shook hands but never registered cannot report.
  TPeer& NoId = Peer();
  EXPECT_EQ(Upload(NoId, "REPORT", "CCCC0001", ReportText("-", Wall - 60, Wall)), TTexts{"ERR REPORT_NOT_READY"});

  // The list keeps every report on one line, newest first, through the control request.
  const std::string List = Control({"REPORTS", "1"});
  EXPECT_EQ(List.find("AAAA"), std::string::npos);
  EXPECT_NE(List.find("\tACME\\tLtd\t"), std::string::npos);
  EXPECT_NE(List.find("Did things\\n\\twith a tab"), std::string::npos);
  EXPECT_EQ(std::count(List.begin(), List.end(), '\n'), 1);
  EXPECT_EQ(Control({"REPORTSFILE"}), (Dir.Path() / "SessionReports.txt").string());
}

// The logo starts with the bytes the PNG check looks for. The hash is the first 16 hex digits of
// its SHA-256. The name in Brand.ini is trimmed. The 1000 bytes are 1336 Base64 characters, which
// are sent as LOGO parts of 900 and 436.
TEST_F(StoreCoreTest, BrandIsSentChangedAndChecked) {
  TBytes Png(1000, 0x42);
  Png[0] = 0x89;
  Png[1] = 'P';
  std::ofstream(Dir.Path() / "BrandLogo.dat", std::ios::binary).write(reinterpret_cast<const char*>(Png.data()), 1000);
  std::ofstream(Dir.Path() / "Brand.ini") << "[Brand]\r\nName= Old Co \r\n";
  const std::string Hash = BytesToHex(Sha256(Png)).substr(0, 16), Logo = Base64Encode(Png);

  TPeer& C = Peer();
  const auto First = Say(C, BuildHello("0", "10.9.9.9", 5000, C.Core.PeerKeyHex(), "1.2.3.4", false));
  ASSERT_EQ(First.size(), 3u);
  EXPECT_EQ(First[1], "BRAND " + Hash + " 2 " + B64("Old Co"));
  const auto Parts = Say(C, BuildLogoGet());
  ASSERT_EQ(Parts.size(), 2u);
  EXPECT_EQ(Parts[0], "LOGO " + Hash + " 0 2 " + Logo.substr(0, 900));
  EXPECT_EQ(Parts[1], "LOGO " + Hash + " 1 2 " + Logo.substr(900));
  EXPECT_EQ(Control({"BRANDGET"}), "Old Co\t" + Hash + "\t" + Logo);

  // A new name with a line break keeps the logo; the INI file keeps one Name line.
  EXPECT_EQ(Control({"BRANDSET", "New\r\nName=evil\x1b", ""}), "OK");
  EXPECT_EQ(Texts(C), TTexts{"BRAND " + Hash + " 2 " + B64("New  Name=evil")});
  EXPECT_TRUE(HasEvent("Company name and logo changed"));
  EXPECT_TRUE(HasEvent("Company name and logo sent to 1 Kelvo Out client(s)"));
  const std::string Ini = ReadAll(Dir.Path() / "Brand.ini");
  EXPECT_EQ(std::count(Ini.begin(), Ini.end(), '\n'), 2) << Ini;

  // Seventy two-byte characters are 140 bytes. They are cut to 60 characters (120 bytes), never in
  // the middle of a character.
  std::string Long;
  for (int i = 0; i < 70; ++i) Long += "\xc3\xa9";
  EXPECT_EQ(Control({"BRANDSET", Long}), "OK");
  EXPECT_EQ(Relay().BrandFields()[0], Long.substr(0, 120)) << "60 characters, none split";

  // 40000 bytes are over 32 KB. "%%%" does not decode and gets the size message. A GIF header is
  // refused, a JPEG header is accepted, and "-" deletes the logo file. The client gets BRAND with
  // "-" and 0, and LOGO GET returns the empty answer.
  TBytes Big(40000, 0);
  Big[0] = 0x89;
  Big[1] = 'P';
  const TBytes Gif = Utf8Bytes("GIF89a-----");
  TBytes Jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00};
  struct {
    const char* Name;
    std::string Logo, Want;
  } Cases[] = {
      {"40 000 bytes", Base64Encode(Big), "ERR\tThe logo must be at most 32 KB"},
      {"a GIF", Base64Encode(Gif), "ERR\tThe logo must be a PNG or JPEG picture"},
      {"not Base64", "%%%", "ERR\tThe logo must be at most 32 KB"},
      {"a JPEG", Base64Encode(Jpeg), "OK"},
      {"delete", "-", "OK"},
  };
  for (const auto& S : Cases) EXPECT_EQ(Control({"BRANDSET", "Co", S.Logo}), S.Want) << S.Name;
  EXPECT_FALSE(fs::exists(Dir.Path() / "BrandLogo.dat"));
  EXPECT_EQ(Texts(C).back(), "BRAND - 0 " + B64("Co"));
  EXPECT_EQ(Say(C, BuildLogoGet()), TTexts{"LOGO - 0 0 -"});
}

// FEEDBACKSET checks each address in a list separated by commas or semicolons. CR and LF show as
// spaces in the error, and the stored list is trimmed and joined with ", ". SESSIONS n gives n
// lines, and with no count it equals RecentText(0). SUPPORTARCHIVE returns OK and a path in
// Archive, and empties the session log. REPORTSEND needs mail to be set up.
TEST_F(StoreCoreTest, ControlRequestsOfTheLogsAndTheFeedbackAddress) {
  EXPECT_EQ(Control({"NOSUCH"}), "(not a store request)");
  EXPECT_EQ(Control({"FEEDBACKSET", "a@example.com; bad, c@example.org"}), "ERR\tbad is not a valid e-mail address");
  EXPECT_EQ(Control({"FEEDBACKSET", "a@example.com\r\nEvil=1"}),
            "ERR\ta@example.com  Evil=1 is not a valid e-mail address");
  EXPECT_EQ(Control({"FEEDBACKSET", " a@example.com, c@example.org "}), "OK");
  EXPECT_EQ(Control({"FEEDBACKGET"}), "a@example.com, c@example.org");
  EXPECT_TRUE(HasEvent("Feedback address changed"));

  for (int i = 0; i < 3; ++i) Relay().Sessions()->Add({Wall - 100, Wall - i, 100 - i, "1", "2", "3"});
  const std::string Two = Control({"SESSIONS", "2"});
  EXPECT_EQ(std::count(Two.begin(), Two.end(), '\n'), 2);
  EXPECT_EQ(Two.substr(0, 19), LocalStampText(Wall - 100));
  EXPECT_EQ(Control({"SESSIONS"}), Relay().Sessions()->RecentText(0));
  EXPECT_EQ(Control({"SESSIONSFILE"}), (Dir.Path() / "SupportSessions.txt").string());
  const std::string Archived = Control({"SUPPORTARCHIVE"});
  ASSERT_EQ(Archived.substr(0, 3), "OK\t");
  EXPECT_TRUE(fs::exists(Archived.substr(3)));
  EXPECT_EQ(fs::path(Archived.substr(3)).parent_path(), Dir.Path() / "Archive");
  EXPECT_EQ(Control({"SESSIONS"}), "");
  EXPECT_TRUE(HasEvent("Support log archived to " + Archived.substr(3)));

  EXPECT_EQ(Control({"REPORTSET", " boss@example.com ", "7"}), "OK");
  EXPECT_EQ(Control({"REPORTGET"}), "boss@example.com\t3\t\t0");
  EXPECT_EQ(Control({"REPORTSEND"}), "ERR\tSet up e-mail first (Settings tab, E-mail)");
}

}  // namespace
}  // namespace kelvo
