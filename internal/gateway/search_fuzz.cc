// Any bytes as a search query against a small fixed index, ranked both by
// the index and by the document-by-document reference: neither may abort,
// and they must agree. The first byte picks the options.
#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/gateway/search.h"

namespace {

using kestrova::gateway::SearchableTool;
using kestrova::gateway::ToolSource;

SearchableTool Tool(std::string slug, std::string name, std::string tool, std::string desc,
                    ToolSource source = ToolSource::kLocal) {
  return {.server_slug = std::move(slug),
          .server_name = std::move(name),
          .tool_name = std::move(tool),
          .description = std::move(desc),
          .source = source};
}

// Mixes snake case, camel case, non-ASCII names, remote-catalogue entries and one tool whose only
// searchable word is its slug, so that arbitrary queries reach different tokenizer and ranking
// paths.
const std::vector<SearchableTool>& Tools() {
  static const std::vector<SearchableTool> tools = {
      Tool("kubernetes", "Kubernetes", "get_pod_logs",
           "Fetch the log output of a container in a pod."),
      Tool("kubernetes", "Kubernetes", "list_pods", "List pods in a namespace."),
      Tool("kubernetes", "Kubernetes", "list_network_policies", "List network policies."),
      Tool("docker", "Docker", "list_containers", "List running containers, also podman's."),
      Tool("git", "git", "gitLog", "Show commit logs; JSONParser v2Api."),
      Tool("files", "Fichiers", "écrireFichier", "Écrit un fichier. 数据库查询 \u0661\u0662"),
      Tool("q", "", "", ""),
      Tool("jira", "Jira", "search_issues", "Search the issues of a project.",
           ToolSource::kRemoteCatalogue),
      Tool("datadog", "Datadog", "query_logs", "Query the logs of a pod.",
           ToolSource::kRemoteCatalogue),
  };
  return tools;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrova::gateway;
  // Index and documents are built once, from the same list in the same order. The order matters
  // because full ties are resolved by tool-set order, and the two rankings are compared hit by
  // hit.
  static const auto index = SearchIndex::Build(Tools());
  static const std::vector<ToolDoc> docs = [] {
    std::vector<ToolDoc> d;
    for (const SearchableTool& t : Tools()) d.push_back(MakeToolDoc(t));
    return d;
  }();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view query(reinterpret_cast<const char*>(data + 1), size - 1);
  // The low four bits give limits from -2 to 13, so the values 0, 1 and 2 exercise the default
  // limit. Bit 0x10 leaves out the remote catalogue and bit 0x20 installs a filter.
  SearchOptions options{.limit = static_cast<int64_t>(flags & 0x0F) - 2,
                        .skip_remote_catalogue = (flags & 0x10) != 0};
  if (flags & 0x20) {
    options.filter = [](std::vector<ToolCandidate> hits) {
      std::erase_if(hits, [](const ToolCandidate& h) { return h.server_slug == "docker"; });
      return hits;
    };
  }
  std::vector<ToolCandidate> hits = index->Search(query, options);
  // Equality covers the scores as doubles, without tolerance, so a difference in the last bit of a
  // sum already traps.
  if (hits != RankToolDocs(docs, query, options)) __builtin_trap();
  const size_t limit = options.limit <= 0 ? 10 : static_cast<size_t>(options.limit);
  if (hits.size() > limit) __builtin_trap();
  for (size_t i = 0; i < hits.size(); ++i) {
    // Written as a negated comparison so that NaN traps as well: NaN > 0 is false.
    if (!(hits[i].score > 0) || !std::isfinite(hits[i].score)) __builtin_trap();
    if (i > 0 && hits[i].score > hits[i - 1].score) __builtin_trap();
  }
  // Tokenize gets the raw bytes, invalid UTF-8 included. The stems and the encoded text are
  // discarded; these calls only have to return.
  for (const std::string& w : Tokenize(query)) {
    if (w.empty()) __builtin_trap();
    (void)Stem(w);
  }
  (void)EncodeToolCandidates(hits);
  return 0;
}
