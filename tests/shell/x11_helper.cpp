// Test helper for the window tests, run under Xvfb:
//   x11_helper drag-source X Y PATH...  a small window at (X, Y) that offers PATHs as a
//                                        text/uri-list drag; prints "ready" once mapped and
//                                        exits when the drag has ended
//   x11_helper close WINDOW_ID           asks a window to close, as a window manager's close
//                                        button does (WM_DELETE_WINDOW)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Filled by drag_source before the main loop starts and read by on_drag_data_get; global because
// the handlers are connected without user data.
std::vector<std::string> g_uris;

// Runs when the drop target asks for the data. The list only borrows pointers into g_uris and must
// end with a null, which is how GTK finds its end.
void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& u : g_uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) {
  std::puts("drag-end");
  // Output to a pipe is buffered, so without the flush a waiting test would not see the line in
  // time.
  std::fflush(stdout);
  gtk_main_quit();
}

// Waits for map-event, which comes once the window is really on the screen, so a test may start
// the drag after "ready". FALSE lets other handlers see the event too.
gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
  return FALSE;
}

int drag_source(int argc, char** argv) {
  // The program name, the mode, X and Y come first, so at least one path makes five arguments.
  if (argc < 5) return 2;
  gtk_init(nullptr, nullptr);
  for (int i = 4; i < argc; ++i) {
    // Gives null for a relative path, which has no file URI.
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (!uri) {
      std::fprintf(stderr, "not an absolute path: %s\n", argv[i]);
      return 2;
    }
    g_uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  // A label has no window of its own to receive button presses, so the event box around it serves
  // as the drag source.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  static const GtkTargetEntry kUriList[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, kUriList, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

int close_window(const char* id_text) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  // Base 0 accepts the id in decimal or as hexadecimal with 0x, the form X tools usually print.
  const Window window = std::strtoul(id_text, nullptr, 0);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the X server delivers the event to the client that created the
  // window, which then decides itself how to close.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return 0;
}

}  // namespace

// Exit status 2 means wrong arguments, and 1 from close means that no X display could be opened.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "drag-source") return drag_source(argc, argv);
  if (mode == "close" && argc == 3) return close_window(argv[2]);
  std::fputs("usage: x11_helper drag-source X Y PATH... | close WINDOW_ID\n", stderr);
  return 2;
}
