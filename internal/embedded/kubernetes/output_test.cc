// The shared argument readers, list arguments, object shapes and the
// resolution of a resource argument, as one table of cases.
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/internal.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace kube = lib::kube;
using lib::json::Value;

// Folds success and failure into one string, so a table row can expect either with a plain
// comparison.
std::string text(const base::Result<std::string>& r) {
  return r ? *r : "error: " + r.error().Message();
}
// For results whose value has no ready text form: success gives just "ok", and only the error
// message is compared.
template <typename T>
std::string errText(const base::Result<T>& r) {
  return r ? "ok" : "error: " + r.error().Message();
}

// Each case turns its input into a text; the texts are what the agent sees.
struct Case {
  std::string name;
  // Called in the loop at the end of the test, while the table and its locals still exist, so a
  // case may capture a local by reference.
  std::function<std::string()> run;
  std::string want;
};

// A small fixed cluster for the resolution cases. The core group has an empty name, and apps holds
// the deployments that those cases look up by plural, short and dotted names.
kube::DiscoveryResult discovery() {
  return {
      .lists = {
          {.group = "",
           .version = "v1",
           .resources = {{.name = "pods",
                          .singular = "pod",
                          .kind = "Pod",
                          .namespaced = true,
                          .short_names = {"po"}}}},
          {.group = "apps",
           .version = "v1",
           .resources = {{.name = "deployments",
                          .singular = "deployment",
                          .kind = "Deployment",
                          .namespaced = true,
                          .short_names = {"deploy"}}}},
          {.group = "batch",
           .version = "v1",
           .resources = {{.name = "jobs", .singular = "job", .kind = "Job", .namespaced = true}}},
      }};
}

// Builds a new mapper over the fixed discovery for each call, so no case depends on what an
// earlier one looked up. The text carries group, version, resource and scope, so an error in any
// of them shows.
std::string resolve(const std::string& resource, const std::string& group,
                    const std::string& version) {
  kube::Mapper m(
      [](const base::Context&) -> base::Result<kube::DiscoveryResult> { return discovery(); });
  base::Result<Resolved> r = ResolveTarget(m, resource, group, version);
  if (!r) return "error: " + r.error().Message();
  return kube::ResourceText(r->gvr) + (r->namespaced ? " namespaced" : " cluster");
}

// Reads the limit through ListOptionsFromArgs, which covers the hand-over into the options as well
// as the default.
std::string limitOf(const Json& a) { return std::to_string(ListOptionsFromArgs(a).limit); }
// Keys are printed in alphabetical order, so the expected texts below list them that way and not
// in the order they were set.
std::string dump(const Value& v) { return v.dump(); }

TEST(OutputTest, EdgeCases) {
  const Json big = Json::parse("{\"limit\": 5000}");
  const Case cases[] = {
      // Limits: anything but a positive number is the default.
      {"limit absent", [] { return limitOf(Json::object()); }, "200"},
      {"limit 0",
       [] {
         // Zero is read as an integer and then replaced, since the default applies to n <= 0 and
         // not only to an absent limit.
         return limitOf({{"limit", 0}});
       },
       "200"},
      {"limit negative",
       [] {
         return limitOf({{"limit", -3}});
       },
       "200"},
      {"limit text",
       [] {
         // Text is not converted, even when it spells a number: "5" gives 200, not 5.
         return limitOf({{"limit", "5"}});
       },
       "200"},
      {"limit bool",
       [] {
         return limitOf({{"limit", true}});
       },
       "200"},
      {"limit null",
       [] {
         return limitOf({{"limit", nullptr}});
       },
       "200"},
      {"limit 2.9",
       [] {
         // The fraction is cut off, not rounded: 2.9 becomes 2, which is positive and so is kept.
         return limitOf({{"limit", 2.9}});
       },
       "2"},
      {"limit 5000", [&] { return limitOf(big); }, "5000"},
      {"selectors sent as given",
       [] {
         // The unclosed bracket shows that selectors are not checked on the way. The number 7 is
         // no string, so the field selector is empty and the two bars stand side by side.
         kube::ListOptions o = ListOptionsFromArgs(
             {{"label_selector", "a in (x"}, {"field_selector", 7}, {"continue", "tok"}});
         return o.label_selector + "|" + o.field_selector + "|" + o.continue_token;
       },
       "a in (x||tok"},
      // Output.
      {"output FULL",
       [] {
         // Matching ignores case; std::to_string turns the bool into 1 or 0.
         return std::to_string(WantFullOutput({{"output", "FULL"}}));
       },
       "1"},
      {"output empty",
       [] {
         return std::to_string(WantFullOutput({{"output", ""}}));
       },
       "0"},
      {"output yaml",
       [] {
         // This word has four letters like "full", so it gets past the length test and is refused
         // by the letter comparison.
         return std::to_string(WantFullOutput({{"output", "yaml"}}));
       },
       "0"},
      {"output number",
       [] {
         return std::to_string(WantFullOutput({{"output", 1}}));
       },
       "0"},
      // Readers.
      {"text of blanks",
       [] {
         // Only text of length zero counts as empty. Blanks are accepted and come back untrimmed.
         return text(RequireText({{"k", "   "}}, "k"));
       },
       "   "},
      {"text null",
       [] {
         // A null counts as present with the wrong type, so its message differs from the one for
         // an absent key.
         return text(RequireText({{"k", nullptr}}, "k"));
       },
       "error: argument k must be a string"},
      {"text empty",
       [] {
         return text(RequireText({{"k", ""}}, "k"));
       },
       "error: argument k must not be empty"},
      {"text absent", [] { return text(RequireText(Json::object(), "k")); },
       "error: missing required argument: k"},
      {"slice mixed",
       [] {
         // Elements that are not strings are dropped without an error: the 1 disappears, and "a",
         // "b" and the size 2 join to "ab2". A list left with no strings is reported as missing,
         // as the next two cases show.
         auto r = RequireStringList(Json::parse(R"({"k": ["a", 1, "b"]})"), "k");
         return r ? (*r)[0] + (*r)[1] + std::to_string(r->size()) : errText(r);
       },
       "ab2"},
      {"slice of numbers",
       [] { return errText(RequireStringList(Json::parse(R"({"k": [1, 2]})"), "k")); },
       "error: missing required argument: k"},
      {"slice empty", [] { return errText(RequireStringList(Json::parse(R"({"k": []})"), "k")); },
       "error: missing required argument: k"},
      {"map empty",
       [] {
         // An empty map is a valid value, unlike an empty list, which counts as a missing
         // argument.
         auto r = RequireStringMap(Json::parse(R"({"k": {}})"), "k");
         return r ? std::to_string(r->size()) : errText(r);
       },
       "0"},
      {"map number value",
       [] { return errText(RequireStringMap(Json::parse(R"({"k": {"a": 1}})"), "k")); },
       "error: argument k values must be strings"},
      {"map text", [] { return errText(RequireStringMap(Json::parse(R"({"k": "a=b"})"), "k")); },
       "error: argument k must be an object with string values"},
      {"map null", [] { return errText(RequireStringMap(Json::parse(R"({"k": null})"), "k")); },
       "error: argument k must be an object with string values"},
      {"int fraction",
       [] {
         // A fraction is cut off here too, so 8080.7 gives 8080.
         auto r = RequireInt({{"k", 8080.7}}, "k");
         return r ? std::to_string(*r) : errText(r);
       },
       "8080"},
      {"int text",
       [] {
         // Text is an error for a required integer, whereas the optional limit falls back to its
         // default.
         return errText(RequireInt({{"k", "8080"}}, "k"));
       },
       "error: argument k must be an integer"},
      {"int absent", [] { return errText(RequireInt(Json::object(), "k")); },
       "error: missing required argument: k"},
      // Resolution candidates.
      {"group joins a bare name", [] { return resolve("deployments", "apps", ""); },
       "apps/v1, Resource=deployments namespaced"},
      {"a dotted name ignores the group", [] { return resolve("deployments.apps", "batch", ""); },
       "apps/v1, Resource=deployments namespaced"},
      {"short name", [] { return resolve("deploy", "", ""); },
       "apps/v1, Resource=deployments namespaced"},
      {"three parts", [] { return resolve("deployments.v1.apps", "", ""); },
       "apps/v1, Resource=deployments namespaced"},
      // apps/v2 is tried first, then the group "v1.apps", whose miss is the one reported.
      {"three parts, version replaced", [] { return resolve("deployments.v1.apps", "", "v2"); },
       "error: could not resolve resource \"deployments.v1.apps\": no matches for v1.apps/v2, "
       "Resource=deployments "
       "(call kubernetes/list_api_resources to see what exists on this cluster)"},
      {"empty resource", [] { return resolve("", "", ""); },
       "error: argument resource must not be empty"},
      // Shapes.
      {"truncated, nothing", [] { return dump(Truncated({}, 200, "")); },
       R"({"items":[],"limit":200,"note":"Returned 0 items with limit=200 and no continue token from the server, so this is the complete matching set.","returned":0,"truncated":false})"},
      {"truncated, a token", [] { return dump(Truncated({Value::object()}, 1, "a\"b")); },
       R"({"continue":"a\"b","items":[{}],"limit":1,"note":"Returned 1 items, capped by limit=1. More items match: re-run with continue=\"a\\\"b\" to fetch the next page, or narrow label_selector/field_selector.","returned":1,"truncated":true})"},
      {"locally, cut",
       [] {
         // The 200 empty objects stand for a list already cut from 350 matches. The note, the flag
         // and the count are joined so that one row checks all three.
         Value v = TruncatedLocally(std::vector<Value>(200, Value::object()), 200, 350);
         return v["note"].get<std::string>() + " " + v["truncated"].dump() + " " +
                v["matched"].dump();
       },
       "Returned the 200 most recent of 350 matching items (limit=200). Raise limit or narrow the "
       "selectors to see the rest. true 350"},
      {"locally, whole", [] { return TruncatedLocally({}, 5, 0)["note"].get<std::string>(); },
       "Returned all 0 matching items (limit=5), so this is the complete matching set."},
      {"summary without phase",
       [] {
         // None of the metadata keys is one the summary keeps, so an empty object remains. The
         // status has only replicas and disappears altogether, as does the spec.
         return dump(Summarize(Value::parse(
             R"({"kind":"X","metadata":{"uid":"u"},"spec":{"a":1},"status":{"replicas":1}})")));
       },
       R"({"kind":"X","metadata":{}})"},
      {"summary",
       [] {
         // The uid, managedFields and podIP go, while the fields the summary names stay.
         return dump(ProjectObject(
             Value::parse(
                 R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"w","namespace":"n","labels":{"a":"b"},"managedFields":[{}],"uid":"u"},"status":{"phase":"Running","podIP":"1"}})"),
             false));
       },
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"labels":{"a":"b"},"name":"w","namespace":"n"},"status":{"phase":"Running"}})"},
      {"full less managedFields",
       [] {
         // The full form keeps the spec and loses only managedFields.
         return dump(ProjectObject(
             Value::parse(
                 R"({"kind":"Pod","metadata":{"name":"w","managedFields":[{}]},"spec":{}})"),
             true));
       },
       R"({"kind":"Pod","metadata":{"name":"w"},"spec":{}})"},
      {"typed full form",
       [] {
         // Here apiVersion and kind go as well, which the full form of ProjectObject above would
         // keep.
         return dump(FullObject(Value::parse(
             R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n","managedFields":[]}})")));
       },
       R"({"metadata":{"name":"n"}})"},
      {"trim of a metadata text",
       [] { return dump(TrimObject(Value::parse(R"({"metadata":"x"})"))); }, R"({"metadata":"x"})"},
      {"selectors joined",
       [] {
         return JoinSelectors({"", "a=b", "", "c"});
       },
       "a=b,c"},
      {"objectRef", [] { return ObjectRef("", "web") + " " + ObjectRef("shop", "web"); },
       "web shop/web"},
      {"previewTarget",
       [] {
         // A resource that is not a string shows as its placeholder, and an empty namespace leaves
         // ns empty, so nothing follows the bar.
         std::string ns;
         std::string r = PreviewTarget({{"resource", 3}, {"namespace", ""}}, &ns);
         return r + "|" + ns;
       },
       "<resource>|"},
  };
  // EXPECT_EQ lets the remaining cases run after a failure, and the case name tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

TEST(OutputTest, HTMLCharactersAreEscapedInResults) {
  ASSERT_OK_AND_ASSIGN(mcp::CallToolResult r, JsonResult(Value{{"note", "<a & b>"}}));
  EXPECT_EQ(r.content.front().text, "{\n  \"note\": \"\\u003ca \\u0026 b\\u003e\"\n}");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
