// The stage benchmark's local reference: a bare WebKitGTK web view (the engine
// and media stack of the shell's windows) plays a video file straight from the
// disk (file://, no server between) and seeks it as the benchmark seeks the
// stage's video; prints each seek's time in milliseconds, one line.
// Usage: bench-stage-local-player VIDEO SEEKS SECONDS
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view DONE = "done:";
constexpr std::string_view FAILED = "failed:";
int status = 1;

void title_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (!title) return;
  std::string_view text = title;
  if (text.substr(0, DONE.size()) == DONE) {
    std::printf("%s\n", title + DONE.size());
    status = 0;
    gtk_main_quit();
  } else if (text.substr(0, FAILED.size()) == FAILED) {
    std::fprintf(stderr, "%s\n", title);
    gtk_main_quit();
  }
}

std::string page(const std::string& video_uri, int seeks, int seconds) {
  // The same seeks as the benchmark's: 700 ms apart while the video plays.
  return R"(<!doctype html><html><body style="margin:0;background:#000">
<video id="v" muted playsinline preload="auto" style="width:100vw;height:100vh;object-fit:contain"
  src=")" +
         video_uri +
         R"("></video>
<script>
const v = document.getElementById("v");
const seeks = )" +
         std::to_string(seeks) + ", seconds = " + std::to_string(seconds) + R"(;
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
(async () => {
  v.play().catch(() => undefined);
  const limit = performance.now() + 30000;
  while (v.paused || v.currentTime === 0) {
    if (performance.now() > limit) throw new Error("did not play: error " + (v.error && v.error.code));
    await pause(50);
  }
  const times = [];
  for (let i = 0; i < seeks; i += 1) {
    const to = ((i * 7919) % seeks) * (seconds / seeks) + 1.5;
    const t0 = performance.now();
    await new Promise((done) => { v.addEventListener("seeked", done, { once: true }); v.currentTime = to; });
    times.push(performance.now() - t0);
    await pause(700);
  }
  document.title = "done:" + times.map((t) => t.toFixed(1)).join(" ");
})().catch((e) => { document.title = "failed: " + e.message; });
</script></body></html>)";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s VIDEO SEEKS SECONDS\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GFile* file = g_file_new_for_commandline_arg(argv[1]);
  char* uri = g_file_get_uri(file);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 810);
  GtkWidget* view = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "notify::title", G_CALLBACK(title_changed), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            page(uri, std::atoi(argv[2]), std::atoi(argv[3])).c_str(), uri);
  gtk_widget_show_all(window);
  gtk_main();
  g_free(uri);
  g_object_unref(file);
  return status;
}
