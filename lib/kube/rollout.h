// The rollout operations of `kubectl rollout` for Deployments, StatefulSets
// and DaemonSets, with kubectl's own texts: status viewers (is the rollout
// done, and what it waits for), history viewers over a Deployment's
// ReplicaSets or a StatefulSet's or DaemonSet's ControllerRevisions, the
// rollbacker, and the pauser and resumer with their two-way patch.
//
//   ASSIGN_OR_RETURN(kube::RolloutKind k, kube::RolloutKindFor("apps", "Deployment",
//   kube::RolloutOp::kStatus)); ASSIGN_OR_RETURN(kube::RolloutState s, kube::RolloutStatus(k,
//   deployment));  // s.message ends in "\n"
//
// Objects are JSON as the server sent them; a field that is absent reads
// as the zero of its type ("", 0, false). Thread-safe: no state of their own.
#ifndef KESTROVA_LIB_KUBE_ROLLOUT_H_
#define KESTROVA_LIB_KUBE_ROLLOUT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/json.h"
#include "lib/kube/typed.h"

namespace kestrova::lib::kube {

enum class RolloutKind { kDeployment, kStatefulSet, kDaemonSet };
enum class RolloutOp { kStatus, kHistory, kRollback };

// The kind whose operation kubectl implements for the group and kind, or
// kubectl's refusal ("no status viewer has been implemented for
// ReplicaSet.apps").
base::Result<RolloutKind> RolloutKindFor(std::string_view group, std::string_view kind,
                                         RolloutOp op);

struct RolloutState {
  std::string message;
  bool done = false;
};
// kubectl's judgement of the object at any revision; a failed rollout (a
// progress deadline, an update strategy without rolling updates) is an
// error.
base::Result<RolloutState> RolloutStatus(RolloutKind kind, const json::Value& object);

// The history table (revision 0) or one revision's pod template.
base::Result<std::string> RolloutHistory(const base::Context& ctx, const Clientset& cs,
                                         RolloutKind kind, std::string_view ns,
                                         std::string_view name, int64_t revision);

// Rolls back to `to_revision` (0: the one before the newest) and gives
// "rolled back" or the skipped text; `dry_run` sends dryRun=All.
base::Result<std::string> RolloutUndo(const base::Context& ctx, const Clientset& cs,
                                      RolloutKind kind, std::string_view ns, std::string_view name,
                                      int64_t to_revision, bool dry_run);

// A Deployment as its typed form writes it (a false spec.paused is not
// written), and the pauser's and resumer's changed copies, or "is already
// paused" / "is not paused".
json::Value DeploymentAsTyped(json::Value deployment);
base::Result<json::Value> PauseDeployment(json::Value deployment);
base::Result<json::Value> ResumeDeployment(json::Value deployment);

// The two-way merge patch from `before` to `after`: changed members set,
// removed ones null, objects compared member by member, lists replaced
// whole. "{}" when nothing differs.
std::string TwoWayMergePatch(const json::Value& before, const json::Value& after);

// A LabelSelector as its text: matchLabels and matchExpressions sorted by
// key ("app=web,tier in (a,b)"); an operator kubectl does not know fails.
base::Result<std::string> LabelSelectorText(const json::Value& selector);

}  // namespace kestrova::lib::kube

#endif  // KESTROVA_LIB_KUBE_ROLLOUT_H_
