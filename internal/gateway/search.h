// Tool search: the keyword ranking behind `search_tools`. Tools are indexed
// once per tool set (BM25 over a light stemmer, tool names weighing twice
// as much as descriptions, prefix matching between stems); each query then
// scores only the documents that share a stem with it. The tool router's
// hits are merged in by MergeSearchHits.
//
//   std::shared_ptr<const SearchIndex> index = SearchIndex::Build(tools);
//   std::vector<ToolCandidate> hits = index->Search("pod logging", {.limit = 10});
//
// A SearchIndex is immutable once built: any number of threads may search
// it at once. SearchIndexCache hands out the index of the current tool set
// and rebuilds it only when the set changes.
#ifndef KESTROVA_INTERNAL_GATEWAY_SEARCH_H_
#define KESTROVA_INTERNAL_GATEWAY_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::gateway {

// One search hit, as the agent and command-line callers receive it.
struct ToolCandidate {
  std::string server_slug;  // what describe_tools and execute_tool take
  std::string server_name;
  std::string tool_name;
  std::string description;
  // The BM25 score of a local hit; zero for a tool-router hit, and then left
  // out of the JSON object.
  double score = 0;

  friend bool operator==(const ToolCandidate&, const ToolCandidate&) = default;
};

// Where an indexed tool comes from. The remote proxy's cached catalogue is
// only searched when the tool router's own search failed.
enum class ToolSource {
  kLocal,            // a provider's ListTools
  kRemoteCatalogue,  // the remote proxy's cached upstream tools
};

// One tool as the index takes it.
struct SearchableTool {
  std::string server_slug;  // the provider's slug, or the upstream server's
  std::string server_name;  // the display name (the slug when it has none)
  std::string tool_name;
  std::string description;  // the title is not searched
  ToolSource source = ToolSource::kLocal;

  friend bool operator==(const SearchableTool&, const SearchableTool&) = default;
};

// Lower-cased words of `text`: runs of Unicode letters and digits, split
// also where an upper-case letter follows a lower-case one ("getPodLogs"
// gives get, pod, logs). Invalid UTF-8 bytes separate words.
std::vector<std::string> Tokenize(std::string_view text);

// The stem of one lower-cased word ("policies" -> "policy", "running" ->
// "run", "lists" -> "list"). Works on bytes; words under 4 bytes stay.
std::string Stem(std::string_view word);

// A query is ranked on at most this many stems; the rest are ignored, which
// bounds the work of one query. A query that ReadSearchQuery accepts never
// has more (two bytes a word at least).
inline constexpr std::size_t kMaxQueryStems = 2048;

// The stems of a query's words, in order, repetitions kept (a word given
// twice counts twice), at most kMaxQueryStems.
std::vector<std::string> QueryStems(std::string_view query);

// One searchable document: the name stems come from the slug, the server
// name and the tool name together.
struct ToolDoc {
  SearchableTool tool;
  std::vector<std::string> name_stems;
  std::vector<std::string> desc_stems;
  std::size_t length = 0;  // name_stems.size() + desc_stems.size()
};
ToolDoc MakeToolDoc(SearchableTool tool);

// Weighted term frequency of one query stem in `doc`: every matching name
// stem adds 2, every matching description stem 1. Stems match when equal, or
// when both have 3 bytes or more and one is a prefix of the other.
double DocTermFreq(std::string_view query_stem, const ToolDoc& doc);

// Cuts local hits down to what policy allows (the gateway passes its policy
// filter here). Hits reach it with server_slug, tool_name and score set, in
// tool-set order; it returns those to keep, in the same order. Anything it
// adds or reorders is dropped.
using CandidateFilter = std::function<std::vector<ToolCandidate>(std::vector<ToolCandidate>)>;

inline constexpr int64_t kDefaultSearchLimit = 10;

struct SearchOptions {
  // Hits returned at most; zero or below means kDefaultSearchLimit.
  int64_t limit = kDefaultSearchLimit;
  // Set when the tool router answered: its hits stand for the remote
  // servers, so their cached catalogue is left out of the ranking (and out
  // of the document count and average length).
  bool skip_remote_catalogue = false;
  // Applied to every scored hit before sorting and cutting; none keeps all.
  CandidateFilter filter;
};

// The ranking, scored document by document over `docs` exactly as the index
// must score it. Searches over a tool set use SearchIndex; this is the
// reference that the index agrees with bit for bit.
std::vector<ToolCandidate> RankToolDocs(const std::vector<ToolDoc>& docs, std::string_view query,
                                        const SearchOptions& options);

// The index of one tool set.
class SearchIndex {
 public:
  // Tools keep their order: it is the order of hits that tie.
  static std::shared_ptr<const SearchIndex> Build(std::vector<SearchableTool> tools);

  // Hits with a non-zero score, through the filter, highest score first,
  // equal scores by tool name (bytes), then in tool-set order; at most the
  // limit. Never fails: a query without words finds nothing.
  std::vector<ToolCandidate> Search(std::string_view query, const SearchOptions& options) const;

  const std::vector<SearchableTool>& tools() const { return tools_; }

 private:
  struct Posting {
    uint32_t doc;
    uint32_t weight;  // 2 per occurrence among the name stems, 1 among the description's
  };

  SearchIndex() = default;
  // Terms that `stem` matches, as indexes into terms_.
  void matchingTerms(std::string_view stem, std::vector<uint32_t>& out) const;

  std::vector<SearchableTool> tools_;
  std::vector<uint32_t> lengths_;
  // Documents and total length with and without the remote catalogue.
  std::size_t local_docs_ = 0;
  uint64_t local_length_ = 0;
  uint64_t all_length_ = 0;
  std::vector<std::string> terms_;       // sorted, unique
  std::vector<uint32_t> posting_begin_;  // terms_.size() + 1 offsets into postings_
  std::vector<Posting> postings_;        // by term, then by document
};

// The index of the tool set last asked for, rebuilt when the set differs.
// Safe to call from several threads; an index handed out stays valid while
// its holder keeps it, also after a rebuild.
class SearchIndexCache {
 public:
  std::shared_ptr<const SearchIndex> Current(const std::vector<SearchableTool>& tools);

 private:
  std::mutex mu_;
  std::shared_ptr<const SearchIndex> index_;  // guarded by mu_
};

// Local and tool-router hits merged for the agent: remote, local, remote,
// local ... while both last, then the longer list alone, at most `limit`
// (zero or below means kDefaultSearchLimit). Duplicates are kept.
std::vector<ToolCandidate> MergeSearchHits(const std::vector<ToolCandidate>& remote,
                                           const std::vector<ToolCandidate>& local, int64_t limit);

// The hits as a compact JSON array of objects with server_slug,
// server_name, tool_name, description and, when not zero, score.
lib::base::Result<std::string> EncodeToolCandidates(const std::vector<ToolCandidate>& hits);

// Queries longer than this are refused: the ranking's work grows with the
// number of query words.
inline constexpr std::size_t kMaxQueryBytes = 4096;

inline constexpr std::string_view kQueryRequiredText = "query parameter is required";

// The `query` argument of a search_tools call: only a non-empty text counts.
// Errors: kQueryRequiredText, or "query is too long (N bytes, at most 4096)".
lib::base::Result<std::string> ReadSearchQuery(const lib::json::OrderedValue& arguments);

// The `limit` argument: an integer as it is; a number without its fraction;
// a text holding a decimal integer. Anything else, a value out of range, or
// a result of zero or below gives kDefaultSearchLimit.
int64_t ReadSearchLimit(const lib::json::OrderedValue& arguments);

// Texts of the search_tools handler.
std::string MarshalResultsFailedText(const lib::base::Error& err);
std::string ToolRouterSearchFailedLine(const lib::base::Error& err);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_SEARCH_H_
