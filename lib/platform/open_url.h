// OpenURL hands a URL to the desktop's browser: `xdg-open <url>` on Linux,
// found along PATH by proc::LookPathIn, started through lib/proc
// without a shell in a session of its own, with standard input, output and
// error on /dev/null (our stdout may carry MCP).
// It returns once the program has started; its exit is collected in the
// background and not reported.
//
//   RETURN_IF_ERROR(platform::OpenURL(auth_url), "open browser");
//
// Tests replace OpenURLSeam() to record URLs instead. Thread-safe.
#ifndef KESTROVA_LIB_PLATFORM_OPEN_URL_H_
#define KESTROVA_LIB_PLATFORM_OPEN_URL_H_

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/platform/seam.h"

namespace kestrova::lib::platform {

using OpenURLFunc = std::function<base::Status(std::string_view url)>;

base::Status OpenURL(std::string_view url);
Replaceable<OpenURLFunc>& OpenURLSeam();

// The program OpenURL runs, looked up along PATH (through LookupEnv).
inline constexpr char kOpenerProgram[] = "xdg-open";

}  // namespace kestrova::lib::platform

#endif  // KESTROVA_LIB_PLATFORM_OPEN_URL_H_
