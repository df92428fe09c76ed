// The window module: the desk's one window and its web view.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "build_settings.hpp"
#include "window_module.hpp"

namespace {

// The event loop as other threads see it: once closed, posts are refused.
struct Loop {
    std::mutex mutex;
    bool open = true;
};

struct Window {
    std::shared_ptr<Loop> loop = std::make_shared<Loop>();
    const WindowRequest* request = nullptr;  // the program's; lives as long as a window that opened
    WebKitWebView* view = nullptr;
    // Once the page process ended: the address loaded again, and when a load
    // next finished (monotonic microseconds; 0 while none has).
    std::optional<std::string> reloaded;
    gint64 reload_finished = 0;
    bool load_failed = false;  // the current load failed
    GtkWidget* given_up = nullptr;  // the message shown once loading stopped, while it is up
};

struct Posted {
    Window* window;
    Ask ask;
};

gboolean handle_ask(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    Window& window = *posted->window;
    if (window.view) {
        if (const auto* navigate = std::get_if<Ask::Navigate>(&posted->ask.what))
            webkit_web_view_load_uri(window.view, navigate->address.c_str());
        else
            webkit_web_view_load_uri(window.view, window.request->home.c_str());
    }
    return G_SOURCE_REMOVE;
}

// Always queued, never run inline: a handler that posts must finish first.
bool post(Window* window, Ask ask) {
    std::lock_guard lock(window->loop->mutex);
    if (!window->loop->open) return false;
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, handle_ask, new Posted{window, std::move(ask)},
                          [](gpointer data) { delete static_cast<Posted*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return true;
}

std::string request_uri(WebKitPolicyDecision* decision) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (!action) return {};
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

// WebKit paints this under every page. The desk's colour stays under its own
// pages and until the first page paints; under any other page it is white,
// as in every browser, or a page that sets no background is near-black.
void set_background(WebKitWebView* view, bool desk) {
    static const GdkRGBA desk_colour{26 / 255.0, 25 / 255.0, 23 / 255.0, 1.0}, white{1.0, 1.0, 1.0, 1.0};
    webkit_web_view_set_background_color(view, desk ? &desk_colour : &white);
}

bool desk_page(const Window& window, std::string_view address) { return window.request->desk_page(address); }

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        std::string address = request_uri(decision);
        switch (window->request->decide_new_window(address)) {
            case NewWindow::load_here: post(window, Ask{Ask::Navigate{address}}); break;
            case NewWindow::open_in_browser: window->request->open_in_browser(address); break;
            case NewWindow::ignore: break;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;

    std::string address = request_uri(decision);
    auto decided = window->request->decide_navigation(address);
    using Then = NavigationDecision::Then;
    if (decided.then == Then::open_in_browser) window->request->open_in_browser(address);
    if (decided.then == Then::show_desk) post(window, Ask{Ask::ShowDesk{}});
    if (decided.allow) {
        // White before the page can paint, which a change at its commit would
        // come too late for; the desk's colour waits for the desk's commit, so
        // the page still shown keeps what is under it.
        if (!desk_page(*window, address)) set_background(view, false);
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) window->load_failed = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        set_background(view, uri && desk_page(*window, uri));
    }
    if (event == WEBKIT_LOAD_FINISHED && !window->load_failed && window->reloaded && !window->reload_finished)
        window->reload_finished = g_get_monotonic_time();
}

bool reloading(const Window& window) { return window.reloaded && !window.reload_finished; }

// A page loaded again after its process ended that does not load gives way to the desk.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // Cancelled: the user went elsewhere, and that load settles it.
    if (!reloading(*window) || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        return FALSE;
    window->load_failed = true;
    if (*window->reloaded == window->request->home) return FALSE;
    window->reloaded = window->request->home;
    post(window, Ask{Ask::ShowDesk{}});
    return TRUE;
}

const char* why_ended(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it used too much memory";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: break;
    }
    return "it was ended";
}

std::string sentence(std::string words) {
    if (!words.empty()) words[0] = g_ascii_toupper(words[0]);
    return words + ".";
}

// A desk started from the desktop has no standard error to read, and the
// page process is what failed, so the toolkit says it itself. Not modal: the
// window it asks to close must still close.
void show_given_up(Window& window, const std::string& what, const char* then) {
    if (window.given_up) {
        gtk_window_present(GTK_WINDOW(window.given_up));
        return;
    }
    GtkWindow* top = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(window.view)));
    window.given_up = gtk_message_dialog_new(top, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s", sentence(what).c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(window.given_up), "%s", sentence(then).c_str());
    gtk_window_set_title(GTK_WINDOW(window.given_up), "Tarvel Desk: page process ended");
    g_signal_connect_swapped(window.given_up, "response", G_CALLBACK(gtk_widget_destroy), window.given_up);
    g_signal_connect(window.given_up, "destroy", G_CALLBACK(gtk_widget_destroyed), &window.given_up);
    gtk_widget_show(window.given_up);
}

// Without its page process the view keeps its last picture and takes no input
// until something is loaded. Loading the same address again is the first try.
// A process that ends again while that load is under way, or soon after, is
// taken as the page's doing, so the desk is loaded instead; if even the desk
// cannot stay up, loading stops rather than start page processes without end.
void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    constexpr gint64 soon = 10 * G_USEC_PER_SEC;
    auto* window = static_cast<Window*>(data);
    const std::string& home = window->request->home;
    const bool again =
        window->reloaded && (!window->reload_finished || g_get_monotonic_time() - window->reload_finished < soon);
    std::string address;
    const char* then = "loading the page again";
    if (!again) {
        const char* shown = webkit_web_view_get_uri(view);
        address = shown && *shown ? shown : home;
    } else if (*window->reloaded != home) {
        address = home;
        then = "loading the desk page";
    } else {
        then = "close the window and start the desk again";
    }
    const std::string what =
        std::string("the window's page process ended") + (again ? " again" : "") + " (" + why_ended(reason) + ")";
    std::fprintf(stderr, "tarvel-desk: %s; %s\n", what.c_str(), then);
    if (address.empty()) {
        show_given_up(*window, what, then);
        return;
    }
    window->reloaded = address;
    window->reload_finished = 0;
    webkit_web_view_load_uri(view, address.c_str());
}

void on_activate(GApplication*, gpointer top) { gtk_window_present(GTK_WINDOW(top)); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    {
        std::lock_guard lock(window->loop->mutex);
        window->loop->open = false;
    }
    gtk_main_quit();
    return TRUE;
}

Error open_window(const WindowRequest& request) {
    // Handlers and the navigator point at it; on success it lives until the process ends.
    auto window = std::make_shared<Window>();
    window->request = &request;

    if (!gtk_init_check(nullptr, nullptr)) return Error(ErrorKind::other, "could not open the display");

    request.set_window([window](const std::string& address) { return post(window.get(), Ask{Ask::Navigate{address}}); });
    // The desk shuts down after this; nothing may post to a window that never was.
    auto failed = [&](const char* message) {
        {
            std::lock_guard lock(window->loop->mutex);
            window->loop->open = false;
        }
        request.set_window({});
        return Error(ErrorKind::other, message);
    };

    GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!top) return failed("could not create the window");
    gtk_window_set_title(GTK_WINDOW(top), "Tarvel Desk");
    gtk_window_set_default_size(GTK_WINDOW(top), 1180, 760);
    GdkGeometry hints{};
    hints.min_width = 900;
    hints.min_height = 600;
    gtk_window_set_geometry_hints(GTK_WINDOW(top), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_widget_queue_draw(top);

    std::string dir = request.webview_dir.string();
    std::string cache = (request.webview_dir / "cache").string();
    std::string cookies = (request.webview_dir / "cookies.sqlite").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    if (!data) return failed("could not create the web view's data store");
    // Cookies are kept only in memory unless told where to go; sign-ins should last.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (!context) return failed("could not create the web view's context");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* user_script =
        webkit_user_script_new(request.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    auto* view = static_cast<GtkWidget*>(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    if (!view) return failed("could not create the web view");
    window->view = WEBKIT_WEB_VIEW(view);

    set_background(window->view, true);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), window.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_page_process_ended), window.get());
    g_signal_connect(top, "delete-event", G_CALLBACK(on_delete), window.get());
    gtk_container_add(GTK_CONTAINER(top), view);
    webkit_web_view_load_uri(window->view, request.url.c_str());
    gtk_widget_show_all(top);

    // Without a session bus the window simply runs without being reachable.
    GApplication* single = g_application_new(request.application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(single, "activate", G_CALLBACK(on_activate), top);
    if (!g_application_register(single, nullptr, nullptr) || g_application_get_is_remote(single))
        g_clear_object(&single);

    gtk_main();

    // Closing the window ends the desk at once: nothing is waited for but a
    // last try at a save that failed; every other change was saved when made.
    if (request.closing) request.closing();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

bool raise_window(const std::string& application_id) {
    GApplication* app = g_application_new(application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    bool raised = false;
    // Registered as the primary instance means no desk window holds the name.
    if (g_application_register(app, nullptr, nullptr) && g_application_get_is_remote(app)) {
        g_application_activate(app);
        if (GDBusConnection* bus = g_application_get_dbus_connection(app))
            raised = g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(app);
    return raised;
}

}  // namespace

extern "C" const WindowModule* tarvel_window_module() {
    static const WindowModule module{build::version, open_window, raise_window};
    return &module;
}
