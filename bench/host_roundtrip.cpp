// Command round trip of the page API (get_api_url through window.__HOST__.invoke and
// the real dispatch, with its hop to the command worker) against a bare WebKitGTK
// reply-message handler, in one page of one run, in short runs of calls (the page's
// clock counts whole milliseconds) with the side that goes first alternating; median
// and p95 over the runs of the time per call.
//   host_roundtrip [calls per run] [runs]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_window.h"
#include "host/gtk_page_api.h"
#include "main/app_state.h"
#include "main/dispatch.h"

namespace {

int g_calls = 25, g_batches = 200;

gboolean on_bare(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "http://127.0.0.1:8000/api");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

constexpr const char* kScript = R"JS(
  const api = () => window.__HOST__.invoke('get_api_url');
  const bare = () => window.webkit.messageHandlers.bare.postMessage('get_api_url');
  // The page's clock counts whole milliseconds: each sample is the mean of a run of
  // `calls` calls, runs of the two sides alternating, the side going first alternating.
  const run = async (fn) => { const t0 = performance.now(); for (let i = 0; i < calls; i++) await fn(); return (performance.now() - t0) / calls; };
  const stats = (v) => { v.sort((x, y) => x - y); return { median: v[v.length >> 1], p95: v[Math.floor(v.length * 0.95)] }; };
  await run(api); await run(bare);  // warm-up
  const a = [], b = [];
  for (let i = 0; i < batches; i++) {
    if (i % 2) { b.push(await run(bare)); a.push(await run(api)); } else { a.push(await run(api)); b.push(await run(bare)); }
  }
  return JSON.stringify({ api: stats(a), bare: stats(b) });
)JS";

void on_result(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    std::fprintf(stderr, "script failed: %s\n", error->message);
    g_error_free(error);
  } else {
    char* text = jsc_value_to_string(value);
    double am = 0, ap = 0, bm = 0, bp = 0;
    std::sscanf(text, "{\"api\":{\"median\":%lf,\"p95\":%lf},\"bare\":{\"median\":%lf,\"p95\":%lf}}", &am, &ap, &bm,
                &bp);
    std::printf("round trip per call, %d runs of %d calls per side, interleaved run by run:\n"
                "  page API (get_api_url through the dispatch): median %.3f ms, p95 %.3f ms\n"
                "  bare WebKitGTK reply handler:                median %.3f ms, p95 %.3f ms\n"
                "ratio median %.2fx, p95 %.2fx (goal within 1.2x)\n",
                g_batches, g_calls, am, ap, bm, bp, bm > 0 ? am / bm : 0, bp > 0 ? ap / bp : 0);
    g_free(text);
    g_object_unref(value);
  }
  gtk_main_quit();
}

void on_load(WebKitWebView* view, WebKitLoadEvent e, gpointer) {
  if (e != WEBKIT_LOAD_FINISHED) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "calls", g_variant_new_int32(g_calls));
  g_variant_builder_add(&args, "{sv}", "batches", g_variant_new_int32(g_batches));
  webkit_web_view_call_async_javascript_function(view, kScript, -1, g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, on_result, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_calls = std::max(1, std::atoi(argv[1]));
  if (argc > 2) g_batches = std::max(1, std::atoi(argv[2]));
  gtk_init(nullptr, nullptr);
  static zelvo::AppState state("http://127.0.0.1:8000/api");
  zelvo::register_app_state(&state);

  bench::open_window(on_load, std::pair<const char*, bench::ReplyHandler>{"bare", on_bare});
  gtk_main();
  return 0;
}
