/*
 * Times the hex encoder and decoder on one full-size packet, with a plain memcpy of the same bytes
 * as the yardstick. Buffers are filled before each timed loop, and the decoder's input comes from
 * a single encoder run, so the loops measure the conversions alone.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "wire/hextext.h"
#include "wire/packet.h"

namespace {

constexpr std::size_t kPacket = tunnel::kMaxPacket;  // 40 + 10240 bytes

std::vector<unsigned char> samplePacket() {
  std::vector<unsigned char> packet(kPacket);
  // 131 is odd, so each run of 256 bytes holds every value once: 7, 138, 13 and so on.
  for (std::size_t i = 0; i < packet.size(); ++i)
    packet[i] = static_cast<unsigned char>(i * 131 + 7);
  return packet;
}

// Bytes per second count packet bytes for all three, so the figures compare directly.
void BM_EncodeHex(benchmark::State& state) {
  std::vector<unsigned char> packet = samplePacket();
  std::vector<char> text(2 * kPacket + 1);
  for (auto _ : state) {
    encodeHex(static_cast<int>(kPacket), packet.data(), text.data());
    benchmark::DoNotOptimize(text.data());
    // Makes the writes count as observed, so the optimizer cannot drop the repeated identical
    // work.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

void BM_DecodeHex(benchmark::State& state) {
  std::vector<unsigned char> packet = samplePacket();
  std::vector<char> text(2 * kPacket + 1);
  encodeHex(static_cast<int>(kPacket), packet.data(), text.data());
  std::vector<unsigned char> out(65792);
  for (auto _ : state) {
    int n = decodeHex(text.data(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  // Compared after the loop, outside the timing; a wrong decoder reports an error instead of
  // passing on speed.
  if (std::memcmp(out.data(), packet.data(), kPacket) != 0) state.SkipWithError("decode mismatch");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<unsigned char> packet = samplePacket();
  std::vector<unsigned char> copy(kPacket);
  for (auto _ : state) {
    std::memcpy(copy.data(), packet.data(), kPacket);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

}  // namespace

BENCHMARK(BM_EncodeHex);
BENCHMARK(BM_DecodeHex);
BENCHMARK(BM_Memcpy);
BENCHMARK_MAIN();
