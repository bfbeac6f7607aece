// kubectl's drain helper: the pods a drain of a node would remove (with its
// filters and their warnings and refusals), and the drain itself: policy/v1
// evictions on one task per pod, a refused eviction (429, a disruption
// budget) tried again after a pause, then a wait until each pod is gone by
// uid. It writes the helper's own lines ("WARNING: ignoring DaemonSet-managed
// Pods: ...", "evicting pod ns/name") into one locked buffer.
//
//   kube::SyncBuffer log;
//   RETURN_IF_ERROR(kube::RunNodeDrain(ctx, client, "node-1", {.force = true}, log));
//
// Every task a drain starts is joined before it returns.
#ifndef KESTROVA_LIB_KUBE_DRAIN_H_
#define KESTROVA_LIB_KUBE_DRAIN_H_

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/kube/client.h"

namespace kestrova::lib::kube {

struct DrainOptions {
  bool force = false;  // also pods no controller manages
  bool ignore_daemonsets = true;
  bool delete_emptydir_data = false;
  bool dry_run = false;                 // server-side: evictions as dry runs, nothing waited for
  int64_t grace_period_seconds = -1;    // negative: each pod's own
  std::chrono::nanoseconds timeout{0};  // the whole drain; zero for none
  // The helper's pauses; tests shorten them.
  std::chrono::nanoseconds retry_delay = std::chrono::seconds(5);
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(1);
};

// Output shared by the tasks of one drain.
class SyncBuffer {
 public:
  void Write(std::string_view text);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_
};

struct PodsForDeletion {
  std::vector<json::Value>* pods = nullptr;  // owned below; the ones to remove
  std::string warnings;                      // "" or "msg: ns/a, ns/b; msg2: ..."
  std::vector<std::string> errors;           // "cannot delete <why>: ns/a, ns/b"
  std::shared_ptr<std::vector<json::Value>> owned;
};

// The pods of the node, filtered as kubectl drain filters them. Fails only
// when the pods cannot be listed.
Result<PodsForDeletion> GetPodsForDeletion(const Context& ctx, const Client& client,
                                           std::string_view node, const DrainOptions& options);

// The drain after the cordon: refusals end it before anything is evicted.
Status RunNodeDrain(const Context& ctx, const Client& client, std::string_view node,
                    const DrainOptions& options, SyncBuffer& out);

}  // namespace kestrova::lib::kube

#endif  // KESTROVA_LIB_KUBE_DRAIN_H_
