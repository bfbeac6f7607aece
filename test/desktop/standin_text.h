// What the stand-in programs share for their records, header-only since
// each stand-in is a program of its own.
//
//   rec << "env " << OneLine(entry) << "\n";
#ifndef KESTROVA_TEST_DESKTOP_STANDIN_TEXT_H_
#define KESTROVA_TEST_DESKTOP_STANDIN_TEXT_H_

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrova::test::desktop {

// `s` on one record line: newlines as "\n", backslashes doubled.
inline std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// The whole of `p`, or "" when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kestrova::test::desktop

#endif  // KESTROVA_TEST_DESKTOP_STANDIN_TEXT_H_
