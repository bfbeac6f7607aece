// The fake engine's store and its Engine API routes.
#include "test/dockerengine/cc/fake_engine.h"

#include <algorithm>
#include <map>

#include "lib/base/percent.h"
#include "lib/net/http_server.h"

namespace kestrova::test::dockerengine {

namespace net = lib::net;
using Json = nlohmann::ordered_json;

namespace {

// Start fills this struct with designated initializers, which C++ requires in declaration order,
// so moving a field here breaks that list. A container that leaves out exit_code, as "web" does,
// reports 0.
struct Container {
  std::string id, name, image, state, status, command;
  int exit_code = 0;
  // (stream, line): 1 stdout, 2 stderr.
  std::vector<std::pair<int, std::string>> logs;
};

// `tags` holds full "repo:tag" references and may become empty when the tag route moves an image's
// last tag to another image; the image then stays reachable by its id.
struct Image {
  std::string id;
  std::vector<std::string> tags;
  int64_t size = 0;
};

// A fixed id as long as a SHA-256 digest in hex: Hex('a') is 64 times "a", so tests can spell out
// an id without asking the fake for it.
std::string Hex(char c) { return std::string(64, c); }

net::Response JsonReply(int status, const Json& body) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json"}, {"Api-Version", kApiVersion}},
          .body = body.dump() + "\n"};
}

// The error form of the API: an object with one "message" key, under the given HTTP status.
net::Response Message(int status, const std::string& text) {
  return JsonReply(status, {{"message", text}});
}

// "repo[:tag]" with the tag defaulting to latest; a ':' before the last '/'
// is a registry port.
std::string WithTag(const std::string& ref) {
  // For "reg:5000/app" the last slash is at 8 and the last colon at 3, so the colon belongs to the
  // host and the result is "reg:5000/app:latest". "app:1.0" has no slash and comes back as it is.
  size_t slash = ref.rfind('/');
  size_t colon = ref.rfind(':');
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash))
    return ref + ":latest";
  return ref;
}

// The first value of `key` in the query. A missing key and an empty value both give "", so callers
// treat "tag=" and no tag at all alike.
std::string Param(const std::string& query, const std::string& key) {
  for (const auto& [k, v] : lib::base::FormDecodeLenient(query))
    if (k == key) return v;
  return "";
}

// An absent flag arrives here as "" and so counts as off.
bool Truthy(const std::string& v) { return v == "1" || v == "true" || v == "True"; }

}  // namespace

// The store, and the routes that read and change it. Route takes `mu` once and holds it while the
// other methods work, so those methods must not lock it themselves: std::mutex is not recursive
// and a second lock would hang. The pointers from FindContainer and FindImage point into the
// vectors, so they hold only under the lock and until their vector grows or shrinks.
struct FakeEngine::State {
  mutable std::mutex mu;
  std::vector<Container> containers;
  std::vector<Image> images;
  std::vector<std::string> volumes;
  std::vector<std::string> requests;
  std::string push_auth;

  // Accepts the full id, the name with or without its leading slash, or an id prefix of four
  // characters or more: "1111" finds "web", "111" finds nothing. The first container that matches
  // wins.
  Container* FindContainer(const std::string& key) {
    for (Container& c : containers) {
      if (c.id == key || c.name == key || "/" + c.name == key ||
          (key.size() >= 4 && c.id.starts_with(key)))
        return &c;
    }
    return nullptr;
  }
  // Accepts an id with or without "sha256:", or a reference, to which WithTag adds the default
  // tag. "nginx" is therefore looked up as "nginx:latest" and does not match an image tagged only
  // "nginx:1.25".
  Image* FindImage(const std::string& key) {
    for (Image& i : images) {
      if (i.id == key || i.id == "sha256:" + key) return &i;
      if (std::find(i.tags.begin(), i.tags.end(), WithTag(key)) != i.tags.end()) return &i;
    }
    return nullptr;
  }

  Json ContainerSummary(const Container& c) const {
    return {{"Id", c.id},
            {"Names", {"/" + c.name}},
            {"Image", c.image},
            {"ImageID", "sha256:" + Hex('a')},
            {"Command", c.command},
            {"Created", 1767225600},
            {"Ports", c.state == "running" ? Json::array({{{"IP", "0.0.0.0"},
                                                           {"PrivatePort", 80},
                                                           {"PublicPort", 8080},
                                                           {"Type", "tcp"}}})
                                           : Json::array()},
            {"Labels", Json::object()},
            {"State", c.state},
            {"Status", c.status},
            {"HostConfig", {{"NetworkMode", "bridge"}}},
            {"NetworkSettings", {{"Networks", Json::object()}}},
            {"Mounts", Json::array()}};
  }

  // Running, Pid and FinishedAt are derived from `state`, so they agree with each other. The
  // exited "db" gives Running false, Pid 0 and its exit code 1; a running container has the zero
  // time as FinishedAt.
  Json ContainerInspect(const Container& c) const {
    const bool running = c.state == "running";
    return {{"Id", c.id},
            {"Created", "2026-01-01T00:00:00Z"},
            {"Path", "sh"},
            {"Args", {"-c", c.command}},
            {"State",
             {{"Status", c.state},
              {"Running", running},
              {"Paused", false},
              {"Restarting", false},
              {"OOMKilled", false},
              {"Dead", false},
              {"Pid", running ? 4242 : 0},
              {"ExitCode", c.exit_code},
              {"Error", ""},
              {"StartedAt", "2026-01-01T00:00:01Z"},
              {"FinishedAt", running ? "0001-01-01T00:00:00Z" : "2026-01-01T01:00:00Z"}}},
            {"Image", "sha256:" + Hex('a')},
            {"Name", "/" + c.name},
            {"RestartCount", 0},
            {"Driver", "overlay2"},
            {"Platform", "linux"},
            {"Config",
             {{"Hostname", c.id.substr(0, 12)},
              {"Image", c.image},
              {"Tty", false},
              {"Env", {"PATH=/usr/bin"}},
              {"Cmd", {"sh", "-c", c.command}},
              {"Labels", Json::object()}}},
            {"HostConfig", {{"NetworkMode", "bridge"}, {"RestartPolicy", {{"Name", "no"}}}}},
            {"NetworkSettings", {{"Networks", Json::object()}}},
            {"Mounts", Json::array()}};
  }

  Json ImageSummary(const Image& i) const {
    return {{"Id", i.id},
            {"ParentId", ""},
            {"RepoTags", i.tags},
            {"RepoDigests", Json::array()},
            {"Created", 1767225600},
            {"Size", i.size},
            {"SharedSize", -1},
            {"Labels", Json::object()},
            {"Containers", -1}};
  }

  Json Volume(const std::string& name) const {
    return {{"Name", name},
            {"Driver", "local"},
            {"Mountpoint", "/var/lib/docker/volumes/" + name + "/_data"},
            {"CreatedAt", "2026-01-01T00:00:00Z"},
            {"Labels", Json::object()},
            {"Scope", "local"},
            {"Options", Json::object()}};
  }

  // Static because networks are not in the store: the answer depends on the arguments alone, with
  // `id` repeated to make the 64-character Id.
  static Json Network(const std::string& name, const std::string& driver, char id) {
    return {{"Name", name},
            {"Id", Hex(id)},
            {"Created", "2026-01-01T00:00:00Z"},
            {"Scope", "local"},
            {"Driver", driver},
            {"EnableIPv6", false},
            {"IPAM", {{"Driver", "default"}, {"Options", nullptr}, {"Config", Json::array()}}},
            {"Internal", false},
            {"Attachable", false},
            {"Ingress", false},
            {"Containers", Json::object()},
            {"Options", Json::object()},
            {"Labels", Json::object()}};
  }

  // The multiplexed stream of a container's log: an 8-byte header (stream,
  // three zero bytes, big-endian length) before each line.
  static std::string Multiplexed(const std::vector<std::pair<int, std::string>>& lines) {
    std::string out;
    for (const auto& [stream, text] : lines) {
      std::string line = text + "\n";
      // The length counts the added newline: "starting nginx" is 14 characters, so its header is
      // 01 00 00 00 00 00 00 0f. A reader uses the length to find the next header, so it must be
      // taken after the newline is appended.
      uint32_t n = uint32_t(line.size());
      out += char(stream);
      out += std::string(3, '\0');
      out += char((n >> 24) & 0xff);
      out += char((n >> 16) & 0xff);
      out += char((n >> 8) & 0xff);
      out += char(n & 0xff);
      out += line;
    }
    return out;
  }

  // Picks the streams, stamps the lines and cuts to the tail, in that order. With neither stdout
  // nor stderr asked for, the answer is still 200, with an empty body.
  net::Response Logs(const Container& c, const std::string& query) const {
    std::vector<std::pair<int, std::string>> lines;
    const bool out = Truthy(Param(query, "stdout")), err = Truthy(Param(query, "stderr"));
    const bool stamps = Truthy(Param(query, "timestamps"));
    for (size_t i = 0; i < c.logs.size(); ++i) {
      const auto& [stream, text] = c.logs[i];
      if ((stream == 1 && !out) || (stream == 2 && !err)) continue;
      // The second comes from the line's place in the full log, not among the chosen lines, so a
      // line keeps its stamp whichever streams are asked for. For "web", stderr alone gives "warn:
      // slow upstream" at 00:00:02.
      std::string stamp = "2026-01-01T00:00:0" + std::to_string(i) + ".000000000Z ";
      lines.push_back({stream, (stamps ? stamp : "") + text});
    }
    std::string tail = Param(query, "tail");
    // The tail counts the lines left after the stream filter: stdout with tail=2 on "web" keeps
    // "GET /health 200" and "GET /api 500". A tail larger than the log keeps everything, and
    // tail=0 keeps nothing.
    if (!tail.empty() && tail != "all") {
      size_t n = size_t(std::stoul(tail));
      if (lines.size() > n) lines.erase(lines.begin(), lines.end() - long(n));
    }
    return {.status = 200,
            .headers = {{"Content-Type", "application/vnd.docker.multiplexed-stream"},
                        {"Api-Version", kApiVersion}},
            .body = Multiplexed(lines)};
  }

  // The answer is a stream of JSON objects, one to a line. Only an image missing from the store
  // changes the HTTP status; a refused push still answers 200, so a client must read the stream to
  // see the error.
  net::Response Push(const std::string& name, const std::string& query) {
    std::string tag = Param(query, "tag");
    std::string ref = tag.empty() ? WithTag(name) : name + ":" + tag;
    if (FindImage(ref) == nullptr)
      return Message(404, "An image does not exist locally with the tag: " + name);
    std::string body;
    auto line = [&](const Json& j) { body += j.dump() + "\r\n"; };
    line({{"status", "The push refers to repository [" + name + "]"}});
    // Reached only for an image the store has, so a test of a refused push must first tag one
    // under a name with "denied" in it. The tag itself is not searched.
    if (name.find("denied") != std::string::npos) {
      std::string why = "denied: requested access to the resource is denied";
      line({{"errorDetail", {{"message", why}}}, {"error", why}});
    } else {
      line({{"status", "Pushed"}, {"progressDetail", Json::object()}, {"id", "5f70bf18a086"}});
      std::string t = ref.substr(ref.rfind(':') + 1);
      line({{"status", t + ": digest: sha256:" + Hex('d') + " size: 528"}});
      line({{"progressDetail", Json::object()},
            {"aux", {{"Tag", t}, {"Digest", "sha256:" + Hex('d')}, {"Size", 528}}}});
    }
    return {.status = 200,
            .headers = {{"Content-Type", "application/json"}, {"Api-Version", kApiVersion}},
            .body = body};
  }

  // Brings the path to one form, then tries the routes in turn. A request that no route answers,
  // such as an unknown operation on an existing container, falls through to the 404 at the end.
  net::Response Route(const net::ServerRequest& req) {
    std::string path = req.path;
    // "/v1.47/x" -> "/x"
    if (path.size() > 2 && path[1] == 'v' && std::isdigit(static_cast<unsigned char>(path[2]))) {
      // The digit test above keeps "/volumes" whole, since it also starts with "v". A version with
      // nothing after it, as in "/v1.47", becomes "/".
      size_t next = path.find('/', 1);
      path = next == std::string::npos ? "/" : path.substr(next);
    }
    // Decoding comes before the routes split the path, so an escaped slash in an image name counts
    // as a plain one. If decoding fails, the raw path is used.
    auto decoded = lib::base::PathUnescape(path);
    if (decoded) path = *decoded;
    // Answered before the lock and the request list, so pings do not show up in Requests().
    if (path == "/_ping") {
      return {.status = 200,
              .headers = {{"Api-Version", kApiVersion},
                          {"Ostype", "linux"},
                          {"Docker-Experimental", "false"},
                          {"Content-Type", "text/plain; charset=utf-8"}},
              .body = req.method == "HEAD" ? "" : "OK"};
    }
    std::lock_guard l(mu);
    // Recorded before any route is tried, so requests that end in an error are listed too. The
    // path is the decoded one, while the query stays as sent.
    requests.push_back(req.method + " " + path + (req.query.empty() ? "" : "?" + req.query));
    const std::string& m = req.method;
    if (m == "GET" && path == "/containers/json") {
      Json out = Json::array();
      bool all = Truthy(Param(req.query, "all"));
      for (const Container& c : containers)
        if (all || c.state == "running") out.push_back(ContainerSummary(c));
      return JsonReply(200, out);
    }
    if (path.starts_with("/containers/")) {
      std::string rest = path.substr(strlen("/containers/"));
      // The operation follows the last slash, so a key may contain slashes itself: "/web/json"
      // splits into "/web" and "json".
      size_t slash = rest.rfind('/');
      if (slash != std::string::npos) {
        std::string key = rest.substr(0, slash), op = rest.substr(slash + 1);
        Container* c = FindContainer(key);
        if (c == nullptr) return Message(404, "No such container: " + key);
        if (m == "GET" && op == "json") return JsonReply(200, ContainerInspect(*c));
        if (m == "GET" && op == "logs") return Logs(*c, req.query);
      }
    }
    if (m == "GET" && path == "/images/json") {
      Json out = Json::array();
      for (const Image& i : images) out.push_back(ImageSummary(i));
      return JsonReply(200, out);
    }
    if (path.starts_with("/images/")) {
      std::string rest = path.substr(strlen("/images/"));
      size_t slash = rest.rfind('/');
      if (slash != std::string::npos) {
        std::string name = rest.substr(0, slash), op = rest.substr(slash + 1);
        // Push must come before the lookup below, because its tag is in the query. For "app" with
        // tag=1.0, FindImage("app") would look for "app:latest" and answer 404.
        if (m == "POST" && op == "push") {
          // Stored before Push looks for the image, so a push that ends in 404 also replaces the
          // value. Without the header it becomes "".
          push_auth = req.GetHeader("X-Registry-Auth").value_or("");
          return Push(name, req.query);
        }
        Image* i = FindImage(name);
        if (i == nullptr) return Message(404, "No such image: " + name);
        if (m == "GET" && op == "json") return JsonReply(200, ImageSummary(*i));
        if (m == "POST" && op == "tag") {
          std::string repo = Param(req.query, "repo"), tag = Param(req.query, "tag");
          if (repo.empty()) return Message(400, "repository name must have at least one component");
          std::string ref = repo + ":" + (tag.empty() ? "latest" : tag);
          // A reference names one image at a time, so it is taken from every image first. Tagging
          // nginx:1.25 as app:1.0 leaves the second image without tags, and repeating a tag adds
          // no duplicate. Only the tag lists change, so `i` stays valid.
          for (Image& other : images) std::erase(other.tags, ref);
          i->tags.push_back(ref);
          return {.status = 201, .headers = {{"Api-Version", kApiVersion}}};
        }
      }
    }
    if (m == "GET" && path == "/volumes") {
      Json list = Json::array();
      for (const std::string& v : volumes) list.push_back(Volume(v));
      return JsonReply(200, {{"Volumes", list}, {"Warnings", Json::array()}});
    }
    if (m == "POST" && path == "/volumes/create") {
      // With exceptions turned off, a body that does not parse gives a discarded value, which is
      // not an object, and so falls to the default name like an empty body.
      Json body = Json::parse(req.body, nullptr, false);
      std::string name = body.is_object() ? body.value("Name", "") : "";
      if (name.empty()) name = Hex('e');
      // Creating an existing volume answers 201 again without a second entry. Unnamed volumes
      // share one fixed name, so two unnamed creates leave one volume.
      if (std::find(volumes.begin(), volumes.end(), name) == volumes.end()) volumes.push_back(name);
      return JsonReply(201, Volume(name));
    }
    if (m == "DELETE" && path.starts_with("/volumes/")) {
      std::string name = path.substr(strlen("/volumes/"));
      auto it = std::find(volumes.begin(), volumes.end(), name);
      if (it == volumes.end()) return Message(404, "get " + name + ": no such volume");
      volumes.erase(it);
      return {.status = 204, .headers = {{"Api-Version", kApiVersion}}};
    }
    if (m == "GET" && path == "/networks") {
      return JsonReply(200,
                       Json::array({Network("bridge", "bridge", '1'), Network("host", "host", '2'),
                                    Network("none", "null", '3')}));
    }
    return Message(404, "page not found");
  }
};

lib::base::Result<std::unique_ptr<FakeEngine>> FakeEngine::Start(
    const std::filesystem::path& socket) {
  // Uses new because the constructor is private, out of reach of std::make_unique.
  std::unique_ptr<FakeEngine> e(new FakeEngine());
  e->socket_ = socket.string();
  e->state_ = std::make_unique<State>();
  // The store is filled without the lock, which works because the server starts only after this,
  // so no handler can be running yet.
  State& s = *e->state_;
  s.containers = {
      {.id = Hex('1'),
       .name = "web",
       .image = "nginx:1.25",
       .state = "running",
       .status = "Up 2 hours",
       .command = "nginx -g 'daemon off;'",
       .logs = {{1, "starting nginx"},
                {1, "GET / 200"},
                {2, "warn: slow upstream"},
                {1, "GET /health 200"},
                {1, "GET /api 500"}}},
      {.id = Hex('2'),
       .name = "db",
       .image = "app:1.0",
       .state = "exited",
       .status = "Exited (1) 5 minutes ago",
       .command = "postgres",
       .exit_code = 1,
       .logs = {{2, "FATAL: data directory missing"}}},
  };
  s.images = {{.id = "sha256:" + Hex('a'), .tags = {"nginx:1.25"}, .size = 187000000},
              {.id = "sha256:" + Hex('b'), .tags = {"app:1.0"}, .size = 52000000}};
  s.volumes = {"data"};
  e->server_ = std::make_unique<net::Server>(net::ServerOptions{.unix_socket = e->socket_});
  // The handler keeps a plain pointer to the State, which the unique_ptr holds at a fixed address
  // even as the engine is handed to the caller. The State must outlive the server's handlers.
  State* state = e->state_.get();
  e->server_->HandlePrefix(
      "", "/", net::Reply([state](const net::ServerRequest& r) { return state->Route(r); }));
  // On failure the error is returned and `e` is destroyed, which runs the destructor and its
  // Close.
  RETURN_IF_ERROR(e->server_->Start());
  return e;
}

FakeEngine::~FakeEngine() {
  // Closes the server while state_ still exists, since the handler points into it. Member order
  // helps too: server_ is declared after state_ and so is destroyed before it.
  if (server_) server_->Close();
}

std::vector<std::string> FakeEngine::Requests() const {
  // The list is copied under the lock, so the caller's copy does not change as further requests
  // arrive.
  std::lock_guard l(state_->mu);
  return state_->requests;
}

std::string FakeEngine::LastPushAuth() const {
  std::lock_guard l(state_->mu);
  return state_->push_auth;
}

}  // namespace kestrova::test::dockerengine
