// Cold start to first page: the app's host (setup step, page API, served login page)
// against a bare WebKitGTK window loading the same page, each a fresh process; the
// shipped executable (build/zelvo-plus) against the bare window to the moment the
// login page is loaded, its script run and its first frame drawn (a line put before
// the page's script then asks for another page file, served from a named pipe this
// program watches: the only way to see inside the shipped program without changing
// it), and the memory (PSS) of each one's whole process tree a second after that, in
// every run. The two sides alternate run by run, the one going first alternating;
// every start that does not finish within a minute is ended, counted and printed as
// failed. The pages come from the source tree the program was built from (or
// ZELVO_SOURCE_DIR), wherever the build folder is.
//   host_startup [runs]
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/served_assets.h"
#include "host/window_shell.h"
#include "main/app_state.h"
#include "main/dispatch.h"
#include "main/setup_app.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds since this process was started (from /proc, so exec and dynamic
// loading count too).
double ms_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  std::ifstream up("/proc/uptime");
  double uptime = 0;
  up >> uptime;
  return (uptime - double(start_ticks) / double(sysconf(_SC_CLK_TCK))) * 1000.0;
}

// Proportional set size: shared pages (libraries, the web view's caches) count once
// across the processes that share them, so the processes' figures add up.
long pss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  return 0;
}

// Every process below `root`, with its name.
std::vector<std::pair<int, std::string>> descendants(int root) {
  std::vector<std::tuple<int, int, std::string>> all;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    all.emplace_back(std::stoi(name), std::atoi(text.c_str() + close + 4), text.substr(open + 1, close - open - 1));
  }
  std::vector<std::pair<int, std::string>> out;
  std::vector<int> parents{root};
  for (size_t i = 0; i < parents.size(); ++i)
    for (const auto& [pid, ppid, comm] : all)
      if (ppid == parents[i]) {
        out.emplace_back(pid, comm);
        parents.push_back(pid);
      }
  return out;
}

int run_app() {
  static zelvo::AppState state("http://127.0.0.1:8000/api");
  zelvo::register_app_state(&state);
  zelvo::host::HostOptions options;
  options.setup = [] { zelvo::setup_app(state); };
  options.command_handler = [](zelvo::Invocation inv) { zelvo::invoke_handler(std::move(inv)); };
  options.on_first_page_loaded = [] {
    std::printf("%.1f\n", ms_since_process_start());
    zelvo::host::quit_host();
  };
  auto st = zelvo::host::run_host(options);
  if (!st) std::fprintf(stderr, "%s\n", st.error().c_str());
  return st ? 0 : 1;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* dir = std::getenv("ZELVO_PAGES_DIR");
  auto asset = dir ? zelvo::host::find_asset_in_dir(dir, webkit_uri_scheme_request_get_path(request))
                   : zelvo::host::find_asset(webkit_uri_scheme_request_get_path(request));
  if (!asset) asset = zelvo::host::ServedAsset{"text/plain", "Not Found"};
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// stay: keep the window open until ended (the pipe's probe runs after the load).
int run_bare(bool stay) {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
    if (e != WEBKIT_LOAD_FINISHED) return;
    std::printf("%.1f\n", ms_since_process_start());
    if (!GPOINTER_TO_INT(data)) gtk_main_quit();
  }), GINT_TO_POINTER(stay));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/login.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

double run_child(const std::string& self, const std::string& mode) {
  // Never waits past a minute for a start that does not finish.
  std::string cmd = "timeout -k 5 60 '" + self + "' " + mode;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[256] = {0};
  double ms = -1;
  if (fgets(line, sizeof line, p)) ms = std::atof(line);
  while (fgets(line, sizeof line, p)) std::fputs(line, stdout);
  pclose(p);
  return ms;
}

// The line put before the login page's script: once the page has loaded and drawn a
// frame, it asks for the setup page's script (as an image: nothing of it runs). Before
// the script, so that an error in the bare window (which has no page API) cannot keep
// it from running.
const char kReadyProbe[] =
    "addEventListener('load', () => requestAnimationFrame(() => setTimeout(() => { new Image().src = 'setup.js'; })));\n";

// A pages folder for the login page whose probe's file is a named pipe: the moment the
// program opens it is the moment the page was ready.
std::filesystem::path piped_pages(const std::filesystem::path& src, const std::filesystem::path& at) {
  std::filesystem::create_directories(at);
  for (const char* name : {"login.html", "styles.css", "host-api.js", "assets", "shared"})
    std::filesystem::create_symlink(src / name, at / name);
  std::ifstream script_file(src / "login.js");
  std::string script((std::istreambuf_iterator<char>(script_file)), {});
  std::ofstream(at / "login.js") << kReadyProbe << script;
  mkfifo((at / "setup.js").c_str(), 0600);
  return at / "setup.js";
}

struct Ready {
  double ms = -1;         // start to the page's ready probe; -1: it never came
  long pss_kb = 0;        // the process tree a second later
  std::string parts;      // the same by process name
};

// Starts argv with the pages folder, answers the pipe once, samples the process tree's
// memory a second later, ends the process.
Ready time_to_ready(const std::vector<std::string>& argv, const std::filesystem::path& pages,
                    const std::filesystem::path& pipe) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ZELVO_PAGES_DIR", pages.c_str(), 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Opens once the program opens it for reading; gives up after a minute, or when
  // the program has ended without asking.
  int fd = -1;
  while (Clock::now() - t0 < std::chrono::seconds(60)) {
    fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0 || errno != ENXIO) break;
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    usleep(200);
  }
  Ready out;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (fd >= 0) close(fd);
  if (pid > 0 && fd >= 0) {
    usleep(1000 * 1000);
    out.pss_kb = pss_kb(pid);
    out.parts = "main " + std::to_string(out.pss_kb) + " kB";
    for (const auto& [child, comm] : descendants(pid)) {
      long kb = pss_kb(child);
      out.pss_kb += kb;
      out.parts += ", " + comm + " " + std::to_string(kb) + " kB";
    }
  }
  if (pid > 0) {
    kill(pid, SIGTERM);
    usleep(100 * 1000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (fd < 0) std::fprintf(stderr, "%s never showed a ready login page\n", argv[0].c_str());
  if (fd >= 0) out.ms = ms;
  return out;
}

int failed(const std::vector<double>& v) {
  return static_cast<int>(std::count_if(v.begin(), v.end(), [](double x) { return x < 0; }));
}

// The median and the 95th percentile of the runs that finished.
std::pair<double, double> figures(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0};
  return {v[v.size() / 2], v[v.size() * 95 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--app") return run_app();
  if (mode == "--bare") return run_bare(false);
  if (mode == "--bare-window") return run_bare(true);

  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char tmpl[] = "/tmp/zelvo-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  setenv("XDG_DATA_HOME", tmpl, 1);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");

  std::vector<double> app, bare;
  run_child(self, "--app");  // warm the file cache and create the database once
  run_child(self, "--bare");
  for (int i = 0; i < runs; ++i) {
    if (i % 2) {
      bare.push_back(run_child(self, "--bare"));
      app.push_back(run_child(self, "--app"));
    } else {
      app.push_back(run_child(self, "--app"));
      bare.push_back(run_child(self, "--bare"));
    }
  }
  auto [a, ap] = figures(app);
  auto [b, bp] = figures(bare);
  std::printf("start to first page (the host in this program), %d runs: app median %.1f p95 %.1f ms, bare WebKitGTK "
              "median %.1f p95 %.1f ms, ratio median %.2f p95 %.2f; failed starts: app %d, bare %d\n",
              runs, a, ap, b, bp, b > 0 ? a / b : 0, bp > 0 ? ap / bp : 0, failed(app), failed(bare));
  // The shipped executable (development mode, for the pages folder) and the bare window
  // serving the same folder.
  auto exe_dir = std::filesystem::path(self).parent_path();
  // The source tree this program was built from, wherever the build folder is.
  auto src = std::filesystem::path(std::getenv("ZELVO_SOURCE_DIR") ? std::getenv("ZELVO_SOURCE_DIR") : ZELVO_BENCH_SOURCE_DIR) / "src";
  auto shipped = exe_dir / "zelvo-plus";
  auto pages = std::filesystem::path(tmpl) / "pages";
  auto pipe = piped_pages(src, pages);
  std::vector<Ready> exe_runs, bare_runs;
  time_to_ready({shipped.string(), "--dev"}, pages, pipe);
  time_to_ready({self, "--bare-window"}, pages, pipe);
  for (int i = 0; i < runs; ++i) {
    auto shipped_run = [&] { exe_runs.push_back(time_to_ready({shipped.string(), "--dev"}, pages, pipe)); };
    auto bare_run = [&] { bare_runs.push_back(time_to_ready({self, "--bare-window"}, pages, pipe)); };
    if (i % 2) {
      bare_run();
      shipped_run();
    } else {
      shipped_run();
      bare_run();
    }
  }
  auto times = [](const std::vector<Ready>& v) {
    std::vector<double> out;
    for (const auto& r : v) out.push_back(r.ms);
    return out;
  };
  auto [e, ep] = figures(times(exe_runs));
  auto [bd, bdp] = figures(times(bare_runs));
  std::printf("start to the login page loaded and drawn, %d runs: shipped %s median %.1f p95 %.1f ms, bare WebKitGTK "
              "median %.1f p95 %.1f ms, ratio median %.2f p95 %.2f; failed starts: shipped %d, bare %d\n",
              runs, shipped.filename().c_str(), e, ep, bd, bdp, bd > 0 ? e / bd : 0, bdp > 0 ? ep / bdp : 0,
              failed(times(exe_runs)), failed(times(bare_runs)));
  // The process tree's memory a second after the page was ready, over the runs that
  // finished: the median run's parts, and the range.
  auto memory = [](std::vector<Ready> v) {
    std::erase_if(v, [](const Ready& r) { return r.ms < 0; });
    std::sort(v.begin(), v.end(), [](const Ready& x, const Ready& y) { return x.pss_kb < y.pss_kb; });
    return v;
  };
  auto em = memory(exe_runs), bm = memory(bare_runs);
  if (!em.empty() && !bm.empty()) {
    const Ready &me = em[em.size() / 2], &mb = bm[bm.size() / 2];
    std::printf("PSS of the process tree a second after the login page, median of %zu / %zu runs: shipped %ld kB "
                "(%ld-%ld; %s), bare %ld kB (%ld-%ld; %s), ratio %.2f\n",
                em.size(), bm.size(), me.pss_kb, em.front().pss_kb, em.back().pss_kb, me.parts.c_str(), mb.pss_kb,
                bm.front().pss_kb, bm.back().pss_kb, mb.parts.c_str(), double(me.pss_kb) / double(mb.pss_kb));
  }
  std::filesystem::remove_all(tmpl);
  return 0;
}
