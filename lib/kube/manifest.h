// Manifests as kubectl reads them: a stream of JSON values (when the text,
// after leading white space within the first 4096 bytes, begins with "{")
// or of YAML documents split on "---" lines, each turned into JSON with
// kubectl's reading of plain scalars (YAML 1.1: y/on are true, 012 is
// octal, 0x1F and 1_000 are numbers, ~ is null, a date stays text).
//
//   ASSIGN_OR_RETURN(std::vector<json::Value> docs, kube::DecodeManifest(text));
//
// Bounded: nesting deeper than kMaxManifestDepth and alias expansion past
// kMaxManifestNodes fail as errors, never by exhausting time or memory.
// Pure functions; thread-safe.
#ifndef KESTROVA_LIB_KUBE_MANIFEST_H_
#define KESTROVA_LIB_KUBE_MANIFEST_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::lib::kube {

inline constexpr size_t kManifestSniffBytes = 4096;
// YAML nesting; yaml-cpp's own guard stops near 500 levels.
inline constexpr int kMaxManifestDepth = 400;
// Nodes (and kilobytes of scalar text) one document may expand to.
inline constexpr size_t kMaxManifestNodes = 1 << 20;

// One document: YAML (or JSON, which is YAML) to a JSON value. An empty or
// comment-only document is null.
base::Result<json::Value> YAMLToJSON(std::string_view document);

// The non-empty object documents in order. Failures read "failed to parse
// manifest document N: <cause>" (N counts the non-empty documents before it,
// plus one), or "manifest contains no documents".
base::Result<std::vector<json::Value>> DecodeManifest(std::string_view text);

}  // namespace kestrova::lib::kube

#endif  // KESTROVA_LIB_KUBE_MANIFEST_H_
