#include "cli/common/version.h"

#include <utility>

namespace kestrova::cli::common {

namespace {

std::string& buildVersion() {
  static std::string* v = new std::string("dev");
  return *v;
}
std::string& releaseText() {
  static std::string* v = new std::string();
  return *v;
}

}  // namespace

void SetBuildVersion(std::string version) { buildVersion() = std::move(version); }
const std::string& BuildVersion() { return buildVersion(); }
void SetReleaseText(std::string release) { releaseText() = std::move(release); }
const std::string& ReleaseText() { return releaseText(); }
std::string CLIVersion() { return releaseText().empty() ? buildVersion() : releaseText(); }

}  // namespace kestrova::cli::common
