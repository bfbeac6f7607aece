#include "lib/mcp/wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrova::lib::mcp::internal {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// The sleeper announces itself before it looks at the word, the changer
// changes the word before it looks for sleepers; both in one total order,
// so either the sleeper sees the change or the changer sees the sleeper
// (and the kernel's own check of the word covers a change in between).
void WakeWord::Wait(uint32_t old) {
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (value.load(std::memory_order_seq_cst) == old) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&value), FUTEX_WAIT_PRIVATE, old, nullptr,
            nullptr, 0);
  }
  sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void WakeWord::Wake() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleepers.load(std::memory_order_seq_cst) == 0) return;
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&value), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

}  // namespace kestrova::lib::mcp::internal
