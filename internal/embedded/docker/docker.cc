// The docker provider's tools over the Engine API.
#include "internal/embedded/docker/docker.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/dockerhost/dockerhost.h"
#include "internal/embedded/toolkit.h"
#include "lib/base/base64.h"
#include "lib/base/duration.h"
#include "lib/base/percent.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"
#include "lib/net/http_client.h"

namespace kestrova::embedded::docker {
namespace {

namespace net = lib::net;

constexpr std::string_view kInstructions =
    "[Use these tools for Docker instead of running docker through a shell. Tagging, pushing "
    "and removing a volume need the user's confirmation.]";

// config.json is read for registry credentials up to this size.
constexpr size_t kMaxConfigBytes = 1 << 20;

using Query = base::FormPairs;

// One engine request; an answer outside 2xx is the engine's message.
base::Result<net::Response> Request(const base::Context& ctx, Engine& engine,
                                    const std::string& method, const std::string& path,
                                    const Query& query = {}, std::string body = "",
                                    std::vector<net::Header> headers = {},
                                    std::chrono::nanoseconds timeout = kRequestTimeout) {
  ASSIGN_OR_RETURN(std::shared_ptr<net::Client> client, engine.Client());
  // The path is used exactly as given and just the query is encoded, so callers check names and
  // references before putting them into a path.
  std::string url = "http://localhost" + path;
  if (!query.empty()) url += "?" + base::FormEncode(query);
  if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
  // Limits this request to the timeout while still following the caller's cancellation. It must
  // stay in scope until Do returns.
  base::ScopedContext timed(base::WithTimeout(ctx, timeout));
  ASSIGN_OR_RETURN(
      net::Response r,
      client->Do(
          timed.ctx(),
          {.method = method, .url = url, .headers = std::move(headers), .body = std::move(body)}),
      "docker engine");
  // The engine explains failures in a JSON "message". A 404 with "No such container: web" becomes
  // "docker engine: No such container: web (HTTP 404)".
  if (r.status < 200 || r.status > 299) {
    std::string why;
    if (auto j = mcp::ParseJson(r.body); j && j->is_object()) {
      auto m = j->find("message");
      if (m != j->end() && m->is_string()) why = m->get<std::string>();
    }
    // Without a usable message the start of the body stands in, limited to 512 bytes so that a
    // long page doesn't fill the error.
    if (why.empty()) why = r.body.substr(0, 512);
    return base::Fail("docker engine: " + why + " (HTTP " + std::to_string(r.status) + ")");
  }
  return r;
}

// For endpoints that answer with JSON. An empty body fails to parse, which is why TagImage and
// RemoveVolume build their own records.
base::Result<mcp::CallToolResult> JsonAnswer(const net::Response& r) {
  ASSIGN_OR_RETURN(Json v, mcp::ParseJson(r.body), "read the engine's answer");
  return JsonResult(json::OrderedValue(v));
}

// "repo[:tag]" split at the tag's ':' (a ':' before the last '/' is a
// registry port); the tag is "latest" when absent.
std::pair<std::string, std::string> SplitTag(const std::string& ref) {
  // Anything from '@' on is dropped. In "localhost:5000/app" the last colon is at 9 and the last
  // slash at 14, so the colon belongs to the port and the tag is "latest";
  // "localhost:5000/app:1.2" splits into "localhost:5000/app" and "1.2".
  std::string name = ref.substr(0, ref.find('@'));
  size_t slash = name.rfind('/');
  size_t colon = name.rfind(':');
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash))
    return {name, "latest"};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

// The registry host of a repository, as config.json names it.
std::string RegistryOf(const std::string& repo) {
  // The part before the first slash counts as a host when it has a '.' or ':' or is "localhost".
  // So "registry.example.com/app" gives "registry.example.com", while "app" and "team/app" give
  // the Docker Hub key.
  size_t slash = repo.find('/');
  if (slash != std::string::npos) {
    std::string first = repo.substr(0, slash);
    if (first.find_first_of(".:") != std::string::npos || first == "localhost") return first;
  }
  return "https://index.docker.io/v1/";
}

// X-Registry-Auth for a push: the user's stored login for the registry from
// config.json's "auths", else an empty one. Helpers (credsStore) are not run.
std::string RegistryAuth(const Engine& engine, const std::string& repo) {
  // Returned whenever no login can be read, so the push still carries the header and the registry
  // decides whether to accept it.
  const std::string empty = base::Base64Encode("{}", base::kBase64URL);
  auto lookup = [&engine](std::string_view n) { return engine.Lookup(n); };
  std::string dir = dockerhost::ConfigDir(lookup);
  if (dir.empty()) return empty;
  std::filesystem::path file = std::filesystem::path(dir) / "config.json";
  std::error_code ec;
  // The size is taken before opening, and a missing file shows up as an error in ec. Both that and
  // a file over the limit mean pushing without a login.
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxConfigBytes) return empty;
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return empty;
  std::string text(size, '\0');
  // Shrinks the text to what was really read, in case the file became shorter after its size was
  // taken. A file that grew is read no further than the measured size.
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  auto config = mcp::ParseJson(text);
  if (!config || !config->is_object() || !(*config)["auths"].is_object()) return empty;
  // The key must match an "auths" entry character for character; a login stored under another
  // spelling of the host is not found.
  const std::string registry = RegistryOf(repo);
  const Json& entry = (*config)["auths"][registry];
  if (!entry.is_object() || !entry["auth"].is_string()) return empty;
  auto decoded = base::Base64Decode(entry["auth"].get<std::string>());
  if (!decoded) return empty;
  // Splits at the first colon, so a password may contain colons itself: "bob:a:b" is user "bob"
  // with password "a:b".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return empty;
  // The engine expects this header as a JSON object in URL-safe base64, unlike the "user:password"
  // form that config.json stores.
  Json auth = {{"username", decoded->substr(0, colon)},
               {"password", decoded->substr(colon + 1)},
               {"serveraddress", registry}};
  return base::Base64Encode(auth.dump(), base::kBase64URL);
}

// since: a duration back from now ("10m"), Unix seconds, or an RFC 3339
// time, as the engine's Unix seconds.
base::Result<std::string> SinceParam(const std::string& since) {
  // Tested before the duration, so a bare "10" means the Unix second 10 and not a span of time.
  // Such text is passed on unchanged, fraction included.
  if (!since.empty() && since.find_first_not_of("0123456789.") == std::string::npos) return since;
  // At Unix time 1700000600, "10m" gives "1700000000". The system clock of this process is used,
  // not the engine's.
  if (auto d = base::ParseDuration(since)) {
    auto t = std::chrono::system_clock::now() - *d;
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  }
  // Tried last, for a full date and time: "1970-01-01T00:01:00Z" gives "60".
  if (auto t = base::ParseRFC3339(since)) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count());
  }
  return base::Fail("argument since " + base::Quote(since) +
                    " must be a duration such as 10m, Unix seconds or an RFC 3339 time");
}

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  // All line ends at the tail are gone, blank last lines included; those inside the text stay.
  return s;
}

using Fn =
    std::function<base::Result<mcp::CallToolResult>(const base::Context&, Engine&, const Json&)>;

// Adapts a tool function to the toolkit's signature. The closure shares ownership of the engine,
// so the engine lives as long as any tool that uses it.
ExecuteFn Bind(std::shared_ptr<Engine> engine, Fn fn) {
  return [engine = std::move(engine), fn = std::move(fn)](
             const base::Context& ctx, const Json& a) -> base::Result<mcp::CallToolResult> {
    return fn(ctx, *engine, a);
  };
}

// A listing of the engine: GET path as it answers.
Fn List(std::string path) {
  // The path is moved into the closure because the returned function is called long after List has
  // returned. The call's arguments are ignored.
  return [path = std::move(path)](const base::Context& ctx, Engine& e,
                                  const Json&) -> base::Result<mcp::CallToolResult> {
    ASSIGN_OR_REFUSE(net::Response r, Request(ctx, e, "GET", path));
    return JsonAnswer(r);
  };
}

base::Result<mcp::CallToolResult> ListContainers(const base::Context& ctx, Engine& e,
                                                 const Json& a) {
  ASSIGN_OR_REFUSE(net::Response r, Request(ctx, e, "GET", "/containers/json",
                                            {{"all", Flag(a, "all") ? "1" : "0"}}));
  return JsonAnswer(r);
}

base::Result<mcp::CallToolResult> InspectContainer(const base::Context& ctx, Engine& e,
                                                   const Json& a) {
  ASSIGN_OR_REFUSE(std::string c, RequireString(a, "container"));
  // Must precede the request: the name becomes part of the path unescaped, where a '/' or '?'
  // would change which endpoint is addressed.
  if (auto st = CheckName("container", c); !st) return ErrorResult(st.error().Message());
  ASSIGN_OR_REFUSE(net::Response r, Request(ctx, e, "GET", "/containers/" + c + "/json"));
  return JsonAnswer(r);
}

base::Result<mcp::CallToolResult> ContainerLogs(const base::Context& ctx, Engine& e,
                                                const Json& a) {
  ASSIGN_OR_REFUSE(std::string c, RequireString(a, "container"));
  if (auto st = CheckName("container", c); !st) return ErrorResult(st.error().Message());
  // Without a tail the read is limited to kDefaultTail lines, so a long-lived container doesn't
  // return its whole history. Zero is accepted; negative numbers are refused.
  int64_t tail = Integer(a, "tail").value_or(kDefaultTail);
  if (tail < 0) return ErrorResult("argument tail must not be negative");
  Query q = {{"stdout", "1"}, {"stderr", "1"}, {"tail", std::to_string(tail)}};
  if (Flag(a, "timestamps")) q.push_back({"timestamps", "1"});
  if (auto since = OptionalString(a, "since")) {
    // A since that cannot be read ends the call here, before the engine is asked.
    ASSIGN_OR_REFUSE(std::string s, SinceParam(*since));
    q.push_back({"since", s});
  }
  ASSIGN_OR_REFUSE(net::Response r, Request(ctx, e, "GET", "/containers/" + c + "/logs", q));
  // A container with a terminal sends plain bytes as a raw stream, with no way to tell its two
  // outputs apart; otherwise the engine puts frames with a stream number around the output. Demux
  // needs to know which it is, and an answer without this header is treated as framed.
  const bool raw = r.GetHeader("Content-Type").value_or("").find("raw-stream") != std::string::npos;
  Demuxed d = Demux(r.body, raw);
  json::OrderedValue rec = json::OrderedValue::object();
  rec["container"] = c;
  rec["stdout"] = TrimEnd(std::move(d.out));
  rec["stderr"] = TrimEnd(std::move(d.err));
  return JsonResult(rec);
}

base::Result<mcp::CallToolResult> TagImage(const base::Context& ctx, Engine& e, const Json& a) {
  ASSIGN_OR_REFUSE(std::string source, RequireString(a, "source"));
  ASSIGN_OR_REFUSE(std::string target, RequireString(a, "target"));
  if (auto st = CheckReference("source", source); !st) return ErrorResult(st.error().Message());
  if (auto st = CheckReference("target", target); !st) return ErrorResult(st.error().Message());
  // SplitTag cuts at '@', so without this check a digest would be dropped silently and another
  // reference tagged.
  if (target.find('@') != std::string::npos)
    return ErrorResult("argument target must be a name with a tag, not a digest");
  auto [repo, tag] = SplitTag(target);
  ASSIGN_OR_REFUSE(net::Response r, Request(ctx, e, "POST", "/images/" + source + "/tag",
                                            {{"repo", repo}, {"tag", tag}}));
  (void)r;
  json::OrderedValue rec = json::OrderedValue::object();
  rec["source"] = source;
  // Shows the reference really applied: a target of "app" is reported as "app:latest".
  rec["target"] = repo + ":" + tag;
  rec["tagged"] = true;
  return JsonResult(rec);
}

base::Result<mcp::CallToolResult> PushImage(const base::Context& ctx, Engine& e, const Json& a) {
  ASSIGN_OR_REFUSE(std::string image, RequireString(a, "image"));
  if (auto st = CheckReference("image", image); !st) return ErrorResult(st.error().Message());
  if (image.find('@') != std::string::npos)
    return ErrorResult("argument image must be a name with a tag, not a digest");
  // The engine takes the repository in the path and the tag as a parameter. The tag is sent even
  // when defaulted, which keeps the push to a single tag.
  auto [repo, tag] = SplitTag(image);
  // The login is read from config.json at each push, so a new one is picked up without a restart.
  // The longer-running upload gets its own time limit, and its whole report is received before the
  // lines below are read.
  ASSIGN_OR_REFUSE(net::Response r,
                   Request(ctx, e, "POST", "/images/" + repo + "/push", {{"tag", tag}}, "",
                           {{"X-Registry-Auth", RegistryAuth(e, repo)}}, kPushTimeout));
  // The push reports as a stream of JSON lines; a failure arrives as a line
  // with "error" after a 200.
  json::OrderedValue rec = json::OrderedValue::object();
  rec["image"] = repo + ":" + tag;
  std::string digest;
  std::vector<std::string> status;
  size_t i = 0;
  while (i < r.body.size()) {
    size_t end = r.body.find('\n', i);
    // The last line may lack a newline. Then end is the body's size, i becomes one more than that,
    // and the loop stops.
    if (end == std::string::npos) end = r.body.size();
    auto line = mcp::ParseJson(std::string_view(r.body).substr(i, end - i));
    i = end + 1;
    // Blank lines and text that isn't a JSON object are skipped rather than failing a push that
    // may have succeeded.
    if (!line || !line->is_object()) continue;
    // Looking up a missing member on this non-const object gives null, so each test simply fails
    // for lines of another kind. The first error ends the call, and the status texts gathered
    // before it are not returned.
    if ((*line)["error"].is_string())
      return ErrorResult("push " + repo + ":" + tag + ": " + (*line)["error"].get<std::string>());
    // A later digest replaces an earlier one; if no line carries one, the result shows an empty
    // string.
    if ((*line)["aux"].is_object() && (*line)["aux"]["Digest"].is_string())
      digest = (*line)["aux"]["Digest"].get<std::string>();
    if ((*line)["status"].is_string()) status.push_back((*line)["status"].get<std::string>());
  }
  rec["digest"] = digest;
  rec["status"] = status;
  return JsonResult(rec);
}

base::Result<mcp::CallToolResult> CreateVolume(const base::Context& ctx, Engine& e, const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireString(a, "name"));
  if (auto st = CheckName("name", name); !st) return ErrorResult(st.error().Message());
  // Here the name travels in a JSON body, where dump() escapes it, not in the path.
  Json body = {{"Name", name}};
  ASSIGN_OR_REFUSE(net::Response r, Request(ctx, e, "POST", "/volumes/create", {}, body.dump()));
  return JsonAnswer(r);
}

base::Result<mcp::CallToolResult> RemoveVolume(const base::Context& ctx, Engine& e, const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireString(a, "name"));
  if (auto st = CheckName("name", name); !st) return ErrorResult(st.error().Message());
  // No force parameter is sent. When the engine refuses, for instance because a container still
  // uses the volume, its message comes back as an error and the record below is not made.
  ASSIGN_OR_REFUSE(net::Response r, Request(ctx, e, "DELETE", "/volumes/" + name));
  (void)r;
  json::OrderedValue rec = json::OrderedValue::object();
  rec["name"] = name;
  rec["removed"] = true;
  return JsonResult(rec);
}

}  // namespace

// All tools share one Engine, which Bind hands to each of them as a shared pointer, so engine_ has
// to be initialised before the registrations in the body.
DockerProvider::DockerProvider(std::shared_ptr<ConfirmationStore> confirm, Credentials credentials)
    : BaseProvider(std::string(kSlug), "Docker", std::move(confirm)),
      engine_(std::make_shared<Engine>(std::move(credentials))) {
  SetInstructions(std::string(kInstructions));
  const Json container = Prop("string", "Container name or id");
  const Json volume = Prop("string", "Volume name");
  // The functions are bound by hand to their names and schemas, so an argument renamed in a schema
  // must be renamed in its function and in its Preview as well. Tools that change or send out
  // existing things are marked Destructive and carry a Preview; create_volume is neither ReadOnly
  // nor Destructive.
  RegisterTools(
      *this,
      {
          {.Name = "list_containers",
           .Description = "List containers (running ones unless all is true).",
           .InputSchema = ObjectSchema({{"all", Prop("boolean", "Include stopped containers")}}),
           .ReadOnly = true,
           .Execute = Bind(engine_, ListContainers)},
          {.Name = "inspect_container",
           .Description = "Inspect a container: state, configuration, mounts and networks.",
           .InputSchema = ObjectSchema({{"container", container}}, {"container"}),
           .ReadOnly = true,
           .Execute = Bind(engine_, InspectContainer)},
          {.Name = "container_logs",
           .Description = "Read a container's logs, standard output and error apart.",
           .InputSchema = ObjectSchema(
               {{"container", container},
                {"tail", Prop("integer", "Lines from the end (default 200)")},
                {"since", Prop("string", "Only since this time: 10m, Unix seconds or RFC 3339")},
                {"timestamps", Prop("boolean", "Prefix each line with its time")}},
               {"container"}),
           .ReadOnly = true,
           .Execute = Bind(engine_, ContainerLogs)},
          {.Name = "list_images",
           .Description = "List local images.",
           .InputSchema = ObjectSchema({}),
           .ReadOnly = true,
           .Execute = Bind(engine_, List("/images/json"))},
          {.Name = "list_volumes",
           .Description = "List volumes.",
           .InputSchema = ObjectSchema({}),
           .ReadOnly = true,
           .Execute = Bind(engine_, List("/volumes"))},
          {.Name = "list_networks",
           .Description = "List networks.",
           .InputSchema = ObjectSchema({}),
           .ReadOnly = true,
           .Execute = Bind(engine_, List("/networks"))},
          {.Name = "tag_image",
           .Description = "Tag a local image with a new reference. Needs confirmation.",
           .InputSchema = ObjectSchema({{"source", Prop("string", "Local image, such as app:1.2")},
                                        {"target", Prop("string",
                                                        "New reference, such as "
                                                        "registry.example.com/app:1.2")}},
                                       {"source", "target"}),
           .Destructive = true,
           .Execute = Bind(engine_, TagImage),
           .Preview =
               [](const Json& a) {
                 // Shows the arguments as they were given, not as SplitTag reads them, so a target
                 // without a tag appears without "latest".
                 return "Will tag image " + StringArg(a, "source") + " as " +
                        StringArg(a, "target");
               }},
          {.Name = "push_image",
           .Description = "Push a tagged image to its registry with the stored login. Needs "
                          "confirmation.",
           .InputSchema =
               ObjectSchema({{"image", Prop("string", "Image reference with tag")}}, {"image"}),
           .Destructive = true,
           .Execute = Bind(engine_, PushImage),
           .Preview = [](const Json& a) { return "Will push image " + StringArg(a, "image"); }},
          {.Name = "create_volume",
           .Description = "Create a volume.",
           .InputSchema = ObjectSchema({{"name", volume}}, {"name"}),
           .Execute = Bind(engine_, CreateVolume)},
          {.Name = "remove_volume",
           .Description = "Remove a volume and the data in it. Needs confirmation.",
           .InputSchema = ObjectSchema({{"name", volume}}, {"name"}),
           .Destructive = true,
           .Execute = Bind(engine_, RemoveVolume),
           .Preview = [](const Json& a) { return "Will remove volume " + StringArg(a, "name"); }},
      });
}

// Does not contact the engine, so a missing engine shows up at the first tool call, when Request
// asks for the client.
base::Status DockerProvider::Start(const base::Context&) { return MarkRunning(*this); }
// engine_ is kept, so the tools stay bound to the same Engine when the provider is started again.
base::Status DockerProvider::Stop(const base::Context&) { return MarkStopped(*this); }

embedded::Manifest DockerProvider::Manifest() const {
  return StandardManifest(
      "Inspect and manage Docker containers, images, volumes and networks through the engine",
      "generic", false);
}

std::shared_ptr<DockerProvider> New(std::shared_ptr<ConfirmationStore> confirm,
                                    Credentials credentials) {
  return std::make_shared<DockerProvider>(std::move(confirm), std::move(credentials));
}

}  // namespace kestrova::embedded::docker
