// The floor the windows benchmark measures the application against: the least a program can do to
// have the same four windows with the same pages. One GTK process, four hidden windows of the
// built-in sizes, one WebKit view each, all views related (one web process), the built-in pages
// served from the embedded assets on the same custom scheme. Nothing else: no services, no tray,
// no command bridge, no policy. It prints "loaded" once every view has finished its first load
// and runs until SIGTERM or SIGINT.

#include <cstdio>
#include <memory>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/context/app_context.hpp"
#include "desktop/framework/gtk/bridge.hpp"

namespace {

struct Floor {
  tw::framework::AppContext context;
  int pending = 0;
};

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto* floor = static_cast<const Floor*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto* asset = tw::framework::gtk::resolve_asset(floor->context.assets, path != nullptr ? path : "");
  static const tw::framework::Asset not_found{"text/plain; charset=utf-8", "not found"};
  const tw::framework::Asset& body = asset != nullptr ? asset->second : not_found;
  GBytes* bytes = g_bytes_new(body.bytes.data(), body.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.bytes.size()));
  webkit_uri_scheme_response_set_status(response, asset != nullptr ? 200 : 404, nullptr);
  webkit_uri_scheme_response_set_content_type(response, body.mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* floor = static_cast<Floor*>(data);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&on_load_changed), data);
  if (--floor->pending == 0) {
    std::printf("loaded\n");
    std::fflush(stdout);
  }
}

gboolean on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "windows_floor: no display\n");
    return 1;
  }
  auto floor = std::make_unique<Floor>();
  floor->context = tw::context::build_app_context();
  WebKitWebContext* web = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tidewell");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tidewell");
  webkit_web_context_register_uri_scheme(web, "tidewell", answer, floor.get(), nullptr);

  WebKitWebView* first = nullptr;
  for (const auto& config : floor->context.windows) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    if (config.transparent) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)); rgba != nullptr)
        gtk_widget_set_visual(window, rgba);
    }
    GtkWidget* view = first == nullptr ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, nullptr))
                                       : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, nullptr));
    if (first == nullptr) first = WEBKIT_WEB_VIEW(view);
    if (config.transparent) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    ++floor->pending;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), floor.get());
    const std::string uri = "tidewell://localhost/" + config.url;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
    if (config.visible) gtk_widget_show_all(window);
  }
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  gtk_main();
  return 0;
}
