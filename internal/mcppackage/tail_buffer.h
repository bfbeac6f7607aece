// TailBuffer keeps only the newest bytes written to it: the end of a child's
// output for an error message, whatever the child printed before.
//
//   TailBuffer tail(6144);
//   tail.Write(chunk);            // from the copying threads
//   std::string last = tail.String();
//
// Write and String are each atomic and may be called from any thread.
#ifndef KESTROVA_INTERNAL_MCPPACKAGE_TAIL_BUFFER_H_
#define KESTROVA_INTERNAL_MCPPACKAGE_TAIL_BUFFER_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrova::mcppackage {

class TailBuffer {
 public:
  explicit TailBuffer(size_t max) : max_(max) {}
  // Always takes the whole input; the oldest bytes beyond `max` are dropped.
  void Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  const size_t max_;
  std::string buf_;  // guarded by mu_
};

// Every line of `text`, trimmed of surrounding white space, prefixed by four
// blanks (the form error messages quote output in).
std::string IndentLines(std::string_view text);

}  // namespace kestrova::mcppackage

#endif  // KESTROVA_INTERNAL_MCPPACKAGE_TAIL_BUFFER_H_
