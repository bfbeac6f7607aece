#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/tools_fixture.h"
#include "lib/kube/typed.h"

namespace kestrova::embedded::kubernetes {
namespace {

class NamespaceToolsTest : public KubeToolsTest {};

TEST_F(NamespaceToolsTest, NamespacesLifecycle) {
  Call made = call("create_namespace", {{"name", "shop"}});
  EXPECT_EQ(made.text, R"(Namespace "shop" created successfully.)");
  Call again = call("create_namespace", {{"name", "shop"}});
  EXPECT_TRUE(again.is_error);
  EXPECT_EQ(again.text, R"(failed to create namespace shop: namespaces "shop" already exists)");
  EXPECT_EQ(nlohmann::json::parse(call("list_namespaces", Json::object()).text),
            nlohmann::json::parse(R"(["default", "kube-system", "shop"])"));
  nlohmann::json view = nlohmann::json::parse(call("get_namespace", {{"name", "shop"}}).text);
  nlohmann::json theirs = nlohmann::json::parse(kubectl("get ns shop -o json"));
  EXPECT_EQ(view["status"], theirs["status"]["phase"]);
  EXPECT_EQ(view["labels"], nullptr);
  EXPECT_EQ(view["annotations"], nullptr);
  EXPECT_EQ(view["createdAt"],
            lib::kube::LocalTimeText(theirs["metadata"]["creationTimestamp"].get<std::string>()));

  EXPECT_EQ(call("delete_namespace", {{"name", "shop"}}).text,
            R"(Namespace "shop" deleted successfully.)");
  EXPECT_EQ(nlohmann::json::parse(call("get_namespace", {{"name", "shop"}}).text)["status"],
            "Terminating");
  // The fake finishes a deletion a moment later.
  Call gone;
  for (int i = 0; i < 200; ++i) {
    gone = call("get_namespace", {{"name", "shop"}});
    if (gone.is_error) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(gone.text, R"(failed to get namespace shop: namespaces "shop" not found)");

  EXPECT_EQ(call("get_namespace", {{"name", ""}}).text, "argument name must not be empty");
  EXPECT_EQ(call("get_namespace", Json::object()).text, "missing required argument: name");
}

TEST_F(NamespaceToolsTest, ServicesCreateViewAndPage) {
  for (int i = 1; i <= 5; ++i) {
    Call c = call("create_service", {{"namespace", "default"},
                                     {"name", "s" + std::to_string(i)},
                                     {"port", 80.9},
                                     {"target_port", 8080},
                                     {"selector", {{"app", "web"}}},
                                     {"type", ""}});
    ASSERT_EQ(c.text, "Service default/s" + std::to_string(i) + " created successfully.");
  }
  ASSERT_OK_AND_ASSIGN(nlohmann::json log, api_->Requests());
  EXPECT_EQ(
      nlohmann::json::parse(log.back()["body"].get<std::string>()),
      nlohmann::json::parse(
          R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"s5","namespace":"default"},
              "spec":{"ports":[{"port":80,"targetPort":8080}],"selector":{"app":"web"},"type":"ClusterIP"}})"));
  nlohmann::json page =
      nlohmann::json::parse(call("list_services", {{"namespace", "default"}, {"limit", 2}}).text);
  EXPECT_EQ(page["returned"], 2);
  EXPECT_EQ(page["truncated"], true);
  nlohmann::json theirs = nlohmann::json::parse(kubectl("get svc s1 -n default -o json"));
  EXPECT_EQ(
      page["items"][0],
      nlohmann::json::parse(
          R"({"clusterIP":)" + theirs["spec"]["clusterIP"].dump() +
          R"(,"name":"s1","namespace":"default","ports":[{"port":80,"protocol":"TCP","targetPort":8080}],"selector":{"app":"web"},"type":"ClusterIP"})"));
  std::vector<std::string> names;
  std::string token = page["continue"];
  names.push_back(page["items"][0]["name"]);
  names.push_back(page["items"][1]["name"]);
  while (!token.empty()) {
    nlohmann::json next = nlohmann::json::parse(
        call("list_services", {{"namespace", "default"}, {"limit", 2}, {"continue", token}}).text);
    for (auto& i : next["items"]) names.push_back(i["name"]);
    token = next.value("continue", "");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5"}));

  nlohmann::json full = nlohmann::json::parse(
      call("list_services", {{"namespace", "default"}, {"output", "full"}}).text);
  theirs.erase("apiVersion");
  theirs.erase("kind");
  theirs["metadata"].erase("managedFields");
  EXPECT_EQ(full["items"][0], theirs);

  nlohmann::json view =
      nlohmann::json::parse(call("get_service", {{"namespace", "default"}, {"name", "s1"}}).text);
  EXPECT_EQ(view["ports"],
            nlohmann::json::parse(
                R"([{"name":"","nodePort":0,"port":80,"protocol":"TCP","targetPort":8080}])"));
  EXPECT_EQ(view["externalIPs"], nullptr);
  EXPECT_EQ(view["type"], "ClusterIP");

  // A named target port reads as 0.
  ASSERT_FALSE(call("apply_resource", {{"manifest", R"(apiVersion: v1
kind: Service
metadata: {name: named, namespace: default}
spec: {ports: [{port: 80, targetPort: http}]}
)"}}).is_error);
  view = nlohmann::json::parse(
      call("get_service", {{"namespace", "default"}, {"name", "named"}}).text);
  EXPECT_EQ(view["ports"][0]["targetPort"], 0);
  EXPECT_EQ(view["selector"], nullptr);

  EXPECT_EQ(call("delete_service", {{"namespace", "default"}, {"name", "s1"}}).text,
            "Service default/s1 deleted successfully.");
  EXPECT_EQ(call("get_service", {{"namespace", "default"}, {"name", "s1"}}).text,
            R"(failed to get service default/s1: services "s1" not found)");
}

// Views and summaries read every field from what kubectl get -o json shows
// of the same objects.
TEST_F(NamespaceToolsTest, ViewsFollowKubectlsObjects) {
  create(nlohmann::json::parse(R"({"apiVersion":"v1","kind":"Namespace",
      "metadata":{"name":"tagged","labels":{"team":"a"},"annotations":{"owner":"b"}}})"));
  create(nlohmann::json::parse(R"({"apiVersion":"v1","kind":"Service",
      "metadata":{"name":"edge","namespace":"default","labels":{"tier":"front"},"annotations":{"note":"x"}},
      "spec":{"type":"NodePort","selector":{"app":"edge"},"externalIPs":["192.0.2.7"],
              "ports":[{"name":"web","port":80,"targetPort":"http","nodePort":30080},
                       {"name":"raw","port":81,"targetPort":8081,"protocol":"UDP"}]}})"));
  create(nlohmann::json::parse(
      R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"bare","namespace":"default"},
      "spec":{"ports":[{"port":90}]}})"));
  auto orNull = [](const nlohmann::json& v) {
    return v.is_object() && !v.empty() ? v : nlohmann::json();
  };
  auto createdAt = [](const nlohmann::json& o) {
    return lib::kube::LocalTimeText(o["metadata"]["creationTimestamp"].get<std::string>());
  };
  for (const char* name : {"tagged", "default"}) {
    nlohmann::json ns = nlohmann::json::parse(kubectl(std::string("get ns ") + name + " -o json"));
    EXPECT_EQ(nlohmann::json::parse(call("get_namespace", {{"name", name}}).text),
              (nlohmann::json{
                  {"annotations", orNull(ns["metadata"].value("annotations", nlohmann::json()))},
                  {"createdAt", createdAt(ns)},
                  {"labels", orNull(ns["metadata"].value("labels", nlohmann::json()))},
                  {"name", name},
                  {"status", ns["status"]["phase"]}}));
  }
  nlohmann::json names = nlohmann::json::array();
  const nlohmann::json all = nlohmann::json::parse(kubectl("get ns -o json"));
  for (const auto& ns : all["items"]) names.push_back(ns["metadata"]["name"]);
  EXPECT_EQ(nlohmann::json::parse(call("list_namespaces", Json::object()).text), names);

  // intstr's number: a named port that is not all digits reads 0.
  auto target = [](const nlohmann::json& t) -> int64_t {
    if (t.is_number()) return t.get<int64_t>();
    std::string s = t.get<std::string>();
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos ? std::stoll(s)
                                                                                : int64_t{0};
  };
  nlohmann::json svcs = nlohmann::json::parse(kubectl("get svc -n default -o json"))["items"];
  nlohmann::json page =
      nlohmann::json::parse(call("list_services", {{"namespace", "default"}}).text);
  ASSERT_EQ(page["items"].size(), svcs.size());
  for (size_t i = 0; i < svcs.size(); ++i) {
    const nlohmann::json& s = svcs[i];
    nlohmann::json ports = nlohmann::json::array(), detail = nlohmann::json::array();
    for (const auto& p : s["spec"].value("ports", nlohmann::json::array())) {
      ports.push_back({{"port", p["port"]},
                       {"protocol", p["protocol"]},
                       {"targetPort", target(p["targetPort"])}});
      detail.push_back({{"name", p.value("name", "")},
                        {"nodePort", p.value("nodePort", 0)},
                        {"port", p["port"]},
                        {"protocol", p["protocol"]},
                        {"targetPort", target(p["targetPort"])}});
    }
    const nlohmann::json selector = orNull(s["spec"].value("selector", nlohmann::json()));
    const std::string name = s["metadata"]["name"];
    EXPECT_EQ(page["items"][i], (nlohmann::json{{"clusterIP", s["spec"]["clusterIP"]},
                                                {"name", name},
                                                {"namespace", "default"},
                                                {"ports", ports},
                                                {"selector", selector},
                                                {"type", s["spec"]["type"]}}));
    nlohmann::json ips = s["spec"].value("externalIPs", nlohmann::json());
    EXPECT_EQ(
        nlohmann::json::parse(call("get_service", {{"namespace", "default"}, {"name", name}}).text),
        (nlohmann::json{
            {"annotations", orNull(s["metadata"].value("annotations", nlohmann::json()))},
            {"clusterIP", s["spec"]["clusterIP"]},
            {"createdAt", createdAt(s)},
            {"externalIPs", ips.empty() ? nlohmann::json() : ips},
            {"labels", orNull(s["metadata"].value("labels", nlohmann::json()))},
            {"name", name},
            {"namespace", "default"},
            {"ports", detail},
            {"selector", selector},
            {"type", s["spec"]["type"]}}))
        << name;
  }
  EXPECT_EQ(page["items"][1]["ports"][0]["targetPort"], 0) << "edge's named port";
}

TEST_F(NamespaceToolsTest, CreateServiceRefusesBeforeConnecting) {
  const Json base = {{"namespace", "default"},
                     {"name", "w"},
                     {"port", 80},
                     {"target_port", 8080},
                     {"selector", {{"app", "w"}}}};
  struct Case {
    std::string key;
    Json value;
    std::string want;
  };
  const Case cases[] = {
      {"selector", {{"app", 1}}, "argument selector values must be strings"},
      {"selector", "app=w", "argument selector must be an object with string values"},
      {"port", "80", "argument port must be an integer"},
      // 4294967376 is 80 in its low 32 bits.
      {"port", 4294967376LL, "argument port is out of range (got 4294967376)"},
      {"target_port", -2147483649LL, "argument target_port is out of range (got -2147483649)"},
  };
  for (const Case& c : cases) {
    Json args = base;
    args[c.key] = c.value;
    Call r = call("create_service", args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.want);
  }
  ASSERT_OK_AND_ASSIGN(nlohmann::json log, api_->Requests());
  EXPECT_TRUE(log.empty()) << log.dump();
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "create_service", base),
            "Create service default/w (port 80 -> 8080)");
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "get_namespace", Json::object()),
            R"(Get details of namespace "")");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
