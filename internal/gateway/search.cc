/*
 * Ranks tools against a free-text query with BM25 over stemmed words. RankToolDocs scores prepared
 * ToolDocs by scanning their stems, while SearchIndex answers from postings built once per tool
 * set. Both use QueryStems, the two scoring functions and the same order of hits, so a change to
 * one ranking has to be matched in the other. SearchIndexCache holds the latest index under a
 * mutex and replaces it when the tool set differs. MergeSearchHits interleaves two ranked lists,
 * and the remaining functions read a request's arguments and write its results or error texts.
 */
#include "internal/gateway/search.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace kestrova::gateway {

namespace base = lib::base;
namespace json = lib::json;

namespace {

// BM25 with k1 = 1.2 and b = 0.75.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// SearchIndex::Build writes these two weights as the integers 2 and 1; changing them here alone
// would make the rankings differ.
constexpr double kNameWeight = 2.0;
constexpr double kDescWeight = 1.0;
// Shortest stems that match by prefix.
constexpr std::size_t kMinPrefixStem = 3;

// Both rankings go through these two, so they agree to the last bit.
double inverseDocFreq(double docs, double df) {
  // The added 1 keeps the value above zero even for a stem that all tools have. With 4 tools, df =
  // 4 gives log(1 + 0.5 / 4.5), about 0.11, and df = 1 gives log(1 + 3.5 / 1.5), about 1.20.
  return std::log(1 + (docs - df + 0.5) / (df + 0.5));
}
// Repeats count for less and less: at average length tf = 1 gives 1 * idf and tf = 2 gives 1.375 *
// idf, with 2.2 * idf as the ceiling. At twice the average length tf = 1 drops to about 0.71 *
// idf. Callers pass a tf above zero, which means some tool has stems, so average_length is not
// zero.
double termScore(double tf, double idf, double length, double average_length) {
  return tf * idf * (kK1 + 1) / (tf + kK1 * ((1 - kB) + kB * length / average_length));
}

// kLetter is for letters that are neither upper nor lower case by category: they belong to a word
// but do not mark a place where a capital starts a new one.
enum class RuneClass { kOther, kUpper, kLower, kLetter, kDigit };

RuneClass classify(char32_t r) {
  if (r < 0x80) {
    if (r >= 'a' && r <= 'z') return RuneClass::kLower;
    if (r >= 'A' && r <= 'Z') return RuneClass::kUpper;
    if (r >= '0' && r <= '9') return RuneClass::kDigit;
    return RuneClass::kOther;
  }
  // Categories not listed, such as combining marks, end a word just as punctuation does.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: return RuneClass::kUpper;
    case UTF8PROC_CATEGORY_LL: return RuneClass::kLower;
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return RuneClass::kLetter;
    case UTF8PROC_CATEGORY_ND: return RuneClass::kDigit;
    default: return RuneClass::kOther;
  }
}

char32_t toLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

// Either side may be the prefix, so "git" matches "github" and the reverse. Lengths are in bytes,
// and below three bytes equality is required: "gi" does not match "git".
// SearchIndex::matchingTerms has to apply the same rule.
bool stemsMatch(std::string_view q, std::string_view s) {
  if (q == s) return true;
  if (q.size() < kMinPrefixStem || s.size() < kMinPrefixStem) return false;
  return q.starts_with(s) || s.starts_with(q);
}

std::vector<std::string> stemsOf(std::string_view text) {
  std::vector<std::string> words = Tokenize(text);
  for (std::string& w : words) w = Stem(w);
  return words;
}

bool included(const SearchableTool& tool, const SearchOptions& options) {
  return !(options.skip_remote_catalogue && tool.source == ToolSource::kRemoteCatalogue);
}

// Callers cast the result to an unsigned type, where a negative limit would become a huge one.
int64_t effectiveLimit(int64_t limit) { return limit <= 0 ? kDefaultSearchLimit : limit; }

// Higher score first, then tool name; callers keep tool-set order for the
// rest (stable sort over hits in that order).
bool ranksBefore(double score_a, std::string_view name_a, double score_b, std::string_view name_b) {
  if (score_a != score_b) return score_a > score_b;
  return name_a < name_b;
}

void sortAndCut(std::vector<ToolCandidate>& hits, int64_t limit) {
  // The stable sort keeps tool-set order for hits with equal score and name, as the same tool name
  // on two servers can have.
  std::stable_sort(hits.begin(), hits.end(), [](const ToolCandidate& a, const ToolCandidate& b) {
    return ranksBefore(a.score, a.tool_name, b.score, b.tool_name);
  });
  const auto keep = static_cast<uint64_t>(effectiveLimit(limit));
  if (hits.size() > keep) hits.resize(keep);
}

ToolCandidate candidateOf(const SearchableTool& tool, double score) {
  return ToolCandidate{
      .server_slug = tool.server_slug,
      .server_name = tool.server_name,
      .tool_name = tool.tool_name,
      .description = tool.description,
      .score = score,
  };
}

}  // namespace

// Splits at runes that are neither letters nor digits and before a capital that follows a
// lower-case letter. "git_push" gives "git" and "push"; "getHTTPUrl" gives "get" and "httpurl",
// because the U follows a capital; "v2Beta" stays "v2beta", because a digit is not a lower-case
// letter.
std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has unspecified contents, so it is emptied before the next word is built
    // in it.
    word.clear();
  };
  bool prev_lower = false;
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text.substr(i));
    // Advances by the decoded width, so a rune of several bytes is classified once as a whole.
    i += d.width;
    const RuneClass c = classify(d.rune);
    switch (c) {
      case RuneClass::kUpper:
        // Has to run before the capital is appended, so that it opens the new word instead of
        // closing the old one.
        if (prev_lower && !word.empty()) end_word();
        [[fallthrough]];
      case RuneClass::kLower:
      case RuneClass::kLetter:
      case RuneClass::kDigit:
        // Lower-casing rune by rune is what lower-casing the finished word does.
        base::AppendRune(word, toLower(d.rune));
        break;
      case RuneClass::kOther: end_word(); break;
    }
    prev_lower = c == RuneClass::kLower;
  }
  // Text that ends inside a word has no separator to close it.
  end_word();
  return words;
}

// Cuts common English endings by rule, without a dictionary, so a stem need not be a word: "files"
// becomes "fil" while "file" stays whole, and the prefix rule in stemsMatch brings them together.
// Expects lower-case input, as Tokenize gives it.
std::string Stem(std::string_view word) {
  if (word.size() < 4) return std::string(word);
  // Comes before the suffix loop, where "es" would turn "repositories" into "repositori" instead
  // of "repository". The shorter "ties" skips this and becomes "tie" below.
  if (word.size() >= 5 && word.ends_with("ies")) {
    return std::string(word.substr(0, word.size() - 3)) + "y";
  }
  std::string_view s = word;
  // At most one ending is cut, and at least three bytes must remain. A suffix that would leave
  // less is passed over for a later one: "uses" cannot lose "es" but can lose "s", giving "use".
  for (std::string_view suffix : {"ing", "ed", "es", "s"}) {
    if (s.ends_with(suffix) && s.size() - suffix.size() >= 3) {
      s.remove_suffix(suffix.size());
      break;
    }
  }
  // Undoes a doubled last letter, so "running" goes through "runn" to "run". It applies without a
  // cut suffix as well, which keeps "pull" and "pulling" together as "pul".
  if (s.size() >= 4 && s[s.size() - 1] == s[s.size() - 2]) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> QueryStems(std::string_view query) {
  std::vector<std::string> stems = stemsOf(query);
  // Bounds the work per query: words past the limit are ignored without an error. Repeated words
  // are kept and count towards the limit.
  if (stems.size() > kMaxQueryStems) stems.resize(kMaxQueryStems);
  return stems;
}

ToolDoc MakeToolDoc(SearchableTool tool) {
  ToolDoc doc;
  // The server's slug and name count as part of the tool's name, so a query for the server finds
  // its tools at the higher weight.
  doc.name_stems = stemsOf(tool.server_slug + " " + tool.server_name + " " + tool.tool_name);
  doc.desc_stems = stemsOf(tool.description);
  doc.length = doc.name_stems.size() + doc.desc_stems.size();
  // Moved last, because the stems above are read from it.
  doc.tool = std::move(tool);
  return doc;
}

// Sums the weights of all stems that match. For slug "git", name "Git", tool "git_push" and
// description "push commits to github", the stem "git" gets 3 * 2 from the name and 1 from
// "github", so 7, while the document's length is 8.
double DocTermFreq(std::string_view query_stem, const ToolDoc& doc) {
  double tf = 0;
  for (const std::string& s : doc.name_stems) {
    if (stemsMatch(query_stem, s)) tf += kNameWeight;
  }
  for (const std::string& s : doc.desc_stems) {
    if (stemsMatch(query_stem, s)) tf += kDescWeight;
  }
  return tf;
}

std::vector<ToolCandidate> RankToolDocs(const std::vector<ToolDoc>& docs, std::string_view query,
                                        const SearchOptions& options) {
  const std::vector<std::string> stems = QueryStems(query);
  if (stems.empty()) return {};
  std::vector<const ToolDoc*> active;
  double total_length = 0;
  for (const ToolDoc& d : docs) {
    // Skipped tools are left out of the count and the average length too, so the scores are those
    // of a set that never held them.
    if (!included(d.tool, options)) continue;
    active.push_back(&d);
    total_length += static_cast<double>(d.length);
  }
  if (active.empty()) return {};
  const auto n = static_cast<double>(active.size());
  const double average_length = total_length / n;
  std::vector<double> idf;
  for (const std::string& q : stems) {
    double df = 0;
    for (const ToolDoc* d : active) {
      // Counts tools and not occurrences: a tool with the stem five times adds one.
      if (DocTermFreq(q, *d) > 0) ++df;
    }
    idf.push_back(inverseDocFreq(n, df));
  }
  std::vector<ToolCandidate> hits;
  for (const ToolDoc* d : active) {
    double score = 0;
    // Adds the terms in query order, as SearchIndex::Search does; floating-point sums depend on
    // the order, and the two have to agree exactly.
    for (std::size_t i = 0; i < stems.size(); ++i) {
      const double tf = DocTermFreq(stems[i], *d);
      if (tf != 0) score += termScore(tf, idf[i], static_cast<double>(d->length), average_length);
    }
    if (score != 0) hits.push_back(candidateOf(d->tool, score));
  }
  // Filtered before the cut, so hits the filter removes do not use up places within the limit.
  if (options.filter) hits = options.filter(std::move(hits));
  sortAndCut(hits, options.limit);
  return hits;
}

std::shared_ptr<const SearchIndex> SearchIndex::Build(std::vector<SearchableTool> tools) {
  std::shared_ptr<SearchIndex> index(new SearchIndex());
  // Postings per stem in first-seen order; laid out by sorted stem below.
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<std::vector<Posting>> by_id;
  auto add = [&](const std::string& stem, uint32_t doc, uint32_t weight) {
    auto [it, fresh] = ids.try_emplace(stem, static_cast<uint32_t>(by_id.size()));
    if (fresh) by_id.emplace_back();
    std::vector<Posting>& p = by_id[it->second];
    // Tools are added in rising order, so an entry for the current one can only be the last. A
    // stem found once in the name and once in the description thus becomes one posting with weight
    // 3.
    if (!p.empty() && p.back().doc == doc) {
      p.back().weight += weight;
    } else {
      p.push_back({.doc = doc, .weight = weight});
    }
  };
  index->lengths_.reserve(tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const SearchableTool& t = tools[i];
    // A document number is the tool's position in `tools`; lengths_, tools_ and the postings all
    // rely on that.
    const auto doc = static_cast<uint32_t>(i);
    std::vector<std::string> name =
        stemsOf(t.server_slug + " " + t.server_name + " " + t.tool_name);
    std::vector<std::string> desc = stemsOf(t.description);
    for (const std::string& s : name) add(s, doc, 2);
    for (const std::string& s : desc) add(s, doc, 1);
    const std::size_t length = name.size() + desc.size();
    index->lengths_.push_back(static_cast<uint32_t>(length));
    index->all_length_ += length;
    // Search uses these totals in place of testing tools with included(), which holds as long as a
    // source is either kLocal or kRemoteCatalogue.
    if (t.source == ToolSource::kLocal) {
      ++index->local_docs_;
      index->local_length_ += length;
    }
  }
  std::vector<std::pair<std::string, uint32_t>> sorted;
  sorted.reserve(ids.size());
  for (auto& [stem, id] : ids) sorted.emplace_back(stem, id);
  // matchingTerms searches by halves and needs this order. std::string compares bytes as unsigned
  // values, which is also how byte_at reads them there.
  std::sort(sorted.begin(), sorted.end());
  index->terms_.reserve(sorted.size());
  index->posting_begin_.reserve(sorted.size() + 1);
  std::size_t total = 0;
  for (const auto& entry : sorted) total += by_id[entry.second].size();
  index->postings_.reserve(total);
  for (auto& [stem, id] : sorted) {
    index->terms_.push_back(std::move(stem));
    // Records where this term's postings start. Terms with 2, 1 and 3 postings give the starts 0,
    // 2 and 3, followed by the closing 6.
    index->posting_begin_.push_back(static_cast<uint32_t>(index->postings_.size()));
    const std::vector<Posting>& p = by_id[id];
    index->postings_.insert(index->postings_.end(), p.begin(), p.end());
  }
  // Closes the last term, so that Search can read the entry at t + 1 for any term t.
  index->posting_begin_.push_back(static_cast<uint32_t>(index->postings_.size()));
  // Moved once the loop over the tools is done, as that loop reads them by reference.
  index->tools_ = std::move(tools);
  return index;
}

// Walks the sorted terms one byte of `stem` at a time, keeping the range of
// terms that begin with the bytes read so far: the term equal to those bytes
// (a prefix of the stem) comes first in the range. What is left at the end
// is every term that the stem is a prefix of. O(|stem| log terms).
void SearchIndex::matchingTerms(std::string_view stem, std::vector<uint32_t>& out) const {
  if (stem.empty()) return;
  std::size_t lo = 0;
  std::size_t hi = terms_.size();
  for (std::size_t len = 0; len < stem.size(); ++len) {
    // A term of exactly this length has no byte at `len`, so it is stepped over before byte_at
    // reads the range. Terms are distinct, so there is at most one. With the terms "git" and
    // "github", the stem "github" collects "git" here when len is 3.
    if (lo < hi && terms_[lo].size() == len) {
      if (len >= kMinPrefixStem) out.push_back(static_cast<uint32_t>(lo));
      ++lo;
    }
    const auto c = static_cast<unsigned char>(stem[len]);
    auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(terms_[i][len]); };
    std::size_t a = lo, b = hi;
    while (a < b) {  // first term whose byte is not below c
      const std::size_t m = a + (b - a) / 2;
      if (byte_at(m) < c)
        a = m + 1;
      else
        b = m;
    }
    // Both bounds are kept apart until the second search is done, since that search starts from
    // the first one's result.
    std::size_t new_lo = a;
    b = hi;
    while (a < b) {  // first term whose byte is above c
      const std::size_t m = a + (b - a) / 2;
      if (byte_at(m) <= c)
        a = m + 1;
      else
        b = m;
    }
    lo = new_lo;
    hi = a;
    // No term continues with these bytes; shorter terms collected on the way stay in `out`.
    if (lo == hi) return;
  }
  // The range is not empty here, so terms_[lo] can be read. A long stem takes the whole range, its
  // equal included; a shorter one takes just its equal, which sorts first.
  if (stem.size() >= kMinPrefixStem) {
    for (std::size_t i = lo; i < hi; ++i) out.push_back(static_cast<uint32_t>(i));
  } else if (terms_[lo].size() == stem.size()) {
    out.push_back(static_cast<uint32_t>(lo));
  }
}

// Gives what RankToolDocs gives for the same tools, but touches just the postings of matching
// terms. It first gathers term frequencies per distinct stem, then adds up scores per tool, and
// finally filters, sorts and cuts document numbers, so tool texts are copied late.
std::vector<ToolCandidate> SearchIndex::Search(std::string_view query,
                                               const SearchOptions& options) const {
  const std::vector<std::string> stems = QueryStems(query);
  if (stems.empty()) return {};
  const std::size_t docs = options.skip_remote_catalogue ? local_docs_ : tools_.size();
  if (docs == 0) return {};
  const double n = static_cast<double>(docs);
  const double average_length =
      static_cast<double>(options.skip_remote_catalogue ? local_length_ : all_length_) / n;

  // Term frequencies once per distinct stem; a stem given twice still
  // scores twice below.
  struct StemHits {
    double idf = 0;
    std::vector<std::pair<uint32_t, double>> docs;  // (document, tf), tf > 0
  };
  std::vector<StemHits> distinct;
  std::vector<uint32_t> stem_of(stems.size());
  std::unordered_map<std::string_view, uint32_t> seen;
  // Reused for all stems: `touched` lists the entries in use, so they alone are reset instead of
  // the whole array.
  std::vector<uint32_t> acc(tools_.size(), 0);
  std::vector<uint32_t> touched;
  std::vector<uint32_t> terms;
  for (std::size_t i = 0; i < stems.size(); ++i) {
    // The keys are views into `stems`, which must not change while the map is in use.
    auto [it, fresh] = seen.try_emplace(stems[i], static_cast<uint32_t>(distinct.size()));
    stem_of[i] = it->second;
    if (!fresh) continue;
    terms.clear();
    matchingTerms(stems[i], terms);
    touched.clear();
    for (uint32_t t : terms) {
      for (uint32_t p = posting_begin_[t]; p < posting_begin_[t + 1]; ++p) {
        const Posting& post = postings_[p];
        if (!included(tools_[post.doc], options)) continue;
        // Weights are above zero, so zero means that this tool has not been met for the current
        // stem. Several terms can match one stem, and their weights add up to what DocTermFreq
        // returns.
        if (acc[post.doc] == 0) touched.push_back(post.doc);
        acc[post.doc] += post.weight;
      }
    }
    StemHits& h = distinct.emplace_back();
    h.docs.reserve(touched.size());
    for (uint32_t d : touched) {
      h.docs.emplace_back(d, static_cast<double>(acc[d]));
      acc[d] = 0;
    }
    // Uses the tools left after included(), so df and n describe the same set.
    h.idf = inverseDocFreq(n, static_cast<double>(touched.size()));
  }

  std::vector<double> scores(tools_.size(), 0);
  std::vector<uint32_t> hit_docs;
  for (std::size_t i = 0; i < stems.size(); ++i) {
    const StemHits& h = distinct[stem_of[i]];
    for (const auto& [d, tf] : h.docs) {
      // Term scores are above zero, so a zero score marks the first hit and a tool enters the list
      // once.
      if (scores[d] == 0) hit_docs.push_back(d);
      scores[d] += termScore(tf, h.idf, static_cast<double>(lengths_[d]), average_length);
    }
  }
  std::sort(hit_docs.begin(), hit_docs.end());  // tool-set order, the last tie-break

  const int64_t limit = effectiveLimit(options.limit);
  if (options.filter) {
    // The filter reads slugs and tool names only: hand it those, and take
    // the rest from the tool set for the hits it keeps.
    std::vector<ToolCandidate> offered;
    offered.reserve(hit_docs.size());
    for (uint32_t d : hit_docs) {
      offered.push_back({.server_slug = tools_[d].server_slug,
                         .tool_name = tools_[d].tool_name,
                         .score = scores[d]});
    }
    const std::vector<ToolCandidate> kept = options.filter(std::move(offered));
    // `kept` is a subsequence of what was offered; anything else is dropped.
    std::size_t k = 0;
    std::size_t out = 0;
    // Walks both lists once: offered A, B, C and kept A, C leaves A and C. A kept entry with a
    // changed score or out of order is never met, so `k` stops there and those after it are
    // dropped too.
    for (uint32_t d : hit_docs) {
      if (k == kept.size()) break;
      const ToolCandidate& c = kept[k];
      if (c.score == scores[d] && c.tool_name == tools_[d].tool_name &&
          c.server_slug == tools_[d].server_slug) {
        hit_docs[out++] = d;
        ++k;
      }
    }
    hit_docs.resize(out);
  }
  // The smaller of the two, so the middle iterator below stays within the list.
  const auto keep =
      static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(limit), hit_docs.size()));
  // Sorts just the part that is returned.
  std::partial_sort(hit_docs.begin(), hit_docs.begin() + static_cast<std::ptrdiff_t>(keep),
                    hit_docs.end(), [&](uint32_t a, uint32_t b) {
                      if (scores[a] != scores[b] || tools_[a].tool_name != tools_[b].tool_name) {
                        return ranksBefore(scores[a], tools_[a].tool_name, scores[b],
                                           tools_[b].tool_name);
                      }
                      // partial_sort is not stable; comparing document numbers gives the tool-set
                      // order that sortAndCut gets from its stable sort.
                      return a < b;
                    });
  std::vector<ToolCandidate> hits;
  hits.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    hits.push_back(candidateOf(tools_[hit_docs[i]], scores[hit_docs[i]]));
  }
  return hits;
}

std::shared_ptr<const SearchIndex> SearchIndexCache::Current(
    const std::vector<SearchableTool>& tools) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Compares the tool sets by value, so an equal list in another vector still reuses the index.
    // The shared pointer keeps an index alive for a search that is using it after a newer one has
    // taken its place.
    if (index_ && index_->tools() == tools) return index_;
  }
  // Built outside the lock: searches over the previous set go on meanwhile.
  std::shared_ptr<const SearchIndex> built = SearchIndex::Build(tools);
  std::lock_guard<std::mutex> lock(mu_);
  // Two callers may build at the same time; the last to get here stays in the cache, and either
  // one returns the index for its own tools.
  index_ = built;
  return built;
}

// Takes from the two lists in turn, remote first, without comparing scores. Remote a, b, c and
// local x with limit 3 give a, x, b. A tool present in both lists appears twice.
std::vector<ToolCandidate> MergeSearchHits(const std::vector<ToolCandidate>& remote,
                                           const std::vector<ToolCandidate>& local, int64_t limit) {
  const auto cap = static_cast<uint64_t>(effectiveLimit(limit));
  std::vector<ToolCandidate> merged;
  for (std::size_t i = 0; merged.size() < cap && (i < remote.size() || i < local.size()); ++i) {
    if (i < remote.size()) merged.push_back(remote[i]);
    // Checks the limit again, since a round can add two hits and an odd limit may be reached
    // between them.
    if (merged.size() < cap && i < local.size()) merged.push_back(local[i]);
  }
  return merged;
}

base::Result<std::string> EncodeToolCandidates(const std::vector<ToolCandidate>& hits) {
  // Starts as an array, so no hits are written as [] and not as null.
  json::OrderedValue out = json::OrderedValue::array();
  for (const ToolCandidate& h : hits) {
    json::OrderedValue o = json::OrderedValue::object();
    o["server_slug"] = h.server_slug;
    o["server_name"] = h.server_name;
    o["tool_name"] = h.tool_name;
    o["description"] = h.description;
    // A zero score is left out of the object; readers have to take a missing score as zero.
    if (h.score != 0) o["score"] = h.score;
    out.push_back(std::move(o));
  }
  return json::Marshal(out);
}

// Absent, mistyped and empty queries share one message. A query of blanks or punctuation passes,
// and then finds nothing, because it has no stems.
base::Result<std::string> ReadSearchQuery(const json::OrderedValue& arguments) {
  if (!arguments.is_object()) return base::Fail(std::string(kQueryRequiredText));
  auto it = arguments.find("query");
  if (it == arguments.end() || !it->is_string()) return base::Fail(std::string(kQueryRequiredText));
  const auto& query = it->get_ref<const std::string&>();
  if (query.empty()) return base::Fail(std::string(kQueryRequiredText));
  if (query.size() > kMaxQueryBytes) {
    return base::Fail(
        fmt::format("query is too long ({} bytes, at most {})", query.size(), kMaxQueryBytes));
  }
  return query;
}

// Never fails: a limit that cannot be read, or is zero or negative, gives the default. 5, 5.9, "5"
// and "+5" all give 5, while "5x" and -3 give the default.
int64_t ReadSearchLimit(const json::OrderedValue& arguments) {
  if (!arguments.is_object()) return kDefaultSearchLimit;
  auto it = arguments.find("limit");
  if (it == arguments.end()) return kDefaultSearchLimit;
  int64_t limit = 0;
  switch (it->type()) {
    case json::OrderedValue::value_t::number_integer: limit = it->get<int64_t>(); break;
    // The JSON parser stores whole numbers without a minus sign as unsigned, so an ordinary limit
    // such as 10 arrives here. Values above the int64 range would turn negative in the cast.
    case json::OrderedValue::value_t::number_unsigned: {
      const auto u = it->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return kDefaultSearchLimit;
      limit = static_cast<int64_t>(u);
      break;
    }
    case json::OrderedValue::value_t::number_float: {
      // Drops the fraction: 7.9 becomes 7, and 0.9 becomes 0 and so the default. The range test
      // below is written as a negation so that NaN, for which comparisons are false, is refused as
      // well.
      const double f = std::trunc(it->get<double>());
      // Outside int64 the conversion is undefined; such a limit is no integer.
      if (!(f >= -0x1p63 && f < 0x1p63)) return kDefaultSearchLimit;
      limit = static_cast<int64_t>(f);
      break;
    }
    case json::OrderedValue::value_t::string: {
      std::string_view s = it->get_ref<const std::string&>();
      // One optional sign, then digits only; from_chars takes no '+'.
      if (s.starts_with('+')) {
        s.remove_prefix(1);
        // from_chars accepts a minus sign, so "+-5" would otherwise be read as -5.
        if (s.starts_with('-')) return kDefaultSearchLimit;
      }
      const char* end = s.data() + s.size();
      auto [ptr, ec] = std::from_chars(s.data(), end, limit);
      // The end test refuses trailing characters, as in "5x" or "5 "; an empty text and a number
      // beyond int64 are reported through `ec`.
      if (ec != std::errc() || ptr != end) return kDefaultSearchLimit;
      break;
    }
    default: return kDefaultSearchLimit;
  }
  return effectiveLimit(limit);
}

std::string MarshalResultsFailedText(const base::Error& err) {
  return "failed to marshal results: " + err.Message();
}

std::string ToolRouterSearchFailedLine(const base::Error& err) {
  return "[gateway] tool-router search failed (falling back to cached remote catalog): " +
         err.Message();
}

}  // namespace kestrova::gateway
