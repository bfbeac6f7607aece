// The HTTP client of a launch's own platform requests (the harness tokens
// and the platform calls a governed session makes while it runs), one for
// the whole process.
//
//   gatewaycred::AcquireOptions opts{.http = &common::launchHTTPClient()};
//
// The client is thread-safe and never destroyed.
#ifndef KESTROVA_CLI_COMMON_LAUNCH_CLIENT_H_
#define KESTROVA_CLI_COMMON_LAUNCH_CLIENT_H_

#include "lib/net/http_client.h"

namespace kestrova::cli::common {

const lib::net::Client& launchHTTPClient();

}  // namespace kestrova::cli::common

#endif  // KESTROVA_CLI_COMMON_LAUNCH_CLIENT_H_
