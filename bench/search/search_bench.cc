// Tool search over 5,000 synthetic tools (100 servers of 50 tools, names and
// descriptions drawn from a fixed vocabulary with plurals, -ing forms and
// camelCase, the same on every run).
//
//   build/test/bench/search/bench_search
//
// BM_Search* report p50_us and p99_us: the latency of single queries over a
// fixed list of 40, collected over every iteration. BM_PerCallRanking is the
// cost without an index: every document made afresh on each call, then
// scored document by document.
#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/gateway/search.h"

namespace gw = kestrova::gateway;

namespace {

// Makes one tool list and one query list, both built on first use and then shared, and runs the
// same queries through several ways of searching. Each search benchmark wraps its way in a lambda
// and passes it to TimeQueries, which times every query on its own and hands the samples to
// ReportPercentiles. What a benchmark does before TimeQueries is setup and stays out of the
// figures; what it does inside the lambda is measured.
constexpr int kServers = 100;
constexpr int kToolsPerServer = 50;

// The static local is filled by the first call and returned by reference after that, so the
// benchmarks all search the same list.
const std::vector<gw::SearchableTool>& Tools() {
  static const std::vector<gw::SearchableTool> tools = [] {
    // The constant seed repeats the same sequence on each run. Every choice below draws from it,
    // so adding a draw or changing the length of a word list also changes the tools made
    // afterwards, and the figures with them.
    std::mt19937 rng(20261219);
    // Takes the remainder of a draw as the index, so the list must not be empty. With the 20
    // verbs, a draw of 45 gives index 5, "describe".
    auto pick = [&](std::initializer_list<std::string_view> words) {
      return std::string(words.begin()[rng() % words.size()]);
    };
    const std::initializer_list<std::string_view> verbs = {
        "get",   "list",  "create", "delete",  "update", "describe", "search",
        "apply", "watch", "sync",   "restart", "scale",  "export",   "import",
        "merge", "close", "open",   "assign",  "tag",    "run"};
    const std::initializer_list<std::string_view> nouns = {
        "pod",       "deployment", "service", "issue",       "repository", "branch",    "commit",
        "contact",   "invoice",    "ticket",  "log",         "metric",     "alert",     "user",
        "group",     "policy",     "secret",  "volume",      "node",       "namespace", "bucket",
        "object",    "file",       "table",   "query",       "message",    "channel",   "event",
        "job",       "pipeline",   "release", "image",       "container",  "cluster",   "dashboard",
        "report",    "account",    "lead",    "opportunity", "page",       "comment",   "label",
        "milestone", "project",    "sprint",  "incident",    "runbook"};
    const std::initializer_list<std::string_view> words = {
        "the",          "a",          "of",         "in",           "for",          "with",
        "and",          "or",         "to",         "from",         "by",           "on",
        "all",          "one",        "pods",       "deployments",  "services",     "issues",
        "repositories", "branches",   "commits",    "contacts",     "invoices",     "tickets",
        "logs",         "logging",    "metrics",    "alerts",       "alerting",     "users",
        "groups",       "policies",   "secrets",    "volumes",      "nodes",        "namespaces",
        "buckets",      "objects",    "files",      "tables",       "queries",      "messages",
        "channels",     "events",     "jobs",       "pipelines",    "releases",     "images",
        "containers",   "clusters",   "dashboards", "reports",      "accounts",     "leads",
        "pages",        "comments",   "running",    "listing",      "matching",     "filtered",
        "returns",      "returned",   "given",      "current",      "selected",     "optional",
        "required",     "limit",      "offset",     "cursor",       "page",         "status",
        "state",        "name",       "names",      "id",           "ids",          "owner",
        "label",        "labels",     "annotation", "annotations",  "kube_context", "namespace",
        "region",       "zone",       "project",    "organization", "workspace",    "environment",
        "stage",        "production", "staging",    "readOnly",     "dryRun",       "v2Api",
        "JSON",         "YAML",       "CSV",        "markdown"};
    const std::initializer_list<std::string_view> products = {
        "Kubernetes", "GitHub", "GitLab",     "Jira",     "Salesforce", "Datadog",
        "PagerDuty",  "Slack",  "Confluence", "Postgres", "Terraform",  "ArgoCD",
        "Docker",     "Linear", "Notion",     "Stripe"};
    std::vector<gw::SearchableTool> out;
    for (int s = 0; s < kServers; ++s) {
      // Servers outnumber products, so products repeat; the number added to the slug keeps the
      // slugs distinct.
      std::string product = pick(products);
      std::string slug = product + "-" + std::to_string(s);
      // Only the slug is lowered: "PagerDuty-7" becomes "pagerduty-7", while server_name keeps
      // "PagerDuty 7". The unsigned char parameter keeps the value in the range std::tolower
      // accepts.
      std::transform(slug.begin(), slug.end(), slug.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      for (int t = 0; t < kToolsPerServer; ++t) {
        std::string tool = pick(verbs) + "_" + pick(nouns);
        // About one tool in three gets a second noun, made plural with a bare "s", so "policy"
        // becomes "policys". A full name looks like "get_pod_issues_12".
        if (rng() % 3 == 0) tool += "_" + pick(nouns) + "s";
        // The number keeps names unique within a server, as verb and noun pairs can repeat.
        tool += "_" + std::to_string(t);
        std::string desc;
        // The remainder is 0 to 24, so a description has 8 to 32 words.
        const int n = 8 + static_cast<int>(rng() % 25);
        for (int w = 0; w < n; ++w) desc += (w ? " " : "") + pick(words);
        // Servers 9, 19 and so on to 99 are remote: 10 servers with 500 of the 5,000 tools, the
        // ones BM_SearchSkipRemote leaves out.
        out.push_back(
            {.server_slug = slug,
             .server_name = product + " " + std::to_string(s),
             .tool_name = tool,
             .description = desc,
             .source = s % 10 == 9 ? gw::ToolSource::kRemoteCatalogue : gw::ToolSource::kLocal});
      }
    }
    return out;
  }();
  return tools;
}

// Mixes single words with phrases, and singular with plural forms ("policy", "policies"). "xyzzy"
// is in none of the word lists above, while "get" is one of the verbs that begin tool names.
const std::vector<std::string>& Queries() {
  static const std::vector<std::string> queries = {"pod logging",
                                                   "list pods",
                                                   "create issue",
                                                   "search contacts",
                                                   "delete branch",
                                                   "policy",
                                                   "policies",
                                                   "metrics alerting",
                                                   "kubernetes deployments",
                                                   "restart deployment in namespace",
                                                   "get invoice",
                                                   "merge pull request",
                                                   "open incident",
                                                   "runbook",
                                                   "slack message channel",
                                                   "export report csv",
                                                   "scale cluster nodes",
                                                   "secrets",
                                                   "github repository commits",
                                                   "jira sprint",
                                                   "salesforce lead opportunity",
                                                   "datadog dashboard",
                                                   "terraform apply",
                                                   "dry run",
                                                   "kube_context",
                                                   "list all namespaces of the cluster",
                                                   "events",
                                                   "query logs by label",
                                                   "close ticket",
                                                   "image",
                                                   "container running",
                                                   "readOnly",
                                                   "v2Api",
                                                   "user groups",
                                                   "organization workspace",
                                                   "stage production release",
                                                   "job pipeline status",
                                                   "comment on page",
                                                   "xyzzy",
                                                   "get"};
  return queries;
}

// Sorts the caller's samples in place, so their order in time is lost. Without samples it sets no
// counters.
void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double p) {
    // Takes the sample at the truncated rank, without interpolation: of 40 samples, p50 is index
    // 20 and p99 is index 39 (39.6 cut down). The cap keeps the index inside the vector.
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["queries"] = static_cast<double>(micros.size());
}

// Calls search with one query at a time; it must return a vector of candidates. The clock is read
// right around the call, so counting the hits, storing the sample and freeing the result stay out
// of the percentiles.
template <typename F>
void TimeQueries(benchmark::State& state, F&& search) {
  std::vector<double> micros;
  std::size_t hits = 0;
  // One iteration is the whole query list, so the time the library prints is for 40 queries and
  // includes the bookkeeping; p50_us and p99_us are for single queries.
  for (auto _ : state) {
    for (const std::string& q : Queries()) {
      const auto start = std::chrono::steady_clock::now();
      std::vector<gw::ToolCandidate> found = search(q);
      const auto end = std::chrono::steady_clock::now();
      hits += found.size();
      // Keeps the compiler from dropping a search whose result is hardly used.
      benchmark::DoNotOptimize(found);
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  // There is one sample per query, so the sample count is the divisor: 320 hits over 40 queries
  // gives 8.
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(micros.size());
  ReportPercentiles(state, micros);
}

// The index is local to the loop body, so each iteration pays for freeing it as well as for
// building it.
void BM_BuildIndex(benchmark::State& state) {
  for (auto _ : state) {
    auto index = gw::SearchIndex::Build(Tools());
    benchmark::DoNotOptimize(index);
  }
  state.counters["tools"] = static_cast<double>(Tools().size());
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
  // Built once, ahead of the timed loop; the lambda holds it by reference, and it outlives the
  // TimeQueries call.
  auto index = gw::SearchIndex::Build(Tools());
  TimeQueries(state, [&](const std::string& q) { return index->Search(q, {.limit = 10}); });
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

// The tool router answered: the remote catalogue is left out.
void BM_SearchSkipRemote(benchmark::State& state) {
  // The index still holds the remote tools; they are left out at query time by the option.
  auto index = gw::SearchIndex::Build(Tools());
  TimeQueries(state, [&](const std::string& q) {
    return index->Search(q, {.limit = 10, .skip_remote_catalogue = true});
  });
}
BENCHMARK(BM_SearchSkipRemote)->Unit(benchmark::kMillisecond);

// Every scored hit goes through a filter (as policy does), which keeps all.
void BM_SearchWithFilter(benchmark::State& state) {
  auto index = gw::SearchIndex::Build(Tools());
  // Takes the hits by value and returns the same vector, which moves out without a copy. Set
  // against BM_Search, the difference is the cost of going through a filter.
  gw::CandidateFilter keep_all = [](std::vector<gw::ToolCandidate> h) { return h; };
  TimeQueries(state, [&](const std::string& q) {
    return index->Search(q, {.limit = 10, .filter = keep_all});
  });
}
BENCHMARK(BM_SearchWithFilter)->Unit(benchmark::kMillisecond);

// What a gateway call pays with the cache: hand over the current tool list
// (copied, as a call assembles it), find the index unchanged, search.
void BM_SearchThroughCache(benchmark::State& state) {
  gw::SearchIndexCache cache;
  // Fills the cache before timing, so that the first query does not pay for building the index.
  cache.Current(Tools());
  TimeQueries(state, [&](const std::string& q) {
    // Both the handover and the search are inside the timed call. The result of Current is a
    // temporary that lasts until the whole expression ends, so it is still there while Search
    // runs.
    return cache.Current(Tools())->Search(q, {.limit = 10});
  });
}
BENCHMARK(BM_SearchThroughCache)->Unit(benchmark::kMillisecond);

void BM_PerCallRanking(benchmark::State& state) {
  // The documents are made inside the lambda, so every query pays for all 5,000 of them again;
  // reserve spares the vector from growing on the way.
  TimeQueries(state, [&](const std::string& q) {
    std::vector<gw::ToolDoc> docs;
    docs.reserve(Tools().size());
    for (const gw::SearchableTool& t : Tools()) docs.push_back(gw::MakeToolDoc(t));
    return gw::RankToolDocs(docs, q, {.limit = 10});
  });
}
// The fixed count replaces the library's own choice of iterations and bounds the run: 3 passes of
// 40 queries give 120 samples, so p99 is index 118, the second slowest.
BENCHMARK(BM_PerCallRanking)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Supplies main, which runs the benchmarks registered above and reads the library's flags:
// --benchmark_filter=BM_Search selects the four whose names start that way.
BENCHMARK_MAIN();
