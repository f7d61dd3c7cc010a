// The GTK 3 + WebKitGTK back end of the window host: one window, a web view that shows the
// embedded page under the app:// scheme, scripts to the page batched onto the GTK main loop, the
// native open dialog, and the window as the drop site for files.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/assets.hpp"
#include "shell/host.hpp"
#include "shell/window_state.hpp"

namespace fernsift::shell {
namespace {

constexpr std::string_view kOrigin = "app://localhost/";
constexpr guint kLeaveDelayMs = 80;  // GTK 3 sends drag-leave just before a drop

// GLib owns a copy of the shared pointer while a callback is pending.
template <class T>
gpointer hold(const std::shared_ptr<T>& p) {
  return new std::shared_ptr<T>(p);
}
template <class T>
T& held(gpointer data) {
  return **static_cast<std::shared_ptr<T>*>(data);
}
template <class T>
void release(gpointer data) {
  delete static_cast<std::shared_ptr<T>*>(data);
}

// One message's reply handle and the script context its answer value is made in. WebKit's
// objects are not thread-safe: a slot is answered and released on the UI thread only.
struct ReplySlot {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void release_slot(ReplySlot* slot) {
  webkit_script_message_reply_unref(slot->reply);
  g_object_unref(slot->context);
  delete slot;
}

gboolean release_slot_cb(gpointer data) {
  release_slot(static_cast<ReplySlot*>(data));
  return G_SOURCE_REMOVE;
}

// Settles the page's promise: the answer's JSON text as a string for the page to parse (a
// string travels faster than any structured value), or a rejection with the error text.
void settle(ReplySlot* slot, const MessageAnswer& answer) {
  if (answer) {
    GBytes* bytes = g_bytes_new_static(answer->data(), answer->size());
    JSCValue* value = jsc_value_new_string_from_bytes(slot->context, bytes);
    webkit_script_message_reply_return_value(slot->reply, value);
    g_object_unref(value);
    g_bytes_unref(bytes);
  } else {
    webkit_script_message_reply_return_error_message(slot->reply, answer.error().c_str());
  }
  release_slot(slot);
}

class GtkPageChannel final : public PageChannel,
                             public std::enable_shared_from_this<GtkPageChannel> {
 public:
  explicit GtkPageChannel(WebKitWebView* view) : view_(view) {}

  void send(std::string script) override { push({std::move(script), nullptr}); }

  // Any thread: queues the answer of one message behind the scripts sent before it.
  void answer(ReplySlot* slot, MessageAnswer answer) { push({std::move(answer), slot}); }

  // UI thread, when the view goes away.
  void close() {
    std::vector<Outgoing> dropped;
    {
      std::lock_guard lock(mutex_);
      view_ = nullptr;
      dropped.swap(pending_);
    }
    for (auto& item : dropped) {
      if (item.slot) release_slot(item.slot);
    }
  }

 private:
  struct Outgoing {
    MessageAnswer text;  // a script, or the answer of `slot`
    ReplySlot* slot = nullptr;
  };

  void push(Outgoing item) {
    bool schedule = false;
    ReplySlot* orphan = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!view_) {
        orphan = item.slot;
      } else {
        pending_.push_back(std::move(item));
        schedule = !scheduled_;
        scheduled_ = true;
      }
    }
    // The window is gone: nobody waits for the answer, but its handle is released where it
    // was made.
    if (orphan) g_idle_add(&release_slot_cb, orphan);
    if (schedule) {
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkPageChannel::drain_cb, hold(shared_from_this()),
                      &release<GtkPageChannel>);
    }
  }

  static gboolean drain_cb(gpointer data) {
    held<GtkPageChannel>(data).drain();
    return G_SOURCE_REMOVE;
  }

  void drain() {
    std::vector<Outgoing> batch;
    WebKitWebView* view = nullptr;
    {
      std::lock_guard lock(mutex_);
      batch.swap(pending_);
      scheduled_ = false;
      view = view_;
    }
    if (!view) {
      for (auto& item : batch) {
        if (item.slot) release_slot(item.slot);
      }
      return;
    }
    // Scripts in a row go as one evaluation, each isolated so one failing does not skip the
    // rest; an answer goes after the scripts queued before it.
    std::string script;
    const auto evaluate = [&] {
      if (script.empty()) return;
      webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
      script.clear();
    };
    for (auto& item : batch) {
      if (item.slot) {
        evaluate();
        settle(item.slot, item.text);
        continue;
      }
      script += "try{";
      script += *item.text;
      script += "}catch(e){console.error(e)}\n";
    }
    evaluate();
  }

  std::mutex mutex_;
  WebKitWebView* view_;  // read on the UI thread only; nulled by close()
  std::vector<Outgoing> pending_;
  bool scheduled_ = false;
};

// The Reply handed to the bridge for one message: answers once; dropped unanswered, it answers
// with an error so that the page's promise never hangs.
Reply make_reply(const std::shared_ptr<GtkPageChannel>& channel, ReplySlot* slot) {
  struct Once {
    std::shared_ptr<GtkPageChannel> channel;
    std::atomic<ReplySlot*> slot;
    Once(std::shared_ptr<GtkPageChannel> c, ReplySlot* s) : channel(std::move(c)), slot(s) {}
    ~Once() {
      if (ReplySlot* s = slot.exchange(nullptr)) {
        channel->answer(s, std::unexpected(std::string("The command gave no answer")));
      }
    }
  };
  auto once = std::make_shared<Once>(channel, slot);
  return [once](MessageAnswer answer) {
    if (ReplySlot* s = once->slot.exchange(nullptr)) once->channel->answer(s, std::move(answer));
  };
}

struct DialogRequest {
  GtkFileChooserNative* dialog;
  bool directory;
  std::string* last_folder;
  std::function<void(DialogAnswer)> done;
};

// "*.[tT][xX][tT]": GTK 3 patterns are case-sensitive.
std::string any_case_pattern(std::string_view ext) {
  std::string p = "*.";
  for (const char c : ext) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      const char lower = static_cast<char>(c | 0x20);
      p += '[';
      p += lower;
      p += static_cast<char>(lower - 'a' + 'A');
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      p += '[';
      p += c;
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

class GtkHost final : public Host {
 public:
  explicit GtkHost(HostHandlers handlers) : handlers_(std::move(handlers)) {}
  ~GtkHost() override {
    if (channel_) channel_->close();
    if (leave_timer_) g_source_remove(leave_timer_);
    if (geometry_timer_) g_source_remove(geometry_timer_);
    if (icon_idle_) g_source_remove(icon_idle_);
    if (window_) gtk_widget_destroy(window_);
    if (context_) g_object_unref(context_);
  }

  std::expected<void, std::string> build(const WindowOptions& options) {
    const std::string app_id(options.app_id);
    g_set_prgname(app_id.c_str());
    g_set_application_name(std::string(options.title).c_str());
    // The icon is looked up in the icon theme once the page has loaded (see load_changed_cb).
    app_id_ = app_id;

    gchar* data_dir = g_build_filename(g_get_user_data_dir(), app_id.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), app_id.c_str(), nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    if (!data) return std::unexpected("cannot create the web view's data store");
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (!context_) return std::unexpected("cannot create the web context");
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_, "app", &GtkHost::serve_cb, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    bool automation = false;
#ifdef FERNSIFT_AUTOMATION
    // Test build: WebKitWebDriver may drive this window, and a test that has stored preferences
    // may load the page again to read them.
    automation = true;
    reload_allowed_ = g_getenv("FERNSIFT_TEST_ALLOW_RELOAD") != nullptr;
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkHost::automation_cb), this);
#endif

    // Each message the page posts gets its own reply: postMessage returns a promise.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::ipc",
                     G_CALLBACK(&GtkHost::message_cb), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
    if (!options.start_script.empty()) {
      const std::string source(options.start_script);
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
#ifdef FERNSIFT_AUTOMATION
    add_first_paint_probe(content);
#endif

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // One light page of forms and lists: software rendering draws it well and saves the GL
    // set-up of the content process (about 80 MiB and half the start-up CPU time where GL is
    // itself software, as in virtual machines).
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* view_widget = GTK_WIDGET(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings",
        settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    if (!view_widget) return std::unexpected("cannot create the web view");
    view_ = WEBKIT_WEB_VIEW(view_widget);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkHost::policy_cb), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkHost::context_menu_cb), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkHost::load_changed_cb), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkHost::terminated_cb), this);
#ifdef FERNSIFT_AUTOMATION
    g_signal_connect(view_, "close", G_CALLBACK(&GtkHost::view_close_cb), this);
#endif

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window_) return std::unexpected("cannot create the window");
    gtk_window_set_title(GTK_WINDOW(window_), std::string(options.title).c_str());
    gtk_window_set_role(GTK_WINDOW(window_), "main");
    gtk_widget_set_name(window_, "main");
    // The size and place the user left the window in, else the default size where the system
    // puts it.
    geometry_path_ = geometry_path(g_get_user_config_dir(), app_id);
    const auto stored = load_geometry(geometry_path_, options.min_width, options.min_height);
    gtk_window_set_default_size(GTK_WINDOW(window_), stored ? stored->width : options.width,
                                stored ? stored->height : options.height);
    if (stored && stored->x && stored->y)
      gtk_window_move(GTK_WINDOW(window_), *stored->x, *stored->y);
    if (stored && stored->maximized) gtk_window_maximize(GTK_WINDOW(window_));
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    gtk_widget_set_size_request(view_widget, options.min_width, options.min_height);
    gtk_container_add(GTK_CONTAINER(window_), view_widget);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkHost::destroy_cb), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkHost::configure_cb), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkHost::window_state_cb), this);

    // The window, not the web view, takes file drops: WebKit's own handling would navigate to
    // the dropped file.
    gtk_drag_dest_unset(view_widget);
    static const GtkTargetEntry kUriList[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(window_, GtkDestDefaults{}, kUriList, 1, GDK_ACTION_COPY);
    g_signal_connect(window_, "drag-motion", G_CALLBACK(&GtkHost::drag_motion_cb), this);
    g_signal_connect(window_, "drag-leave", G_CALLBACK(&GtkHost::drag_leave_cb), this);
    g_signal_connect(window_, "drag-drop", G_CALLBACK(&GtkHost::drag_drop_cb), this);
    g_signal_connect(window_, "drag-data-received", G_CALLBACK(&GtkHost::drag_data_cb), this);

    channel_ = std::make_shared<GtkPageChannel>(view_);
    const std::string start = std::string(kOrigin) + "index.html";
    webkit_web_view_load_uri(view_, start.c_str());
    return {};
  }

  std::shared_ptr<PageChannel> channel() override { return channel_; }

  void open_dialog(const OpenDialogOptions& options,
                   std::function<void(DialogAnswer)> done) override {
    const GtkFileChooserAction action = options.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, action, nullptr, nullptr);
    if (!dialog) {
      done(std::unexpected(std::string("cannot create the file chooser")));
      return;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      }
      if (f.extensions.empty()) gtk_file_filter_add_pattern(filter, "*");
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    // The folder the page asks for (where this step's dialog was left), else the last one.
    std::string folder = last_folder_.empty() ? g_get_home_dir() : last_folder_;
    if (!options.folder.empty() && g_file_test(options.folder.c_str(), G_FILE_TEST_IS_DIR)) {
      folder = options.folder;
    }
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    if (options.save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!options.suggested_name.empty()) {
        gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
      }
    }
    auto* request = new DialogRequest{dialog, options.directory, &last_folder_, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkHost::dialog_response_cb), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  std::expected<void, std::string> show_folder(const std::string& path) override {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri) {
      gtk_show_uri_on_window(window_ ? GTK_WINDOW(window_) : nullptr, uri, GDK_CURRENT_TIME,
                             &error);
      g_free(uri);
    }
    if (!error) return {};
    std::string text = error->message ? error->message : "cannot open the folder";
    g_error_free(error);
    return std::unexpected(text);
  }

  std::expected<void, std::string> run() override {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_main();
    if (!start_failure_.empty()) return std::unexpected(start_failure_);
    return {};
  }

 private:
  static void serve_cb(WebKitURISchemeRequest* request, gpointer) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const EmbeddedAsset* asset = nullptr;
    if (uri.starts_with(kOrigin)) asset = find_asset(webkit_uri_scheme_request_get_path(request));
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", uri.data());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto body = decompress(*asset);
    if (!body) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, body.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gint64>(body->size());
    auto* owned = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    const std::string mime(asset->mime);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // The content type goes into the header set as well: once custom headers are set, the
    // response's own content type is not used.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    if (asset->mime.starts_with("text/html")) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  content_security_policy().c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const auto kind = webkit_navigation_action_get_navigation_type(action);
      // A reload or a step through the history would throw away the page's state, also while a
      // job runs on; the page is loaded again only by the window itself (after its content
      // process ended).
      const bool refused = (kind == WEBKIT_NAVIGATION_TYPE_RELOAD &&
                            !static_cast<GtkHost*>(self)->reload_allowed_) ||
                           kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD;
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!refused && uri && std::string_view(uri).starts_with(kOrigin)) return FALSE;
    }
    // Anywhere else, and every new window: refused.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // No menu of the web view's own (its Reload, Back, Inspect): only the editing actions of a
  // text field and the copy of selected text remain; with none of them, no menu opens.
  static gboolean context_menu_cb(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    std::vector<WebKitContextMenuItem*> others;
    for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(i->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
          break;
        default:
          others.push_back(item);
      }
    }
    for (auto* item : others) webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  }

  // The window's size and place, written a moment after the user stops changing them.
  static gboolean configure_cb(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkHost*>(self)->schedule_geometry_store();
    return FALSE;
  }

  static gboolean window_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    host->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    host->schedule_geometry_store();
    return FALSE;
  }

  void schedule_geometry_store() {
    if (geometry_timer_) g_source_remove(geometry_timer_);
    geometry_timer_ = g_timeout_add(
        400,
        [](gpointer self) -> gboolean {
          auto* host = static_cast<GtkHost*>(self);
          host->geometry_timer_ = 0;
          host->store_window_geometry();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void store_window_geometry() {
    if (!window_ || geometry_path_.empty()) return;
    WindowGeometry g;
    if (maximized_) {
      // A maximized window keeps the size it had before, to return to it.
      g = last_normal_;
      g.maximized = true;
    } else {
      gtk_window_get_size(GTK_WINDOW(window_), &g.width, &g.height);
      int x = 0;
      int y = 0;
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      g.x = x;
      g.y = y;
      last_normal_ = g;
    }
    if (g.width > 0 && g.height > 0) store_geometry(geometry_path_, g);
  }

  static gboolean message_cb(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    auto* slot = new ReplySlot{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    if (!host->handlers_.on_message || !host->channel_) {
      release_slot(slot);  // answered "undefined" by WebKit
      return TRUE;
    }
    std::string text;
    if (jsc_value_is_string(value)) {
      gchar* chars = jsc_value_to_string(value);
      if (chars) text = chars;
      g_free(chars);
    }
    host->handlers_.on_message(std::move(text), make_reply(host->channel_, slot));
    return TRUE;
  }

  static void destroy_cb(GtkWidget*, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    if (host->geometry_timer_) {
      g_source_remove(host->geometry_timer_);
      host->geometry_timer_ = 0;
      host->store_window_geometry();
    }
    if (host->channel_) host->channel_->close();
    host->window_ = nullptr;
    host->view_ = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  static void load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* host = static_cast<GtkHost*>(self);
    host->page_loaded_ = true;
    // The window's icon: loading the icon theme takes the UI thread for a while (about 15 ms
    // here), which is better spent serving the page while it is first drawn. Set once, for the
    // window and every dialog after it.
    if (!host->icon_set_) {
      host->icon_set_ = true;
      host->icon_idle_ = g_idle_add_full(
          G_PRIORITY_LOW,
          [](gpointer data) -> gboolean {
            auto* h = static_cast<GtkHost*>(data);
            h->icon_idle_ = 0;
            gtk_window_set_default_icon_name(h->app_id_.c_str());
            return G_SOURCE_REMOVE;
          },
          host, nullptr);
    }
  }

  // Without its content process the window would stay blank; before the page has ever been
  // shown that is a failure to start.
  static void terminated_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    if (host->page_loaded_) {
      // The page was shown: show it again in a new content process (a few times at most). It
      // asks the core for a running job and follows it.
      if (++host->page_restarts_ > kMostPageRestarts) return;
      const std::string start = std::string(kOrigin) + "index.html";
      webkit_web_view_load_uri(view, start.c_str());
      return;
    }
    host->start_failure_ = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                               ? "the web view's content process ran out of memory"
                               : "the web view's content process ended unexpectedly";
    gtk_main_quit();
  }

#ifdef FERNSIFT_AUTOMATION
  // Test seam for the start-up benchmark: with FERNSIFT_TEST_FIRST_PAINT=FILE, the monotonic
  // time (nanoseconds) at which the page has painted its first frame is written to FILE.
  static void add_first_paint_probe(WebKitUserContentManager* content) {
    const char* file = g_getenv("FERNSIFT_TEST_FIRST_PAINT");
    if (!file || !*file) return;
    g_signal_connect_data(
        content, "script-message-received::firstPaint", G_CALLBACK(&GtkHost::first_paint_cb),
        g_strdup(file), [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags{});
    webkit_user_content_manager_register_script_message_handler(content, "firstPaint");
    WebKitUserScript* probe = webkit_user_script_new(
        "requestAnimationFrame(() => requestAnimationFrame(() =>"
        " window.webkit.messageHandlers.firstPaint.postMessage(0)));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
  }

  static void first_paint_cb(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer file) {
    const std::string nanoseconds = std::to_string(g_get_monotonic_time() * 1000);
    g_file_set_contents(static_cast<const char*>(file), nanoseconds.c_str(), -1, nullptr);
  }

  static void automation_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Fernsift");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkHost::create_web_view_cb), self);
  }

  static WebKitWebView* create_web_view_cb(WebKitAutomationSession*, gpointer self) {
    return static_cast<GtkHost*>(self)->view_;
  }

  static void view_close_cb(WebKitWebView*, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    if (host->window_) gtk_widget_destroy(host->window_);
  }
#endif

  void notify_drag(DragKind kind, int x, int y, std::vector<std::string> paths = {}) {
    if (!handlers_.on_drag || !view_) return;
    DragEvent event{kind, 0, 0, std::move(paths)};
    if (kind != DragKind::leave) {
      int vx = x;
      int vy = y;
      gtk_widget_translate_coordinates(window_, GTK_WIDGET(view_), x, y, &vx, &vy);
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
      event.x = static_cast<double>(vx) * scale;
      event.y = static_cast<double>(vy) * scale;
    }
    handlers_.on_drag(event);
  }

  void cancel_leave() {
    if (leave_timer_) g_source_remove(leave_timer_);
    leave_timer_ = 0;
  }

  static gboolean drag_motion_cb(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 guint time, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    if (gtk_drag_dest_find_target(widget, context, nullptr) == GDK_NONE) {
      gdk_drag_status(context, GdkDragAction{}, time);  // not files: no drop here
      return FALSE;
    }
    host->cancel_leave();
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    host->notify_drag(DragKind::over, x, y);
    return TRUE;
  }

  static void drag_leave_cb(GtkWidget*, GdkDragContext*, guint, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    host->cancel_leave();
    host->leave_timer_ = g_timeout_add(
        kLeaveDelayMs,
        [](gpointer data) -> gboolean {
          auto* h = static_cast<GtkHost*>(data);
          h->leave_timer_ = 0;
          h->notify_drag(DragKind::leave, 0, 0);
          return G_SOURCE_REMOVE;
        },
        host);
  }

  static gboolean drag_drop_cb(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                               gpointer self) {
    static_cast<GtkHost*>(self)->cancel_leave();
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void drag_data_cb(GtkWidget*, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* data, guint, guint time, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    host->cancel_leave();
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
      for (gchar** u = uris; *u; ++u) {
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    gtk_drag_finish(context, TRUE, FALSE, time);
    host->notify_drag(DragKind::drop, x, y, std::move(paths));
  }

  static void dialog_response_cb(GtkNativeDialog*, gint response, gpointer data) {
    auto* request = static_cast<DialogRequest*>(data);
    DialogAnswer answer{std::nullopt};
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(request->dialog))) {
        answer = DialogAnswer(std::string(path));
        gchar* folder = request->directory ? g_strdup(path) : g_path_get_dirname(path);
        *request->last_folder = folder;
        g_free(folder);
        g_free(path);
      }
    }
    g_object_unref(request->dialog);
    auto done = std::move(request->done);
    delete request;
    done(std::move(answer));
  }

  HostHandlers handlers_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<GtkPageChannel> channel_;
  guint leave_timer_ = 0;
  guint geometry_timer_ = 0;
  std::string geometry_path_;
  WindowGeometry last_normal_;
  bool maximized_ = false;
  bool reload_allowed_ = false;
  static constexpr int kMostPageRestarts = 5;
  int page_restarts_ = 0;
  std::string last_folder_;
  bool page_loaded_ = false;
  std::string app_id_;
  bool icon_set_ = false;
  guint icon_idle_ = 0;
  std::string start_failure_;
};

}  // namespace

std::expected<std::unique_ptr<Host>, std::string> create_host(const WindowOptions& options,
                                                              HostHandlers handlers) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) {
      return std::unexpected(
          std::string("cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set"));
    }
    return std::unexpected(std::string("cannot open display: ") +
                           (display && *display ? display : wayland));
  }
  auto host = std::make_unique<GtkHost>(std::move(handlers));
  if (auto built = host->build(options); !built) return std::unexpected(built.error());
  return host;
}

}  // namespace fernsift::shell
