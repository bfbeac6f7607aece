// copy_from_pod and copy_to_pod: the container's own tar run through exec,
// the archive held in memory under a byte budget, and extraction that
// creates only files and folders inside the destination.
#include <filesystem>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/agentguard/agentguard.h"
#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/podexec.h"
#include "internal/embedded/kubernetes/tarcopy.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace json = lib::json;
namespace kube = lib::kube;
using base::Quote;
using base::Result;

constexpr int64_t kDefaultCopyBytes = 67108864;

int64_t copyMaxBytes(const Json& a) {
  int64_t n = Integer(a, "max_bytes").value_or(kDefaultCopyBytes);
  return n < 1 ? kDefaultCopyBytes : n;
}

std::string trimSpace(std::string s) {
  const char* ws = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// The container's folder and the name to archive in it.
std::pair<std::string, std::string> splitRemote(const std::string& remote) {
  std::string clean = CleanSlashPath(remote);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return {".", clean};
  std::string folder = clean.substr(0, slash);
  return {folder.empty() ? "/" : folder, clean.substr(slash + 1)};
}

Result<mcp::CallToolResult> copyFromPod(KubernetesProvider& p, const base::Context& ctx,
                                        const Json& a) {
  ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  ASSIGN_OR_REFUSE(std::string remote, RequireText(a, "remote_path"));
  ASSIGN_OR_REFUSE(std::string local, RequireText(a, "local_path"));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> conn, ConnFromArgs(p, a));
  std::error_code ec;
  const std::string dest = std::filesystem::absolute(local, ec).lexically_normal().string();
  if (ec) return ErrorResult(fmt::format("invalid local_path {}: {}", Quote(local), ec.message()));
  if (base::Status st = agentguard::MayChange({.path = dest, .shown = local}); !st)
    return ErrorResult("refusing local_path: " + st.error().Message());
  std::filesystem::create_directories(dest, ec);
  if (ec)
    return ErrorResult(fmt::format("failed to create destination {}: {}", dest, ec.message()));
  std::filesystem::permissions(dest, std::filesystem::perms(0750), ec);

  auto [folder, base_name] = splitRemote(remote);
  const int64_t budget = copyMaxBytes(a);
  std::string archive;
  bool tripped = false;
  CappedText err;
  // "--": a base such as "-v" or "--files-from=x" is a name, not an option.
  kube::ExecOptions options{.command = {"tar", "cf", "-", "-C", folder, "--", base_name},
                            .container = OptionalString(a, "container").value_or("")};
  Result<int> code =
      kube::Exec(ctx, *conn->client, ns, name, options,
                 {.out = [&](std::string_view d) -> base::Status {
                    if (tripped || static_cast<int64_t>(archive.size() + d.size()) > budget) {
                      tripped = true;
                      return base::Fail(kErrCopyLimit);
                    }
                    archive.append(d);
                    return {};
                  },
                  .err =
                      [&](std::string_view d) {
                        err.Append(d);
                        return base::Ok();
                      }});
  if (tripped || (!code && code.error().Is(kErrCopyLimit)))
    return ErrorResult(
        fmt::format("copy_from_pod aborted: {}/{}:{} exceeds max_bytes={}; dump a smaller slice or "
                    "raise max_bytes",
                    ns, name, remote, budget));
  if (code && *code != 0)
    return ErrorResult(
        fmt::format("tar in {}/{} exited {}: {}", ns, name, *code, trimSpace(err.Text())));
  if (!code)
    return ErrorResult(
        fmt::format("copy_from_pod failed: {}: {}", code.error().Message(), trimSpace(err.Text())));

  Result<Extracted> x = ExtractTar(archive, dest);
  if (!x) return ErrorResult("copy_from_pod failed: " + x.error().Message());
  std::string note =
      x->skipped.empty()
          ? fmt::format("Extracted {} file(s), {} bytes, with nothing skipped.", x->files.size(),
                        x->bytes)
          : fmt::format(
                "Extracted {} file(s), {} bytes. Skipped {} non-regular entr(ies) \u2014 symlinks "
                "and devices are never "
                "materialized, because a link target is not bounded by the destination directory.",
                x->files.size(), x->bytes, x->skipped.size());
  return JsonResult(json::Value{{"bytes", x->bytes},
                                {"files", x->files},
                                {"local_path", dest},
                                {"note", note},
                                {"pod", ns + "/" + name},
                                {"remote_path", remote},
                                {"skipped", x->skipped}});
}

Result<mcp::CallToolResult> copyToPod(KubernetesProvider& p, const base::Context& ctx,
                                      const Json& a) {
  ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  ASSIGN_OR_REFUSE(std::string local, RequireText(a, "local_path"));
  ASSIGN_OR_REFUSE(std::string remote, RequireText(a, "remote_path"));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> conn, ConnFromArgs(p, a));
  // A source that holds a place no tool may read is refused whole; what the
  // walk then meets is judged again as it is opened.
  if (base::Status st = agentguard::MayRead({.path = local, .shown = local, .holds = true}); !st)
    return ErrorResult("refusing local_path: " + st.error().Message());
  const int64_t budget = copyMaxBytes(a);
  Result<BuiltTar> tar = BuildTarFromPath(local, budget);
  if (!tar && tar.error().Is(kErrCopyLimit))
    return ErrorResult(fmt::format(
        "copy_to_pod aborted: {} exceeds max_bytes={}; send a smaller payload or raise max_bytes",
        local, budget));
  if (!tar)
    return ErrorResult(
        fmt::format("copy_to_pod failed to read {}: {}", local, tar.error().Message()));

  CappedText out, err;
  bool sent = false;
  kube::ExecOptions options{.command = {"tar", "xmf", "-", "-C", CleanSlashPath(remote)},
                            .container = OptionalString(a, "container").value_or(""),
                            .stdin_ = true};
  Result<int> code = kube::Exec(ctx, *conn->client, ns, name, options,
                                {.in = [&](const base::Context&) -> Result<std::string> {
                                   if (sent) return std::string();
                                   sent = true;
                                   return std::move(tar->archive);
                                 },
                                 .out =
                                     [&](std::string_view d) {
                                       out.Append(d);
                                       return base::Ok();
                                     },
                                 .err =
                                     [&](std::string_view d) {
                                       err.Append(d);
                                       return base::Ok();
                                     }});
  if (code && *code != 0)
    return ErrorResult(
        fmt::format("tar in {}/{} exited {}: {}", ns, name, *code, trimSpace(err.Text())));
  if (!code)
    return ErrorResult(
        fmt::format("copy_to_pod failed: {}: {}", code.error().Message(), trimSpace(err.Text())));
  return JsonResult(json::Value{{"bytes", tar->bytes},
                                {"files", tar->files},
                                {"local_path", local},
                                {"note", fmt::format("Sent {} file(s), {} bytes into {}.",
                                                     tar->files.size(), tar->bytes, remote)},
                                {"pod", ns + "/" + name},
                                {"remote_path", remote}});
}

Json copyProps(std::initializer_list<std::pair<std::string, Json>> first) {
  Json props = ObjectSchema(first)["properties"];
  props["max_bytes"] =
      Prop("integer",
           fmt::format("Refuse the copy past this many bytes (default: {})", kDefaultCopyBytes));
  return kubeclient::WithKubeContext(props);
}

}  // namespace

void RegisterPodCopyTools(KubernetesProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "copy_from_pod",
           .Description = "Copy a file or directory out of a pod (the `kubectl cp pod:path "
                          "./local` direction), streamed as a tar "
                          "over exec. This is the sanctioned way to retrieve a database dump: dump "
                          "to a file inside the pod, then "
                          "copy the file out.",
           .InputSchema =
               {{"properties",
                 copyProps(
                     {{"namespace", Prop("string", "Namespace of the pod")},
                      {"name", Prop("string", "Name of the pod")},
                      {"container",
                       Prop("string", "Container name (optional, defaults to first container)")},
                      {"remote_path",
                       Prop("string",
                            "Absolute path of the file or directory inside the container")},
                      {"local_path",
                       Prop("string",
                            "Destination directory on this machine; it is created if missing")}})},
                {"required", {"namespace", "name", "remote_path", "local_path"}}},
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return copyFromPod(p, ctx, a); },
           .Preview =
               [](const Json& a) {
                 auto s = [&](const char* k) { return OptionalString(a, k).value_or(""); };
                 return fmt::format("Copy {} from pod {}/{} to {} on this machine",
                                    s("remote_path"), s("namespace"), s("name"), s("local_path"));
               }},
          {.Name = "copy_to_pod",
           .Description = "Copy a local file or directory into a pod (the `kubectl cp ./local "
                          "pod:dir` direction), streamed as a tar over exec.",
           .InputSchema =
               {{"properties",
                 copyProps(
                     {{"namespace", Prop("string", "Namespace of the pod")},
                      {"name", Prop("string", "Name of the pod")},
                      {"container",
                       Prop("string", "Container name (optional, defaults to first container)")},
                      {"local_path", Prop("string", "File or directory on this machine to send")},
                      {"remote_path",
                       Prop(
                           "string",
                           "Destination directory inside the container; it must already exist")}})},
                {"required", {"namespace", "name", "local_path", "remote_path"}}},
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return copyToPod(p, ctx, a); },
           .Preview =
               [](const Json& a) {
                 auto s = [&](const char* k) { return OptionalString(a, k).value_or(""); };
                 return fmt::format("Copy {} from this machine into pod {}/{} at {}",
                                    s("local_path"), s("namespace"), s("name"), s("remote_path"));
               }},
      });
}

}  // namespace kestrova::embedded::kubernetes
