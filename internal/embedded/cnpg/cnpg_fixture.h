// Test-only: a CloudNative-PG cluster as the operator leaves it, on the fake
// Kubernetes API server. Seed() puts in the postgresql.cnpg.io kinds (and
// the Prometheus operator's PodMonitor),
// the namespace "db" and the cluster "pg" of three instances (pg-1 the
// primary, pg-2 and pg-3 ready replicas), its TLS secrets (real
// certificates made by openssl, valid 30 days, with their keys), a
// completed Backup and a ScheduledBackup, and a few log lines per instance.
//
//   ASSERT_OK_AND_ASSIGN(auto f, CNPGFixture::Start(dir.Path()));
//   ASSERT_OK(f->Seed());
//   auto p = cnpg::New(nullptr, {{"kubeconfig_inline", f->Kubeconfig()}}, nullptr);
//
// Not thread-safe: one test thread drives it.
#ifndef KESTROVA_INTERNAL_EMBEDDED_CNPG_CNPG_FIXTURE_H_
#define KESTROVA_INTERNAL_EMBEDDED_CNPG_CNPG_FIXTURE_H_

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "lib/base/base64.h"
#include "lib/kube/client.h"
#include "lib/testing/testing.h"
#include "test/kubeapi/cc/fake_kubeapi.h"

namespace kestrova::embedded::cnpg {

// Start brings up the server and a client, Seed fills the server, and the accessors then look at
// what a provider did to it. Seed has to come before the code under test, both for the objects it
// finds and for Requests to count from the right place.
class CNPGFixture {
 public:
  using Value = lib::json::Value;
  static lib::base::Result<std::unique_ptr<CNPGFixture>> Start(const std::filesystem::path& dir) {
    std::unique_ptr<CNPGFixture> f(new CNPGFixture());
    f->dir_ = dir;
    ASSIGN_OR_RETURN(f->api_, test::kubeapi::FakeKubeAPI::Start(dir / "kubeapi"));
    ASSIGN_OR_RETURN(std::string path, f->api_->WriteKubeconfig(dir / "kubeconfig"));
    f->kubeconfig_ = lib::testing::ReadFile(path);
    // The client is built from the inline kubeconfig, the same credential a provider under test is
    // given, so a broken kubeconfig already fails here.
    kubeclient::Credentials creds = {{"kubeconfig_inline", f->kubeconfig_}};
    ASSIGN_OR_RETURN(auto cfg,
                     kubeclient::RESTConfig(lib::base::Context::Background(), &creds, "", nullptr));
    ASSIGN_OR_RETURN(f->client_, lib::kube::Client::New(lib::kube::FromClientConfig(cfg)));
    return f;
  }

  const std::string& Kubeconfig() const { return kubeconfig_; }
  test::kubeapi::FakeKubeAPI& API() { return *api_; }
  const lib::kube::Client& Client() const { return *client_; }

  lib::base::Result<Value> Get(const std::string& resource, const std::string& name) const {
    return client_->Get(lib::base::Context::Background(),
                        {.gvr = gvr(resource), .namespace_ = "db", .name = name});
  }
  lib::base::Result<Value> List(const std::string& resource) const {
    return client_->List(lib::base::Context::Background(),
                         {.gvr = gvr(resource), .namespace_ = "db"});
  }
  // The requests since Seed of `method` to paths holding `part`.
  int Requests(const std::string& method, const std::string& part) const {
    auto log = api_->Requests();
    int n = 0;
    // An unreadable log gives -1, so a test that expects 0 requests can't pass by accident.
    if (!log) return -1;
    for (size_t i = seeded_; i < log->size(); ++i) {
      const Value& e = (*log)[i];
      // `part` may stand anywhere in the path, so "backups" also counts requests to
      // "scheduledbackups"; "/backups" keeps them apart.
      if (e.value("method", "") == method && e.value("path", "").find(part) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  // Follows the order Kubernetes asks for: definitions before objects of those kinds, the
  // namespace before what lives in it. The first failing step ends it with that error.
  lib::base::Status Seed() {
    // The names below are fixed, so a second Seed would clash with the objects of the first
    // without this.
    RETURN_IF_ERROR(api_->Reset());
    const std::pair<const char*, const char*> kinds[] = {{"Cluster", "postgresql.cnpg.io"},
                                                         {"Backup", "postgresql.cnpg.io"},
                                                         {"ScheduledBackup", "postgresql.cnpg.io"},
                                                         {"Pooler", "postgresql.cnpg.io"},
                                                         {"PodMonitor", "monitoring.coreos.com"}};
    for (const auto& [kind, group] : kinds) {
      // The plural is the lower-cased kind plus "s", and Kubernetes wants a definition named
      // plural.group: "ScheduledBackup" gives "scheduledbackups.postgresql.cnpg.io".
      std::string lower = kind;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
      RETURN_IF_ERROR(create("", "customresourcedefinitions",
                             {{"apiVersion", "apiextensions.k8s.io/v1"},
                              {"kind", "CustomResourceDefinition"},
                              {"metadata", {{"name", lower + "s." + group}}},
                              {"spec",
                               {{"group", group},
                                {"scope", "Namespaced"},
                                {"names", {{"kind", kind}, {"plural", lower + "s"}}},
                                {"versions", {{{"name", "v1"}}}}}}}));
    }
    RETURN_IF_ERROR(
        create("", "namespaces",
               {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "db"}}}}));
    const Value archiving = {{"type", "ContinuousArchiving"},
                             {"status", "True"},
                             {"reason", "ContinuousArchivingSuccess"},
                             {"message", "Continuous archiving is working"}};
    // The fixture starts no operator, so the status one would write is part of the create. It has
    // no `image`, which makes StatusView fall back to spec.imageName.
    RETURN_IF_ERROR(
        create("db", "clusters",
               {{"apiVersion", "postgresql.cnpg.io/v1"},
                {"kind", "Cluster"},
                {"metadata", {{"name", "pg"}}},
                {"spec",
                 {{"instances", 3},
                  {"imageName", "ghcr.io/cloudnative-pg/postgresql:16.4"},
                  {"storage", {{"size", "10Gi"}}},
                  {"backup", {{"barmanObjectStore", {{"destinationPath", "s3://backups/pg"}}}}}}},
                {"status",
                 {{"phase", "Cluster in healthy state"},
                  {"instances", 3},
                  {"readyInstances", 3},
                  {"currentPrimary", "pg-1"},
                  {"targetPrimary", "pg-1"},
                  {"firstRecoverabilityPoint", "2026-12-20T00:00:00Z"},
                  {"lastSuccessfulBackup", "2026-12-27T00:00:00Z"},
                  {"conditions", {archiving}},
                  {"certificates",
                   {{"serverCASecret", "pg-ca"},
                    {"serverTLSSecret", "pg-server"},
                    {"clientCASecret", "pg-ca"},
                    {"replicationTLSSecret", "pg-replication"}}}}}}));
    // Names, count and roles have to agree with the Cluster above: three ready instances, with
    // "pg-1" as the primary. Change one and the other must follow.
    for (int i = 1; i <= 3; ++i) {
      const std::string name = "pg-" + std::to_string(i);
      RETURN_IF_ERROR(create(
          "db", "pods",
          {{"apiVersion", "v1"},
           {"kind", "Pod"},
           {"metadata",
            {{"name", name},
             {"labels",
              {{"cnpg.io/cluster", "pg"},
               {"cnpg.io/podRole", "instance"},
               {"cnpg.io/instanceRole", i == 1 ? "primary" : "replica"}}}}},
           {"spec",
            {{"nodeName", "node-1"},
             {"containers", {{{"name", "postgres"}, {"image", "postgres"}}}}}},
           {"status",
            {{"phase", "Running"}, {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}}));
      // The lines carry the pod's name, so a test can tell whose log it got.
      RETURN_IF_ERROR(
          api_->SetLogs({{"namespace", "db"},
                         {"pod", name},
                         {"container", "postgres"},
                         {"lines", {"starting " + name + "\n", "ready " + name + "\n"}}}));
    }
    // These are the secrets that the Cluster's status.certificates names. There are three for four
    // entries, because "pg-ca" serves as both server and client CA.
    for (const char* secret : {"pg-ca", "pg-server", "pg-replication"}) {
      RETURN_IF_ERROR(tlsSecret(secret));
    }
    RETURN_IF_ERROR(
        create("db", "backups",
               {{"apiVersion", "postgresql.cnpg.io/v1"},
                {"kind", "Backup"},
                {"metadata", {{"name", "pg-nightly-1"}}},
                {"spec", {{"cluster", {{"name", "pg"}}}, {"method", "barmanObjectStore"}}},
                {"status",
                 {{"phase", "completed"},
                  {"startedAt", "2026-12-27T00:00:00Z"},
                  {"stoppedAt", "2026-12-27T00:05:00Z"}}}}));
    // The schedule has six fields with seconds first, so "0 0 0 * * *" is midnight daily. With no
    // `suspend` in the spec, list_backups shows false for it.
    RETURN_IF_ERROR(
        create("db", "scheduledbackups",
               {{"apiVersion", "postgresql.cnpg.io/v1"},
                {"kind", "ScheduledBackup"},
                {"metadata", {{"name", "pg-nightly"}}},
                {"spec", {{"cluster", {{"name", "pg"}}}, {"schedule", "0 0 0 * * *"}}}}));
    // Has to stay last: the length of the log here is where Requests starts counting, and a
    // seeding request made after it would look like one from the code under test.
    ASSIGN_OR_RETURN(Value log, api_->Requests());
    seeded_ = log.size();
    return {};
  }

  // The base64 of the server secret's key, to check that no result holds it.
  const std::string& ServerKeyB64() const { return server_key_b64_; }

 private:
  CNPGFixture() = default;

  // Resources not named here fall into the core group, which suits pods, secrets and namespaces.
  // Another kind, such as "poolers", needs its own line before a test can Get or List it.
  static lib::kube::GroupVersionResource gvr(const std::string& resource) {
    if (resource == "customresourcedefinitions") return {"apiextensions.k8s.io", "v1", resource};
    if (resource == "clusters" || resource == "backups" || resource == "scheduledbackups") {
      return {"postgresql.cnpg.io", "v1", resource};
    }
    return {"", "v1", resource};
  }

  // An empty `ns` is for cluster-wide objects. Otherwise it places the object, since the metadata
  // Seed passes names no namespace.
  lib::base::Status create(const std::string& ns, const std::string& resource, const Value& obj) {
    ASSIGN_OR_RETURN(Value created, client_->Create(lib::base::Context::Background(),
                                                    {.gvr = gvr(resource), .namespace_ = ns}, obj));
    (void)created;
    return {};
  }

  // Makes a self-signed P-256 certificate with its own key per secret, so code that parses
  // certificates has real ones to read. "pg-server" is therefore not issued by "pg-ca".
  lib::base::Status tlsSecret(const std::string& name) {
    const std::string key = (dir_ / (name + ".key")).string();
    const std::string crt = (dir_ / (name + ".crt")).string();
    // -nodes leaves the key unencrypted, so openssl asks for no passphrase. 2>&1 puts its messages
    // into r.out, which the failure below reports.
    auto r = lib::testing::RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key +
        " -out " + crt + " -days 30 -subj /CN=" + name +
        " -addext subjectAltName=DNS:pg-rw,DNS:pg-rw.db.svc 2>&1");
    if (r.status != 0) return lib::base::Fail("openssl: " + r.out);
    const std::string key_b64 = lib::base::Base64Encode(lib::testing::ReadFile(key));
    if (name == "pg-server") server_key_b64_ = key_b64;
    const std::string crt_b64 = lib::base::Base64Encode(lib::testing::ReadFile(crt));
    Value data = {{"tls.crt", crt_b64}, {"tls.key", key_b64}};
    // The CA secret goes by other key names, so the pair is replaced, not extended.
    if (name == "pg-ca") data = {{"ca.crt", crt_b64}, {"ca.key", key_b64}};
    return create("db", "secrets",
                  {{"apiVersion", "v1"},
                   {"kind", "Secret"},
                   {"metadata", {{"name", name}}},
                   {"type", "kubernetes.io/tls"},
                   {"data", data}});
  }

  std::filesystem::path dir_;
  // Declared before client_, so the client is destroyed first, while its server still exists.
  std::unique_ptr<test::kubeapi::FakeKubeAPI> api_;
  std::unique_ptr<lib::kube::Client> client_;
  std::string kubeconfig_;
  std::string server_key_b64_;
  // Length of the request log when Seed ended; 0 before that, which makes Requests count from the
  // start.
  size_t seeded_ = 0;
};

}  // namespace kestrova::embedded::cnpg

#endif  // KESTROVA_INTERNAL_EMBEDDED_CNPG_CNPG_FIXTURE_H_
