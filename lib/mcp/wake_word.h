// WakeWord is a 32-bit atomic word that one thread changes and another
// sleeps on until it does, through the futex system call. It stands in for
// std::atomic<uint32_t>::wait/notify_one, which in this libstdc++ spins
// with sched_yield before sleeping (on a busy machine each yield is a
// switch to some other thread) and counts its sleepers in one table shared
// by every atomic of the process. A change wakes with a system call only
// when a thread sleeps on the word. Internal to lib/mcp.
//
//   word.value.store(1);  word.Wake();        // the changing thread
//   while (word.value.load() == 0) word.Wait(0);  // the waiting one
#ifndef KESTROVA_LIB_MCP_WAKE_WORD_H_
#define KESTROVA_LIB_MCP_WAKE_WORD_H_

#include <atomic>
#include <cstdint>

namespace kestrova::lib::mcp::internal {

struct WakeWord {
  std::atomic<uint32_t> value{0};
  std::atomic<uint32_t> sleepers{0};

  // Sleeps while the word still holds `old`; may return early (a signal), so
  // callers look again.
  void Wait(uint32_t old);
  // Wakes the thread sleeping on the word, if any; called after the change.
  void Wake();
};

}  // namespace kestrova::lib::mcp::internal

#endif  // KESTROVA_LIB_MCP_WAKE_WORD_H_
