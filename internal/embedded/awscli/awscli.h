// The "aws" provider: one command of the aws program per tool call, run as
// a child process with the agent's argument list (never through a shell),
// behind an access list of command prefixes, under a time limit, and
// answered as one JSON record.
//
//   auto p = awscli::New(confirm);   // reads KESTROVA_AWS_ALLOW / _DENY once
//   p->CallTool(ctx, {.name = "run_aws_command",
//                     .arguments = {{"args", {"sts", "get-caller-identity"}}}});
//
// The child gets a null stdin, no pager and its own process group; at the
// time limit the whole group is killed. Each stream keeps at most
// kOutputCap bytes. The program is looked up on PATH at each call. Calls
// may run concurrently on any thread; the access list is fixed by New.
#ifndef KESTROVA_INTERNAL_EMBEDDED_AWSCLI_AWSCLI_H_
#define KESTROVA_INTERNAL_EMBEDDED_AWSCLI_AWSCLI_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/embedded/embedded.h"

namespace kestrova::embedded::awscli {

inline constexpr std::string_view kSlug = "aws";
inline constexpr auto kDefaultTimeout = std::chrono::seconds(300);
// Time limits above this are held to it, so the deadline never overflows.
inline constexpr int64_t kMaxTimeoutSeconds = 86'400;
inline constexpr size_t kOutputCap = size_t(8) << 20;

// Always refused: commands that open interactive sessions, and those that
// print credentials an agent could carry off.
inline constexpr std::string_view kBuiltinDeny[] = {
    "ssm start-session",
    "ecs execute-command",
    "ec2-instance-connect ssh",
    "ec2-instance-connect open-tunnel",
    "emr ssh",
    "emr socks",
    "configure get",
    // It stores a token in npm's, pip's or twine's configuration and runs
    // those programs.
    "codeartifact login",
    // They write the aws CLI's own configuration, which names programs it
    // runs (credential_process).
    "configure set",
    "configure import",
    "configure add-model",
    "configure sso",
    "configure sso-session",
    // It writes kubectl's configuration (~/.kube/config, or KUBECONFIG's),
    // whose exec plugins kubectl runs, with no path among its words.
    "eks update-kubeconfig",
};

// Operation names (the word after the service, in the aws CLI's kebab case)
// of the commands that return a credential, token, password, signed URL,
// new access key or login, for every service; "*" stands for any run of
// characters. Refused whatever the allow list says.
inline constexpr std::string_view kCredentialOperations[] = {
    "assume-*",
    "get-*token",
    "get-*token-for-*",
    "create-*token",
    "create-*token-with-*",
    "generate-*-token",
    "exchange-*-for-token",
    "regenerate-*-token",
    "rotate-*-token",
    "refresh-token",
    "get-*password",
    "get-password-data",
    "*-credentials",
    "*-credentials-*",
    "create-*access-key",
    "create-service-specific-credential",
    "reset-service-specific-credential",
    "get-login*",
    "create-*-login",
    "*-login-url",
    "presign",
    "*presigned*",
    "get-signed-*",
    "*-streaming-session-url",
    "get-session-embed-url",
    "generate-embed-url-*",
    "initiate-auth",
    "admin-initiate-auth",
    "*respond-to-auth-challenge",
};

// Whether `word` (lower case) is matched by `pattern`, whose "*" stands for
// any run of characters, the empty one included.
bool MatchesOperation(std::string_view pattern, std::string_view word);

// The most of the aws CLI's alias file that is read.
inline constexpr size_t kMaxAliasFileBytes = size_t(1) << 20;

// The refusal of a command whose words the aws CLI would take from its
// alias file (~/.aws/cli/alias, and cli/alias beside AWS_CONFIG_FILE's
// target), read as the aws CLI reads it (alias_file.h): an alias stands for
// other words, past the access list, and one that begins with "!" runs a
// shell. A "[toplevel]" name as the first word, or a "[command a b]" name
// after a and b, is refused, options between the words and any letter case
// included; so is every command when the file cannot be read or parsed (the
// aws CLI stops on such a file too). "" when the command is none of these.
std::string CheckAliases(const std::vector<std::string>& args);

// The refusal of a command with a word the aws CLI may take as a local
// path that agentguard refuses it to read or change: for s3, every word
// not beginning with "s3://" (a word holding another "://" included); for
// every command, every word and option value, and the path of a "file://"
// or "fileb://" value; each as given, with "~" and with "$NAME" expanded as
// the aws CLI expands them. A path the aws CLI reads and sends on is held
// to what may be changed too, so configuration holding credentials stays
// home. Below the folder of a recursive s3 command (sync, --recursive) a
// link into such a place is refused as well, since the aws CLI follows
// links. "" when there is none.
std::string CheckLocalPaths(const std::vector<std::string>& args);

// The most entries below a folder that CheckLinksBelow looks at.
inline constexpr size_t kMaxTreeEntries = 1'000'000;

// The refusal of a link below `folder` that leads into a place agentguard
// keeps from reading or change, links followed into the folders they lead
// to (each folder once, so a loop ends); past `max_entries` entries the
// command is refused, as what lies further is unknown. "" when there is
// none. `word` is the command's word that named the folder.
std::string CheckLinksBelow(const std::string& word, const std::string& folder,
                            size_t max_entries = kMaxTreeEntries);

// Prefix rules on the command words (the leading arguments before the first
// option), each word compared case-blind; deny before allow, and an empty
// allow list allows everything.
class AccessList {
 public:
  AccessList(std::vector<std::string> allow, std::vector<std::string> deny);
  // Empty when `args` may run; else the refusal naming the rule.
  std::string Check(const std::vector<std::string>& args) const;

 private:
  std::vector<std::vector<std::string>> allow_;
  std::vector<std::vector<std::string>> deny_;
};

// Comma-separated entries, blanks trimmed, empty ones dropped.
std::vector<std::string> SplitCSV(std::string_view s);

class AwsProvider final : public BaseProvider {
 public:
  explicit AwsProvider(std::shared_ptr<ConfirmationStore> confirm);
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;

  const AccessList& Access() const { return acl_; }

 private:
  const AccessList acl_;
};

std::shared_ptr<AwsProvider> New(std::shared_ptr<ConfirmationStore> confirm);

}  // namespace kestrova::embedded::awscli

#endif  // KESTROVA_INTERNAL_EMBEDDED_AWSCLI_AWSCLI_H_
