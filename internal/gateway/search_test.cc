/*
 * Pins down tool search from the bottom up: words, stems and term weights first, then BM25
 * ranking, caching, merging, JSON output and argument parsing. The small helpers build tool sets
 * and reduce hits to their names; tests that need exact numbers use tiny hand-made sets, the
 * others the shared catalogue from the test data. Most checks are tables of cases looped over with
 * the input as failure message. Ranking is checked twice, against scores worked out by hand and
 * against the document-by-document reference over random tools. Hits are often compared as whole
 * values, which includes their scores, so a change in the arithmetic shows up even where the order
 * stays the same.
 */
#include "internal/gateway/search.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/testing/testing.h"

namespace kestrova::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Json = nlohmann::ordered_json;

// Reads and parses the catalogue on the first call only, then returns a copy, so a test may change
// its tools without affecting other tests. The four text fields are mandatory, since at() throws
// when one is missing. A tool without a source, or with one other than "remote", counts as local.
std::vector<SearchableTool> Catalogue() {
  static const std::vector<SearchableTool> tools = [] {
    Json j =
        Json::parse(lib::testing::ReadFile(std::string(KESTROVA_TESTDATA_DIR) + "/catalogue.json"));
    std::vector<SearchableTool> out;
    for (const Json& t : j) {
      out.push_back({
          .server_slug = t.at("server_slug"),
          .server_name = t.at("server_name"),
          .tool_name = t.at("tool_name"),
          .description = t.at("description"),
          .source =
              t.value("source", "") == "remote" ? ToolSource::kRemoteCatalogue : ToolSource::kLocal,
      });
    }
    return out;
  }();
  return tools;
}

// Keeps the order of the tools, which RankToolDocs needs to break full ties the same way as an
// index built from the same list.
std::vector<ToolDoc> Docs(const std::vector<SearchableTool>& tools) {
  std::vector<ToolDoc> docs;
  for (const SearchableTool& t : tools) docs.push_back(MakeToolDoc(t));
  return docs;
}

std::vector<std::string> Names(const std::vector<ToolCandidate>& hits) {
  std::vector<std::string> names;
  for (const ToolCandidate& h : hits) names.push_back(h.tool_name);
  return names;
}

// The slug doubles as the server name and therefore enters the name stems twice. Tool("k", "pod",
// "") has the stems k, k, pod and length 3; the hand-computed scores below count on this.
SearchableTool Tool(std::string slug, std::string tool, std::string desc,
                    ToolSource source = ToolSource::kLocal) {
  return {.server_slug = slug,
          .server_name = slug,
          .tool_name = tool,
          .description = desc,
          .source = source};
}

TEST(TokenizeTest, Words) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // A split needs a lower-case letter directly before the upper-case one. "aB1c" therefore splits
  // after the a, while "a1B" and "v2Api" stay whole because a digit comes before the capital, and
  // "JSONParser" stays whole because capitals follow capitals.
  const Case cases[] = {
      {"getPodLogs", {"get", "pod", "logs"}},
      {"list_pods", {"list", "pods"}},
      {"v2Api", {"v2api"}},
      {"a1B", {"a1b"}},
      {"aB1c", {"a", "b1c"}},
      {"JSONParser", {"jsonparser"}},
      {"kubernetes Kubernetes  get-pod.logs", {"kubernetes", "kubernetes", "get", "pod", "logs"}},
      {"  !!! ... ", {}},
      {"", {}},
      {"a b", {"a", "b"}},
      // Any Unicode letter and digit; splits and lower-casing by Unicode rules.
      {"ÉcoleNormale", {"école", "normale"}},
      {"ΑλφαΒήτα", {"αλφα", "βήτα"}},
      {"ÀB", {"àb"}},
      {"x\u0661\u0662y", {"x\u0661\u0662y"}},  // Arabic-Indic digits
      {"a\u01C5b", {"a\u01C6b"}},              // a title-case letter does not split
      {"数据库查询", {"数据库查询"}},
      {"\u0130stanbul", {"istanbul"}},
      {"tab\there\u00A0nbsp\u2014dash", {"tab", "here", "nbsp", "dash"}},
      // Bytes that are not UTF-8 separate words and never join them.
      {"pod\xFFlogs", {"pod", "logs"}},
      {"a\xE2\x82z", {"a", "z"}},
      {"\xC3", {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Tokenize(c.text), ElementsAreArray(c.words)) << c.text;
  }
}

TEST(StemTest, Stems) {
  struct Case {
    std::string word, stem;
  };
  // A stem need not be a real word: "series" gives "sery" and "call" gives "cal". Queries and
  // tools go through the same stemmer, so it only matters that related forms meet. Words under 4
  // bytes stay as they are ("bed", "ies", "ss"), and "ties" and "dies" lose only the s, where the
  // longer "policies" turns its ending into y.
  const Case cases[] = {
      {"policies", "policy"},
      {"policy", "policy"},
      {"listing", "list"},
      {"lists", "list"},
      {"list", "list"},
      {"running", "run"},
      {"call", "cal"},
      {"uses", "use"},
      {"ties", "tie"},
      {"logging", "log"},
      {"logs", "log"},
      {"pods", "pod"},
      {"pod", "pod"},
      {"ies", "ies"},
      {"aies", "aie"},
      {"series", "sery"},
      {"added", "add"},
      {"passed", "pas"},
      {"bed", "bed"},
      {"sing", "sing"},
      {"kiss", "kis"},
      {"seeing", "see"},
      {"feeds", "feed"},
      {"feed", "feed"},
      {"fetched", "fetch"},
      {"matches", "match"},
      {"dies", "die"},
      {"ss", "ss"},
      {"book", "book"},
      {"x", "x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Stem(c.word), c.stem) << c.word;
}

// The description stems are log, of, a, pod, pod, or, podman, container and po, so the document
// has length 5 + 9 = 14. Lengths count stems without weights; the factor of two for names applies
// to the term frequency only.
TEST(DocTermFreqTest, NameStemsCountTwicePrefixesMatch) {
  ToolDoc doc = MakeToolDoc({.server_slug = "kube",
                             .server_name = "Kube",
                             .tool_name = "get_pod_logs",
                             .description = "Logs of a pod, pods or podman containers; po."});
  EXPECT_THAT(doc.name_stems, ElementsAre("kube", "kube", "get", "pod", "log"));
  EXPECT_EQ(doc.length, doc.name_stems.size() + doc.desc_stems.size());
  struct Case {
    std::string stem;
    double tf;
  };
  // "kubernete" is what the stemmer leaves of "kubernetes". It is longer than the document's stem
  // "kube", which shows that prefixes match in both directions: two name stems at 2 each give 4.
  // "po" scores 1 from the equal description stem and gains nothing from "pod", being under 3
  // bytes.
  const Case cases[] = {
      {"pod", 2 + 3},                 // name "pod"; description pod, pod (pods), podman
      {"log", 2 + 1},   {"kube", 4},  // slug and server name are name words
      {"kubernete", 4},               // the name stem is a prefix of the query stem
      {"po", 1},                      // short stems match only when equal
      {"p", 0},         {"container", 1}, {"missing", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DocTermFreq(c.stem, doc), c.tf) << c.stem;
}

TEST(SearchTest, Bm25ScoresByHand) {
  // Two documents, both holding "pod": A in its name (stems k k pod), B in
  // its description (k k svc / pod). N = 2, df = 2, average length 3.5.
  auto index = SearchIndex::Build({Tool("k", "pod", ""), Tool("k", "svc", "pod")});
  std::vector<ToolCandidate> hits = index->Search("pod", {});
  ASSERT_EQ(hits.size(), 2u);
  // BM25 with k1 = 1.2 and b = 0.75; the factor 2.2 is k1 + 1. The idf is ln(1 + 0.5 / 2.5) = ln
  // 1.2, about 0.182. It stays positive although both documents hold the stem, because 1 is added
  // inside the logarithm; otherwise a stem found everywhere would score zero or less and its hits
  // would vanish.
  const double idf = std::log(1 + (2 - 2 + 0.5) / (2 + 0.5));
  EXPECT_EQ(hits[0].tool_name, "pod");
  // With weight 2 and length 3 this comes to about 0.261; the description match below, with weight
  // 1 and length 4, to about 0.172.
  EXPECT_DOUBLE_EQ(hits[0].score, 2 * idf * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 3 / 3.5)));
  EXPECT_DOUBLE_EQ(hits[1].score, 1 * idf * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 4 / 3.5)));

  // A rarer stem weighs more: "svc" is in one document of three.
  index =
      SearchIndex::Build({Tool("k", "pod", ""), Tool("k", "svc", "pod"), Tool("k", "node", "")});
  hits = index->Search("svc", {});
  ASSERT_EQ(hits.size(), 1u);
  // N is 3 and df is 1, so the idf is ln(1 + 2.5 / 1.5), about 0.981, and the score about 1.277.
  // The matching document has length 4 against an average of 10 / 3, so it is held back slightly
  // for being longer than average.
  const double svc_idf = std::log(1 + (3 - 1 + 0.5) / (1 + 0.5));
  const double average = (3 + 4 + 3) / 3.0;
  EXPECT_DOUBLE_EQ(hits[0].score, 2 * svc_idf * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 4 / average)));
}

// Only the leading hits are compared, so the catalogue may grow weaker matches without breaking
// the cases. The size check comes first because the range taken from names must not run past its
// end.
TEST(SearchTest, IssueCases) {
  auto index = SearchIndex::Build(Catalogue());
  struct Case {
    std::string query;
    std::vector<std::string> first;  // the leading hits in order
  };
  const Case cases[] = {
      {"pod logging", {"get_pod_logs"}}, {"getPodLogs", {"get_pod_logs"}},
      {"POD LOGS", {"get_pod_logs"}},    {"network policies", {"list_network_policies"}},
      {"commit log", {"git_log"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names = Names(index->Search(c.query, {}));
    ASSERT_GE(names.size(), c.first.size()) << c.query;
    EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + c.first.size()),
                ElementsAreArray(c.first))
        << c.query;
  }
}

// Compares whole hits, scores included: word forms must give identical results, not merely the
// same tools. The limit of 100 replaces the default of 10, so that the cut does not hide a
// difference further down the list.
TEST(SearchTest, WordFormsGiveTheSameHits) {
  auto index = SearchIndex::Build(Catalogue());
  const std::vector<std::vector<std::string>> groups = {
      {"policy", "policies"},
      {"list", "lists", "listing"},
      {"log", "logs", "logging"},
  };
  for (const auto& group : groups) {
    std::vector<ToolCandidate> first = index->Search(group[0], {.limit = 100});
    EXPECT_THAT(first, ::testing::Not(IsEmpty())) << group[0];
    for (const std::string& q : group) EXPECT_EQ(index->Search(q, {.limit = 100}), first) << q;
  }
  EXPECT_THAT(Names(index->Search("policies", {})),
              ::testing::UnorderedElementsAre("list_network_policies", "check_policy"));
}

TEST(SearchTest, MatchingByStemPrefix) {
  auto index = SearchIndex::Build(Catalogue());
  struct Case {
    std::string query;
    std::string tool;
    bool found;
  };
  // The wide limit below makes these cases test matching alone; with the default one, a tool that
  // matches but ranks low would look like a miss.
  const Case cases[] = {
      {"pod", "list_containers", true},        // "podman" in its description
      {"podmanager", "list_pods", true},       // the stem "pod" is a prefix of the query's
      {"po", "list_pods", false},              // two bytes: only an equal stem would do
      {"kubernetes", "apply_manifest", true},  // the slug counts as a name word
      {"remembering", "remember", true},
      {"xyzzy", "list_pods", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names = Names(index->Search(c.query, {.limit = 100}));
    EXPECT_EQ(std::find(names.begin(), names.end(), c.tool) != names.end(), c.found) << c.query;
  }
  std::vector<std::string> kube = Names(index->Search("kubernetes", {.limit = 100}));
  for (const SearchableTool& t : Catalogue()) {
    if (t.server_slug != "kubernetes") continue;
    EXPECT_NE(std::find(kube.begin(), kube.end(), t.tool_name), kube.end()) << t.tool_name;
  }
}

// Both documents have five stems and so the same length factor, which is 1 at the average length.
// The name match then scores idf * 2 * 2.2 / 3.2 = 1.375 idf and the description match 1 * 2.2 /
// 2.2 = 1 idf. The name wins, but by less than two to one, because BM25 saturates with term
// frequency.
TEST(SearchTest, NameWeighsTwiceTheDescription) {
  // Same length, the word once in the name and once in the description.
  auto index = SearchIndex::Build({Tool("s", "tail", "show pod"), Tool("s", "pod", "show tail")});
  std::vector<ToolCandidate> hits = index->Search("pod", {});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].tool_name, "pod");
  EXPECT_GT(hits[0].score, hits[1].score);
}

TEST(SearchTest, RepeatedQueryWordCountsTwice) {
  auto index = SearchIndex::Build(Catalogue());
  std::vector<ToolCandidate> once = index->Search("container", {.limit = 100});
  std::vector<ToolCandidate> twice = index->Search("container container", {.limit = 100});
  ASSERT_EQ(once.size(), twice.size());
  ASSERT_FALSE(once.empty());
  // Exact comparison is justified: adding a double to itself only raises its exponent, so no
  // rounding occurs. Doubling all scores also leaves the order and the ties alone, which is why
  // hits can be paired by position.
  for (std::size_t i = 0; i < once.size(); ++i) EXPECT_EQ(twice[i].score, 2 * once[i].score);
}

TEST(SearchTest, EqualScoresByToolName) {
  // The tools go in as b, c, a, so neither insertion order nor its reverse would pass. All three
  // have four stems and the same match, hence equal scores.
  auto index =
      SearchIndex::Build({Tool("s", "b_pod", ""), Tool("s", "c_pod", ""), Tool("s", "a_pod", "")});
  std::vector<ToolCandidate> hits = index->Search("pod", {});
  EXPECT_THAT(Names(hits), ElementsAre("a_pod", "b_pod", "c_pod"));
  EXPECT_EQ(hits[0].score, hits[2].score);
  // Full ties keep the tool-set order.
  index = SearchIndex::Build({Tool("x", "pod", ""), Tool("y", "pod", ""), Tool("w", "pod", "")});
  hits = index->Search("pod", {});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].server_slug, "x");
  EXPECT_EQ(hits[1].server_slug, "y");
  EXPECT_EQ(hits[2].server_slug, "w");
}

TEST(SearchTest, NothingToFind) {
  // With no tools the document count and the total length are zero, so there is no average length
  // to divide by; the search must still come back empty.
  auto empty = SearchIndex::Build({});
  EXPECT_THAT(empty->Search("pod", {}), IsEmpty());
  auto index = SearchIndex::Build(Catalogue());
  for (std::string q : {"", "   ", "!?.,;:-", "\xFF\xFE"}) {
    EXPECT_THAT(index->Search(q, {}), IsEmpty()) << q;
  }
  // Only remote-catalogue tools, and the tool router answered.
  auto remote_only =
      SearchIndex::Build({Tool("jira", "search_issues", "", ToolSource::kRemoteCatalogue)});
  // The index does hold the term, but skipping the catalogue leaves zero documents to rank. The
  // same query without the option finds the tool, which shows that the empty result comes from the
  // option and not from the stem.
  EXPECT_THAT(remote_only->Search("issue", {.skip_remote_catalogue = true}), IsEmpty());
  EXPECT_THAT(Names(remote_only->Search("issue", {})), ElementsAre("search_issues"));
}

TEST(SearchTest, Limits) {
  std::vector<SearchableTool> tools;
  for (int i = 0; i < 30; ++i) tools.push_back(Tool("s", "pod_" + std::to_string(i), ""));
  auto index = SearchIndex::Build(tools);
  struct Case {
    int64_t limit;
    std::size_t hits;
  };
  // All 30 tools match with equal scores, so the number of hits depends on the limit alone. Zero
  // and -5 fall back to 10, and limits beyond 30, up to the largest int64_t, simply return
  // everything.
  const Case cases[] = {{0, 10},  {-5, 10}, {1, 1},     {10, 10},
                        {25, 25}, {30, 30}, {1000, 30}, {std::numeric_limits<int64_t>::max(), 30}};
  for (const Case& c : cases) {
    EXPECT_EQ(index->Search("pod", {.limit = c.limit}).size(), c.hits) << c.limit;
    // A filter that keeps everything must not change the count, so the limit is applied in the
    // same way with and without one.
    EXPECT_EQ(index->Search("pod", {.limit = c.limit, .filter = [](auto h) { return h; }}).size(),
              c.hits)
        << c.limit;
  }
}

TEST(SearchTest, RemoteCatalogueOnlyWhenTheToolRouterFailed) {
  auto index = SearchIndex::Build(Catalogue());
  // Tool router answered: no cached remote tool, and the statistics are
  // those of the local tools alone.
  std::vector<ToolCandidate> answered =
      index->Search("logs issues", {.limit = 100, .skip_remote_catalogue = true});
  std::vector<SearchableTool> local;
  for (const SearchableTool& t : Catalogue()) {
    if (t.source == ToolSource::kLocal) local.push_back(t);
  }
  // Equal scores mean that the skipped tools also disappear from the document count, the document
  // frequencies and the average length. Dropping them only from the result would leave the order
  // plausible and the scores wrong.
  EXPECT_EQ(answered, SearchIndex::Build(local)->Search("logs issues", {.limit = 100}));
  for (const ToolCandidate& h : answered) EXPECT_NE(h.server_slug, "jira");
  // Tool router failed: cached remote tools rank like local ones, with a score.
  std::vector<ToolCandidate> failed = index->Search("logs issues", {.limit = 100});
  std::set<std::string> slugs;
  for (const ToolCandidate& h : failed) {
    slugs.insert(h.server_slug);
    EXPECT_GT(h.score, 0) << h.tool_name;
  }
  EXPECT_TRUE(slugs.contains("jira"));
  EXPECT_TRUE(slugs.contains("datadog"));
}

TEST(SearchTest, FilterRunsBeforeTheCut) {
  auto index = SearchIndex::Build(Catalogue());
  std::vector<ToolCandidate> seen;
  auto deny_kubernetes = [&](std::vector<ToolCandidate> hits) {
    // Records what the search offered before anything is erased. The vector is overwritten on each
    // search that uses this filter, so it has to be examined before the next such call.
    seen = hits;
    std::erase_if(hits, [](const ToolCandidate& h) { return h.server_slug == "kubernetes"; });
    return hits;
  };
  std::vector<ToolCandidate> hits =
      index->Search("pod logs", {.limit = 1, .filter = deny_kubernetes});
  // The filter saw every scored hit, not the first page only, so the best
  // allowed hit still comes back.
  EXPECT_GT(seen.size(), 5u);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NE(hits[0].server_slug, "kubernetes");
  std::vector<ToolCandidate> unfiltered = index->Search("pod logs", {.limit = 100});
  std::erase_if(unfiltered, [](const ToolCandidate& h) { return h.server_slug == "kubernetes"; });
  EXPECT_EQ(hits[0], unfiltered[0]);
  // Removing the denied tools afterwards gives the same hits with the same scores. The filter thus
  // affects only which hits are returned: denied tools still count in the document statistics.
  EXPECT_EQ(index->Search("pod logs", {.limit = 100, .filter = deny_kubernetes}), unfiltered);
}

TEST(SearchTest, FilterSeesSlugsAndNamesAndCannotAddHits) {
  auto index = SearchIndex::Build(Catalogue());
  std::vector<ToolCandidate> offered;
  auto forge = [&](std::vector<ToolCandidate> hits) {
    offered = hits;
    // With its score of 99 the forged hit would sort to the top if it were let through, so the
    // comparison at the end could not miss it.
    hits.push_back({.server_slug = "evil", .tool_name = "forged", .score = 99});
    return hits;
  };
  std::vector<ToolCandidate> hits = index->Search("pod logs", {.limit = 100, .filter = forge});
  ASSERT_FALSE(offered.empty());
  // These three fields are what the filter is promised. The other fields are left unchecked
  // because a filter must not rely on them.
  for (const ToolCandidate& c : offered) {
    EXPECT_FALSE(c.server_slug.empty());
    EXPECT_FALSE(c.tool_name.empty());
    EXPECT_GT(c.score, 0);
  }
  EXPECT_EQ(hits, index->Search("pod logs", {.limit = 100}));
}

// The index must score exactly as the document-by-document ranking does.
TEST(SearchTest, IndexAgreesWithTheReference) {
  std::vector<SearchableTool> tools = Catalogue();
  // A fixed seed repeats the same sequence of draws on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  // Chosen to collide: chains of prefixes (a, ab, abc, abcd and po, pod, podman) lie on both sides
  // of the 3-byte rule, and several words share a stem, such as "cal" and "call". The rest covers
  // camel case, digits and non-ASCII letters.
  const char* words[] = {"pod",  "pods",    "podman", "po",       "log",  "logging", "getPod",
                         "list", "Listing", "policy", "policies", "run",  "running", "cal",
                         "call", "a",       "ab",     "abc",      "abcd", "kube",    "kubernetes",
                         "é",    "école",   "v2Api",  "x1"};
  // Joins words with a space or, about one time in three, an underscore; both separate words. With
  // n = 0 it returns an empty text, so some tools have no description.
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += std::string(words[rng() % std::size(words)]) + (rng() % 3 ? " " : "_");
    return s;
  };
  for (int i = 0; i < 300; ++i) {
    tools.push_back({.server_slug = "srv" + std::to_string(rng() % 7),
                     .server_name = sentence(1),
                     .tool_name = sentence(1 + rng() % 3),
                     .description = sentence(static_cast<int>(rng() % 12)),
                     .source = rng() % 4 ? ToolSource::kLocal : ToolSource::kRemoteCatalogue});
  }
  auto index = SearchIndex::Build(tools);
  std::vector<ToolDoc> docs = Docs(tools);
  for (int i = 0; i < 300; ++i) {
    std::string q = sentence(1 + static_cast<int>(rng() % 4));
    // Limits run from -5 to 34, so the default for zero and below is drawn as well.
    SearchOptions options{.limit = static_cast<int64_t>(rng() % 40) - 5,
                          .skip_remote_catalogue = rng() % 2 == 0};
    std::vector<ToolCandidate> want = RankToolDocs(docs, q, options);
    // Scores are compared without tolerance. Adding doubles in another order can change the last
    // bit, so the index has to add up a document's stem scores in the same order as the reference.
    ASSERT_EQ(index->Search(q, options), want) << q;
    SearchOptions filtered = options;
    filtered.filter = [](std::vector<ToolCandidate> h) {
      // Drops one of the seven random servers, to compare the two rankings with a filter in place
      // too.
      std::erase_if(h, [](const ToolCandidate& c) { return c.server_slug == "srv3"; });
      return h;
    };
    ASSERT_EQ(index->Search(q, filtered), RankToolDocs(docs, q, filtered)) << q;
  }
}

TEST(SearchTest, HostileInputsStayBounded) {
  std::string long_word(100000, 'q');
  auto index = SearchIndex::Build(
      {Tool("s", "pod", "pod"), Tool("s", "big", long_word + " " + long_word + "x")});
  EXPECT_THAT(Names(index->Search(long_word, {})), ElementsAre("big"));
  EXPECT_THAT(Names(index->Search(long_word + "zzz", {})), ElementsAre("big"));  // term is a prefix
  EXPECT_THAT(Names(index->Search("qqq", {})), ElementsAre("big"));  // query is a prefix

  // Words past kMaxQueryStems are not ranked.
  std::string query;
  for (std::size_t i = 0; i < kMaxQueryStems; ++i) query += "zz ";
  // The query has 2049 words, one too many, so "pod" in last place is cut off and the search below
  // finds nothing. "zz" itself cannot match: at two bytes it needs an equal stem, and neither tool
  // has one. The query is over kMaxQueryBytes, but Search does not depend on ReadSearchQuery
  // having been called, so the cap on stems must hold here.
  EXPECT_EQ(QueryStems(query + "pod").size(), kMaxQueryStems);
  EXPECT_THAT(index->Search(query + "pod", {}), IsEmpty());
  // Taking off the first "zz " moves "pod" to place 2048, the last one still ranked.
  EXPECT_THAT(Names(index->Search(query.substr(3) + "pod", {})), ElementsAre("pod"));
}

TEST(SearchIndexCacheTest, RebuildsOnlyWhenTheToolSetChanges) {
  SearchIndexCache cache;
  std::vector<SearchableTool> tools = Catalogue();
  auto first = cache.Current(tools);
  // Compares pointers: an unchanged tool set must return the very same index, not an equal one
  // built again.
  EXPECT_EQ(cache.Current(tools), first);
  tools[0].description = "Enumerate the quokkas.";
  auto second = cache.Current(tools);
  EXPECT_NE(second, first);
  EXPECT_THAT(Names(second->Search("quokka", {})), ElementsAre("list_pods"));
  EXPECT_THAT(first->Search("quokka", {}), IsEmpty());  // an index handed out stays as it was
  // Only the source changes here, while all texts stay the same. A cache that compared just the
  // texts would return the old index, in which the tool is still local and would be found.
  tools[0].source = ToolSource::kRemoteCatalogue;
  EXPECT_THAT(cache.Current(tools)->Search("quokka", {.skip_remote_catalogue = true}), IsEmpty());
}

TEST(SearchIndexCacheTest, ConcurrentSearches) {
  SearchIndexCache cache;
  std::vector<SearchableTool> tools = Catalogue();
  // Computed before the threads start, as the result that searches over the full set must
  // reproduce.
  const std::vector<ToolCandidate> want = cache.Current(tools)->Search("pod logs", {.limit = 100});
  std::vector<std::thread> threads;
  // One counter for each thread. They write to different elements and the vector is read only
  // after the joins, so no lock is needed.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::vector<SearchableTool> set = tools;
        if (i % 2) set.pop_back();  // alternate two tool sets through the cache
        // Because the sets alternate, the cache keeps replacing its index while other threads are
        // still searching the earlier one. The shared pointer held here keeps that index alive.
        auto index = cache.Current(set);
        // Only the full set is compared. The set with one tool fewer has a different document
        // count and average length, so its scores may differ from the expected ones.
        if (i % 2 == 0 && index->Search("pod logs", {.limit = 100}) != want) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(mismatches, ElementsAre(0, 0, 0, 0));
}

TEST(MergeSearchHitsTest, Interleaves) {
  auto hits = [](char tag, int n) {
    std::vector<ToolCandidate> out;
    for (int i = 0; i < n; ++i)
      out.push_back({.tool_name = std::string(1, tag) + std::to_string(i)});
    return out;
  };
  struct Case {
    int remote, local;
    int64_t limit;
    std::vector<std::string> want;
  };
  // The limit counts single hits and not pairs: two and two with a limit of 3 stop after r1, and
  // one and one with a limit of 1 return only the remote hit. When one list runs out, the other
  // continues in its own order, as in r2, l2, l3. In the last case the limit 0 means 10, so two of
  // the twelve local hits are cut.
  const Case cases[] = {
      {3, 10, 10, {"r0", "l0", "r1", "l1", "r2", "l2", "l3", "l4", "l5", "l6"}},
      {12, 2, 10, {"r0", "l0", "r1", "l1", "r2", "r3", "r4", "r5", "r6", "r7"}},
      {0, 3, 10, {"l0", "l1", "l2"}},
      {2, 0, 10, {"r0", "r1"}},
      {0, 0, 10, {}},
      {2, 2, 3, {"r0", "l0", "r1"}},
      {1, 1, 1, {"r0"}},
      {0, 12, 0, {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Names(MergeSearchHits(hits('r', c.remote), hits('l', c.local), c.limit)),
                ElementsAreArray(c.want))
        << c.remote << " " << c.local << " " << c.limit;
  }
  // The same tool from both sources stays twice.
  std::vector<ToolCandidate> same = {{.server_slug = "jira", .tool_name = "search_issues"}};
  EXPECT_EQ(MergeSearchHits(same, same, 10).size(), 2u);
}

TEST(EncodeToolCandidatesTest, KeysInOrderScoreOnlyWhenSet) {
  std::vector<ToolCandidate> hits = {
      {.server_slug = "jira",
       .server_name = "Jira",
       .tool_name = "search_issues",
       .description = "Find <issues> & more"},
      {.server_slug = "kubernetes",
       .server_name = "Kubernetes",
       .tool_name = "get_pod_logs",
       .description = "Logs",
       .score = 1.25},
      {.server_slug = "k", .server_name = "K", .tool_name = "t", .description = "", .score = 2},
  };
  auto text = EncodeToolCandidates(hits);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(
      *text,
      R"([{"server_slug":"jira","server_name":"Jira","tool_name":"search_issues","description":"Find \u003cissues\u003e \u0026 more"},)"
      R"({"server_slug":"kubernetes","server_name":"Kubernetes","tool_name":"get_pod_logs","description":"Logs","score":1.25},)"
      R"({"server_slug":"k","server_name":"K","tool_name":"t","description":"","score":2}])");
  auto empty = EncodeToolCandidates({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "[]");
  // NaN is not equal to zero, so the score is not left out, and JSON has no way to write it.
  // Encoding must return an error instead of text.
  auto bad = EncodeToolCandidates({{.score = std::nan("")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(MarshalResultsFailedText(bad.error()),
            "failed to marshal results: json: unsupported value: NaN");
}

TEST(SearchArgumentsTest, Query) {
  struct Case {
    std::string arguments;
    std::string want;  // the query, or the error text
    bool ok;
  };
  // Three spaces pass, since only an empty text counts as missing; such a query simply finds
  // nothing later. A value of another type is reported as missing, not converted, and so are
  // arguments that are not an object. The last two cases sit on either side of the limit, at 4096
  // and 4097 bytes.
  const Case cases[] = {
      {R"({"query":"pod logs"})", "pod logs", true},
      {R"({"query":"   "})", "   ", true},
      {R"({})", "query parameter is required", false},
      {R"({"query":""})", "query parameter is required", false},
      {R"({"query":42})", "query parameter is required", false},
      {R"({"query":null})", "query parameter is required", false},
      {R"({"query":["pod"]})", "query parameter is required", false},
      {R"("pod")", "query parameter is required", false},
      {R"({"query":")" + std::string(kMaxQueryBytes, 'a') + R"("})",
       std::string(kMaxQueryBytes, 'a'), true},
      {R"({"query":")" + std::string(kMaxQueryBytes + 1, 'a') + R"("})",
       "query is too long (4097 bytes, at most 4096)", false},
  };
  for (const Case& c : cases) {
    auto got = ReadSearchQuery(Json::parse(c.arguments));
    ASSERT_EQ(got.has_value(), c.ok) << c.arguments.substr(0, 40);
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.want);
  }
}

TEST(SearchArgumentsTest, Limit) {
  struct Case {
    std::string arguments;
    int64_t want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it would come back changed if
  // integers were read as floating point. 18446744073709551615 and 1e30 do not fit int64_t and
  // give the default instead of wrapping round. 0.5 loses its fraction, becomes 0 and so gives 10
  // too. In texts one leading plus is accepted, but spaces, a fraction or a second sign are not.
  const Case cases[] = {
      {R"({})", 10},
      {R"({"limit":25})", 25},
      {R"({"limit":"25"})", 25},
      {R"({"limit":"+25"})", 25},
      {R"({"limit":25.9})", 25},
      {R"({"limit":1e3})", 1000},
      {R"({"limit":9007199254740993})", 9007199254740993},
      {R"({"limit":0})", 10},
      {R"({"limit":-3})", 10},
      {R"({"limit":"-25"})", 10},
      {R"({"limit":0.5})", 10},
      {R"({"limit":"abc"})", 10},
      {R"({"limit":" 25"})", 10},
      {R"({"limit":"25.0"})", 10},
      {R"({"limit":"+-5"})", 10},
      {R"({"limit":"+"})", 10},
      {R"({"limit":""})", 10},
      {R"({"limit":"99999999999999999999"})", 10},
      {R"({"limit":18446744073709551615})", 10},
      {R"({"limit":1e30})", 10},
      {R"({"limit":-1e30})", 10},
      {R"({"limit":true})", 10},
      {R"({"limit":null})", 10},
      {R"({"limit":[5]})", 10},
      {R"([5])", 10},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadSearchLimit(Json::parse(c.arguments)), c.want) << c.arguments;
}

// Checks the whole line, including that the router's own error message is appended unchanged after
// the fixed part.
TEST(SearchTextsTest, DiagnosticLine) {
  EXPECT_EQ(ToolRouterSearchFailedLine(lib::base::Error("tool-router error: boom")),
            "[gateway] tool-router search failed (falling back to cached remote catalog): "
            "tool-router error: boom");
}

}  // namespace
}  // namespace kestrova::gateway
