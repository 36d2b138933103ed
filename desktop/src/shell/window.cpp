// The window of fenwy: GTK 3 with one WebKitGTK web view. The only source
// that includes the toolkit's headers, so that they cost one compile.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/src/lib/applog.hpp"
#include "desktop/src/lib/builtin.hpp"
#include "desktop/src/lib/commands.hpp"
#include "desktop/src/lib/startup.hpp"
#include "desktop/src/lib/toolpath.hpp"
#include "desktop/src/platform/platform.hpp"
#include "desktop/src/shell/run.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/encoding.hpp"
#include "pkg/base/private_dir.hpp"
#include "pkg/base/random.hpp"
#include "pkg/proc/proc.hpp"

#include "desktop/src/lib/build_values.inc"
#include "desktop/src/shell/bridge_js.inc"
#include "desktop/src/shell/window_icon.inc"

namespace fenwy {

namespace base = murvo::base;
namespace fs = std::filesystem;

namespace {

constexpr const char* kScheme = "fenwy";
constexpr const char* kTitle = "Fenwy — AI agent murvos";
constexpr const char* kVersion = "0.1.0";
constexpr const char* kVoiceServiceOrigin = "https://generativelanguage.googleapis.com";

// The embedded configuration of the window and its policy.
struct AppContext {
  std::string csp;
  std::string bridge_key;
  std::string start_uri;
};

struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppContext ctx;
  std::unique_ptr<Dispatcher> dispatcher;
};
Window* g_win = nullptr;  // the main window; touched on the main thread only

// Runs f on the main thread (from any thread).
void on_main(std::function<void()> f) {
  auto* p = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

class WindowHandle : public AppHandle {
 public:
  bool emit(const std::string& event, const json& payload) override {
    std::string script = "window.__FENWY__ && window.__FENWY__.__deliver(" +
                         json(event).dump(-1, ' ', false, json::error_handler_t::replace) + "," +
                         payload.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
    on_main([script] {
      if (g_win && g_win->view)
        webkit_web_view_evaluate_javascript(g_win->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    });
    return true;
  }
  bool framework(const std::string& name, const json& args, Reply reply) override;
};

void notify_send(const std::string& title, const std::string& body) {
  const char* p = std::getenv("PATH");
  std::string prog = look_path("notify-send", p ? p : "");
  if (prog == "notify-send") return;  // no notifier on this desktop: nothing to show it with
  std::thread([prog, title, body] {
    auto r = murvo::proc::Run(base::Background(), murvo::proc::Command{prog, {"--", title, body}},
                              {.Timeout = std::chrono::seconds(10)});
    (void)r;
  }).detach();
}

bool WindowHandle::framework(const std::string& name, const json& args, Reply reply) {
  auto str = [&](const char* k) { return args.is_object() && args.contains(k) && args[k].is_string() ? args[k].get<std::string>() : std::string(); };
  auto flag = [&](const char* k) { return args.is_object() && args.contains(k) && args[k].is_boolean() && args[k].get<bool>(); };
  if (name == "app|name") return reply(Outcome::Ok("Fenwy")), true;
  if (name == "app|version" || name == "app|framework_version") return reply(Outcome::Ok(kVersion)), true;
  if (name == "app|identifier") return reply(Outcome::Ok(platform::kIdentifier)), true;
  if (name == "app|supports_multiple_windows") return reply(Outcome::Ok(false)), true;
  if (name == "notification|is_permission_granted") return reply(Outcome::Ok(true)), true;
  if (name == "notification|request_permission" || name == "notification|permission_state")
    return reply(Outcome::Ok("granted")), true;
  if (name == "notification|notify" || name == "notification|show") {
    notify_send(str("title"), str("body"));
    return reply(Outcome::Ok()), true;
  }
  if (name == "event|emit") {
    emit(str("event"), args.is_object() && args.contains("payload") ? args["payload"] : json(nullptr));
    return reply(Outcome::Ok()), true;
  }
  if (name == "window|title") return reply(Outcome::Ok(kTitle)), true;
  if (name == "window|start_dragging") {
    on_main([reply] {
      if (!g_win) return reply(Outcome::Err("no window"));
      GdkDisplay* d = gdk_display_get_default();
      GdkDevice* pointer = d ? gdk_seat_get_pointer(gdk_display_get_default_seat(d)) : nullptr;
      gint x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(g_win->window), 1, x, y, gtk_get_current_event_time());
      reply(Outcome::Ok());
    });
    return true;
  }
  if (name == "window|is_maximized" || name == "window|is_fullscreen" || name == "window|is_focused" ||
      name == "window|is_visible") {
    on_main([name, reply] {
      if (!g_win) return reply(Outcome::Err("no window"));
      GtkWindow* w = GTK_WINDOW(g_win->window);
      bool v = name == "window|is_maximized" ? gtk_window_is_maximized(w)
               : name == "window|is_focused" ? gtk_window_is_active(w)
               : name == "window|is_visible" ? gtk_widget_get_visible(g_win->window)
                                             : false;
      reply(Outcome::Ok(v));
    });
    return true;
  }
  if (name == "dialog|open") {
    bool directory = flag("directory"), multiple = flag("multiple");
    std::string title = str("title"), start = str("defaultPath");
    on_main([=] {
      GtkFileChooserNative* fc = gtk_file_chooser_native_new(
          title.empty() ? (directory ? "Choose a folder" : "Choose a file") : title.c_str(),
          g_win ? GTK_WINDOW(g_win->window) : nullptr,
          directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(fc), multiple);
      if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(fc), start.c_str());
      gint res = gtk_native_dialog_run(GTK_NATIVE_DIALOG(fc));
      json out = nullptr;
      if (res == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(fc));
        json list = json::array();
        for (GSList* f = files; f; f = f->next) {
          list.push_back(static_cast<char*>(f->data));
          g_free(f->data);
        }
        g_slist_free(files);
        out = multiple ? list : (list.empty() ? json(nullptr) : list[0]);
      }
      g_object_unref(fc);
      reply(Outcome::Ok(out));
    });
    return true;
  }
  return false;
}

// ---- the built-in files through the fenwy: scheme ----

void serve_scheme(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto file = serve_builtin(path && *path ? path : "/");
  if (!file) {
    GError* err = g_error_new_literal(g_quark_from_static_string("fenwy"), 1, "no built-in page");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto* bytes = new std::string(std::move(file->bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "fenwy-bytes", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_content_type(resp, file->content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", file->content_type.c_str());
  if (file->content_type == "text/html" && g_win)
    soup_message_headers_append(h, "Content-Security-Policy", g_win->ctx.csp.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// ---- the command bridge ----

std::string envelope(const Outcome& o) {
  json j;
  j["ok"] = o.ok;
  if (o.ok)
    j["value"] = o.value;
  else
    j["error"] = o.error;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Whether the window shows one of the application's own pages (its scheme).
bool showing_own_page() {
  const char* uri = g_win && g_win->view ? webkit_web_view_get_uri(g_win->view) : nullptr;
  return uri && std::string_view(uri).starts_with(std::string(kScheme) + ":");
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* jctx = jsc_value_get_context(value);
  g_object_ref(jctx);
  webkit_script_message_reply_ref(reply);
  auto answer = [jctx, reply](const Outcome& o) {
    std::string text = envelope(o);
    on_main([jctx, reply, text] {
      JSCValue* v = jsc_value_new_string(jctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jctx);
    });
  };
  json msg;
  std::string raw;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    raw = s;
    msg = json::parse(raw, nullptr, false);
    g_free(s);
  }
  if (!showing_own_page() || !msg.is_object() || !msg.contains("key") || !msg["key"].is_string() ||
      !base::ConstantTimeEqual(msg["key"].get<std::string>(), g_win->ctx.bridge_key) || !msg.contains("cmd") ||
      !msg["cmd"].is_string()) {
    answer(Outcome::Err("commands are only accepted from the application's own pages"));
    return TRUE;
  }
  std::string cmd = msg["cmd"].get<std::string>();
  json args = msg.contains("args") ? msg["args"] : json::object();
  if (auto e = repeated_key_error(cmd, raw)) {
    answer(Outcome::Err(*e));
    return TRUE;
  }
  if (!g_win->dispatcher->dispatch(cmd, args, answer)) answer(Outcome::Err("command " + cmd + " not found"));
  return TRUE;
}

// Links that ask for a new window open in the person's browser. Other
// navigations are left to the page; whatever another origin shows in the
// window gets no commands and no microphone (showing_own_page).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  std::string u = uri ? uri : "";
  if (u.starts_with("http://") || u.starts_with("https://")) (void)platform::open_in_browser_program(u);
  webkit_policy_decision_ignore(d);
  return TRUE;
}

// Voice and dictation capture the microphone: the application's own pages
// get it, sound only. A camera, the screen, any other permission and any
// page of another origin are refused, as WebKit refuses what nobody answers.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
  bool microphone = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
    microphone = webkit_user_media_permission_is_for_audio_device(media) &&
                 !webkit_user_media_permission_is_for_video_device(media) &&
                 !webkit_user_media_permission_is_for_display_device(media);
  }
  if (microphone && showing_own_page())
    webkit_permission_request_allow(req);
  else
    webkit_permission_request_deny(req);
  return TRUE;
}

gboolean on_quit_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// The launcher that started fenwy (scripts/run) is gone: fenwy ends through
// its exit path, which stops the server and the app runs.
gboolean on_launcher_check(gpointer launcher) {
  if (launcher_alive(GPOINTER_TO_INT(launcher))) return G_SOURCE_CONTINUE;
  applog::info("launcher is gone; closing");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// ---- the set-up step ----

// Fatal start failures: written to standard error, the start ends.
[[noreturn]] void stop_start(const std::string& text) {
  std::cerr << text << "\n";
  std::exit(1);
}

// Copies the server's output until the exit path has stopped the server.
std::unique_ptr<OutputCopier> copier;

struct SetupResult {
  std::string auth_api_url;
  PolicyOrigins origins;
};

SetupResult setup(StateRegistry& reg) {
  auto logs = platform::app_log_dir();
  if (!logs) stop_start("failed to get app data dir: no home folder");
  // fenwy's folders hold the person's work, keys and log: theirs alone. One
  // that an earlier fenwy made open to other users is made private, and the
  // log says so once it exists.
  std::vector<std::pair<std::string, unsigned>> tightened;
  auto own = [&](const std::string& dir, const std::string& fatal) {
    auto was = own_folder(dir);
    if (!was) stop_start(fatal + ": " + was.error().What());
    if (*was != 0) tightened.emplace_back(dir, *was);
  };
  own(fs::path(*logs).parent_path().string(), "the application could not be built");
  own(*logs, "the application could not be built");
  if (auto s = applog::install(*logs); !s) stop_start("the application could not be built: " + s.error().What());

  auto app_dir = platform::app_data_dir();
  if (!app_dir) stop_start("failed to get app data dir: no home folder");
  own(*app_dir, "failed to create app data dir");
  std::string data_dir = *app_dir + "/data";
  own(data_dir, "failed to create data dir");
  for (const auto& [dir, was] : tightened)
    applog::info("folder made private (it was " + murvo::base::ModeText(was) + "): " + dir);
  std::string port_file = data_dir + "/port";
  ::unlink(port_file.c_str());

  BuildValues b = build_values();
  std::string secret = step_token_secret(*app_dir + "/step_token_secret", std::cerr);
  EnvList env = server_environment(b, data_dir, secret, std::cout, std::cerr);
  std::cout.flush();
  auto child = launch_server(executable_dir(), env);
  if (!child) stop_start(child.error().What());

  auto sidecar = std::make_shared<Sidecar>();
  std::shared_ptr<murvo::proc::Process> server = std::move(*child);
  sidecar->child = server;
  reg.Manage(sidecar);
  reg.Manage(std::make_shared<PodmanSetup>());
  copier = std::make_unique<OutputCopier>(server);

  std::string port = wait_for_port(port_file);
  if (!port.empty())
    std::cout << "Sidecar running on port: " << port << std::endl;
  else
    std::cerr << "Failed to read port from sidecar after 5 seconds" << std::endl;
  reg.Manage(std::make_shared<ServerState>(port, data_dir));
  reg.Manage(std::make_shared<PreviewServers>());
  auto runs = std::make_shared<AppRuns>(data_dir + "/run-cache.json");
  reg.Manage(runs);
  reg.Manage(std::make_shared<KnownDrives>());
  // Starts wait for the sweep, so it never removes a run started at launch.
  runs->hold_starts();
  try {
    std::thread([runs = *runs] { runs.startup_cleanup(); }).detach();
  } catch (const std::system_error& e) {
    stop_start(std::string("failed to spawn thread: ") + e.what());
  }

  SetupResult out;
  auto value = [&](const char* name) {
    for (const auto& [k, v] : env)
      if (k == name) return v;
    return std::string();
  };
  out.auth_api_url = value("QUIBRA_AUTH_API_URL");
  out.origins.auth = out.auth_api_url;
  out.origins.key_service = value("QUENDEL_BASE_URL");
  out.origins.router = value("SMART_ROUTER_URL");
  out.origins.chat = value("VASK_BASE_URL");
  out.origins.worker = value("MURVO_WORKER_URL");
  // The interface is built to speak to FENWY_VOICE_URL (its own copy of the
  // setting), so the policy admits that origin; GEMINI_BASE_URL overrides both
  // sides' default for a run.
  out.origins.voice = configured("GEMINI_BASE_URL", std::string(FENWY_BUILD_VOICE_URL), kVoiceServiceOrigin);
  out.origins.image_host = FENWY_IMAGE_HOST;
  return out;
}

// Builds the embedded configuration on a thread with an 8 MiB stack, as the
// interface's table may be large.
bool build_context(AppContext& ctx, const SetupResult& s) {
  struct Job {
    AppContext* ctx;
    const SetupResult* s;
    bool ok = false;
  } job{&ctx, &s};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 << 20);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->ctx->csp = content_security_policy(j->s->origins);
        j->ctx->bridge_key = base::RandomHex(32);
        j->ok = kBuiltInFileCount > 0;
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack" << std::endl;
    std::exit(1);
  }
  pthread_join(t, nullptr);
  return job.ok;
}

// Under --automation a WebDriver session drives the one window: the session
// is told who it talks to and gets that window's view, never a new one.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Fenwy");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                     return g_win ? g_win->view : nullptr;
                   }),
                   nullptr);
}

}  // namespace

int run(int argc, char** argv) {
  // Taken before anything is started, so no child inherits it.
  const std::optional<int> launcher = take_launcher();
  gtk_init(&argc, &argv);
  // "--automation" (a testing switch: WebKit's WebDriver starts fenwy with
  // it) lets a WebDriver session drive the window; nothing else changes.
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = true;
  // Logging out of the desktop, or an interrupt, ends the application through
  // the same exit path as closing the window; installed before the server
  // starts so that no signal can end fenwy and leave the server behind.
  g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
  g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
  g_unix_signal_add(SIGHUP, on_quit_signal, nullptr);
  // Watched from the first turn of the event loop, so a launcher that went
  // during the set-up is noticed as soon as the loop runs.
  if (launcher) g_timeout_add(500, on_launcher_check, GINT_TO_POINTER(*launcher));
  StateRegistry reg;
  SetupResult s = setup(reg);

  Window win;
  if (!build_context(win.ctx, s)) {
    std::cerr << "creating the generated context failed: no built-in files" << std::endl;
    on_exit(reg);
    return 101;
  }
  win.ctx.start_uri = FENWY_DEV_URL[0] ? FENWY_DEV_URL : std::string(kScheme) + "://localhost/index.html";
  win.dispatcher = std::make_unique<Dispatcher>(reg, std::make_shared<WindowHandle>(),
                                                CommandEnv{s.auth_api_url, ""});
  g_win = &win;

  WebKitWebContext* wctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(wctx, kScheme, serve_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(wctx), kScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(wctx, TRUE);
    g_signal_connect(wctx, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::fenwy", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "fenwy", nullptr);
  std::string js = kBridgeJs;
  js.replace(js.find("%%KEY%%"), 7, win.ctx.bridge_key);
  const char* allow[] = {"fenwy://*/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  win.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win.window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(win.window), 1440, 900);
  GdkGeometry geo{};
  geo.min_width = 1024;
  geo.min_height = 700;
  gtk_window_set_geometry_hints(GTK_WINDOW(win.window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  // The pixels are static, so the picture borrows them without a copy.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(kWindowIconRgba, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconWidth,
                                             kWindowIconHeight, kWindowIconWidth * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(win.window), icon);
  g_object_unref(icon);
  win.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm,
                                          "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(win.view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // A testing switch: WebKit's built-in stand-in microphone and camera, so
  // capture can be tried on a machine without a sound card.
  if (const char* mock = std::getenv("FENWY_MOCK_CAPTURE_DEVICES"); mock && std::string_view(mock) == "1")
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  g_signal_connect(win.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(win.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  gtk_container_add(GTK_CONTAINER(win.window), GTK_WIDGET(win.view));
  g_signal_connect(win.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

  webkit_web_view_load_uri(win.view, win.ctx.start_uri.c_str());
  gtk_widget_show_all(win.window);
  gtk_main();

  on_exit(reg);
  copier.reset();
  g_win = nullptr;
  return 0;
}

}  // namespace fenwy
