// One run of terraform and the readers of what it prints.
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/agentguard/sandbox.h"
#include "internal/embedded/terraform/internal.h"
#include "internal/embedded/terraform/terraform.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/duration.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/proc/run.h"

namespace kestrova::embedded::terraform::internal {
namespace {

namespace proc = lib::proc;

// The child's environment: ours, with automation switched on and prompts
// off whatever ours says.
std::vector<std::string> ChildEnv() {
  // Entries of the same name are dropped first and ours appended after, so each variable appears
  // once. With "TF_INPUT=1" in our own environment the child still sees just "TF_INPUT=0".
  std::vector<std::string> env;
  for (std::string& e : base::Environ()) {
    if (e.starts_with("TF_IN_AUTOMATION=") || e.starts_with("TF_INPUT=")) continue;
    env.push_back(std::move(e));
  }
  env.push_back("TF_IN_AUTOMATION=1");
  env.push_back("TF_INPUT=0");
  return env;
}

// Nesting of child modules walked by FindResource.
constexpr int kMaxModuleDepth = 64;

// Searches depth first: a module's own resources, then its children in order, and the first match
// wins. Null means not found, and a null from a child lets the loop go on to the next one. The
// root is depth 0, so modules down to depth 64 are searched and deeper ones count as absent.
Json FindIn(const Json& module, const std::string& address, int depth) {
  if (!module.is_object() || depth > kMaxModuleDepth) return nullptr;
  if (auto it = module.find("resources"); it != module.end() && it->is_array()) {
    for (const Json& r : *it) {
      // On an element that is not an object nlohmann's find returns end(), so a stray number or
      // null in the array is passed over.
      auto a = r.find("address");
      if (r.is_object() && a != r.end() && a->is_string() && *a == address) return r;
    }
  }
  if (auto it = module.find("child_modules"); it != module.end() && it->is_array()) {
    for (const Json& c : *it) {
      Json found = FindIn(c, address, depth + 1);
      if (!found.is_null()) return found;
    }
  }
  return nullptr;
}

// Reads a string member without throwing: a value that is no object, an absent key and a member of
// another type all give "". The callers rely on this, since the JSON is whatever the program
// printed.
std::string Member(const Json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Flattens one change of the plan stream. Missing parts become empty strings, so a record has the
// same three keys whatever the input lacked.
Json ChangeRecord(const Json& change) {
  const Json resource =
      change.is_object() && change.contains("resource") ? change["resource"] : Json::object();
  Json rec = Json::object();
  rec["address"] = Member(resource, "addr");
  rec["action"] = Member(change, "action");
  rec["resource_type"] = Member(resource, "resource_type");
  return rec;
}

}  // namespace

base::Result<Ran> Run(const base::Context& ctx, const std::string& binary, const std::string& dir,
                      const std::vector<std::string>& args) {
  if (binary.empty()) {
    return base::Fail(
        "terraform not found: set terraform_path, put terraform on PATH or install it in "
        "~/.kestrova/bin");
  }
  proc::Command cmd{.path = binary, .env = ChildEnv(), .dir = dir, .std_in = proc::Stdio::Null()};
  // The argument list includes the program's own name as its first entry, as argv does.
  cmd.args.push_back(binary);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  base::ScopedContext timed(base::WithTimeout(ctx, kRunTimeout));
  // The confined command replaces the plain one, and a failure here returns before anything is
  // started.
  ASSIGN_OR_RETURN(cmd, agentguard::Confine(std::move(cmd), agentguard::Program::kTerraform));
  ASSIGN_OR_RETURN(proc::RunResult r,
                   proc::Run(timed.ctx(), cmd,
                             {.stdout_cap = kOutputCap,
                              .stderr_cap = kOutputCap,
                              .term_grace = std::chrono::seconds(5)}),
                   "run terraform");
  if (r.interrupted) {
    // The deadline can be this function's or the caller's. If the caller's context has no error of
    // its own, it was kRunTimeout that ran out; otherwise the interruption is passed on as it is.
    if (r.interrupted->Is(base::kDeadlineExceeded) && !ctx.Err()) {
      return base::Fail("terraform timed out after " + base::FormatDuration(kRunTimeout));
    }
    return base::Fail(*r.interrupted);
  }
  // Cut-off output is refused rather than parsed, as a partial plan or state would look like a
  // complete one with fewer entries.
  if (r.out.truncated || r.err.truncated) {
    return base::Fail("terraform printed more than " + std::to_string(kOutputCap >> 20) +
                      " MiB; output refused");
  }
  return Ran{.exit_code = r.state.Exited() ? r.state.ExitCode() : -1,
             .out = std::move(r.out.data),
             .err = std::move(r.err.data)};
}

base::Result<std::string> WorkingDir(const Json& args) {
  std::string dir = OptionalString(args, "working_dir").value_or("");
  std::error_code ec;
  if (dir.empty()) {
    dir = std::filesystem::current_path(ec).string();
    if (ec) return base::Fail("current folder: " + ec.message());
  }
  // The error_code form doesn't throw, so a path that can't be examined gets the same refusal as
  // one that is missing. The folder is returned as it was given, which may be relative.
  if (!std::filesystem::is_directory(dir, ec)) {
    return base::Fail("working folder " + base::Quote(dir) + " does not exist");
  }
  return dir;
}

base::Status CheckWord(std::string_view key, std::string_view value) {
  if (value.empty()) return base::Fail("argument " + std::string(key) + " must not be empty");
  if (value.front() == '-') {
    return base::Fail("argument " + std::string(key) + " must not start with \"-\": " +
                      base::Quote(value) + " would be read as an option of terraform");
  }
  // The bytes are taken as unsigned. As signed chars, UTF-8 bytes such as c3 a9 would be negative
  // and fall under 0x20, and names with accents would be refused.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      return base::Fail("argument " + std::string(key) + " holds a control character");
    }
  }
  return base::Ok();
}

Json ReadPlanStream(std::string_view text) {
  // The four keys are set up front, so an empty or unreadable stream still gives a record of the
  // usual shape.
  Json plan = Json::object();
  plan["changes"] = Json::array();
  plan["drift"] = Json::array();
  plan["summary"] = Json::object();
  plan["diagnostics"] = Json::array();
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    // A last line without a newline ends at the end of the text; i then steps past the size and
    // the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    i = end + 1;
    base::Result<Json> parsed = mcp::ParseJson(line);
    if (!parsed || !parsed->is_object()) continue;
    Json& m = *parsed;
    const std::string type = Member(m, "type");
    if (type == "planned_change") {
      plan["changes"].push_back(ChangeRecord(m.value("change", Json::object())));
    } else if (type == "resource_drift") {
      plan["drift"].push_back(ChangeRecord(m.value("change", Json::object())));
    } else if (type == "change_summary" && m["changes"].is_object()) {
      // A later summary replaces an earlier one. Counts that are absent or not integers become 0:
      // {"add": 2, "change": "x"} reads as add 2, change 0, import 0, remove 0.
      Json s = Json::object();
      for (const char* k : {"add", "change", "import", "remove"}) {
        const Json& n = m["changes"].value(k, Json(0));
        s[k] = n.is_number_integer() ? n : Json(0);
      }
      plan["summary"] = std::move(s);
    } else if (type == "diagnostic" && m["diagnostic"].is_object()) {
      const Json& d = m["diagnostic"];
      plan["diagnostics"].push_back({{"severity", Member(d, "severity")},
                                     {"summary", Member(d, "summary")},
                                     {"detail", Member(d, "detail")}});
    }
  }
  return plan;
}

std::string DiagnosticsText(const Json& plan) {
  std::string out;
  for (const Json& d : plan.value("diagnostics", Json::array())) {
    // Warnings are left out. An empty result therefore means that the stream held no errors, which
    // is what makes Failed turn to stderr.
    if (Member(d, "severity") != "error") continue;
    if (!out.empty()) out += "; ";
    out += Member(d, "summary");
    if (std::string detail = Member(d, "detail"); !detail.empty()) out += ": " + detail;
  }
  return out;
}

// The current workspace is marked with "* ". From "  default\n* prod\n" ReadLines gives "default"
// and "* prod"; the mark is cut off, so "prod" becomes the current one and both names are listed
// in the order printed. Without a mark "current" stays empty.
Json ReadWorkspaces(std::string_view text) {
  Json out = {{"current", ""}, {"workspaces", Json::array()}};
  for (std::string line : ReadLines(text)) {
    if (line.starts_with("* ")) {
      line.erase(0, 2);
      out["current"] = line;
    }
    out["workspaces"].push_back(line);
  }
  return out;
}

// Trims spaces on both sides and a trailing carriage return, then drops lines left empty, so CRLF
// output and blank lines add no entries.
std::vector<std::string> ReadLines(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    i = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

Json FindResource(const Json& state, const std::string& address) {
  // Each key is checked before it is indexed, because operator[] on a const nlohmann object
  // requires the key to exist. A state without these parts has no resources to find, hence null.
  if (!state.is_object() || !state.contains("values")) return nullptr;
  const Json& values = state["values"];
  if (!values.is_object() || !values.contains("root_module")) return nullptr;
  return FindIn(values["root_module"], address, 0);
}

}  // namespace kestrova::embedded::terraform::internal
