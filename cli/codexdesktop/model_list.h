// The model picker of Codex Desktop is filled from the app-server's answer to
// "model/list". While the session's model is governed, the answers to the
// requests the relay noted lose the models the session may not use (see
// CodexDesktopRPCGuard::FilterModelListLine); the guard still checks the
// model of every request, whatever the picker shows.
//
//   auto lists = std::make_shared<CodexDesktopModelLists>();
//   lists->NoteRequest(forwarded_line);            // relay, before the write
//   out = TransformLines(block, [&](auto l) { return guard.FilterModelListLine(l); });
//
// NoteRequest and TakeResponse may run on different threads; each holds the
// lock only while it touches the pending ids.
#ifndef KESTROVA_CLI_CODEXDESKTOP_MODEL_LIST_H_
#define KESTROVA_CLI_CODEXDESKTOP_MODEL_LIST_H_

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace kestrova::cli::codexdesktop {

// The ids of "model/list" requests forwarded and not yet answered, for one
// app-server stream.
class CodexDesktopModelLists {
 public:
  // Remembers the line's id when it is a "model/list" request with an id.
  void NoteRequest(std::string_view line);
  // True, forgetting it, when the id (raw JSON text) was remembered.
  bool TakeResponse(std::string_view raw_id);

 private:
  std::mutex mu_;
  std::set<std::string> pending_;  // guarded by mu_
};

// The id's JSON text without blanks between tokens; a text that is not JSON
// as it is. So 7 and " 7 " share a key, the number 7 and the text "7" do not.
std::string CodexDesktopIDKey(std::string_view raw_id);

// The function's results for each line of `block` (each up to and including
// its line feed, the last one to the end), joined.
std::string TransformLines(std::string_view block,
                           const std::function<std::string(std::string_view)>& line_fn);

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_MODEL_LIST_H_
