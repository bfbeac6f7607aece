// The menu-bar module on Linux: an Ayatana indicator (StatusNotifierItem
// with its menu over com.canonical.dbusmenu) and a GtkMenu.
#include <libayatana-appindicator/app-indicator.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "internal/gui/diag.h"
#include "internal/gui/instance.h"
#include "internal/gui/tray.h"
#include "internal/gui/window.h"

namespace kestrova::gui {
namespace {

constexpr char kIconName[] = "kestrova-tray";

lib::base::Result<std::string> TrayIconFolder() {
  const std::filesystem::path dir =
      std::filesystem::path(InstanceSocketPath()).parent_path() / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return lib::base::Fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  }
  // Only a folder of our own, never a link someone put there.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return lib::base::Fail(fmt::format("{} is not a folder of our own", dir.string()));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return lib::base::Fail(fmt::format("cannot make {} private", dir.string()));
  }
  return dir.string();
}

// The indicator library asks for the session bus and watches the panel's
// name at once; when the name is seen first, it builds its proxy of the
// panel on a connection it does not have yet (GLib says so with this
// critical) and never registers. A bar that sees it makes a new indicator.
constexpr std::string_view kLostRegistration =
    "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";
// New indicators made for that before the bar gives up.
constexpr int kMaxIndicatorRenewals = 5;

class IndicatorMenuBar;
IndicatorMenuBar* live_bar = nullptr;  // touched only on the GTK thread

class IndicatorMenuBar : public MenuBar {
 public:
  explicit IndicatorMenuBar(std::function<void()> quit) : quit_(std::move(quit)) {
    RunOnMainThread([this] {
      live_bar = this;
      g_log_set_handler("GLib-GIO", G_LOG_LEVEL_CRITICAL, OnGioCritical, nullptr);
      Create();
    });
  }
  ~IndicatorMenuBar() override {
    // Only the GTK thread touches the widgets; the loop has ended here.
    live_bar = nullptr;
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    if (menu_) g_object_unref(menu_);
    if (bus_) g_object_unref(bus_);
    if (!icon_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir_, ec);
    }
  }

  void SetTooltip(std::string_view text) override {
    RunOnMainThread([this, t = std::string(text)] {
      // The indicator has no tooltip of its own; its title is what hosts
      // show on hover.
      title_ = t;
      app_indicator_set_title(indicator_, t.c_str());
    });
  }
  void SetIcon(std::string_view png) override {
    RunOnMainThread([this, bytes = std::string(png)] { WriteIcon(bytes); });
  }
  void Build(const std::vector<TrayMenuEntry>& entries,
             std::function<void(TrayItem)> clicked) override {
    RunOnMainThread([this, entries, clicked = std::move(clicked)]() mutable {
      clicked_ = std::move(clicked);
      GtkWidget* menu = gtk_menu_new();
      for (const TrayMenuEntry& e : entries) {
        if (!e.item) {
          GtkWidget* sep = gtk_separator_menu_item_new();
          gtk_widget_show(sep);
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), sep);
          continue;
        }
        GtkWidget* w = gtk_menu_item_new_with_label(std::string(e.title).c_str());
        if (!e.tooltip.empty()) gtk_widget_set_tooltip_text(w, std::string(e.tooltip).c_str());
        gtk_widget_set_sensitive(w, e.enabled);
        gtk_widget_set_visible(w, e.visible);
        g_object_set_data(G_OBJECT(w), "kestrova-item", GINT_TO_POINTER(static_cast<int>(*e.item)));
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           auto* bar = static_cast<IndicatorMenuBar*>(self);
                           int id =
                               GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "kestrova-item"));
                           if (bar->clicked_) bar->clicked_(static_cast<TrayItem>(id));
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        items_[static_cast<int>(*e.item)] = w;
      }
      if (menu_) g_object_unref(menu_);
      menu_ = GTK_MENU(g_object_ref_sink(menu));
      app_indicator_set_menu(indicator_, menu_);
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    });
  }
  void SetTitle(TrayItem item, const std::string& title) override {
    RunOnMainThread([this, item, title] {
      if (GtkWidget* w = items_[static_cast<int>(item)]) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(w), title.c_str());
      }
    });
  }
  void SetVisible(TrayItem item, bool visible) override {
    RunOnMainThread([this, item, visible] {
      if (GtkWidget* w = items_[static_cast<int>(item)]) gtk_widget_set_visible(w, visible);
    });
  }
  void SetEnabled(TrayItem item, bool enabled) override {
    RunOnMainThread([this, item, enabled] {
      if (GtkWidget* w = items_[static_cast<int>(item)]) gtk_widget_set_sensitive(w, enabled);
    });
  }
  void Quit() override { quit_(); }

 private:
  void Create() {
    // The session bus first: the indicator then finds it ready, which makes
    // the race above rarer; Renew handles the rest.
    if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const std::string id =
        renewals_ == 0 ? std::string("kestrova") : "kestrova-" + std::to_string(renewals_);
    indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Icon only: no label beside it.
    app_indicator_set_label(indicator_, "", "");
  }

  // A new indicator in place of one that will never register, given what
  // the old one was given.
  void Renew() {
    if (renewals_ >= kMaxIndicatorRenewals) {
      Diag("kestrova-gui: tray icon: the indicator could not register with the panel\n");
      return;
    }
    ++renewals_;
    // The failed call keeps a reference to the old one, which may still
    // export its object later: the new one takes an id (and so a D-Bus path)
    // of its own.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    Create();
    if (!title_.empty()) app_indicator_set_title(indicator_, title_.c_str());
    if (!icon_dir_.empty()) {
      app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
      app_indicator_set_icon_full(indicator_, kIconName, "Kestrova");
    }
    if (menu_) {
      app_indicator_set_menu(indicator_, menu_);
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }
  }

  static void OnGioCritical(const gchar* domain, GLogLevelFlags level, const gchar* message,
                            gpointer data) {
    g_log_default_handler(domain, level, message, data);
    if (message == nullptr ||
        std::string_view(message).find(kLostRegistration) == std::string_view::npos) {
      return;
    }
    // Later, not from inside the library's own callback.
    g_idle_add(
        [](gpointer) -> gboolean {
          if (live_bar) live_bar->Renew();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

  // The indicator reads its icon from a file: one folder of our own, 0700,
  // beside the instance socket. A fixed name, so a start after a killed
  // companion takes over the folder it left instead of adding another.
  void WriteIcon(const std::string& png) {
    if (png.empty()) return;
    if (icon_dir_.empty()) {
      auto dir = TrayIconFolder();
      if (!dir) {
        Diag(fmt::format("kestrova-gui: tray icon: {}\n", dir.error().Message()));
        return;
      }
      icon_dir_ = *dir;
    }
    std::string path = icon_dir_ + "/" + kIconName + ".png";
    if (!g_file_set_contents(path.c_str(), png.data(), static_cast<gssize>(png.size()), nullptr)) {
      Diag("kestrova-gui: tray icon: cannot write it\n");
      return;
    }
    app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator_, kIconName, "Kestrova");
  }

  std::function<void()> quit_;
  std::function<void(TrayItem)> clicked_;
  AppIndicator* indicator_ = nullptr;
  std::array<GtkWidget*, kTrayItemCount> items_{};
  std::string icon_dir_;
  std::string title_;
  GtkMenu* menu_ = nullptr;         // our reference
  GDBusConnection* bus_ = nullptr;  // our reference
  int renewals_ = 0;
};

}  // namespace

std::unique_ptr<MenuBar> NewIndicatorMenuBar(std::function<void()> quit) {
  return std::make_unique<IndicatorMenuBar>(std::move(quit));
}

}  // namespace kestrova::gui
