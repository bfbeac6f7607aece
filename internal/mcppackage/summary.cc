/*
 * Writes the report that follows a packaging run, then builds a shell command for signing from the
 * same result. PrintPackageSummary does the writing: it streams the facts straight out, gathers
 * the command as pieces that become one line each, and ends with a version note and an environment
 * note where they apply. Paths, arguments and the address template pass through ShellQuote so that
 * the command can be pasted into a shell, and SuggestedMinCLI decides whether a --min-cli flag
 * appears.
 */
#include "internal/mcppackage/summary.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/artifact/launch.h"
#include "internal/artifactpublish/build.h"
#include "re2/re2.h"

namespace kestrova::mcppackage {

namespace {

bool ShellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./=:,@+").find(c) != std::string_view::npos;
}

}  // namespace

std::string ShellQuote(std::string_view s) {
  // The empty check matters because all_of is true for an empty range, and an empty word left
  // unquoted would vanish from the command line.
  if (!s.empty() && std::all_of(s.begin(), s.end(), ShellSafe)) return std::string(s);
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the word, adds \'
  // and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string SuggestedMinCLI(std::string_view running) {
  if (running.starts_with("v")) running.remove_prefix(1);
  // A version that does not parse satisfies no minimum; the default is as
  // good as any then.
  if (!artifact::VersionAtLeast(running, "0.0.0")) return "";
  if (artifact::VersionAtLeast(running, artifactpublish::kDefaultMinCLI)) return "";
  return std::string(running);
}

void PrintPackageSummary(std::ostream& out, const Source& source,
                         const std::map<std::string, std::string>& env,
                         const std::vector<std::string>& args, const Result& r,
                         std::string_view running) {
  out << fmt::format("Packaged {} as {} ({}).\n", source.String(), r.Name, r.Toolchain);
  for (const Binary& b : r.Binaries) {
    out << fmt::format("  {:<13} {}  ({:.1f} MB)\n", b.Platform.Key(), b.Path,
                       static_cast<double>(b.Size) / 1048576.0);
  }
  out << fmt::format("  {:<13} {}  ({} tools)\n", "tools", r.ToolsFile, r.Tools.size());
  if (!r.Server.Name.empty()) {
    out << fmt::format("Each binary answered initialize as {} and listed the same tools.\n",
                       r.Server.String());
  }
  for (const std::string& line : r.Rewrites) out << "  rewrote " << line << "\n";

  std::string ref = SuggestedRefName(r.Name);
  if (ref.empty()) ref = "<ref-name>";
  // Leading zeros fail, so 01.2.3 gets the note while 0.1.19 passes. The pattern is compiled once
  // and never freed, which spares a destructor at exit.
  static const RE2* semver = new RE2(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$)");
  std::string version = source.Version;
  std::string note;
  if (!RE2::FullMatch(version, *semver)) {
    note = fmt::format(
        "--version must be X.Y.Z, and {} is not. Choose one that sorts above your earlier "
        "releases of this server (e.g. fold a prerelease number into the patch: 0.1.0-beta.19 "
        "-> 0.1.19).",
        source.Version);
    version = "<X.Y.Z>";
  }
  std::vector<std::string> binaries;
  for (const Binary& b : r.Binaries)
    binaries.push_back(b.Platform.Key() + "=" + ShellQuote(b.Path));
  std::string min_cli = SuggestedMinCLI(running);
  // The leading blank lives in the value, so an empty one leaves no gap in the command.
  if (!min_cli.empty()) min_cli = " --min-cli " + min_cli;
  std::string key = "--key <publisher-key-dir>";
  // Attaching each value with = keeps one that starts with a dash part of its flag: --read-only
  // prints as --args=--read-only.
  for (const std::string& a : args) key += " --args=" + ShellQuote(a);
  const std::vector<std::string> pieces = {
      "kestrova local-mcp sign",
      fmt::format("{}", fmt::join(binaries, " ")),
      "--ref-name " + ref + " --version " + version + min_cli,
      "--url-template " +
          ShellQuote("https://<your-release-host>/" + ref + "/{version}/{platform}/{executable}"),
      key,
      "--env-allowlist PATH,HOME --tools-from " + ShellQuote(r.ToolsFile),
      "--out " + ShellQuote("signed/" + ref + "-" + version),
  };
  out << "\nNext, sign it (fill in the <...> values):\n\n  "
      << fmt::format("{}", fmt::join(pieces, " \\\n    ")) << "\n";
  if (!note.empty()) out << "\n" << note << "\n";
  if (!env.empty()) {
    // The map hands its keys out sorted, so the list has a stable order.
    std::vector<std::string> names;
    for (const auto& [k, v] : env) names.push_back(k);
    out << fmt::format(
        "\nThe smoke test set {}. A launched server gets only --env-allowlist variables, so add "
        "them there or bind them per user with --credential-schema.\n",
        fmt::join(names, ", "));
  }
  out << std::flush;
}

}  // namespace kestrova::mcppackage
