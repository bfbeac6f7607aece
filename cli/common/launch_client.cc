#include "cli/common/launch_client.h"

namespace kestrova::cli::common {

const lib::net::Client& launchHTTPClient() {
  static const lib::net::Client* c = new lib::net::Client(lib::net::ClientOptions{});
  return *c;
}

}  // namespace kestrova::cli::common
