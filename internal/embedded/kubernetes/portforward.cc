// port_forward_start, port_forward_list and port_forward_stop: forwards
// that outlive the call that opened them, owned by the provider's registry
// until stopped or until the provider stops.
#include "internal/embedded/kubernetes/portforward.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "lib/base/clock.h"
#include "lib/base/duration.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"
#include "lib/kube/errors.h"

namespace kestrova::embedded::kubernetes {

namespace {

namespace json = lib::json;
using base::Error;
using base::Fail;
using base::Result;

// Covers the wait in startForward from starting the task to the ready signal. Resolving the target
// comes earlier and is not counted.
constexpr std::chrono::seconds kForwardReadyTimeout{30};
// How long ActiveForward::Stop waits for a closed forwarder's task to return before it gives up on
// it.
constexpr std::chrono::seconds kForwardTeardownGrace{5};

// Guards the three overrides below, which tests set through the functions further down while
// forwards may be running on other threads.
std::mutex g_seam_mu;
ForwarderFactory g_factory;                   // guarded by g_seam_mu; empty: the standard one
std::chrono::nanoseconds g_ready_timeout{0};  // guarded by g_seam_mu; zero: the constant
std::chrono::nanoseconds g_grace{0};          // guarded by g_seam_mu

// Reads the override under its lock on each call. Zero means no override, so a test cannot ask for
// a timeout of exactly zero.
std::chrono::nanoseconds readyTimeout() {
  std::lock_guard lock(g_seam_mu);
  return g_ready_timeout.count() ? g_ready_timeout : kForwardReadyTimeout;
}
// Follows the same rule as readyTimeout: a zero override gives the constant.
std::chrono::nanoseconds teardownGrace() {
  std::lock_guard lock(g_seam_mu);
  return g_grace.count() ? g_grace : kForwardTeardownGrace;
}

// The standard forwarder: lib/kube's, on the connection's client.
class KubeForwarder final : public Forwarder {
 public:
  // Takes a share in the underlying forwarder and passes each call straight on. It exists so that
  // the code below depends only on the Forwarder interface, which a test's factory can implement
  // in its own way.
  explicit KubeForwarder(std::shared_ptr<lib::kube::PortForwarder> fw) : fw_(std::move(fw)) {}
  void Close() override { fw_->Close(); }
  base::Status ForwardPorts() override { return fw_->ForwardPorts(); }
  Result<std::vector<lib::kube::ForwardedPort>> GetPorts() override { return fw_->GetPorts(); }

 private:
  std::shared_ptr<lib::kube::PortForwarder> fw_;
};

// The client pointer is built with shared_ptr's aliasing constructor: it points at the client but
// counts as an owner of the connection. The connection thus stays alive as long as the forwarder
// holds that pointer, well after the tool call has dropped its own.
Result<std::shared_ptr<Forwarder>> standardForwarder(ForwarderArgs a) {
  // The forwarder shares the connection's ownership through its client.
  std::shared_ptr<const lib::kube::Client> client(a.conn, a.conn->client.get());
  ASSIGN_OR_RETURN(std::shared_ptr<lib::kube::PortForwarder> fw,
                   lib::kube::PortForwarder::New(std::move(client), a.namespace_, a.pod,
                                                 a.addresses, a.ports, a.stop, std::move(a.ready)));
  return std::shared_ptr<Forwarder>(std::make_shared<KubeForwarder>(std::move(fw)));
}

// Picks the test factory when one is set and the standard forwarder otherwise.
Result<std::shared_ptr<Forwarder>> newPortForwarder(ForwarderArgs a) {
  ForwarderFactory f;
  {
    // The factory is copied out and the lock released before it is called, so a factory that is
    // slow, or that calls one of the setters itself, cannot block on this mutex.
    std::lock_guard lock(g_seam_mu);
    f = g_factory;
  }
  return f ? f(std::move(a)) : standardForwarder(std::move(a));
}

// Waits for the first of several contexts to end, or for a time to pass.
// The state is shared with the callbacks, which may still run after the
// wait has returned.
class FirstOf {
 public:
  explicit FirstOf(std::initializer_list<const base::Context*> ctxs)
      : s_(std::make_shared<State>()) {
    for (const base::Context* c : ctxs) {
      // Each callback holds the state weakly. One that runs after this object is gone finds
      // nothing to lock and does nothing, instead of touching freed memory.
      std::weak_ptr<State> w = s_;
      regs_.push_back(c->OnDone([w] {
        if (auto s = w.lock()) {
          // The flag is set under the same mutex the waiter checks it with, so a signal cannot
          // slip in between the waiter's check and its sleep.
          std::lock_guard lock(s->mu);
          s->fired = true;
          s->cv.notify_all();
        }
      }));
    }
  }
  // False when the time passed first.
  bool Wait(std::chrono::nanoseconds d) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, d, [&] { return s_->fired; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> s_;
  // Kept for as long as the waiter lives. Being declared after s_, the registrations are destroyed
  // before it.
  std::vector<base::Context::Registration> regs_;
};

}  // namespace

// One open forward.
struct ActiveForward {
  std::string handle;
  std::string kube_context;
  std::string ns;
  std::string target;
  std::string pod;
  std::string address;
  // Read without a lock by Describe and by stopForward, which is why it must be final before other
  // threads can find the record.
  int64_t local_port = 0;  // set before the record is registered
  int64_t remote_port = 0;
  base::WallTime started_at;
  std::shared_ptr<Forwarder> fw;
  // Ended by close_stop. It descends from no call's context, so that the forward can outlive the
  // call that opened it.
  base::Context stop_ctx = base::Context::Background();  // the stop signal
  base::CancelFunc close_stop;
  base::Context done =
      base::Context::Background();  // ended by the task once ForwardPorts has returned
  base::CancelFunc close_done;
  // Stop may be called from several threads, and this makes the closing happen once while each
  // caller still waits for the task.
  std::once_flag stop_once;
  std::mutex err_mu;
  std::optional<Error> fw_err;  // guarded by err_mu

  // Called by the task before it ends done, so a reader who has seen done end also finds the
  // reason here.
  void SetErr(std::optional<Error> e) {
    std::lock_guard lock(err_mu);
    fw_err = std::move(e);
  }
  std::optional<Error> Err() {
    std::lock_guard lock(err_mu);
    return fw_err;
  }
  std::string PodRef() const { return ObjectRef(ns, pod); }

  // Closes the forwarder once and waits up to the grace for its task.
  bool Stop(const base::Context& ctx) {
    // A second caller blocks here until the first has finished closing, then joins in the waiting
    // below.
    std::call_once(stop_once, [&] {
      fw->Close();
      close_stop();
    });
    const std::chrono::nanoseconds grace = teardownGrace();
    // Registered before the first check of done, so an end that falls between the check and the
    // sleep still wakes the wait.
    FirstOf wait({&done, &ctx});
    const SteadyDeadline deadline = std::chrono::steady_clock::now() + grace;
    // The time left is worked out anew on each pass, so waking early does not extend the total.
    // With a grace of 5 seconds and a wake after 2, the next wait is at most 3.
    while (!done.Done()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (ctx.Done() || left <= std::chrono::nanoseconds::zero()) break;
      wait.Wait(left);
    }
    // Checked again after the loop, since the task may have ended just as the time ran out; that
    // still counts as a clean stop.
    if (done.Done()) return true;
    // Added to the log line only when the caller's context had ended, which tells a cancelled wait
    // from one that used up the grace.
    std::optional<Error> ctx_err = ctx.Err();
    base::LogTagf(
        "[kubernetes]",
        "port-forward did not unwind within the teardown grace period; abandoning its task "
        "handle={} namespace={} pod={} local_port={} grace={}{}",
        handle, ns, pod, local_port, base::FormatDuration(grace),
        ctx_err ? " ctx_err=" + base::Quote(ctx_err->Message()) : std::string());
    return false;
  }

  // The record as the tools show it. A forward whose task has ended is "dead" and gains an error
  // field, with a fixed text when ForwardPorts returned without an error.
  json::Value Describe() {
    json::Value d = {{"address", address},
                     {"handle", handle},
                     {"kube_context", kube_context},
                     {"local_port", local_port},
                     {"namespace", ns},
                     {"pod", pod},
                     {"remote_port", remote_port},
                     {"started_at", base::FormatRFC3339(started_at)},
                     {"state", done.Done() ? "dead" : "live"},
                     {"target", target}};
    if (done.Done()) {
      std::optional<Error> e = Err();
      d["error"] = e ? e->Message() : "the forwarder exited without reporting a reason";
    }
    return d;
  }

 private:
  using SteadyDeadline = std::chrono::steady_clock::time_point;
};

// Holds two views of the forwards under two mutexes: the map of those that can be listed and
// stopped by handle, and the list of threads still to be joined. A forward enters the task list
// first and the map only once it is ready, and leaving the map does not remove its task.
struct ForwardRegistry {
  std::mutex mu;                                                                  // fwdMu
  // Empty until the first Register, and emptied again by StopAllForwards.
  std::optional<std::map<std::string, std::shared_ptr<ActiveForward>>> forwards;  // guarded by mu
  int64_t seq = 0;                                                                // guarded by mu
  // Set by StopAllForwards and never cleared, so a start still in progress at shutdown cannot add
  // its forward afterwards.
  bool stopped = false;                                                           // guarded by mu

  // The forwards' tasks, joined by the destructor.
  struct Task {
    std::thread t;
    std::shared_ptr<ActiveForward> fwd;
  };
  std::mutex tasks_mu;
  std::list<Task> tasks;  // guarded by tasks_mu

  // Closes the forwards first and joins second, because a join returns only when ForwardPorts has.
  // Tasks given up after the grace are joined here too. The join cannot be left out: destroying a
  // joinable std::thread ends the process.
  ~ForwardRegistry() {
    StopAllForwards(*this, base::Context::Background());
    std::lock_guard lock(tasks_mu);
    for (Task& t : tasks) t.t.join();
  }

  // Counts up from "pf-1" and never reuses a number. A handle is taken before the forward is known
  // to work, so a failed start leaves a gap: if pf-1 fails, the next one is pf-2.
  std::string NextHandle() {
    std::lock_guard lock(mu);
    return fmt::format("pf-{}", ++seq);
  }
  // The stopped flag and the insertion share one lock, so a forward is either in the map in time
  // for StopAllForwards to collect it or refused here. On false the caller has to close it.
  bool Register(const std::shared_ptr<ActiveForward>& f) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    if (!forwards) forwards.emplace();
    (*forwards)[f->handle] = f;
    return true;
  }
  // Finds and removes in one step, so of two calls with the same handle only one receives the
  // forward and the other gets null.
  std::shared_ptr<ActiveForward> Take(const std::string& handle) {
    std::lock_guard lock(mu);
    if (!forwards) return nullptr;
    auto it = forwards->find(handle);
    if (it == forwards->end()) return nullptr;
    std::shared_ptr<ActiveForward> f = it->second;
    forwards->erase(it);
    return f;
  }
  // Returns every registered forward, including those whose task has ended by itself; they stay
  // until stopped. The pointers are copies, so the caller can use them without the lock.
  std::vector<std::shared_ptr<ActiveForward>> Live() {
    std::vector<std::shared_ptr<ActiveForward>> out;
    std::lock_guard lock(mu);
    if (forwards)
      for (auto& [h, f] : *forwards) out.push_back(f);
    // The map orders handles as text, which puts "pf-10" before "pf-2". Sorting by start time
    // gives the order in which they were opened.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a->started_at < b->started_at; });
    return out;
  }
  // Starts the forward's task; finished tasks are joined on the way.
  void Spawn(const std::shared_ptr<ActiveForward>& f) {
    std::lock_guard lock(tasks_mu);
    for (auto it = tasks.begin(); it != tasks.end();) {
      // Only ended tasks are joined, so the join waits at most for the thread's last few steps,
      // and a long-running provider does not gather finished threads.
      if (it->fwd->done.Done()) {
        it->t.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    // The thread holds its own share of the record, so the record stays valid even after being
    // taken out of the map. The order inside matters: the error is stored before done ends, or a
    // reader could see a dead forward without its reason.
    tasks.push_back({std::thread([f] {
                       base::Status st = f->fw->ForwardPorts();
                       f->SetErr(st ? std::nullopt : std::optional<Error>(st.error()));
                       f->close_done();
                     }),
                     f});
  }
};

std::shared_ptr<ForwardRegistry> NewForwardRegistry() {
  return std::make_shared<ForwardRegistry>();
}

// Empties the registry and closes everything that was in it. A second call finds an empty map and
// has nothing to stop.
void StopAllForwards(ForwardRegistry& r, const base::Context& ctx) {
  std::vector<std::shared_ptr<ActiveForward>> all;
  {
    // The forwards are copied out under the lock but stopped without it, as each stop can last the
    // full grace and would otherwise block listing and registering.
    std::lock_guard lock(r.mu);
    if (r.forwards)
      for (auto& [h, f] : *r.forwards) all.push_back(f);
    r.forwards.reset();
    r.stopped = true;
  }
  std::vector<std::thread> stoppers;
  // Each forward gets a thread of its own, so three that hang for a 5-second grace take about 5
  // seconds together, not 15. Capturing ctx by reference is sound because all the threads are
  // joined before this returns.
  for (auto& f : all) stoppers.emplace_back([f, &ctx] { f->Stop(ctx); });
  for (std::thread& t : stoppers) t.join();
}

// An empty factory brings the standard forwarder back.
void SetForwarderFactoryForTest(ForwarderFactory factory) {
  std::lock_guard lock(g_seam_mu);
  g_factory = std::move(factory);
}

// Passing zero for either value restores its constant.
void SetForwardTimingsForTest(std::chrono::nanoseconds ready_timeout,
                              std::chrono::nanoseconds grace) {
  std::lock_guard lock(g_seam_mu);
  g_ready_timeout = ready_timeout;
  g_grace = grace;
}

namespace {

// "pod"/"service" and the name, or an empty kind for any other prefix.
std::pair<std::string, std::string> splitForwardTarget(const std::string& target) {
  // Splits at the first slash only, and a bare name means a pod. "SVC/web" gives {"service",
  // "web"} because the kind is compared in lower case, while "deploy/web" gives an empty kind,
  // which resolveForwardTarget refuses.
  size_t slash = target.find('/');
  if (slash == std::string::npos) return {"pod", target};
  std::string kind = target.substr(0, slash);
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::string name = target.substr(slash + 1);
  if (kind == "po" || kind == "pod" || kind == "pods") return {"pod", name};
  if (kind == "svc" || kind == "service" || kind == "services") return {"service", name};
  return {"", name};
}

// Lists the service's ports for an error message, such as "80, 443", or "no ports" when none can
// be read.
std::string servicePortList(const json::Value& svc) {
  std::vector<std::string> out;
  if (svc.contains("spec") && svc["spec"].contains("ports") && svc["spec"]["ports"].is_array())
    for (const json::Value& p : svc["spec"]["ports"])
      if (p.is_object() && p.contains("port") && p["port"].is_number_integer())
        out.push_back(std::to_string(p["port"].get<int64_t>()));
  if (out.empty()) return "no ports";
  std::string s;
  for (size_t i = 0; i < out.size(); ++i) s += (i ? ", " : "") + out[i];
  return s;
}

// Turns a service's targetPort, a number or a port name, into a container port. A name is looked
// up in the chosen pod itself, because pods behind one service may give the same name to different
// numbers.
Result<int64_t> resolveTargetPort(const std::string& text, const json::Value& pod) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number. "8080" is returned as it is, while "80a", or a number too
  // large for int64_t, is treated as a port name and looked up below.
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return n;
  const json::Value* containers = nullptr;
  if (pod.contains("spec") && pod["spec"].contains("containers"))
    containers = &pod["spec"]["containers"];
  if (containers && containers->is_array())
    for (const json::Value& c : *containers) {
      if (!c.is_object() || !c.contains("ports") || !c["ports"].is_array()) continue;
      for (const json::Value& p : c["ports"])
        if (p.is_object() && p.value("name", std::string()) == text &&
            p.contains("containerPort") && p["containerPort"].is_number_integer())
          return p["containerPort"].get<int64_t>();
    }
  return Fail(fmt::format("pod {} declares no container port named {}", MetaText(pod, "name"),
                          base::Quote(text)));
}

struct ResolvedForward {
  std::string pod;
  int64_t remote_port;
};

// Goes from service to pod in four steps: read the selector, check that the service exposes the
// port, choose a pod, then map the service port to that pod's port. For a service port 80 with
// targetPort "http", and a pod that names its port 8080 "http", the result is that pod and 8080.
Result<ResolvedForward> resolveServiceForwardTarget(const base::Context& ctx, const Conn& c,
                                                    const std::string& ns, const std::string& name,
                                                    int64_t remote) {
  const std::string ref = ObjectRef(ns, name);
  Result<json::Value> svc = c.cs->Services(ns).Get(ctx, name);
  if (!svc) return Fail(Error::Wrap(svc.error(), fmt::format("failed to get service {}", ref)));
  std::vector<std::pair<std::string, std::string>> selector;
  if (svc->contains("spec") && (*svc)["spec"].contains("selector") &&
      (*svc)["spec"]["selector"].is_object())
    for (auto& [k, v] : (*svc)["spec"]["selector"].items())
      if (v.is_string()) selector.emplace_back(k, v.get<std::string>());
  // A service without a selector has its endpoints managed by hand, so there is no set of pods to
  // search. Getting past this check also shows that spec exists, which the lookups below rely on.
  if (selector.empty())
    return Fail(fmt::format("service {} has no selector, so it has no pods to forward to", ref));
  // Points into the service object, which stays in scope to the end of the function.
  const json::Value* entry = nullptr;
  if ((*svc)["spec"].contains("ports") && (*svc)["spec"]["ports"].is_array())
    for (const json::Value& p : (*svc)["spec"]["ports"])
      if (p.is_object() && p.contains("port") && p["port"].is_number_integer() &&
          p["port"].get<int64_t>() == remote) {
        entry = &p;
        break;
      }
  // The error lists the ports that do exist, since giving the container port in place of the
  // service port is an easy mistake.
  if (!entry)
    return Fail(fmt::format("service {} exposes no port {} (it exposes {})", ref, remote,
                            servicePortList(*svc)));
  // Sorted so that the same service always gives the same selector text, for example
  // "app=web,tier=api". The commas mean that a pod must carry every label.
  std::sort(selector.begin(), selector.end());
  std::string label_selector;
  for (auto& [k, v] : selector) label_selector += (label_selector.empty() ? "" : ",") + k + "=" + v;
  Result<json::Value> pods = c.cs->Pods(ns).List(ctx, {.label_selector = label_selector});
  if (!pods)
    return Fail(
        Error::Wrap(pods.error(), fmt::format("failed to list the pods behind service {}", ref)));
  // The first pod in list order that is running and not being deleted is taken. A terminating pod
  // can still report the phase Running, so its deletionTimestamp has to be checked too.
  const json::Value* chosen = nullptr;
  if (pods->contains("items") && (*pods)["items"].is_array())
    for (const json::Value& p : (*pods)["items"]) {
      bool deleting = p.contains("metadata") && p["metadata"].contains("deletionTimestamp") &&
                      !p["metadata"]["deletionTimestamp"].is_null();
      bool running = p.contains("status") && p["status"].is_object() &&
                     p["status"].value("phase", std::string()) == "Running";
      if (!deleting && running) {
        chosen = &p;
        break;
      }
    }
  if (!chosen) return Fail(fmt::format("service {} has no running pods to forward to", ref));
  std::string text;
  if (entry->contains("targetPort")) {
    const json::Value& tp = (*entry)["targetPort"];
    if (tp.is_number_integer())
      text = std::to_string(tp.get<int64_t>());
    else if (tp.is_string())
      text = tp.get<std::string>();
  }
  // A targetPort that is missing or zero means the service port itself, which is the Kubernetes
  // default.
  if (text.empty() || text == "0") text = std::to_string(remote);
  Result<int64_t> port = resolveTargetPort(text, *chosen);
  if (!port) return Fail(Error::Wrap(port.error(), fmt::format("service {} port {}", ref, remote)));
  return ResolvedForward{MetaText(*chosen, "name"), *port};
}

// Gives the pod and the container port to connect to, whichever kind of target was named.
Result<ResolvedForward> resolveForwardTarget(const base::Context& ctx, const Conn& c,
                                             const std::string& ns, const std::string& target,
                                             int64_t remote) {
  auto [kind, name] = splitForwardTarget(target);
  if (kind == "pod") {
    // Fetched only to make sure the pod exists, so a wrong name fails here with a clear message.
    // The port is passed on unchanged, since for a pod target it already is the container port.
    Result<json::Value> pod = c.cs->Pods(ns).Get(ctx, name);
    if (!pod)
      return Fail(
          Error::Wrap(pod.error(), fmt::format("failed to get pod {}", ObjectRef(ns, name))));
    return ResolvedForward{name, remote};
  }
  if (kind == "service") return resolveServiceForwardTarget(ctx, c, ns, name, remote);
  return Fail(
      fmt::format("unsupported port-forward target {}: use a pod name, pod/<name> or svc/<name>",
                  base::Quote(target)));
}

// Resolves the target, starts the forwarder on its own thread, waits until it is ready and only
// then registers it. Listing and stopping by handle work on registered forwards, so a start that
// fails or times out never appears there.
Result<mcp::CallToolResult> startForward(KubernetesProvider& p, const base::Context& ctx,
                                         const Json& a) {
  ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
  ASSIGN_OR_REFUSE(std::string target, RequireText(a, "target"));
  ASSIGN_OR_REFUSE(int64_t remote, RequireInt(a, "remote_port"));
  // Zero, also the default, lets the kernel pick a free port; the real number is read back after
  // the forward is ready.
  const int64_t local = Integer(a, "local_port").value_or(0);
  if (local < 0) return ErrorResult("local_port must not be negative");
  const std::string address = OptionalString(a, "address").value_or("localhost");
  const std::string kube_context = kubeclient::KubeContextFromArgs(a);
  // Shared ownership, because the forwarder goes on using the connection after this call has
  // returned.
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> conn, ConnFromArgs(p, a));
  Result<ResolvedForward> to = resolveForwardTarget(ctx, *conn, ns, target, remote);
  if (!to) return ErrorResult(to.error().Message());
  const std::string ref = ObjectRef(ns, to->pod);

  // Both contexts derive from the background context rather than from ctx. Otherwise the end of
  // the tool call would stop a forward that is meant to live on.
  auto [stop_ctx, close_stop] = base::WithCancel(base::Context::Background());
  auto [ready_ctx, close_ready] = base::WithCancel(base::Context::Background());
  // Local port, then remote port: "0:8080" asks for any free local port to container port 8080.
  const std::string spec = fmt::format("{}:{}", local, to->remote_port);
  Result<std::shared_ptr<Forwarder>> fw = newPortForwarder({.conn = conn,
                                                            .namespace_ = ns,
                                                            .pod = to->pod,
                                                            .stop = stop_ctx,
                                                            .ready = close_ready,
                                                            .addresses = {address},
                                                            .ports = {spec}});
  if (!fw)
    return ErrorResult(
        fmt::format("failed to set up the port-forward to {}: {}", ref, fw.error().Message()));

  ForwardRegistry& reg = p.Forwards();
  auto f = std::make_shared<ActiveForward>();
  f->handle = reg.NextHandle();
  f->started_at = std::chrono::system_clock::now();
  f->kube_context = kube_context;
  f->ns = ns;
  f->target = target;
  f->pod = to->pod;
  f->address = address;
  f->remote_port = to->remote_port;
  f->fw = *fw;
  f->stop_ctx = stop_ctx;
  f->close_stop = close_stop;
  // Must be in place before Spawn, as the task ends this context when it finishes and everything
  // that waits for the task watches it.
  std::tie(f->done, f->close_done) = base::WithCancel(base::Context::Background());
  reg.Spawn(f);

  // Until registered, every way out closes the forward again.
  bool registered = false;
  // Holds references to the two locals above it, which is sound because it is destroyed before
  // them. If ctx has been cancelled, Stop still closes the forwarder but does not wait for the
  // task.
  struct Cleanup {
    bool& registered;
    const std::shared_ptr<ActiveForward>& f;
    const base::Context& ctx;
    ~Cleanup() {
      if (!registered) f->Stop(ctx);
    }
  } cleanup{registered, f, ctx};

  {
    // Watches for three events: the forward is ready, its task has ended early, or the caller has
    // given up. They are registered before the loop tests them, so none is missed.
    FirstOf wait({&ready_ctx, &f->done, &ctx});
    const auto deadline = std::chrono::steady_clock::now() + readyTimeout();
    while (!ready_ctx.Done() && !f->done.Done() && !ctx.Done()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero())
        return ErrorResult(
            fmt::format("timed out after {} waiting for the port-forward to {} to become ready",
                        base::FormatDuration(readyTimeout()), ref));
      wait.Wait(left);
    }
  }
  // Readiness is tested first, so a forward that became ready just as the call was cancelled still
  // succeeds. After that a cancellation is reported ahead of a failure of the task.
  if (!ready_ctx.Done()) {
    if (ctx.Done())
      return ErrorResult(fmt::format("cancelled while opening a port-forward to {}: {}", ref,
                                     ctx.Err()->Message()));
    std::optional<Error> e = f->Err();
    return ErrorResult(fmt::format("failed to forward {} to {}: {}", spec, ref,
                                   e ? e->Message() : "the forwarder exited before it was ready"));
  }
  // Only meaningful once the forwarder is ready, since a local port of 0 gets its real number when
  // it is bound.
  Result<std::vector<lib::kube::ForwardedPort>> ports = f->fw->GetPorts();
  if (!ports || ports->empty())
    return ErrorResult(fmt::format("the port-forward to {} reported ready but bound no port ({})",
                                   ref, ports ? "<nil>" : ports.error().Message()));
  f->local_port = ports->front().local;
  // Refused when StopAllForwards ran while this forward was opening. registered is still false
  // then, so the cleanup closes it.
  if (!reg.Register(f))
    return ErrorResult(fmt::format(
        "the Kubernetes provider is shutting down, so the port-forward to {} was closed again",
        ref));
  registered = true;
  return JsonResult(f->Describe());
}

Result<mcp::CallToolResult> listForwards(KubernetesProvider& p) {
  // Starts as an array, so with nothing open the result is a count of 0 and an empty list instead
  // of null.
  json::Value items = json::Value::array();
  for (const auto& f : p.Forwards().Live()) items.push_back(f->Describe());
  json::Value out = {{"count", items.size()}, {"items", items}};
  return JsonResult(out);
}

Result<mcp::CallToolResult> stopForward(KubernetesProvider& p, const base::Context& ctx,
                                        const Json& a) {
  ASSIGN_OR_REFUSE(std::string handle, RequireText(a, "handle"));
  // Removed from the registry before it is stopped, so it is gone from the list at once and a
  // second stop with the same handle gets the "no port-forward" answer.
  std::shared_ptr<ActiveForward> f = p.Forwards().Take(handle);
  if (!f)
    return ErrorResult(fmt::format(
        "no port-forward with handle {} is open; call port_forward_list for the live handles",
        handle));
  f->Stop(ctx);
  return TextResult(fmt::format("Closed port-forward {} ({}:{} \u2192 {} remote port {}).", handle,
                                f->address, f->local_port, f->PodRef(), f->remote_port));
}

// Used by the previews, which describe a call before its required arguments have been checked and
// so need a placeholder such as "<target>" for a missing one.
std::string textOr(const Json& a, const char* key, const char* fallback) {
  return OptionalString(a, key).value_or(fallback);
}

}  // namespace

// As the Execute callbacks keep the provider by reference, it has to outlive the registered tools.
void RegisterPortForwardTools(KubernetesProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "port_forward_start",
           .Description = "Open a local port forwarded to a pod, the way `kubectl port-forward` "
                          "does, and return a handle. The "
                          "forward keeps running on a provider-owned thread after this call "
                          "returns; use port_forward_list to see "
                          "what is live and port_forward_stop to close it. Every forward is closed "
                          "automatically when the provider "
                          "shuts down, so a forgotten handle cannot outlive the process. target is "
                          "a pod name, pod/<name>, or "
                          "svc/<name> (a Service target is resolved to one of its ready pods and "
                          "to that pod's container port). "
                          "Omit local_port to let the kernel pick a free one \u2014 the port that "
                          "was actually bound is in the "
                          "result.",
           .InputSchema =
               {{"properties",
                 kubeclient::WithKubeContext(ObjectSchema({
                     {"namespace", Prop("string", "Namespace of the pod or service")},
                     {"target", Prop("string", "Pod name, pod/<name>, or svc/<name>")},
                     {"remote_port",
                      Prop("integer",
                           "Port to forward to (a container port for a pod target, a "
                           "service port for svc/)")},
                     {"local_port",
                      Prop("integer",
                           "Local port to bind (optional, default 0 = pick a free port)")},
                     {"address", Prop("string",
                                      "Local address to bind (optional, default localhost; binding "
                                      "anything but loopback exposes the forward to the network)")},
                 })["properties"])},
                {"required", {"namespace", "target", "remote_port"}}},
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return startForward(p, ctx, a); },
           .Preview =
               [](const Json& a) {
                 std::string s = fmt::format(
                     "Open a local port-forward to {} in namespace {}, remote port {}",
                     textOr(a, "target", "<target>"), textOr(a, "namespace", "<namespace>"),
                     Integer(a, "remote_port").value_or(0));
                 const std::string address = textOr(a, "address", "localhost");
                 const int64_t local = Integer(a, "local_port").value_or(0);
                 // Zero and missing read as "at a free port". A negative number is worded the same
                 // way here, though startForward refuses it.
                 s += local <= 0 ? fmt::format(", bound on {} at a free port", address)
                                 : fmt::format(", bound on {}:{}", address, local);
                 // The context is mentioned only when the arguments name one, so a preview without
                 // it says nothing about which cluster is used.
                 if (std::string kc = kubeclient::KubeContextFromArgs(a); !kc.empty())
                   s += " on context " + kc;
                 return s;
               }},
          {.Name = "port_forward_list",
           .Description =
               "List the port-forwards this provider currently has open, with their handles, bound "
               "local ports "
               "and targets. Each entry carries a state: \"live\", or \"dead\" plus the reason if "
               "the forward "
               "died on its own (the pod was deleted, a rollout replaced it, the connection "
               "dropped). A dead "
               "forward's local port carries no traffic; close it with port_forward_stop.",
           .InputSchema = {{"properties", Json::object()}},
           .Execute = [&p](const base::Context&, const Json&) { return listForwards(p); },
           .Preview = FixedPreview("List the port-forwards this provider currently has open")},
          {.Name = "port_forward_stop",
           .Description =
               "Close a port-forward opened by port_forward_start and release its local port. Call "
               "port_forward_list for the handle.",
           .InputSchema = ObjectSchema(
               {{"handle", Prop("string", "Handle returned by port_forward_start")}}, {"handle"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return stopForward(p, ctx, a); },
           .Preview =
               [](const Json& a) {
                 return fmt::format("Close port-forward {} and release its local port",
                                    textOr(a, "handle", "<handle>"));
               }},
      });
}

}  // namespace kestrova::embedded::kubernetes
