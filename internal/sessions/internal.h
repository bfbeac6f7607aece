// Helpers shared by the files of this folder only.
#ifndef KESTROVA_INTERNAL_SESSIONS_INTERNAL_H_
#define KESTROVA_INTERNAL_SESSIONS_INTERNAL_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/sessions/sessions.h"
#include "lib/json/json.h"

namespace kestrova::sessions::internal {

namespace json = ::kestrova::lib::json;

// The record as the store writes it: keys in order, absent optionals left out.
json::OrderedValue SessionJson(const Session& s);

// Transcripts are read whole; a larger one is refused.
inline constexpr size_t kMaxTranscriptBytes = size_t{256} << 20;

// The texts of the JSON values of a stream of values (one per line, or
// spread over lines), in order, up to the first one that is not valid JSON.
std::vector<std::string_view> JsonValues(std::string_view stream);

// Names in a folder, in byte order.
base::Result<std::vector<std::string>> SortedNames(const std::string& dir);
// Copies one regular file, replacing `dst`, and gives it `mode`.
base::Status CopyFile(const std::string& src, const std::string& dst, mode_t mode);

// The Markdown turns of a transcript's user and assistant records, up to the
// first value that is not a transcript record.
std::string RenderTranscript(std::string_view data);

// A host agent's transcript: the first working folder it names and its title
// (the custom title, else the first user text, cut to the title limit).
void HostTranscriptMeta(std::string_view text, std::string& cwd, std::string& title);

// A host settings.json reduced to the keys that may be shared.
base::Result<std::string> ScrubSettings(std::string_view bytes);

}  // namespace kestrova::sessions::internal

#endif  // KESTROVA_INTERNAL_SESSIONS_INTERNAL_H_
