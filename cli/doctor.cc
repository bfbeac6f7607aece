// `doctor`: a plain-text report of why governance may not behave as
// expected on this machine. It never fails and changes nothing itself.
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "internal/egressprobe/egressprobe.h"
#include "cli/policies/claude_policy.h"
#include "cli/policies/copilot_policy.h"
#include "cli/policies/cursor_policy.h"
#include "cli/internal.h"
#include "cli/claudedesktop/sweep.h"
#include "cli/maintenance.h"
#include "internal/agentguard/sandbox.h"
#include "internal/artifactpublish/keys.h"
#include "internal/config/config.h"
#include "internal/guilog/guilog.h"
#include "internal/wrapscripts/wrapscripts.h"
#include "lib/base/quote.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"
#include "lib/proc/lookpath.h"

namespace kestrova::cli {

namespace fs = std::filesystem;
using lib::base::Ok;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

namespace {

// Prints the report section by section to the command's output, from one configuration loaded at
// the start with overrides applied. Section helpers write straight to the stream and return no
// status, so a log that cannot be read or a host that cannot be reached becomes a line of text and
// the next section still runs. The egress probe and the four policy sections are fetched through
// replaceable holders at the time of the run, so a replacement has to be in place before the
// command starts. The terminal section compares files by identity and picks its advice from what
// it finds on PATH.
constexpr int kGUILogLines = 20;
// 1 MiB. The total in "Last 20 of N lines" counts the lines of the text read within this limit,
// which can be fewer than the log holds.
constexpr int64_t kGUILogTailBytes = 1 << 20;
// Lower case because it is also used inside a sentence; the log section capitalizes a copy for its
// heading.
constexpr char kGUIName[] = "menu-bar app";
// What the egress verdicts call the computer they ran on.
#ifdef __linux__
constexpr char kThisMachine[] = "this machine";
#else
constexpr char kThisMachine[] = "this Mac";
#endif

// The separator goes before each element but the first, so an empty list gives an empty string and
// one element gives no separator.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

std::string describeLaunchSettings(const config::Config& cfg) {
  std::string s = "organization client settings (launch profiles are replaced)";
  if (!cfg.Managed.DefaultProfile.empty()) s += "; MDM default_profile is deprecated and ignored";
  return s;
}

// Another platform's policy store only; nothing on macOS.
void writeManagedPrefsSource(std::ostream& out, std::string_view os, const managedprefs::Prefs& p) {
  if (os != "windows") return;
  if (!p.Source.empty()) out << fmt::format("  Source:      {}\n", p.Source);
  if (!p.UnreadableSource.empty()) out << fmt::format("  Unreadable:  {}\n", p.UnreadableSource);
  if (!p.ShadowedSource.empty()) out << fmt::format("  Shadowed:    {}\n", p.ShadowedSource);
  for (const std::string& d : p.PolicyDiagnostics) out << fmt::format("    {}\n", d);
}

void writeTenantPublisherKeysSection(std::ostream& out, const managedprefs::Prefs& p) {
  out << "\nTenant publisher keys (MDM):\n";
  // No return here: the loop below does nothing for an empty list, but diagnostics must still be
  // printed, as they may be all there is to show.
  if (p.PublisherKeys.empty()) out << "  (none pinned)\n";
  for (const managedprefs::PublisherKey& k : p.PublisherKeys) {
    // A view of the key's bytes with an explicit length, so zero bytes inside the key do not cut
    // it short. It borrows from k and must not outlive it.
    std::string_view raw(reinterpret_cast<const char*>(k.PublicKey.data()), k.PublicKey.size());
    out << fmt::format("  {}  fingerprint={}  hosts={}\n", k.KeyID,
                       artifactpublish::Fingerprint(raw), join(k.AllowedHosts, ","));
  }
  if (!p.Diagnostics.empty()) {
    out << "  Diagnostics:\n";
    for (const std::string& d : p.Diagnostics) out << fmt::format("    {}\n", d);
  }
}

std::string describeProbedHost(const egressprobe::HostResult& h, std::string_view reachable) {
  switch (h.Outcome) {
    case egressprobe::Outcome::kReachable: return std::string(reachable);
    case egressprobe::Outcome::kResolveBlocked:
      return "blocked at the resolver (" + (h.Addrs.empty() ? h.Err : join(h.Addrs, ", ")) + ")";
    case egressprobe::Outcome::kConnectFailed: break;
  }
  return "unreachable (" + h.Err + ")";
}

void writeEgressSection(const lib::base::Context& ctx, std::ostream& out,
                        const config::Config& cfg) {
  const managedprefs::Prefs& p = cfg.Managed;
  const std::string control = p.DNSControlSource.empty() ? "(not set)" : p.DNSControlSource;
  out << "\nDirect inference egress:\n"
      << fmt::format("  DNS control (MDM dns_control_source): {}\n", control);
  const std::string gateway = urlHostname(cfg.Platform.APIURL);
  // The gateway name may be empty here, when the API URL has no host; the probe still runs for the
  // providers, and r.Gateway is then left unread below.
  egressprobe::Result r = egressProbeSeam().Get()(ctx, gateway, p.DNSControlConfigured());
  for (const egressprobe::HostResult& h : r.Providers)
    out << fmt::format("  {}: {}\n", h.Host, describeProbedHost(h, "REACHABLE"));
  if (!gateway.empty()) {
    out << fmt::format("  Gateway {}: {}\n", gateway, describeProbedHost(r.Gateway, "reachable"));
  } else {
    out << fmt::format("  Gateway: unknown (API URL {} has no host)\n",
                       lib::base::Quote(cfg.Platform.APIURL));
  }
  std::string verdict;
  switch (r.Status) {
    // The gateway is the yardstick: a machine without a network cannot reach the providers either,
    // so their silence counts as a block only while the gateway answers. Otherwise the verdict is
    // the inconclusive one.
    case egressprobe::Status::kBlocked:
      verdict = "blocked: provider hosts are unreachable and the gateway is reachable";
      break;
    case egressprobe::Status::kPresentNotBlocked:
      // Names the configured source, so the reader knows which control to check.
      verdict = "present but NOT blocked: the MDM says " + control +
                " blocks direct inference, but a provider host is reachable. Check the resolver "
                "policy (mdm/render.sh --print-resolver-policy) or the secure web gateway's rules.";
      break;
    case egressprobe::Status::kNotBlocked:
      verdict = fmt::format(
          "not blocked: no DNS control is configured on {} and provider hosts "
          "are reachable",
          kThisMachine);
      break;
    case egressprobe::Status::kInconclusive:
      verdict = fmt::format(
          "inconclusive: the provider hosts are unreachable but so is the gateway; "
          "{} may be offline",
          kThisMachine);
      break;
  }
  out << fmt::format("  Result:      {}\n", verdict);
}

// stat follows symbolic links, so a link to a regular file counts, while a dangling link, a
// directory or a failed stat gives false.
bool regularFileAt(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Device and inode together identify a file, so two paths match through symbolic or hard links
// even if their text differs. If either path cannot be examined the answer is false, and two
// missing files are not the same file.
bool sameFileAt(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// canonical needs the path to exist; on an error the input comes back unchanged, so callers have
// something to print and compare. A relative name such as "kestrova" is resolved against the
// current folder.
std::string resolveLinks(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? p : r.string();
}

// Returns the version folder of a binary that lies in the versions directory, or an empty string.
// With that directory at /v, the path /v/kestrova/v1.2.3/kestrova is "kestrova/v1.2.3/kestrova"
// relative to it: three parts, giving "v1.2.3". A path elsewhere begins with ".." and fails the
// test.
std::string standaloneCLIVersion(const std::string& resolved) {
  // The directory has to be resolved like the binary's path was; a link in one but not the other
  // would make the relative path start with "..".
  const std::string versions = resolveLinks(config::DefaultVersionsDir());
  fs::path rel = fs::path(resolved).lexically_relative(versions);
  std::vector<std::string> parts;
  for (const fs::path& part : rel) parts.push_back(part.string());
  if (parts.size() == 3 && parts[0] == "kestrova" && parts[1].starts_with("v")) return parts[1];
  return "";
}

// Separates two causes: if the link already leads to the companion, just the PATH entry is
// lacking; otherwise the link itself is absent or leads elsewhere. The single quotes in the
// printed command keep $PATH unexpanded until a new shell reads the line.
std::string missingFix(const std::string& companion, const std::string& link_dir) {
  const std::string link = (fs::path(link_dir) / "kestrova").string();
  if (sameFileAt(link, companion)) {
    return "add " + link_dir + " to PATH, e.g. echo 'export PATH=\"" + link_dir +
           ":$PATH\"' >> ~/.zshrc, then open a new terminal";
  }
  return "reinstall the Kestrova package; it links " + link + " to Tellan's CLI";
}

// Deletion is suggested just for a recognized standalone CLI; an unknown program gets the milder
// choice of removing, renaming or reordering PATH. Both texts end in `hash -r` because a shell
// remembers where it found a command and would keep running the old path.
std::string shadowFix(const std::string& found, bool standalone, const std::string& link_dir) {
  const std::string link = (fs::path(link_dir) / "kestrova").string();
  if (standalone) {
    // Quoted because the reader pastes this into a shell, where a space in the path would split it
    // in two.
    return "rm " + wrapscripts::ShellQuote(found) +
           " && hash -r   (removes the standalone CLI's link; Tellan's " + link + " is then found)";
  }
  return "remove or rename " + found + ", or put " + link_dir + " ahead of " +
         fs::path(found).parent_path().string() + " in PATH, then run `hash -r`";
}

void writeTerminalCommandSection(std::ostream& out) {
  out << "\nTerminal command (`kestrova` on PATH):\n";
  const std::string companion = lib::platform::CompanionHelperCLI();
  // Without the companion there is no file to hold the PATH match against, so the section ends
  // before any lookup.
  if (companion.empty() || !regularFileAt(companion)) {
    out << "  Tellan CLI:  not installed (nothing to compare)\n";
    return;
  }
  out << fmt::format("  Tellan CLI:  {}\n", companion);
  const std::string link_dir = lib::platform::LinkDir();
  auto found = lib::proc::LookPath("kestrova");
  std::string path;
  if (found) {
    path = *found;
  } else if (found.error().Is(lib::proc::kErrDot)) {
    path = "kestrova";  // a match in the current folder counts
  } else {
    out << "  First on PATH: none\n"
        << "  Result:      `kestrova` is not on this terminal's PATH\n"
        << fmt::format("  Fix:         {}\n", missingFix(companion, link_dir));
    return;
  }
  const std::string resolved = resolveLinks(path);
  // The arrow appears when resolving changed the path, which shows where a link on PATH leads.
  if (resolved == path) {
    out << fmt::format("  First on PATH: {}\n", path);
  } else {
    out << fmt::format("  First on PATH: {} -> {}\n", path, resolved);
  }
  // Compared by file identity, so any link to the companion passes, whatever folder it is in.
  if (sameFileAt(path, companion)) {
    out << "  Result:      ok (Tellan's CLI)\n";
    return;
  }
  // The resolved path is needed here: a link in a bin folder lies outside the versions directory,
  // though its target may lie inside.
  const std::string version = standaloneCLIVersion(resolved);
  const std::string what =
      version.empty() ? "a different kestrova" : "a standalone kestrova CLI (" + version + ")";
  out << fmt::format(
      "  Result:      SHADOWED: `kestrova` runs {}, not Tellan's. It is not governed by Tellan "
      "and may be too old to read the configuration Tellan syncs (\"parse config cache: not "
      "sealed protobuf\").\n",
      what);
  out << fmt::format("  Fix:         {}\n", shadowFix(path, !version.empty(), link_dir));
}

// Whether the programs providers start can run under the kernel's guard;
// without it every such call is refused.
void writeGuardSection(std::ostream& out) {
  out << "\nGuard around the programs providers start (bubblewrap):\n";
  if (lib::base::Status st = agentguard::Available(); !st) {
    out << fmt::format("  Result:      REFUSED: every call that starts a program fails: {}\n",
                       st.error().Message());
    return;
  }
  // The guard has already reported itself available, so a failed lookup does not change the
  // result; the bare name is printed in place of a path.
  out << fmt::format("  Result:      ok ({})\n", lib::proc::LookPath("bwrap").value_or("bwrap"));
}

void writeGUILogSection(std::ostream& out, int limit) {
  std::string heading = kGUIName;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  heading[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(heading[0])));
  out << fmt::format("{} diagnostics:\n", heading);
  auto path = guilog::Path();
  if (!path) {
    out << fmt::format("  Log file:    (cannot determine: {})\n", path.error().Message());
    return;
  }
  out << fmt::format("  Log file:    {}\n", *path);
  auto tail = guilog::Tail(kGUILogTailBytes);
  if (!tail) {
    out << fmt::format("  (could not read: {})\n", tail.error().Message());
    return;
  }
  // Trailing line ends are stripped before counting, so blank lines at the end do not use up the
  // limit and a log of nothing but newlines is reported as having no diagnostics.
  std::string text = *tail;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) {
    out << fmt::format(
        "  (no diagnostics recorded \u2014 the {} may not have run on this machine)\n", kGUIName);
    return;
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  size_t from = 0;
  // With 25 lines and a limit of 20, from becomes 5 and the sixth to the last line are printed.
  // The subtraction is reached only when there are more lines than the limit, so it cannot wrap
  // below zero.
  if (static_cast<int>(lines.size()) > limit) {
    out << fmt::format("  Last {} of {} lines:\n", limit, lines.size());
    from = lines.size() - limit;
  } else {
    out << fmt::format("  All {} lines:\n", lines.size());
  }
  for (size_t i = from; i < lines.size(); ++i) out << fmt::format("    {}\n", lines[i]);
}

Status runDoctor(Command& cmd, const std::string& build_version) {
  std::ostream& out = cmd.OutOrStdout();
  config::Config cfg = config::Load(config::DefaultConfigPath());
  // Applied before the first line is written, so the report shows the values after overrides. p
  // refers into cfg and stays valid for the whole run.
  applyOverrides(cfg);
  const managedprefs::Prefs& p = cfg.Managed;

  out << fmt::format("kestrova {}\n\n", versionLine(build_version));
  out << "Configuration:\n"
      << fmt::format("  Config file: {}\n", config::DefaultConfigPath())
      << fmt::format("  Product:     {}\n", cfg.Product)
      << fmt::format("  Environment: {}\n", cfg.Environment)
      << fmt::format("  API URL:     {}\n", cfg.Platform.APIURL)
      << fmt::format("  Launch settings: {}\n\n", describeLaunchSettings(cfg));
  out << "Managed preferences (MDM):\n";
  if (p.Present) {
    // Preferences can be present with no key set; that prints "(none)" rather than an empty field.
    std::vector<std::string> keys = p.SetKeys();
    out << "  Present:     yes\n"
        << fmt::format("  Keys set:    {}\n", keys.empty() ? "(none)" : join(keys, ", "))
        << fmt::format("  Updates managed: {}\n", p.UpdatesManaged ? "true" : "false");
  } else {
    out << "  Present:     no\n";
  }
  writeManagedPrefsSource(out, lib::platform::SystemName(), p);
  writeTenantPublisherKeysSection(out, p);
  writeEgressSection(cmd.GetContext(), out, cfg);
  // Taken once, so all four sections come from the same set even if the holder is changed during
  // the run.
  const DoctorSections sections = doctorSectionsSeam().Get();
  sections.claude_policy(out);
  sections.desktop_profile(out);
  sections.copilot_policy(out);
  sections.cursor_policy(out);
  writeGuardSection(out);
  writeTerminalCommandSection(out);
  // The log section starts without a blank line of its own, unlike the guard and terminal sections
  // above, so it is added here.
  out << "\n";
  writeGUILogSection(out, kGUILogLines);
  return Ok();
}

}  // namespace

// The holder is created on the first call and deliberately not deleted, so the returned reference
// stays valid even while other static objects are being destroyed at exit. The default runs a
// fresh Prober for each probe.
lib::base::Replaceable<EgressProbeFunc>& egressProbeSeam() {
  static auto* seam = new lib::base::Replaceable<EgressProbeFunc>(
      [](const lib::base::Context& ctx, const std::string& gateway, bool control) {
        return egressprobe::Prober{}.Run(ctx, gateway, control);
      });
  return *seam;
}

// Kept for the life of the process like the probe's holder. The order in which sections appear is
// set by runDoctor, not by the order of these members.
lib::base::Replaceable<DoctorSections>& doctorSectionsSeam() {
  static auto* seam = new lib::base::Replaceable<DoctorSections>(DoctorSections{
      .claude_policy = policies::WriteClaudePolicySection,
      .desktop_profile = claudedesktop::WriteDesktopProfileSection,
      .copilot_policy = policies::WriteCopilotPolicySection,
      .cursor_policy = policies::WriteCursorPolicySection,
  });
  return *seam;
}

// The version is captured by copy, since the command runs after this function has returned and the
// caller's string may be gone by then.
std::unique_ptr<Command> newDoctorCmd(const std::string& build_version) {
  return std::make_unique<Command>(CommandSpec{
      .use = "doctor",
      .short_help = "Report CLI version, configuration source, MDM managed-preferences state, "
                    "whether direct inference is blocked, the Claude, Copilot and Cursor "
                    "policies, and whether `kestrova` in a terminal is Tellan's CLI",
      .run = [build_version](Command& c, const Args&) { return runDoctor(c, build_version); },
  });
}

}  // namespace kestrova::cli
