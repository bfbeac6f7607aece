// The process listing and the owner record as outside text: kiloLeftoverPIDs
// and decodeKiloHistoryState never abort, the leftovers come back ascending,
// each once and never the own process, and a decoded record survives being
// written and read again.
#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

#include "cli/kilo/history.h"
#include "lib/testing/fuzz_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrova::cli::kilo;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view record_text = kestrova::lib::testing::CutFuzzPart(in);
  std::optional<KiloDesktopHistoryState> rec = decodeKiloHistoryState(record_text);
  if (rec) {
    auto text = encodeKiloHistoryState(*rec);
    if (!text) __builtin_trap();
    auto again = decodeKiloHistoryState(*text);
    if (!again || again->RuntimeDir != rec->RuntimeDir || again->KiloPID != rec->KiloPID ||
        again->KiloPGID != rec->KiloPGID || again->SupervisorPID != rec->SupervisorPID) {
      __builtin_trap();
    }
  }
  (void)isKiloDesktopRuntimeDir(record_text);
  const KiloDesktopHistoryState r =
      rec.value_or(KiloDesktopHistoryState{.KiloPID = 100, .KiloPGID = 100});
  const KiloProcessMatch m{.executable = "/A/K", .group = "/A", .marker = "--kv"};
  const KiloTime now = std::chrono::system_clock::now();
  const KiloRecordTime when{.written = now,
                            .started = [now](pid_t) { return std::optional<KiloTime>(now); }};
  std::vector<pid_t> pids = kiloLeftoverPIDs(in, r, 7, m, when);
  for (size_t i = 0; i < pids.size(); ++i) {
    if (pids[i] == 7 || pids[i] <= 1 || (i > 0 && pids[i - 1] >= pids[i])) __builtin_trap();
  }
  return 0;
}
