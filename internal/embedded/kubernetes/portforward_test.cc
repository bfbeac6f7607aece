// The port-forward tools against the fake API server, whose pods have a
// small HTTP server behind each declared container port; curl is the
// client on the local side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/portforward.h"
#include "internal/embedded/kubernetes/tools_fixture.h"
#include "lib/base/log.h"

namespace kestrova::embedded::kubernetes {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a pod whose single container declares "http" at 8080 and "admin" at 9090. The phase goes
// straight into status, so a test picks the pod's state at creation. The default label app=web is
// also serviceObject's default selector, so such a pod backs such a service unless a test
// overrides one of the two.
json podObject(const std::string& name, const std::string& phase, json labels = {{"app", "web"}}) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", labels}}},
          {"spec",
           {{"containers",
             {{{"name", "app"},
               {"image", "busybox"},
               {"ports",
                {{{"name", "http"}, {"containerPort", 8080}},
                 {{"name", "admin"}, {"containerPort", 9090}}}}}}}}},
          {"status", {{"phase", phase}}}};
}

json serviceObject(const std::string& name, json ports, json selector = {{"app", "web"}}) {
  json spec = {{"ports", ports}};
  // A null selector leaves the key out of the spec altogether, which is how a test makes a service
  // without a selector.
  if (!selector.is_null()) spec["selector"] = selector;
  return {{"apiVersion", "v1"},
          {"kind", "Service"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"spec", spec}};
}

// True when something accepts a connection on 127.0.0.1:port.
bool accepting(int port) {
  // If no socket can be had, fd is -1, connect fails on it too, and the answer is false.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // The port must be in network byte order; without htons, 8080 (0x1F90) would be read as 0x901F
  // on a little-endian machine and the wrong port probed.
  sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
  // Only the IPv4 loopback is probed, so a listener on ::1 alone would count as not accepting.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

// Each test starts with one running pod, default/web, and goes through the tools by way of call(),
// so it sees the JSON or error text a caller would get.
class PortForwardTest : public KubeToolsTest {
 protected:
  void SetUp() override {
    KubeToolsTest::SetUp();
    // A fatal failure here makes gtest skip the test body, so no test runs without its pod.
    ASSERT_THAT(create(podObject("web", "Running")), HasSubstr("created"));
  }
  // The factory and the timings are set through free functions rather than on the fixture, so a
  // test's replacements would carry over into the next one unless put back here. An empty factory
  // and zero durations restore the standard behaviour.
  void TearDown() override {
    SetForwarderFactoryForTest(nullptr);
    SetForwardTimingsForTest({}, {});
  }
  // Adds the namespace to its own copy of the arguments. An error is recorded without ending the
  // test and gives back a null json, so callers assert is_object() before reading fields;
  // converting a missing port to int64_t would throw.
  json start(json args) {
    args["namespace"] = "default";
    Call c = call("port_forward_start", args);
    EXPECT_FALSE(c.is_error) << c.text;
    return c.is_error ? json() : json::parse(c.text);
  }
  json list() { return json::parse(call("port_forward_list", json::object()).text); }
  // Standard error is merged into the result and -sS keeps error messages while hiding progress,
  // so a failed transfer shows its reason in the comparison. An IPv6 host must come in brackets,
  // as in "[::1]", to be told apart from the port.
  std::string curl(const std::string& host, int64_t port, const std::string& path = "/") {
    return lib::testing::RunCommand(
               fmt::format("curl -sS --max-time 10 http://{}:{}{} 2>&1", host, port, path))
        .out;
  }
};

TEST_F(PortForwardTest, PodTargetCarriesTraffic) {
  // No address or local_port is given, so this also covers the defaults: "localhost" and a port
  // picked for the caller, which is why the test can only require it to be above zero.
  json got = start({{"target", "web"}, {"remote_port", 8080}});
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["handle"], "pf-1");
  EXPECT_EQ(got["state"], "live");
  EXPECT_EQ(got["pod"], "web");
  EXPECT_EQ(got["address"], "localhost");
  EXPECT_EQ(got["remote_port"], 8080);
  EXPECT_FALSE(got.contains("error"));
  const int64_t port = got["local_port"];
  ASSERT_GT(port, 0);
  EXPECT_EQ(curl("127.0.0.1", port), "hello from default/web port 8080\n");
  // "localhost" listens on both loopbacks, at one port.
  EXPECT_EQ(curl("[::1]", port), "hello from default/web port 8080\n");
  // Several connections at once, each with its own stream, and a body
  // larger than one message.
  std::string a, b;
  // The 3,000,000-byte body and the 100-byte one may overlap, so bytes delivered to the wrong
  // connection would change a length. Each thread writes its own string, and both are joined
  // before either is read.
  std::thread ta([&] { a = curl("127.0.0.1", port, "/big/3000000"); });
  std::thread tb([&] { b = curl("127.0.0.1", port, "/big/100"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, std::string(3000000, 'x'));
  EXPECT_EQ(b, std::string(100, 'x'));
  EXPECT_EQ(list()["count"], 1);
}

TEST_F(PortForwardTest, ServiceTargetWithNamedTargetPort) {
  // This pod carries the same app=web label as "web", so the selector matches both and only the
  // phase can tell them apart.
  ASSERT_THAT(create(podObject("web-pending", "Pending")), HasSubstr("created"));
  ASSERT_THAT(
      create(serviceObject("front", {{{"name", "web"}, {"port", 80}, {"targetPort", "admin"}}})),
      HasSubstr("created"));
  // Service port 80 leads to targetPort "admin", which the pod declares as 9090; the result
  // reports that container port, not 80. The upper-case prefix is accepted and comes back as it
  // was written.
  json got = start({{"target", "SVC/front"}, {"remote_port", 80}});
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["target"], "SVC/front");
  EXPECT_EQ(got["pod"], "web");  // the running one
  EXPECT_EQ(got["remote_port"], 9090);
  EXPECT_EQ(curl("127.0.0.1", got["local_port"]), "hello from default/web port 9090\n");
}

TEST_F(PortForwardTest, DeadOncePodDeletedThenStoppedOnce) {
  json got = start({{"target", "pod/web"}, {"remote_port", 8080}});
  ASSERT_TRUE(got.is_object());
  const int64_t port = got["local_port"];
  EXPECT_EQ(list()["items"][0]["state"], "live");
  ASSERT_THAT(kubectl("delete pod web"), HasSubstr("deleted"));
  json item;
  // The forward notices the deletion some time after kubectl returns, so the list is polled for up
  // to 100 rounds of 100 ms, about 10 seconds. If that runs out, item holds the last state seen
  // and the checks below fail on it.
  for (int i = 0; i < 100; ++i) {
    item = list()["items"][0];
    if (item["state"] == "dead") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(item["state"], "dead");
  EXPECT_EQ(item["error"], "pod default/web was deleted");
  EXPECT_FALSE(accepting(port));  // a dead forward's port carries nothing

  // A dead forward stays listed with its error until it is stopped. Stopping it succeeds just as
  // for a live one and removes the entry, so the second stop finds no such handle.
  Call stopped = call("port_forward_stop", {{"handle", "pf-1"}});
  EXPECT_FALSE(stopped.is_error);
  EXPECT_EQ(
      stopped.text,
      fmt::format("Closed port-forward pf-1 (localhost:{} \u2192 default/web remote port 8080).",
                  port));
  Call again = call("port_forward_stop", {{"handle", "pf-1"}});
  EXPECT_TRUE(again.is_error);
  EXPECT_EQ(
      again.text,
      "no port-forward with handle pf-1 is open; call port_forward_list for the live handles");
  EXPECT_EQ(list(), json({{"count", 0}, {"items", json::array()}}));
}

// A pod that runs to its end while forwarded: the forward goes dead with
// the phase as its reason, and its port is closed.
TEST_F(PortForwardTest, DeadOncePodHasEnded) {
  for (const std::string phase : {"Succeeded", "Failed"}) {
    SCOPED_TRACE(phase);
    const std::string name = "job-" + phase;
    ASSERT_THAT(create(podObject(name, "Running")), HasSubstr("created"));
    json got = start({{"target", name}, {"remote_port", 8080}});
    ASSERT_TRUE(got.is_object());
    const int64_t port = got["local_port"];
    ASSERT_EQ(curl("127.0.0.1", port), fmt::format("hello from default/{} port 8080\n", name));
    // The phase is part of the status subresource, which an ordinary patch of a pod doesn't
    // change, hence --subresource=status. Doubled braces are fmt's escape for single ones: for
    // "Failed" the patch is {"status":{"phase":"Failed"}}.
    ASSERT_THAT(kubectl(fmt::format("patch pod {} --subresource=status --type=merge -p "
                                    "'{{\"status\":{{\"phase\":\"{}\"}}}}'",
                                    name, phase)),
                HasSubstr("patched"));
    json item;
    for (int i = 0; i < 100; ++i) {
      // The forward of the first round is never stopped, so in the second round the list also
      // holds that dead entry. Matching by handle keeps it from being taken for the new one.
      const json all = list();
      for (const json& it : all["items"])
        if (it["handle"] == got["handle"]) item = it;
      if (item["state"] == "dead") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(item["state"], "dead");
    EXPECT_EQ(item["error"], fmt::format("pod default/{} has ended (phase {})", name, phase));
    EXPECT_FALSE(accepting(port));
  }
}

TEST_F(PortForwardTest, StopReleasesThePort) {
  json got = start({{"target", "web"}, {"remote_port", 8080}, {"address", "127.0.0.1"}});
  ASSERT_TRUE(got.is_object());
  ASSERT_TRUE(accepting(got["local_port"]));
  EXPECT_FALSE(call("port_forward_stop", {{"handle", got["handle"]}}).is_error);
  // No polling here: by the time the stop call returns, the listener must already be gone.
  EXPECT_FALSE(accepting(got["local_port"]));
}

TEST_F(PortForwardTest, ProviderStopClosesAllAndRefusesNewOnes) {
  json a = start({{"target", "web"}, {"remote_port", 8080}});
  // Two forwards to the same pod may be open together; handles are numbered in the order of the
  // starts.
  json b = start({{"target", "web"}, {"remote_port", 9090}});
  ASSERT_TRUE(a.is_object() && b.is_object());
  EXPECT_EQ(b["handle"], "pf-2");
  EXPECT_EQ(list()["items"][0]["handle"], "pf-1");  // oldest first
  // After Stop the tools still answer: the list is empty rather than an error, and a new start is
  // turned down with a message of its own.
  ASSERT_OK(p_->Stop(base::Context::Background()));
  EXPECT_FALSE(accepting(a["local_port"]));
  EXPECT_FALSE(accepting(b["local_port"]));
  EXPECT_EQ(list()["count"], 0);
  // A start after that opens its forwarder, is refused, and closes it again.
  Call late = call("port_forward_start", {{"namespace", "default"},
                                          {"target", "web"},
                                          {"remote_port", 8080},
                                          {"address", "127.0.0.1"},
                                          {"local_port", a["local_port"]}});
  EXPECT_TRUE(late.is_error);
  EXPECT_EQ(late.text,
            "the Kubernetes provider is shutting down, so the port-forward to default/web was "
            "closed again");
  EXPECT_EQ(list()["count"], 0);
  EXPECT_FALSE(accepting(a["local_port"]));
}

TEST_F(PortForwardTest, Refusals) {
  // An ended pod with the label app=old gives service "old" below a pod that its selector matches
  // but that isn't running.
  ASSERT_THAT(create(podObject("gone", "Succeeded", {{"app", "old"}})), HasSubstr("created"));
  ASSERT_THAT(create(serviceObject("plain", {{{"port", 80}}, {{"port", 443}}})),
              HasSubstr("created"));
  // This service has neither a selector nor ports. The message expected for it names the selector,
  // so that check has to come before the lookup of the port.
  ASSERT_THAT(create(serviceObject("bare", json::array(), nullptr)), HasSubstr("created"));
  ASSERT_THAT(create(serviceObject("old", {{{"port", 80}}}, {{"app", "old"}})),
              HasSubstr("created"));
  ASSERT_THAT(create(serviceObject("named", {{{"port", 80}, {"targetPort", "grpc"}}})),
              HasSubstr("created"));
  struct Case {
    json args;
    std::string text;
  } cases[] = {
      {{{"target", "deployment/web"}, {"remote_port", 80}},
       "unsupported port-forward target \"deployment/web\": use a pod name, pod/<name> or "
       "svc/<name>"},
      {{{"target", "nope"}, {"remote_port", 80}},
       "failed to get pod default/nope: pods \"nope\" not found"},
      {{{"target", "svc/plain"}, {"remote_port", 8080}},
       "service default/plain exposes no port 8080 (it exposes 80, 443)"},
      {{{"target", "svc/bare"}, {"remote_port", 80}},
       "service default/bare has no selector, so it has no pods to forward to"},
      {{{"target", "svc/old"}, {"remote_port", 80}},
       "service default/old has no running pods to forward to"},
      {{{"target", "svc/named"}, {"remote_port", 80}},
       "service default/named port 80: pod web declares no container port named \"grpc\""},
      {{{"target", "web"}, {"remote_port", 80}, {"local_port", -1}},
       "local_port must not be negative"},
      {{{"target", "web"}, {"remote_port", 80}, {"address", "my-host"}},
       "failed to set up the port-forward to default/web: my-host is not a valid IP"},
      {{{"target", "web"},
        {"remote_port", 80},
        {"address", std::string("127.0.0.1") + '\0' + ".evil"}},
       std::string("failed to set up the port-forward to default/web: 127.0.0.1") + '\0' +
           ".evil is not a valid IP"},
      {{{"target", "web"}}, "missing required argument: remote_port"},
  };
  for (const Case& c : cases) {
    json args = c.args;
    args["namespace"] = "default";
    Call got = call("port_forward_start", args);
    // The arguments are printed on failure, since the cases have no names.
    EXPECT_TRUE(got.is_error) << args.dump();
    EXPECT_EQ(got.text, c.text) << args.dump();
  }
  // A refused start must leave no entry behind.
  EXPECT_EQ(list()["count"], 0);
}

TEST_F(PortForwardTest, PortTakenEndsBeforeReady) {
  // The first forward keeps its port bound while the second asks for the same address and port,
  // which makes the clash certain.
  json a = start({{"target", "web"}, {"remote_port", 8080}, {"address", "127.0.0.1"}});
  ASSERT_TRUE(a.is_object());
  const int64_t port = a["local_port"];
  Call b = call("port_forward_start", {{"namespace", "default"},
                                       {"target", "web"},
                                       {"remote_port", 8080},
                                       {"address", "127.0.0.1"},
                                       {"local_port", port}});
  EXPECT_TRUE(b.is_error);
  // Only the start of the message is compared; what follows the port number is left open.
  EXPECT_THAT(b.text, StartsWith(fmt::format(
                          "failed to forward {}:8080 to default/web: unable to listen on port {}",
                          port, port)));
  // The failed start used up its number.
  EXPECT_EQ(start({{"target", "web"}, {"remote_port", 8080}})["handle"], "pf-3");
}

// A forwarder that signals ready and then ignores Close until released.
class StuckForwarder final : public Forwarder {
 public:
  // The release flag is shared because the task running ForwardPorts can still be reading it after
  // the test body has returned and dropped its own reference.
  StuckForwarder(std::function<void()> ready, std::shared_ptr<std::atomic<bool>> release)
      : ready_(std::move(ready)), release_(std::move(release)) {}
  void Close() override {}
  base::Status ForwardPorts() override {
    // Ready comes first so that the start succeeds and there is an open forward to stop; after
    // that the loop looks at the flag every 5 ms.
    ready_();
    while (!release_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {};
  }
  // No socket is opened. The fixed pair 4242 to 8080 is what the stop message and the log line are
  // expected to show.
  base::Result<std::vector<lib::kube::ForwardedPort>> GetPorts() override {
    return std::vector<lib::kube::ForwardedPort>{{.local = 4242, .remote = 8080}};
  }

 private:
  std::function<void()> ready_;
  std::shared_ptr<std::atomic<bool>> release_;
};

TEST_F(PortForwardTest, StopGivesUpAfterTheGrace) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  SetForwarderFactoryForTest(
      [release](ForwarderArgs a) -> base::Result<std::shared_ptr<Forwarder>> {
        return std::make_shared<StuckForwarder>(std::move(a.ready), release);
      });
  // The grace is cut to 200 ms so the stop gives up quickly, and the log line repeats it as
  // grace=200ms. The ready wait is set long enough not to matter.
  SetForwardTimingsForTest(std::chrono::seconds(30), std::chrono::milliseconds(200));
  std::ostringstream log;
  // The logger is handed a pointer to a local stream, so it has to be reset before the stream goes
  // out of scope. It must also stay in place across the stop call, as that is when the warning is
  // written.
  lib::base::SetLogOutputForTest(&log);
  json got = start({{"target", "web"}, {"remote_port", 8080}});
  Call stopped = call("port_forward_stop", {{"handle", got["handle"]}});
  lib::base::SetLogOutputForTest(nullptr);
  EXPECT_EQ(stopped.text,
            "Closed port-forward pf-1 (localhost:4242 \u2192 default/web remote port 8080).");
  EXPECT_THAT(log.str(), HasSubstr("port-forward did not unwind within the teardown grace period"));
  EXPECT_THAT(log.str(),
              HasSubstr("handle=pf-1 namespace=default pod=web local_port=4242 grace=200ms"));
  // Without this the join would wait forever, since Close does nothing and ForwardPorts returns
  // only once the flag is set.
  release->store(true);  // the provider's destructor joins the abandoned task
}

// A forwarder that ends before it is ready, with or without a reason.
class FailingForwarder final : public Forwarder {
 public:
  explicit FailingForwarder(bool reason) : reason_(reason) {}
  void Close() override {}
  // Ready is never signalled on either path. An OK status at this point still has to count as a
  // failed start, because no port was ever reported as listening.
  base::Status ForwardPorts() override {
    if (reason_) return base::Fail("no route to pod");
    return {};
  }
  base::Result<std::vector<lib::kube::ForwardedPort>> GetPorts() override {
    return base::Fail("never ready");
  }

 private:
  bool reason_;
};

TEST_F(PortForwardTest, ForwarderEndingBeforeReady) {
  for (bool reason : {true, false}) {
    // Replacing the factory again in the second round is enough; the new one takes effect with the
    // next start.
    SetForwarderFactoryForTest([reason](ForwarderArgs) -> base::Result<std::shared_ptr<Forwarder>> {
      return std::make_shared<FailingForwarder>(reason);
    });
    Call c = call("port_forward_start",
                  {{"namespace", "default"}, {"target", "web"}, {"remote_port", 8080}});
    EXPECT_TRUE(c.is_error);
    // The 0 in "0:8080" is the local port as requested: none was given and the forwarder ended
    // before a real one was known. With a reason the status text is passed on; without one a fixed
    // sentence stands in.
    EXPECT_EQ(c.text,
              std::string("failed to forward 0:8080 to default/web: ") +
                  (reason ? "no route to pod" : "the forwarder exited before it was ready"));
  }
}

TEST_F(PortForwardTest, Previews) {
  // The preview is worded from the arguments alone: svc/front and namespace shop are never created
  // in this test.
  EXPECT_EQ(preview("port_forward_start",
                    {{"target", "svc/front"}, {"namespace", "shop"}, {"remote_port", 80}}),
            "Open a local port-forward to svc/front in namespace shop, remote port 80, bound on "
            "localhost at a free port");
  EXPECT_EQ(preview("port_forward_start",
                    {{"local_port", 8080}, {"address", "0.0.0.0"}, {"kube_context", "prod"}}),
            "Open a local port-forward to <target> in namespace <namespace>, remote port 0, bound "
            "on 0.0.0.0:8080 on "
            "context prod");
  EXPECT_EQ(preview("port_forward_stop", json::object()),
            "Close port-forward <handle> and release its local port");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
