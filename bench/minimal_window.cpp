// The reference of the start-up benchmark (bench/page.py): the smallest GTK 3 + WebKitGTK
// window that shows one heading, with fernsift's web view settings and its test build's
// first-paint probe: FIRST_PAINT_FILE receives the monotonic time (nanoseconds) of the first
// painted frame. bench/page.py builds it with pkg-config.
//
// Usage: minimal_window FIRST_PAINT_FILE
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

void first_paint_cb(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer file) {
  const std::string nanoseconds = std::to_string(g_get_monotonic_time() * 1000);
  g_file_set_contents(static_cast<const char*>(file), nanoseconds.c_str(), -1, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  gtk_init(&argc, &argv);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::firstPaint", G_CALLBACK(first_paint_cb),
                   argv[1]);
  webkit_user_content_manager_register_script_message_handler(content, "firstPaint");
  WebKitUserScript* probe = webkit_user_script_new(
      "requestAnimationFrame(() => requestAnimationFrame(() =>"
      " window.webkit.messageHandlers.firstPaint.postMessage(0)));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(content, probe);
  webkit_user_script_unref(probe);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), 620, 860);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Minimal"
                            "</title></head><body><h1>Fernsift</h1></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
