// A stand-in for the desktop panel: owns org.kde.StatusNotifierWatcher on
// the session bus, says a host is there, and appends "<bus name> <object
// path>" of every item that registers to the file given as argv[1]. On
// standard output it says "ready" once it owns the name, then "registered"
// and that line per registration as each comes ("lost" if it loses the name), so a test waits on
// those events instead of looking again and again.
//
//   sni_watcher "$HOME/items" > "$HOME/events" &   # then start the program with a tray icon
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr char kXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::string out_path;
GPtrArray* items = nullptr;
GDBusNodeInfo* info = nullptr;
GMainLoop* loop = nullptr;

void OnCall(GDBusConnection* conn, const gchar* sender, const gchar* path, const gchar* iface,
            const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    std::string service = sender, object = arg;
    if (!object.empty() && object[0] != '/') {
      service = object;
      object = "/StatusNotifierItem";
    }
    if (FILE* f = std::fopen(out_path.c_str(), "a")) {
      std::fprintf(f, "%s %s\n", service.c_str(), object.c_str());
      std::fclose(f);
    }
    std::printf("registered %s %s\n", service.c_str(), object.c_str());
    std::fflush(stdout);
    g_ptr_array_add(items, g_strdup((service + object).c_str()));
    g_dbus_connection_emit_signal(conn, nullptr, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (service + object).c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                GError**, gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items->len; ++i) {
    g_variant_builder_add(&b, "s", static_cast<const char*>(g_ptr_array_index(items, i)));
  }
  return g_variant_builder_end(&b);
}

const GDBusInterfaceVTable kVTable = {OnCall, OnGet, nullptr, {}};

void OnBus(GDBusConnection* conn, const gchar*, gpointer) {
  g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &kVTable,
                                    nullptr, nullptr, nullptr);
}

void OnName(GDBusConnection*, const gchar*, gpointer) {
  if (FILE* f = std::fopen((out_path + ".ready").c_str(), "w")) std::fclose(f);
  std::printf("ready\n");
  std::fflush(stdout);
}

void OnLost(GDBusConnection*, const gchar*, gpointer) {
  std::printf("lost\n");
  std::fflush(stdout);
  g_main_loop_quit(loop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sni_watcher <file>\n");
    return 2;
  }
  out_path = argv[1];
  items = g_ptr_array_new_with_free_func(g_free);
  info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                 OnBus, OnName, OnLost, nullptr, nullptr);
  g_main_loop_run(loop);
  return 1;
}
