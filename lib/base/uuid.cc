/*
 * Turns kernel random bytes into version 4 and version 7 ids. Both makers fill a buffer through
 * FillRandom, lay out the 16 bytes in the internal functions and let Format write the text.
 * Version 7 also goes through the mutex-guarded last pair, which is what makes its ids grow.
 */
#include "lib/base/uuid.h"

#include <errno.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kestrova::lib::base {

namespace {

void FillRandom(uint8_t* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without a random source no id would be safe to hand out.
      std::fprintf(stderr, "getrandom failed: errno %d\n", errno);
      std::abort();
    }
    // getrandom may return fewer bytes than asked for, so the loop moves on and asks for the rest.
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string Format(const uint8_t b[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

// The last (milliseconds, 12-bit sequence) handed out, so that ids of one
// process keep increasing even within one millisecond or when the clock
// steps back.
std::mutex v7_mu;
uint64_t v7_last_ms = 0;
uint16_t v7_last_seq = 0;

}  // namespace

namespace internal {

std::string UUIDv4FromBytes(const uint8_t random[16]) {
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = random[i];
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return Format(b);
}

std::string UUIDv7FromParts(uint64_t unix_ms, uint16_t seq12, const uint8_t random[8]) {
  uint8_t b[16];
  for (int i = 0; i < 6; ++i) {
    // Highest byte first, so that comparing the text compares the time; bits above the low 48 are
    // dropped.
    b[i] = static_cast<uint8_t>(unix_ms >> (40 - 8 * i));
  }
  b[6] = static_cast<uint8_t>(0x70 | ((seq12 >> 8) & 0x0F));
  b[7] = static_cast<uint8_t>(seq12 & 0xFF);
  for (int i = 0; i < 8; ++i) b[8 + i] = random[i];
  b[8] = (b[8] & 0x3F) | 0x80;
  return Format(b);
}

}  // namespace internal

std::string NewUUIDv4() {
  uint8_t b[16];
  FillRandom(b, sizeof(b));
  return internal::UUIDv4FromBytes(b);
}

std::string NewUUIDv7() { return NewUUIDv7(std::chrono::system_clock::now()); }

std::string NewUUIDv7(std::chrono::system_clock::time_point now) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A time at or before the epoch counts as 0, as a negative count would wrap when cast. For
  // 1,500,000 ns, ms is 1 and seq is 500,000 * 4096 / 1,000,000 = 2048.
  uint64_t ms = ns > 0 ? static_cast<uint64_t>(ns) / 1'000'000 : 0;
  // The sub-millisecond fraction scaled to 12 bits fills rand_a.
  uint16_t seq =
      ns > 0 ? static_cast<uint16_t>((static_cast<uint64_t>(ns) % 1'000'000) * 4096 / 1'000'000)
             : 0;
  {
    std::lock_guard<std::mutex> lock(v7_mu);
    if (ms < v7_last_ms || (ms == v7_last_ms && seq <= v7_last_seq)) {
      ms = v7_last_ms;
      seq = static_cast<uint16_t>(v7_last_seq + 1);
      // Past 12 bits the count carries into the time: the pair (5, 0xFFF) is followed by (6, 0),
      // even if the clock still reads 5.
      if (seq > 0xFFF) {
        ++ms;
        seq = 0;
      }
    }
    v7_last_ms = ms;
    v7_last_seq = seq;
  }
  uint8_t random[8];
  FillRandom(random, sizeof(random));
  return internal::UUIDv7FromParts(ms, seq, random);
}

}  // namespace kestrova::lib::base
