/*
 * Parses the command line and runs the companion from start to quit. Run opens the log, claims the
 * single-instance guard or hands over to the running instance, then builds the state, the local
 * server and the polling tasks before it blocks in RunTray. The tray menu is built later, from
 * on_ready. Teardown has two layers: stop ends the parts in a fixed order, and the local Deferred
 * objects undo the global hooks and close the log as the scope unwinds, on early returns too.
 */
#include "internal/gui/gui.h"

#include <unistd.h>

#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "internal/gui/codex_launch.h"
#include "internal/gui/diag.h"
#include "internal/gui/instance.h"
#include "internal/gui/kilo_launch.h"
#include "internal/gui/launch.h"
#include "internal/gui/report.h"
#include "internal/gui/server.h"
#include "internal/gui/state.h"
#include "internal/gui/sweep.h"
#include "internal/gui/tray.h"
#include "internal/gui/window.h"
#include "lib/platform/open_url.h"

namespace kestrova::gui {
namespace {

void Usage(std::ostream& err) {
  err << "Usage of kestrova-gui:\n"
         "  -no-window\n"
         "    \tstart in the tray without showing the window (on Windows, without opening the "
         "panel in the browser)\n"
         "  -version\n"
         "    \tprint version and exit\n";
}

}  // namespace

// Run calls through these variables, and its callbacks look ShowWindow up at the time of the call,
// so a replacement takes effect even after they were handed out.
std::function<lib::base::Status(const TrayParams&)> RunTray = RunNativeTray;
std::function<void(const std::string& url)> ShowWindow = ShowNativeWindow;

Options ParseOptions(const std::vector<std::string>& args, std::ostream& err) {
  Options opts;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    // A lone "-" is shorter than two characters and ends the options just as a plain word does.
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
    // For "--no-window=0" this leaves "no-window=0", which splits into the name "no-window" and
    // the value "0" and so sets the option to false.
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string_view name = a, value;
    bool has_value = false;
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      Usage(err);
      opts.exit = 0;
      return opts;
    }
    // Pointing at the chosen field lets both options share the value parsing below; null marks an
    // unknown name.
    bool* target = name == "version"     ? &opts.version
                   : name == "no-window" ? &opts.no_window
                                         : nullptr;
    if (!target) {
      err << "flag provided but not defined: -" << name << "\n";
      Usage(err);
      opts.exit = 2;
      return opts;
    }
    // A bare option means true. "-version=" does carry a value, an empty one, and is refused as
    // not boolean.
    if (!has_value || value == "true" || value == "1" || value == "t" || value == "TRUE" ||
        value == "True" || value == "T") {
      *target = true;
    } else if (value == "false" || value == "0" || value == "f" || value == "FALSE" ||
               value == "False" || value == "F") {
      *target = false;
    } else {
      err << "invalid boolean value \"" << value << "\" for -" << name << ": parse error\n";
      Usage(err);
      opts.exit = 2;
      return opts;
    }
  }
  return opts;
}

lib::base::Status Run(const std::string& version, bool show_window) {
  std::function<void()> close_log = InstallLogSink(version);
  // Runs its function when the scope ends, whichever return is taken. Locals are destroyed in
  // reverse order, so log_closer, declared first, runs after everything below it has gone and the
  // log stays open for their last lines.
  struct Deferred {
    std::function<void()> fn;
    ~Deferred() {
      if (fn) fn();
    }
  } log_closer{close_log};

  const std::string socket_path = InstanceSocketPath();
  std::unique_ptr<InstanceGuard> guard;
  // There are three outcomes. With the guard held, start-up goes on; when another instance holds
  // it, that one is asked to respond and this start ends successfully; on any other error the
  // program runs on with a null guard, which is why later uses test it.
  if (auto acquired = InstanceGuard::Acquire(socket_path)) {
    guard = std::move(*acquired);
  } else if (acquired.error().Is(kErrAnotherInstance)) {
    auto url = NotifyRunningInstance(socket_path, show_window);
    if (!url) {
      return lib::base::Fail(
          Error::Wrap(url.error(), "kestrova-gui is already running but did not respond"));
    }
    std::cout << fmt::format("Kestrova GUI is already running: {}\n", *url) << std::flush;
    return lib::base::Ok();
  } else {
    Diag(fmt::format("kestrova-gui: single-instance guard unavailable: {}\n",
                     acquired.error().Message()));
  }

  std::shared_ptr<State> state = State::New(version);
  // Both hooks capture a raw pointer and do not keep the state alive. The unhook object is
  // declared after the state, so it is destroyed first and replaces them while the pointer is
  // still valid.
  VersionNoteSource = [st = state.get()] { return st->VersionNote(); };
  PostMessage = [st = state.get()](InboxMessage m) { st->Inbox().Post(std::move(m)); };
  // Reports after Run must not reach the state it ends with.
  Deferred unhook{[] {
    VersionNoteSource = [] { return std::string(); };
    PostMessage = [](InboxMessage) {};
  }};
  auto [lifetime, cancel] = lib::base::WithCancel(Context::Background());
  // Covers the early return when the server fails to start. It runs before unhook, so the lifetime
  // is cancelled while the hooks still stand.
  Deferred canceller{cancel};
  state->SetLifetimeContext(lifetime);

  // Started before the local server serves, so a Claude Desktop launch
  // asked for through it always finds the sweep to wait for.
  std::unique_ptr<DesktopProfileSweep> sweep = StartDesktopProfileSweep();
  auto server = LocalServer::New(state);
  if (!server) return lib::base::Fail(Error::Wrap(server.error(), "start local server"));
  LocalServer& srv = **server;
  // The raise callback needs the page address, so it can only be set once the server exists. A
  // message posted before this point is stored without a signal, because the inbox skips empty
  // callbacks.
  state->Inbox().SetCallbacks([st = state.get()] { st->NotifyChanged(); },
                              [url = srv.OpenURL()] { ShowWindow(url); });
  if (guard) {
    guard->Serve([url = srv.OpenURL()] { return url; },
                 [](const std::string& url) { ShowWindow(url); });
  }
  state->StartAutomaticSync(lifetime);
  state->StartStalenessPolling(lifetime);
  state->StartClaudeUsagePolling(lifetime);
  state->StartCodexUsagePolling(lifetime);
  Diag(fmt::format("kestrova-gui: local server listening on {}\n",
                   srv.URL().substr(std::string_view("http://").size())));
  std::cout << fmt::format(
                   "Kestrova GUI running: {}\nQuit from the tray menu, the app menu, or with "
                   "Ctrl-C.\n",
                   srv.OpenURL())
            << std::flush;

  // Stays null until on_ready has run, so stop must test it. It is declared outside the callback
  // because stop needs it as well.
  std::unique_ptr<TrayController> tray;
  TrayParams params{
      .title = "Kestrova",
      .width = 900,
      .height = 620,
      .url = srv.OpenURL(),
      .show_window = show_window,
      .on_ready =
          [&](MenuBar* bar) {
            // A menu item starts the same launch as the page's button, on a
            // task the state owns and joins.
            auto launch = [weak = std::weak_ptr<State>(state)](void (*run)(State&)) {
              // Weak references keep a menu item from prolonging the life of the state. The state
              // is locked once to hand over the thread and again inside that thread, so a launch
              // is dropped if the state has gone by either point.
              return [weak, run] {
                if (auto st = weak.lock()) {
                  st->Track(std::thread([weak, run] {
                    if (auto s = weak.lock()) run(*s);
                  }));
                }
              };
            };
            TrayHooks hooks{.show_window = [](const std::string& url) { ShowWindow(url); },
                            .open_in_browser =
                                [](const std::string& url) { return lib::platform::OpenURL(url); },
                            .claude_desktop = launch(RunDesktopLaunch),
                            .codex_desktop = launch(RunCodexDesktopLaunch),
                            .kilo_desktop = launch(RunKiloDesktopLaunch),
                            .kilo_vscode = launch(RunKiloVSCodeLaunch)};
            tray = std::make_unique<TrayController>(state, srv.OpenURL(), srv.LicensesURL(), bar,
                                                    std::move(hooks));
            tray->OnReady();
          },
  };
  // What ends the parts started above; the start-up sweep ends with its
  // handle.
  auto stop = [&] {
    // Cancelling comes first, so the work tied to the lifetime is told to end before the tray, the
    // guard and the server are taken down.
    cancel();
    if (tray) tray->Stop();
    if (guard) guard->Close();
    srv.Shutdown();
  };
  params.on_exit = [&] {
    stop();
    // Must come before close_log, or the line would miss the log file.
    Diag("kestrova-gui: shutting down\n");
    close_log();
  };
  if (auto ran = RunTray(params); !ran) {
    // Nothing got going: no "shutting down". The entry prints the error once
    // the log is closed.
    stop();
    return ran;
  }
  return lib::base::Ok();
}

}  // namespace kestrova::gui
