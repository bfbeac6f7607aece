// The parts of a download URL that the artifact rules look at: scheme,
// user information, host, port, path, query and fragment of an absolute URL.
#ifndef KESTROVA_INTERNAL_ARTIFACT_URL_H_
#define KESTROVA_INTERNAL_ARTIFACT_URL_H_

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::artifact {

struct URLParts {
  std::string scheme;    // as written
  std::string hostname;  // without port or brackets; empty when absent
};

// Empty when the text does not parse (control characters, a bad scheme, a
// bad port, a bad percent escape, an unclosed bracket).
std::optional<URLParts> ParseURL(std::string_view url);
// Scheme "https" in any case and a non-empty host name.
bool IsHTTPSWithHost(std::string_view url);

}  // namespace kestrova::artifact

#endif  // KESTROVA_INTERNAL_ARTIFACT_URL_H_
