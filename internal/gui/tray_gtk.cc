// The menu-bar module on Linux: an Ayatana indicator (StatusNotifierItem
// with its menu over com.canonical.dbusmenu) and a GtkMenu.
#include <libayatana-appindicator/app-indicator.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "internal/gui/diag.h"
#include "internal/gui/tray.h"
#include "internal/gui/window.h"

namespace kestrova::gui {
namespace {

constexpr char kIconName[] = "kestrova-tray";

class IndicatorMenuBar : public MenuBar {
 public:
  explicit IndicatorMenuBar(std::function<void()> quit) : quit_(std::move(quit)) {
    RunOnMainThread([this] { Create(); });
  }
  ~IndicatorMenuBar() override {
    // Only the GTK thread touches the widgets; the loop has ended here.
    if (indicator_) g_object_unref(indicator_);
    if (!icon_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir_, ec);
    }
  }

  void SetTooltip(std::string_view text) override {
    RunOnMainThread([this, t = std::string(text)] {
      // The indicator has no tooltip of its own; its title is what hosts
      // show on hover.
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
      app_indicator_set_menu(indicator_, GTK_MENU(menu));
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
    indicator_ = app_indicator_new("kestrova", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Icon only: no label beside it.
    app_indicator_set_label(indicator_, "", "");
  }

  // The indicator reads its icon from a file: a folder of our own, 0700.
  void WriteIcon(const std::string& png) {
    if (png.empty()) return;
    if (icon_dir_.empty()) {
      gchar* dir = g_dir_make_tmp("kestrova-tray-XXXXXX", nullptr);
      if (!dir) {
        Diag("kestrova-gui: tray icon: cannot create a private folder\n");
        return;
      }
      icon_dir_ = dir;
      g_free(dir);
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
};

}  // namespace

std::unique_ptr<MenuBar> NewIndicatorMenuBar(std::function<void()> quit) {
  return std::make_unique<IndicatorMenuBar>(std::move(quit));
}

}  // namespace kestrova::gui
