// The gcloud provider's access-control list.
#include "internal/embedded/gcloud/denylist.h"

#include <algorithm>
#include <set>

#include "internal/embedded/argwords.h"

namespace kestrova::embedded::gcloud {
namespace {

// The six ASCII blanks are compared directly, so the answer does not depend on the locale, and a
// byte above 127 is simply not a blank.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text, so it must be copied if it is to outlive that text.
// Input of only blanks gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// An argument as a denylist word: trimmed, lower-case.
std::string ArgWord(std::string_view a) { return Lower(Trim(a)); }

// Runs of blanks count as one separator, so "compute  ssh " gives {"compute", "ssh"} and no empty
// word.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Entries go into the set after normalizing, so "SSH" and " ssh" collapse into one. The set's
// order is also the order in which Print lists them.
std::vector<std::string> Preprocess(const std::vector<std::string>& entries) {
  std::set<std::string> seen;
  for (const std::string& e : entries) seen.insert(Normalize(e));
  return {seen.begin(), seen.end()};
}

// These two lines repeat the last two bullets of kDenyMessage; a change of wording belongs in both
// places.
constexpr std::string_view kDebugHintLine8 =
    "* Commands are normalized to ensure only full command groups are matched (e.g., `app` "
    "matches `app deploy` but not `apphub`).";
constexpr std::string_view kDebugHintLine9 =
    "* When a GA (General Availability) command is on the denylist, all its release tracks (e.g., "
    "alpha, beta) are also denied.";

// Drops the last character without looking at it, so pass only normalized entries. The check for
// empty keeps size() - 1 from wrapping around.
std::string WithoutBlank(const std::string& entry) {
  return entry.empty() ? entry : entry.substr(0, entry.size() - 1);
}

}  // namespace

const std::string_view kDenyMessage =
    "Execution denied: This command is on the access control's denylist.\n"
    "* Do not attempt to run this command again - it will always fail.\n"
    "* Instead, proceed a different way or ask the user for clarification.\n"
    "\n"
    "## Denylist Behavior:\n"
    "* The denylist is ALWAYS active, blocking potentially interactive or sensitive commands.\n"
    "* Command matching is based on prefix.\n"
    "* Commands are normalized to ensure only full command groups are matched (e.g., `app` "
    "matches `app deploy` but not `apphub`).\n"
    "* When a GA (General Availability) command is on the denylist, all its release tracks (e.g., "
    "alpha, beta) are also denied.";

const std::string_view kAllowMessage =
    "Execution denied: This command is not on the access control's allowlist.\n"
    "* Do not attempt to run this command again - it will always fail.\n"
    "* Instead, proceed a different way or ask the user for clarification.";

// The final blank turns a text prefix into a whole-word prefix: "app " starts "app deploy " but
// not "apphub ". Both sides of a comparison must be normalized, or a command equal to its entry
// would not match.
std::string Normalize(std::string_view s) { return Lower(Trim(s)) + " "; }

std::vector<std::string> SplitCSV(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view piece =
        Trim(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // After a trailing comma start equals s.size(); substr still accepts that and gives an empty
    // piece, which is dropped.
    start = comma + 1;
  }
  return out;
}

std::string ParseCommand(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (a.starts_with("-")) break;
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

AccessControlList NewAccessControlList(const std::vector<std::string>& allow,
                                       const std::vector<std::string>& deny) {
  // The built-in entries are added here and not in the constructor, so a list constructed directly
  // refuses only what it is given.
  std::vector<std::string> all(std::begin(kBuiltinDeny), std::end(kBuiltinDeny));
  all.insert(all.end(), deny.begin(), deny.end());
  return AccessControlList(Preprocess(allow), Preprocess(all));
}

// Tries each entry first as a text prefix, then word by word over the raw arguments. The second
// reading is needed because ParseCommand cuts at the first flag: {"compute", "--project", "p",
// "ssh"} leaves only "compute ", which no longer starts with "compute ssh ".
bool AccessControlList::MatchesDeny(const std::vector<std::string>& args) const {
  if (deny_.empty()) return false;
  const std::string command = Normalize(ParseCommand(args));
  for (const std::string& entry : deny_) {
    // The prefix of the text before the first flag, with and without a
    // release track in front.
    if (command.starts_with(entry)) return true;
    for (std::string_view track : kReleaseTracks) {
      // The blank is taken off and put back by Normalize: "compute ssh " becomes "beta compute ssh
      // ".
      if (command.starts_with(Normalize(std::string(track) + " " + WithoutBlank(entry))))
        return true;
    }
    // The same words with flags between them.
    std::vector<std::string> words = Words(entry);
    if (words.empty()) continue;
    if (ReadsWordsPastOptions(args, words, ArgWord)) return true;
    for (std::string_view track : kReleaseTracks) {
      // The track is a word of its own, so flags may also stand between it and the command, as in
      // beta --project=p compute ssh.
      std::vector<std::string> tracked = {std::string(track)};
      tracked.insert(tracked.end(), words.begin(), words.end());
      if (ReadsWordsPastOptions(args, tracked, ArgWord)) return true;
    }
  }
  return false;
}

// An empty allow list permits every command. Unlike the deny side, no release track is tried:
// "compute" does not cover "beta compute".
bool AccessControlList::MatchesAllow(std::string_view command) const {
  if (allow_.empty()) return true;
  const std::string c = Normalize(command);
  return std::any_of(allow_.begin(), allow_.end(),
                     [&](const std::string& e) { return c.starts_with(e); });
}

AccessControlResult AccessControlList::Check(const std::vector<std::string>& args) const {
  // Deny is asked first, so a command on both lists is refused with kDenyMessage.
  if (MatchesDeny(args)) return {.Permitted = false, .Message = std::string(kDenyMessage)};
  if (!MatchesAllow(ParseCommand(args)))
    return {.Permitted = false, .Message = std::string(kAllowMessage)};
  return {.Permitted = true};
}

std::string AccessControlList::Print() const {
  std::string out = "# Access control list\n\n";
  out += "* Command matching is based on prefix.\n";
  out += std::string(kDebugHintLine8) + "\n";
  out += std::string(kDebugHintLine9) + "\n";
  if (!deny_.empty() && !allow_.empty())
    out += "* The denylist takes precedence over the allowlist.\n";
  if (!deny_.empty()) {
    out += "\n## Denylisted commands\n\n";
    for (const std::string& e : deny_) out += "- " + WithoutBlank(e) + "\n";
  }
  if (!allow_.empty()) {
    out += "\n## Allowlisted commands\n\n";
    for (const std::string& e : allow_) out += "- " + WithoutBlank(e) + "\n";
  }
  return out;
}

}  // namespace kestrova::embedded::gcloud
