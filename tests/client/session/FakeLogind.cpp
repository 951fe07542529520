// fake-logind: answers org.freedesktop.login1.Manager.Reboot on the bus it is given (a private
// bus of a test, never the machine's) and appends "Reboot <interactive>" to a file for each
// call, so a test sees that the program asked for a restart and how often.
//   fake-logind BUS-ADDRESS CALLS-FILE
// Prints "READY" once the name is owned.
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const char* const KIntrospection =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Reboot'><arg type='b' name='interactive' direction='in'/></method>"
    "</interface></node>";

std::string GCalls;

void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* AMethod, GVariant* AParams,
            GDBusMethodInvocation* AInvocation, gpointer) {
  if (std::string(AMethod) != "Reboot") {
    g_dbus_method_invocation_return_dbus_error(AInvocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
    return;
  }
  gboolean interactive = FALSE;
  g_variant_get(AParams, "(b)", &interactive);
  std::ofstream(GCalls, std::ios::app) << "Reboot " << (interactive ? "true" : "false") << "\n";
  g_dbus_method_invocation_return_value(AInvocation, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake-logind BUS-ADDRESS CALLS-FILE\n");
    return 2;
  }
  GCalls = argv[2];
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1], static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "fake-logind: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(KIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, nullptr, nullptr,
                                    &error);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "fake-logind: %s\n", error->message);
    return 1;
  }
  g_variant_unref(reply);
  std::printf("READY\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
