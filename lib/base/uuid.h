// Random UUIDs in the canonical lower-case 36-character text form
// ("0190f3c4-8a2e-7b1d-9c3e-5f6a7b8c9d0e"). Version 4 is all random;
// version 7 begins with the Unix time in milliseconds, so ids sort by
// creation time, and ids made by one process never go backwards.
// Randomness comes from getrandom(2). Thread-safe.
//
//   std::string id = NewUUIDv7();
#ifndef KESTROVA_LIB_BASE_UUID_H_
#define KESTROVA_LIB_BASE_UUID_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace kestrova::lib::base {

std::string NewUUIDv4();
std::string NewUUIDv7();
// With the time given, for tests and for callers holding a Clock.
std::string NewUUIDv7(std::chrono::system_clock::time_point now);

namespace internal {
// The layouts, from given bits (the version and variant bits are set here).
std::string UUIDv4FromBytes(const uint8_t random[16]);
std::string UUIDv7FromParts(uint64_t unix_ms, uint16_t seq12, const uint8_t random[8]);
}  // namespace internal

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_UUID_H_
