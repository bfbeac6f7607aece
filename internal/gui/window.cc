#include "internal/gui/window.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/gui/diag.h"
#include "internal/gui/icons.h"
#include "internal/gui/tray.h"
#include "lib/base/env.h"
#include "lib/platform/open_url.h"

namespace kestrova::gui {
namespace {

// A load that has not finished by then is stopped and counts as failed.
constexpr guint kLoadTimeoutMs = 5000;
constexpr int kMinWidth = 480;
// Port 0 is never listened on: a connection there fails at once.
constexpr char kNoProxy[] = "http://127.0.0.1:0";
constexpr int kMinHeight = 360;

// The window's statics: touched only on the GTK thread.
struct AppWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string url;
  bool content_loaded = false;
  bool last_response_failed = false;
  bool load_failed = false;
  guint load_timer = 0;
};
AppWindow* app = nullptr;
std::atomic<std::thread::id> gtk_thread;
// A show request made while GTK still starts (a launch's question asked
// that early) waits in pending_show until RunNativeTray has built the window.
std::mutex show_mu;
bool window_built = false;                // under show_mu
std::optional<std::string> pending_show;  // under show_mu

void TestLog([[maybe_unused]] std::string_view what, [[maybe_unused]] std::string_view url) {
#ifdef KESTROVA_TEST_SEAMS
  // Without the query: the page's address carries the access token.
  Diag(fmt::format("kestrova-gui: test: {} {}\n", what, url.substr(0, url.find('?'))));
#endif
}

struct Origin {
  std::string scheme, host;
  int port = -1;
};

// Scheme, host and port of an absolute address; the port is the scheme's
// default when none is written.
std::optional<Origin> OriginOf(std::string_view url) {
  GError* err = nullptr;
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &err);
  if (!uri) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  Origin o;
  o.scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  for (char& c : o.scheme) c = static_cast<char>(g_ascii_tolower(c));
  o.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  o.port = g_uri_get_port(uri);
  if (o.port < 0) o.port = o.scheme == "http" ? 80 : o.scheme == "https" ? 443 : -1;
  g_uri_unref(uri);
  return o;
}

// Runs `fn` from the GTK loop, whichever thread queues it.
void Queue(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

gboolean LoadTimedOut(gpointer) {
  if (!app) return G_SOURCE_REMOVE;
  app->load_timer = 0;
  if (webkit_web_view_is_loading(app->view)) webkit_web_view_stop_loading(app->view);
  return G_SOURCE_REMOVE;
}

void LoadAppContent() {
  if (!app || !app->view || app->url.empty() || app->content_loaded) return;
  if (!OriginOf(app->url)) return;
  app->last_response_failed = false;
  if (app->load_timer) g_source_remove(app->load_timer);
  app->load_timer = g_timeout_add(kLoadTimeoutMs, LoadTimedOut, nullptr);
#ifdef KESTROVA_TEST_SEAMS
  // A fixture page in place of the local page, at the page's own address.
  if (auto fixture = lib::base::LookupEnv("KESTROVA_GUI_TEST_PAGE"); fixture && !fixture->empty()) {
    gchar* html = nullptr;
    if (g_file_get_contents(fixture->c_str(), &html, nullptr, nullptr)) {
      webkit_web_view_load_html(app->view, html, app->url.c_str());
      g_free(html);
      return;
    }
  }
#endif
  webkit_web_view_load_uri(app->view, app->url.c_str());
}

// Called from idle callbacks too, where nothing else flushes the requests.
void Flush() { gdk_display_flush(gdk_display_get_default()); }

void PresentWindow() {
  gtk_widget_show_all(app->window);
  gtk_window_present(GTK_WINDOW(app->window));
  Flush();
}

void ShowOnMainThread(const std::string& url) {
  if (!app) return;
  if (!url.empty()) app->url = url;
  LoadAppContent();
  PresentWindow();
}

void HideWindow() {
  gtk_widget_hide(app->window);
  Flush();
}

void Reload() {
  app->content_loaded = false;
  app->last_response_failed = false;
  LoadAppContent();
}

// Sends an outside address to the browser; the window never shows it.
void Apply(Navigation n, const char* uri) {
  TestLog(NavigationName(n), uri);
  if (n == Navigation::kBrowser) {
    if (auto st = lib::platform::OpenURL(uri); !st) {
      Diag(fmt::format("kestrova-gui: open your browser: {}\n", st.error().Message()));
    }
  }
}

gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
      Navigation n = uri ? DecideNavigation(uri, app->url) : Navigation::kCancel;
      if (n == Navigation::kAllow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        TestLog(NavigationName(n), uri);
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      webkit_policy_decision_ignore(decision);
      if (n == Navigation::kAllow) {
        // A new window's own-origin address loads in this one: there is
        // never a second view.
        TestLog(NavigationName(n), uri);
        webkit_web_view_load_uri(view, uri);
      } else {
        Apply(n, uri ? uri : "");
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      WebKitURIResponse* resp =
          webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      if (webkit_response_policy_decision_is_main_frame_main_resource(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        guint status = webkit_uri_response_get_status_code(resp);
        // 0: not an HTTP response.
        if (status != 0) app->last_response_failed = status > 399;
      }
      // The error page shows as it came.
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    default: return FALSE;
  }
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) app->load_failed = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (app->load_timer) {
    g_source_remove(app->load_timer);
    app->load_timer = 0;
  }
  app->content_loaded = !app->last_response_failed && !app->load_failed;
  const char* uri = webkit_web_view_get_uri(view);
  TestLog(app->content_loaded ? "loaded" : "load-failed", uri ? uri : "");
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) {
  app->load_failed = true;
  app->content_loaded = false;
  return FALSE;  // WebKit's error page
}

// "create": no second view, ever.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer) {
  HideWindow();
  return TRUE;
}

gboolean OnKey(GtkWidget*, GdkEventKey* ev, gpointer) {
  if (!(ev->state & GDK_CONTROL_MASK)) return FALSE;
  switch (gdk_keyval_to_lower(ev->keyval)) {
    case GDK_KEY_w: HideWindow(); return TRUE;
    case GDK_KEY_q: gtk_main_quit(); return TRUE;
    case GDK_KEY_r: Reload(); return TRUE;
    default: return FALSE;
  }
}

void SetAppIcon(GtkWindow* window) {
  const std::string& png = AppIconPNG();
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pix);
  }
  g_object_unref(loader);
}

void BuildWindow(const TrayParams& params) {
  app = new AppWindow();
  app->url = params.url;
#ifdef KESTROVA_TEST_SEAMS
  // A start page under another path of the local server (a 404, say).
  if (auto path = lib::base::LookupEnv("KESTROVA_GUI_TEST_START_PATH"); path && !path->empty()) {
    if (size_t q = app->url.find("/?"); q != std::string::npos) {
      app->url = app->url.substr(0, q) + *path + app->url.substr(q + 1);
    }
  }
#endif
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  app->window = window;
  gtk_window_set_title(GTK_WINDOW(window), params.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), params.width, params.height);
  GdkGeometry geo{};
  geo.min_width = kMinWidth;
  geo.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  SetAppIcon(GTK_WINDOW(window));

  // Cookies, storage and caches last only as long as the process.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // WebKit connects to an address before the navigation decision on it
  // comes: so that nothing but the page's own origin is ever reached from
  // the window, every other address goes to a proxy that cannot answer.
  if (std::optional<Origin> own = OriginOf(params.url)) {
    std::string keep = fmt::format("{}:{}", own->host, own->port);
    const char* const ignore[] = {keep.c_str(), nullptr};
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(kNoProxy, ignore);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
        proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  app->view = WEBKIT_WEB_VIEW(view);
  // The local server knows the window by this word in its user agent.
  webkit_settings_set_user_agent_with_application_details(webkit_web_view_get_settings(app->view),
                                                          "KestrovaApp", nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(OnKey), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);

  if (params.show_window) {
    LoadAppContent();
    PresentWindow();
  }
}

}  // namespace

std::string_view NavigationName(Navigation n) {
  switch (n) {
    case Navigation::kAllow: return "allow";
    case Navigation::kBrowser: return "browser";
    case Navigation::kCancel: break;
  }
  return "cancel";
}

Navigation DecideNavigation(std::string_view url, std::string_view page_url) {
  std::optional<Origin> to = OriginOf(url);
  if (!to) return Navigation::kCancel;
  std::optional<Origin> own = OriginOf(page_url);
  if (own && to->scheme == "http" && own->scheme == "http" && to->host == "127.0.0.1" &&
      own->host == "127.0.0.1" && to->port == own->port) {
    return Navigation::kAllow;
  }
  if (to->scheme == "http" || to->scheme == "https") return Navigation::kBrowser;
  return Navigation::kCancel;
}

void RunOnMainThread(std::function<void()> fn) {
  if (std::this_thread::get_id() == gtk_thread.load()) {
    fn();
    return;
  }
  // Always queued: g_main_context_invoke would run it on a thread that
  // finds the context free, before the loop takes it.
  Queue(std::move(fn));
}

void ShowNativeWindow(const std::string& url) {
  {
    std::lock_guard lock(show_mu);
    if (!window_built) {
      if (!url.empty() || !pending_show) pending_show = url;
      return;
    }
  }
  RunOnMainThread([url] { ShowOnMainThread(url); });
}

lib::base::Status RunNativeTray(const TrayParams& params) {
  if (app) return lib::base::Ok();
  gtk_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) {
    auto display = lib::base::LookupEnv("DISPLAY");
    return lib::base::Fail(fmt::format("open display: cannot open display \"{}\"",
                                       display ? *display : std::string()));
  }
  BuildWindow(params);
  std::optional<std::string> early;
  {
    std::lock_guard lock(show_mu);
    window_built = true;
    early = std::exchange(pending_show, std::nullopt);
  }
  if (early) ShowOnMainThread(*early);
  std::unique_ptr<MenuBar> bar = NewIndicatorMenuBar([] { RunOnMainThread(gtk_main_quit); });
  // The menu is built off the GTK thread once the loop runs; every change
  // it makes comes back through RunOnMainThread.
  std::thread ready;
  if (params.on_ready) {
    Queue([&ready, &params, b = bar.get()] {
      ready = std::thread([&params, b] { params.on_ready(b); });
    });
  }
  gtk_main();
  if (ready.joinable()) ready.join();
  if (params.on_exit) params.on_exit();
  return lib::base::Ok();
}

}  // namespace kestrova::gui
