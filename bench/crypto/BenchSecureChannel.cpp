// Seal+Open of the secure channel against bare OpenSSL AES-256-GCM encrypt+decrypt of the same
// sizes (contexts kept, nonce set per packet), printed as a ratio; and relay-side handshakes per
// second (ephemeral key, agreement, key schedule, signature, reply).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "crypto/SecureChannel.h"
#include "protocol/RelayWire.h"

using namespace kelvo;

namespace {

// Each size is run by both benchmarks, and PrintSummary pairs their medians by these same values.
// Only 1200 gets a target note.
const std::int64_t KSizes[] = {64, 1200, 4096};

void BM_SealOpen(benchmark::State& state) {
  const TBytes k1 = RandomBytes(32), k2 = RandomBytes(32);
  // b gets the keys and labels in the opposite order to a, as opening a's packets requires.
  TSecureChannel a(KPeerPacketType, k1, k2, 3, 4);
  TSecureChannel b(KPeerPacketType, k2, k1, 4, 3);
  const TBytes plain = RandomBytes(static_cast<std::size_t>(state.range(0)));
  TBytes out;
  for (auto _ : state) {
    const TBytes packet = a.Seal(plain);
    // A failed Open marks the run with an error instead of ending it.
    if (!b.Open(packet, out)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Only plaintext bytes are counted, once per seal-and-open round.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same work done directly on OpenSSL: 9 bytes of additional data, ciphertext, 16-byte tag.
void BM_RawEvpGcm(benchmark::State& state) {
  const TBytes key = RandomBytes(32);
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const TBytes plain = RandomBytes(n);
  TBytes cipher(n), back(n);
  // The additional data is the packet type followed by the counter. Bytes 4 to 11 of the nonce
  // hold the counter, and only byte 0 is set to 3 beforehand.
  std::uint8_t aad[9] = {KPeerPacketType}, iv[12] = {3}, tag[16];
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The key is set once. Per packet, only the nonce is reset, with a null cipher and key, so the
  // key schedule is kept.
  EVP_EncryptInit_ex2(enc, aes, key.data(), nullptr, nullptr);
  EVP_DecryptInit_ex2(dec, aes, key.data(), nullptr, nullptr);
  std::uint64_t counter = 0;
  int len = 0;
  for (auto _ : state) {
    // Starting from 1 and incrementing gives each packet its own nonce under the one key.
    ++counter;
    PutU64LE(aad + 1, counter);
    PutU64LE(iv + 4, counter);
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, iv, nullptr);
    // With a null output buffer, OpenSSL treats this input as additional data.
    EVP_EncryptUpdate(enc, nullptr, &len, aad, sizeof aad);
    EVP_EncryptUpdate(enc, cipher.data(), &len, plain.data(), static_cast<int>(n));
    // GCM writes nothing here. The tag exists only after Final.
    EVP_EncryptFinal_ex(enc, cipher.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, iv, nullptr);
    EVP_DecryptUpdate(dec, nullptr, &len, aad, sizeof aad);
    EVP_DecryptUpdate(dec, back.data(), &len, cipher.data(), static_cast<int>(n));
    // The expected tag must be set before DecryptFinal_ex, which returns 1 only if it matches.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(dec, back.data() + n, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(aes);
}

// What the relay does for one handshake request.
void BM_RelayHandshake(benchmark::State& state) {
  // The identity and the client's request are made once, outside the timed loop, so only the
  // relay's work is timed.
  const auto identity = TEcdsaKey::CreateNew();
  TEcdhKey client;
  const TBytes request = BuildHandshakeRequest({client.PublicKey(), RandomBytes(16)});
  for (auto _ : state) {
    const auto req = ParseHandshakeRequest(request);
    TEcdhKey eph;
    const TRelayKeys keys =
        RelaySessionKeys(eph.SharedSecret(req->ClientEcdhPublic), req->ClientRandom);
    THandshakeReply reply{eph.PublicKey(), identity->PublicKey(),
                          identity->Sign(RelayTranscript(req->ClientEcdhPublic, req->ClientRandom,
                                                         eph.PublicKey(), identity->PublicKey()))};
    // The channel is built only to include its setup cost in the timing.
    TSecureChannel channel(KRelayPacketType, keys.S2C, keys.C2S, KLabelRelayToClient,
                           KLabelClientToRelay);
    benchmark::DoNotOptimize(BuildHandshakeReply(reply));
  }
  // Items per second then reads directly as handshakes per second.
  state.SetItemsProcessed(state.iterations());
}

// Remembers the median CPU time (the machine may be shared) of every benchmark to print the ratios at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.aggregate_name == "median") {
        // With aggregates only, each run arrives as mean, median and so on. The key, such as
        // "BM_SealOpen/1200", is what PrintSummary looks up.
        FMedians[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedCPUTime();
        if (r.run_name.function_name == "BM_RelayHandshake")
          FHandshakes = benchmark::GetTimeUnitMultiplier(r.time_unit) / r.GetAdjustedCPUTime();
      }
    }
    // The console table is still printed as usual.
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    std::printf("\nSeal+Open speed relative to raw OpenSSL EVP AES-256-GCM encrypt+decrypt:\n");
    for (auto size : KSizes) {
      const std::string s = std::to_string(size);
      const auto ours = FMedians.find("BM_SealOpen/" + s);
      const auto raw = FMedians.find("BM_RawEvpGcm/" + s);
      // Sizes left out, for example by a benchmark filter, are skipped.
      if (ours == FMedians.end() || raw == FMedians.end()) continue;
      // The ratio divides times, raw over ours, so above 1 means Seal+Open is faster. For example,
      // raw 1000 ns and ours 1100 ns give 0.91x.
      std::printf("  %5s bytes: %.2fx%s\n", s.c_str(), raw->second / ours->second,
                  size == 1200 ? "  (target >= 0.85x)" : "");
    }
    if (FHandshakes > 0) std::printf("Relay-side handshakes per second: %.0f\n", FHandshakes);
  }

 private:
  std::map<std::string, double> FMedians;
  double FHandshakes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // The two sides are registered alternately so that both see the same machine load.
  for (auto size : KSizes) {
    // Five repetitions per size give a median that a single slow run cannot move.
    benchmark::RegisterBenchmark("BM_RawEvpGcm", BM_RawEvpGcm)->Arg(size)->Repetitions(5)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("BM_SealOpen", BM_SealOpen)->Arg(size)->Repetitions(5)->ReportAggregatesOnly(true);
  }
  benchmark::RegisterBenchmark("BM_RelayHandshake", BM_RelayHandshake)->Repetitions(3)->ReportAggregatesOnly(true);
  // Runs after registration so that command-line flags such as a filter apply to the benchmarks
  // registered above.
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
