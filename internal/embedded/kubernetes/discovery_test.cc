/*
 * Holds list_api_resources and can_i to what kubectl says about the same API server. For the
 * listing, kubectl's table and the tool's JSON are both turned into strings of cells joined by
 * bars, so that whole lists can be compared. For access checks, kubectl's answer line is rebuilt
 * from the tool's result. Further tests pin down what kubectl cannot show: the filters and counts,
 * the attributes sent in a review, the error texts and the previews. Faults and access rules set
 * on the API server stay in force for the calls after them, so the order of steps within a test
 * matters.
 */
#include <algorithm>
#include <cctype>
#include <sstream>
#include <tuple>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/tools_fixture.h"

namespace kestrova::embedded::kubernetes {
namespace {

using nlohmann::json;

// Adds the conversions that bring both sides to one form: kubectlRows cuts up the printed table,
// and ourRows builds the same strings from the tool's items.
class DiscoveryToolsTest : public KubeToolsTest {
 protected:
  // An error result is recorded as a test failure with its text, and a null value is returned
  // instead of parsing text that may not be JSON.
  json result(const std::string& tool, const Json& args) {
    Call r = call(tool, args);
    EXPECT_FALSE(r.is_error) << r.text;
    return r.is_error ? json() : json::parse(r.text);
  }
  // The rows of `kubectl api-resources -o wide` as its columns read
  // (short names may be blank, so columns are cut where the header puts
  // them).
  std::vector<std::string> kubectlRows(std::string* errors) {
    // Anything that is not a table row is appended to *errors. The string is not cleared here, so
    // a caller that uses it twice must do so.
    std::string out = kubectl("api-resources -o wide");
    std::istringstream in(out);
    std::string line, header;
    std::vector<std::string> rows;
    // Start offsets of the columns, taken from the header line. While it is empty no header has
    // been seen, and no line can be cut yet.
    std::vector<size_t> at;
    while (std::getline(in, line)) {
      // The trailing space tells the header from other lines that merely begin with the same
      // letters.
      if (line.starts_with("NAME ")) {
        for (const char* col :
             {"NAME", "SHORTNAMES", "APIVERSION", "NAMESPACED", "KIND", "VERBS", "CATEGORIES"})
          at.push_back(line.find(col));
        continue;
      }
      // Log lines in klog's format start with a severity letter and a digit, as in "E0102". The
      // size check comes first so that line[1] exists. Resource names are lower case and so cannot
      // be mistaken for one.
      const bool klog = line.size() > 1 &&
                        std::string_view("EWI").find(line[0]) != std::string_view::npos &&
                        std::isdigit(line[1]);
      // A line before the header cannot be a row either, so it counts as an error too.
      if (at.empty() || klog || line.starts_with("error: ")) {
        *errors += line + "\n";
        continue;
      }
      std::string row;
      // The loop stops one short of the end. CATEGORIES is looked up only to mark where the VERBS
      // cell ends and is not compared itself.
      for (size_t i = 0; i + 1 < at.size(); ++i) {
        std::string cell = line.substr(at[i], at[i + 1] - at[i]);
        // For a blank cell find_last_not_of gives npos, and adding 1 wraps to 0, so the whole cell
        // is erased. A cell of "po   " gives 1 + 1 = 2 and keeps "po".
        cell.erase(cell.find_last_not_of(' ') + 1);
        row += cell + "|";
      }
      rows.push_back(row);
    }
    return rows;
  }
  // Our rows in kubectl's layout and order (kubectl sorts by group, then
  // by name).
  static std::vector<std::string> ourRows(const json& items) {
    // Sorts a copy, so the caller's items keep the order the tool returned.
    std::vector<json> sorted(items.begin(), items.end());
    // Core resources have an empty group and therefore come first, as in kubectl's table.
    std::stable_sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) {
      return std::tie(a["group"], a["resource"]) < std::tie(b["group"], b["resource"]);
    });
    std::vector<std::string> rows;
    for (const json& r : sorted) {
      // A null list gives an empty string, matching a blank cell. The entries are sorted before
      // joining, so the order in which the server lists them has no effect on our side; kubectl's
      // cell is compared as printed.
      auto join = [](const json& list) {
        std::vector<std::string> v;
        if (list.is_array())
          for (const json& s : list) v.push_back(s);
        std::sort(v.begin(), v.end());
        std::string out;
        for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
        return out;
      };
      // The APIVERSION column shows a bare version for core resources and group/version for
      // others: "v1" for pods, "apps/v1" for deployments.
      const std::string g = r["group"];
      rows.push_back(r["resource"].get<std::string>() + "|" + join(r["shortNames"]) + "|" +
                     (g.empty() ? "" : g + "/") + r["version"].get<std::string>() + "|" +
                     (r["namespaced"].get<bool>() ? "true" : "false") + "|" +
                     r["kind"].get<std::string>() + "|" + join(r["verbs"]) + "|");
    }
    return rows;
  }
};

// Compares the full listing twice, before and after a custom resource is added, so a listing
// cached from the first call would fail the second comparison.
TEST_F(DiscoveryToolsTest, RowsEqualKubectlAPIResources) {
  std::string errors;
  std::vector<std::string> theirs = kubectlRows(&errors);
  // Guards against an empty or unreadable kubectl output, which an equally empty list from the
  // tool would match.
  ASSERT_GT(theirs.size(), 10u) << errors;
  json ours = result("list_api_resources", Json::object());
  EXPECT_EQ(ourRows(ours["items"]), theirs);
  // Without filters nothing is held back, so the two counts must agree.
  EXPECT_EQ(ours["returned"], ours["total"]);
  EXPECT_FALSE(ours.contains("warning"));
  for (const json& r : ours["items"]) {
    // Subresources such as pods/log must not appear as rows.
    EXPECT_EQ(r["resource"].get<std::string>().find('/'), std::string::npos);
    if (r["resource"] == "pods" && r["group"] == "") {
      EXPECT_EQ(r["singular"], "pod");
    }
    // Secrets have no short names, and the tool reports that as null rather than an empty array.
    if (r["resource"] == "secrets") {
      EXPECT_TRUE(r["shortNames"].is_null());
    }
  }
  // A new custom resource shows at once (discovery is read on every call),
  // once, in its group's preferred version.
  ASSERT_NE(
      create(json::parse(
                 R"({"apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "rollouts.argoproj.io"}, "spec": {"group": "argoproj.io", "scope": "Namespaced",
    "names": {"plural": "rollouts", "singular": "rollout", "kind": "Rollout", "shortNames": ["ro"]},
    "versions": [{"name": "v1alpha1", "served": true, "storage": true, "schema": {"openAPIV3Schema": {"type": "object"}}},
                 {"name": "v1alpha0", "served": true, "storage": false, "schema": {"openAPIV3Schema": {"type": "object"}}}]}})"))
          .find("created"),
      std::string::npos);
  // kubectlRows appends to this string, so lines from the first run have to go before the second.
  errors.clear();
  EXPECT_EQ(ourRows(result("list_api_resources", Json::object())["items"]), kubectlRows(&errors))
      << errors;
  // The upper-case filter still finds argoproj.io. One row is expected although the definition
  // serves two versions, because only the first one listed is kept.
  json argo = result("list_api_resources", {{"api_group_contains", "ARGO"}});
  ASSERT_EQ(argo["items"].size(), 1u);
  EXPECT_EQ(argo["items"][0],
            json({{"group", "argoproj.io"},
                  {"version", "v1alpha1"},
                  {"kind", "Rollout"},
                  {"resource", "rollouts"},
                  {"singular", "rollout"},
                  {"namespaced", true},
                  {"shortNames", {"ro"}},
                  {"verbs", {"create", "delete", "get", "list", "patch", "update"}}}));
  // The total counts rows before the filter. It grows by exactly one over the first listing, which
  // again shows that v1alpha0 added no row.
  EXPECT_EQ(argo["total"], ours["total"].get<int>() + 1);
}

// Takes the unfiltered listing as the baseline and works out each expected result from it, so the
// test does not depend on which groups the server has.
TEST_F(DiscoveryToolsTest, GroupFilters) {
  json all = result("list_api_resources", Json::object());
  struct Case {
    Json args;
    // Decides from a row's group alone whether the row should survive the filters in args.
    std::function<bool(const std::string&)> keep;
  };
  // The cases cover the "core" alias, the case-sensitive exact match and the case-insensitive
  // substring. The batch case needs both filters to hold and so keeps nothing, as "batch" does not
  // contain "k8s". A group of 5 is not a string and counts as not given, so every row stays.
  const std::vector<Case> cases = {
      {{{"group", "core"}}, [](const std::string& g) { return g.empty(); }},
      {{{"group", "apps"}}, [](const std::string& g) { return g == "apps"; }},
      {{{"group", "Apps"}}, [](const std::string&) { return false; }},
      {{{"api_group_contains", "APPS"}}, [](const std::string& g) { return g == "apps"; }},
      {{{"api_group_contains", "k8s.io"}},
       [](const std::string& g) { return g.find("k8s.io") != std::string::npos; }},
      {{{"group", "batch"}, {"api_group_contains", "k8s"}},
       [](const std::string&) { return false; }},
      {{{"group", 5}}, [](const std::string&) { return true; }},
  };
  for (const Case& c : cases) {
    // An explicit array makes a case without matches expect [] and not null. Rows are added in the
    // baseline's order, which filtering must preserve.
    json want = json::array();
    for (const json& r : all["items"])
      if (c.keep(r["group"])) want.push_back(r);
    json got = result("list_api_resources", c.args);
    EXPECT_EQ(got["items"], want) << c.args.dump();
    EXPECT_TRUE(got["items"].is_array()) << c.args.dump();
    EXPECT_EQ(got["returned"], want.size()) << c.args.dump();
    EXPECT_EQ(got["total"], all["total"]) << c.args.dump();
  }
  // The note quotes its filters, so an empty one shows as "" and the caller can see that it was
  // not set.
  json none = result("list_api_resources", {{"group", "Apps"}});
  EXPECT_EQ(none["note"], fmt::format("Returned 0 of the {} API resources this cluster serves; "
                                      "filters: group=\"Apps\" api_group_contains=\"\".",
                                      all["total"].get<int>()));
  // Both filters are given here, and the preview names the group alone.
  EXPECT_EQ(preview("list_api_resources", {{"group", "apps"}, {"api_group_contains", "x"}}),
            "List the API resources in group apps");
  EXPECT_EQ(preview("list_api_resources", {{"api_group_contains", "argo"}}),
            "List the API resources whose group contains \"argo\"");
  EXPECT_EQ(preview("list_api_resources", Json::object()),
            "List the API resources this cluster serves");
}

// A metrics group that fails leaves the rows that could be read, as
// kubectl lists them, and a warning naming what kubectl's error names.
TEST_F(DiscoveryToolsTest, PartialDiscoveryWarnsAsKubectlDoes) {
  // From here on the metrics group answers with an error while the other groups stay readable.
  ASSERT_OK(api_->SetMetrics("503"));
  std::string errors;
  std::vector<std::string> theirs = kubectlRows(&errors);
  const std::string lead = "error: ";
  // kubectl may print log lines before its final error, so the text is searched for the prefix
  // rather than taken from the start.
  const size_t at = errors.find(lead);
  ASSERT_NE(at, std::string::npos) << errors << "rows: " << theirs.size();
  std::string named = errors.substr(at + lead.size());
  // Cuts the message at the end of its line, leaving only what follows "error: ". The same words
  // must appear inside the parentheses of the tool's warning.
  named.erase(named.find('\n'));
  EXPECT_NE(named.find("metrics.k8s.io/v1beta1"), std::string::npos) << named;
  json ours = result("list_api_resources", Json::object());
  // The rows that could be read must still agree with kubectl's; a partial discovery is not an
  // error for the tool.
  EXPECT_EQ(ourRows(ours["items"]), theirs);
  EXPECT_EQ(ours["warning"],
            "Discovery was partial: some API groups could not be read, so this list may be "
            "incomplete. (" +
                named + ")");

  // Without the group list nothing can be read at all.
  ASSERT_OK(api_->AddFault(R"({"path": "/apis", "status": 500, "message": "etcd is down"})"));
  // Set up last, since this fault turns the whole call into an error and would spoil the
  // comparisons above.
  Call failed = call("list_api_resources", Json::object());
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "failed to read server resources: etcd is down");
}

// can_i against `kubectl auth can-i` on the same rules: the same answer,
// and kubectl's reason where it prints one.
TEST_F(DiscoveryToolsTest, CanIAnswersAsKubectlAuthCanI) {
  // The rules cover a grant with its own reason, one limited to the object name web, an explicit
  // denial and a wildcard verb. The outer reason serves requests that no rule matches.
  ASSERT_OK(api_->SetAccessRules(json::parse(R"({"reason": "no rule grants it", "rules": [
    {"verbs": ["get", "list"], "apiGroups": ["apps"], "resources": ["deployments"], "namespaces": ["prod"], "reason": "RBAC: allowed by RoleBinding \"dev/prod\""},
    {"verbs": ["get"], "apiGroups": [""], "resources": ["pods"], "resourceNames": ["web"], "namespaces": ["prod"]},
    {"verbs": ["delete"], "apiGroups": [""], "resources": ["secrets"], "deny": true, "reason": "secrets are off limits"},
    {"verbs": ["*"], "apiGroups": [""], "resources": ["nodes"]}]})")));
  // Pairs the tool's arguments with the kubectl words that ask the same question.
  struct Case {
    Json args;
    std::string kubectl_args;
  };
  // The resource is given as a plural, a short name and resource.group, so resolution is compared
  // along with the verdict. Where no namespace is passed, kubectl needs -A, since it would
  // otherwise ask about its current namespace. The pods cases ask for web, for api and for no
  // name, because that rule covers web alone.
  const std::vector<Case> cases = {
      {{{"verb", "get"}, {"resource", "deployments"}, {"namespace", "prod"}},
       "get deployments -n prod"},
      {{{"verb", "list"}, {"resource", "deploy"}, {"namespace", "prod"}}, "list deploy -n prod"},
      {{{"verb", "delete"}, {"resource", "deployments"}, {"namespace", "prod"}},
       "delete deployments -n prod"},
      {{{"verb", "get"}, {"resource", "deployments.apps"}, {"namespace", "other"}},
       "get deployments.apps -n other"},
      {{{"verb", "get"}, {"resource", "deployments"}}, "get deployments -A"},
      {{{"verb", "get"}, {"resource", "pods"}, {"namespace", "prod"}, {"name", "web"}},
       "get pods/web -n prod"},
      {{{"verb", "get"}, {"resource", "pods"}, {"namespace", "prod"}, {"name", "api"}},
       "get pods/api -n prod"},
      {{{"verb", "get"}, {"resource", "pods"}, {"namespace", "prod"}}, "get pods -n prod"},
      {{{"verb", "delete"}, {"resource", "secrets"}, {"namespace", "default"}},
       "delete secrets -n default"},
      {{{"verb", "patch"}, {"resource", "no"}}, "patch nodes -A"},
      {{{"verb", "*"}, {"resource", "pods"}, {"namespace", "prod"}}, "'*' pods -n prod"},
  };
  for (const Case& c : cases) {
    std::string theirs = kubectl("auth can-i " + c.kubectl_args);
    // The trailing newline has to go first, or the search for the last line below would find an
    // empty one.
    theirs.erase(theirs.find_last_not_of('\n') + 1);
    if (size_t nl = theirs.rfind('\n'); nl != std::string::npos)
      theirs = theirs.substr(nl + 1);  // after a warning
    json ours = result("can_i", c.args);
    // Rebuilds kubectl's answer line: a plain "yes", or "no" followed by the reason and the
    // evaluation error where they are not empty. Deleting secrets gives "no - secrets are off
    // limits". A reason that comes with "yes" is not printed by kubectl and is checked separately
    // below.
    std::string said = ours["allowed"].get<bool>() ? "yes" : "no";
    if (!ours["allowed"].get<bool>()) {
      if (!ours["reason"].get<std::string>().empty())
        said += " - " + ours["reason"].get<std::string>();
      if (!ours["evaluationError"].get<std::string>().empty())
        said += " - " + ours["evaluationError"].get<std::string>();
    }
    EXPECT_EQ(said, theirs) << c.args.dump();
  }
  // Here a rule denies the request outright, so denied is true. In the next check no rule grants
  // the access, so allowed is false and denied must be false too.
  json denied =
      result("can_i", {{"verb", "delete"}, {"resource", "secrets"}, {"namespace", "default"}});
  EXPECT_EQ(denied["denied"], true);
  EXPECT_EQ(
      result("can_i",
             {{"verb", "get"}, {"resource", "deployments"}, {"namespace", "other"}})["denied"],
      false);
  EXPECT_EQ(result("can_i",
                   {{"verb", "get"}, {"resource", "deployments"}, {"namespace", "prod"}})["reason"],
            "RBAC: allowed by RoleBinding \"dev/prod\"");

  // Replaces the earlier rules. No reason is set this time, so the evaluation error alone explains
  // the refusal, both in the tool's result and in kubectl's line.
  ASSERT_OK(api_->SetAccessRules(
      json::parse(R"({"rules": [], "evaluationError": "webhook timed out"})")));
  EXPECT_EQ(
      result("can_i",
             {{"verb", "get"}, {"resource", "pods"}, {"namespace", "prod"}})["evaluationError"],
      "webhook timed out");
  EXPECT_EQ(kubectl("auth can-i get pods -n prod"), "no - webhook timed out\n");
}

// Checks what goes over the wire as well as what is reported back: the review must carry the
// resolved resource, not the words the caller used.
TEST_F(DiscoveryToolsTest, CanISendsTheResolvedAttributes) {
  mark();
  // The short name "no" becomes nodes. Nodes are not namespaced, so the "prod" passed here must
  // vanish from the question.
  json ours = result(
      "can_i", {{"verb", "get"}, {"resource", "no"}, {"namespace", "prod"}, {"name", "node-1"}});
  EXPECT_EQ(ours, json({{"allowed", true},
                        {"denied", false},
                        {"evaluationError", ""},
                        {"reason",
                         "RBAC: allowed by ClusterRoleBinding \"cluster-admin\" of ClusterRole "
                         "\"cluster-admin\" to Group \"system:masters\""},
                        {"checked",
                         {{"verb", "get"},
                          {"group", ""},
                          {"version", "v1"},
                          {"resource", "nodes"},
                          {"namespace", ""},
                          {"name", "node-1"}}}}));
  // A Kind is accepted too: "Deployment" resolves to deployments in group apps, and the namespace
  // is kept because the resource has one.
  ours = result("can_i", {{"verb", "watch"}, {"resource", "Deployment"}, {"namespace", "prod"}});
  EXPECT_EQ(ours["checked"], json({{"verb", "watch"},
                                   {"group", "apps"},
                                   {"version", "v1"},
                                   {"resource", "deployments"},
                                   {"namespace", "prod"},
                                   {"name", ""}}));
  std::vector<json> posts =
      requests("POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews");
  // One post for each of the two calls above. The count has to be right before the bodies are read
  // by index.
  ASSERT_EQ(posts.size(), 2u);
  // The whole spec is compared, so a stray empty key would fail. The nodes review has no namespace
  // key and the deployments review no name key, though "checked" shows both as empty strings.
  EXPECT_EQ(
      json::parse(posts[0]["body"].get<std::string>())["spec"],
      json::parse(
          R"({"resourceAttributes": {"verb": "get", "group": "", "version": "v1", "resource": "nodes", "name": "node-1"}})"));
  EXPECT_EQ(
      json::parse(posts[1]["body"].get<std::string>())["spec"],
      json::parse(
          R"({"resourceAttributes": {"verb": "watch", "group": "apps", "version": "v1", "resource": "deployments", "namespace": "prod"}})"));

  // An absent argument and an empty one are refused with different messages.
  EXPECT_EQ(call("can_i", {{"resource", "pods"}}).text, "missing required argument: verb");
  EXPECT_EQ(call("can_i", {{"verb", "get"}, {"resource", ""}}).text,
            "argument resource must not be empty");
  // The server's message must reach the caller behind the tool's own prefix, and a refused review
  // must not be read as "not allowed".
  ASSERT_OK(api_->AddFault(
      R"({"path": "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", "status": 403, "reason": "Forbidden", "message": "no reviews for you"})"));
  EXPECT_EQ(call("can_i", {{"verb", "get"}, {"resource", "pods"}}).text,
            "failed to run access review: no reviews for you");
  EXPECT_EQ(
      preview(
          "can_i",
          {{"verb", "get"}, {"resource", "deployments"}, {"namespace", "prod"}, {"name", "web"}}),
      "Check whether these credentials may get deployments prod/web");
  // Previews have to work on incomplete arguments, so placeholders show up where verb or resource
  // is missing.
  EXPECT_EQ(preview("can_i", {{"resource", "pods"}, {"namespace", "prod"}}),
            "Check whether these credentials may <verb> pods in namespace prod");
  EXPECT_EQ(preview("can_i", Json::object()),
            "Check whether these credentials may <verb> <resource>");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
