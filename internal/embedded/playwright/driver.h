// The browser driver: a Node program on playwright-core, spoken to in JSON
// lines over its own pipes (never our standard streams, which carry MCP).
//
//   ASSIGN_OR_RETURN(auto d, Driver::Start(DriverSettings::FromEnvironment()));
//   ASSIGN_OR_RETURN(Json page, d->Call(ctx, "newPage", {{"browser", id}}));
//
// Calls may come from many threads at once; each waits for its own answer,
// its context's end, or the driver's exit. When the driver ends, every call
// fails with its own error line ({"id":0,"error":...}) if it sent one, else
// with the last line of its standard error.
#ifndef KESTROVA_INTERNAL_EMBEDDED_PLAYWRIGHT_DRIVER_H_
#define KESTROVA_INTERNAL_EMBEDDED_PLAYWRIGHT_DRIVER_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/json.h"
#include "lib/proc/process.h"

namespace kestrova::embedded::playwright {

namespace json = ::kestrova::lib::json;

namespace base = ::kestrova::lib::base;
using DriverJson = json::Value;

// Where the driver's parts are. Read from the environment: node from
// KESTROVA_PLAYWRIGHT_NODE or PATH, playwright-core from the folder in
// KESTROVA_PLAYWRIGHT_MODULES (else NODE_PATH), Chromium from
// KESTROVA_PLAYWRIGHT_CHROMIUM or "chromium" / "chromium-browser" on PATH.
struct DriverSettings {
  std::string node;
  std::string modules;
  std::string chromium;
  static DriverSettings FromEnvironment();
};

// Finds node and Chromium; never downloads anything. Errors name what is
// missing.
base::Result<DriverSettings> FindParts(DriverSettings s);
// FindParts, then asks node whether it can load playwright-core from the
// modules folder.
base::Result<DriverSettings> CheckInstall(DriverSettings s);

class Driver {
 public:
  // The most one answer line may hold (a full-page screenshot in Base64).
  static constexpr size_t kMaxLine = size_t{96} << 20;

  static base::Result<std::unique_ptr<Driver>> Start(const DriverSettings& s);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The operation's result, or its error text as the driver gave it.
  base::Result<DriverJson> Call(const base::Context& ctx, std::string_view op,
                                DriverJson args = DriverJson::object());
  // Ends the driver: closes its input (it closes its browsers and exits),
  // then kills it if it has not gone within a few seconds.
  base::Status Stop();

 private:
  Driver() = default;
  void Read();
  void Fail(std::string why);

  std::unique_ptr<lib::proc::Process> process_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_id_ = 1;
  std::map<int64_t, std::optional<DriverJson>> pending_;
  std::optional<std::string> dead_;  // why the driver is gone
  bool ready_ = false;
  std::string stderr_tail_;
  std::optional<std::string> fatal_;  // the driver's own error line, if it sent one
  std::thread reader_;
  std::once_flag stop_once_;
};

}  // namespace kestrova::embedded::playwright

#endif  // KESTROVA_INTERNAL_EMBEDDED_PLAYWRIGHT_DRIVER_H_
