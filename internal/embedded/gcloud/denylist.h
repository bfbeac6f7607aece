// The access-control list of the gcloud provider: command prefixes that are
// always refused (interactive and remote-login surfaces, and commands that
// print credentials), plus deny and allow lists read from the environment.
//
//   AccessControlList acl = NewAccessControlList(allow, deny);
//   AccessControlResult r = acl.Check(args);  // !r.Permitted: r.Message says why
//
// A deny entry matches by words, not by the text before the first flag:
// its words must be readable from the first argument on with only flags
// (each perhaps followed by one value) between them, and every flag is read
// both with and without a value, so no flag arity hides a denied command.
// Immutable after construction; safe to share between threads.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_DENYLIST_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_DENYLIST_H_

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::embedded::gcloud {

// Always refused, in this order; release tracks of each are refused too.
inline constexpr std::string_view kBuiltinDeny[] = {
    "compute start-iap-tunnel",
    "compute connect-to-serial-port",
    "compute tpus tpu-vm ssh",
    "compute tpus queued-resources ssh",
    "compute ssh",
    "cloud-shell ssh",
    "workstations ssh",
    "app instances ssh",
    "interactive",
    "meta",
    // These print credentials an agent could carry off.
    "auth print-access-token",
    "auth print-identity-token",
    "auth application-default print-access-token",
    "config config-helper",
    "sql generate-login-token",
};
inline constexpr std::string_view kReleaseTracks[] = {"beta", "alpha", "preview"};

struct AccessControlResult {
  bool Permitted = false;
  std::string Message;  // empty when permitted
};

// Trimmed, lower-cased, one blank appended: "Compute SSH" -> "compute ssh ".
std::string Normalize(std::string_view s);
// Cut at commas, each piece trimmed, empty pieces dropped.
std::vector<std::string> SplitCSV(std::string_view s);
// The leading arguments before the first one that begins with "-", joined
// by blanks.
std::string ParseCommand(const std::vector<std::string>& args);

class AccessControlList {
 public:
  AccessControlList(std::vector<std::string> allow, std::vector<std::string> deny)
      : allow_(std::move(allow)), deny_(std::move(deny)) {}

  // Deny first, then allow; `args` is the argument list after the program.
  AccessControlResult Check(const std::vector<std::string>& args) const;
  bool MatchesDeny(const std::vector<std::string>& args) const;
  bool MatchesAllow(std::string_view command) const;
  // The list described for the debug invocation.
  std::string Print() const;

  const std::vector<std::string>& Allow() const { return allow_; }
  const std::vector<std::string>& Deny() const { return deny_; }

 private:
  std::vector<std::string> allow_;  // normalized, unique, sorted
  std::vector<std::string> deny_;   // normalized, unique, sorted
};

// allow and deny normalized, de-duplicated and sorted; the built-in entries
// come before `deny`.
AccessControlList NewAccessControlList(const std::vector<std::string>& allow,
                                       const std::vector<std::string>& deny);

extern const std::string_view kDenyMessage;
extern const std::string_view kAllowMessage;

}  // namespace kestrova::embedded::gcloud

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_DENYLIST_H_
