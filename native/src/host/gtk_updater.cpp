/*
 * Checks for an update off the main thread, offers it in a yes/no GTK dialog on the main thread,
 * and on yes downloads, verifies and installs the package on a worker before restarting the
 * program. One UpdateRun is made per start and shared read-only by the check thread, the dialog
 * and the install thread, each holding it by shared_ptr. Every GTK call and every log of an
 * outcome is brought back to the main thread with post_to_main. In development mode the dialog's
 * text is logged, and an environment variable can answer it.
 */
#include "gtk_updater.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/main_thread.h"
#include "host/sidecar.h"
#include "host/updater.h"
#include "host/updater_install.h"
#include "host/updater_start.h"
#include "main/config.h"

namespace zelvo::host {

namespace {

namespace fs = std::filesystem;

// Settings fixed at start; held as shared_ptr<const> so the detached threads keep them alive for
// as long as they run.
struct UpdateRun {
  updater::UpdaterConfig config;
  updater::PublicKey key;
  bool dev_mode;
};

// The dialog's parent; cleared by GObject when the window goes away. Main thread only.
GtkWindow* g_parent = nullptr;

void log_line(const std::string& text) {
  std::fprintf(stderr, "[Updater] %s\n", text.c_str());
  std::fflush(stderr);
}

// The inner lambda returns the first failure among finding the program, staging, download and
// install. The result goes to the main thread, where child processes are ended before the restart
// is tried.
void install_in_background(std::shared_ptr<const UpdateRun> run, updater::Offer offer) {
  std::thread([run, offer] {
    auto exe = updater::running_executable();
    Status st = [&]() -> Status {
      if (!exe) return err("cannot find the running program");
      auto staging = updater::StagingDir::create(exe->parent_path());
      if (!staging) return staging.take_error();
      fs::path package = staging->path() / "package.tar.gz";
      if (auto got = updater::download_package(run->config, offer, run->key, package); !got) return got;
      log_line("package " + offer.version + " downloaded and its signature checked");
      return updater::install_package(package, exe->parent_path(), exe->filename().string(), *staging);
    }();
    post_to_main([st, exe] {
      if (!st) {
        log_line("update not installed: " + st.error());
        return;
      }
      log_line("update installed, restarting");
      end_all_children();
      auto restarted = updater::restart_program(*exe);
      // Only the error text of restart_program is read here, so this line logs why the restart did
      // not take place.
      log_line(restarted.error());
    });
  }).detach();
}

struct DialogContext {
  std::shared_ptr<const UpdateRun> run;
  updater::Offer offer;
};

// run and offer are copied out first because destroying the dialog runs the destroy notify given
// to g_signal_connect_data, which deletes ctx. Any response other than YES, closing the window
// included, counts as declined.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* ctx = static_cast<DialogContext*>(data);
  auto run = ctx->run;
  auto offer = ctx->offer;
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees ctx
  if (response != GTK_RESPONSE_YES) {
    log_line("update " + offer.version + " declined");
    return;
  }
  log_line("installing " + offer.version);
  install_in_background(run, offer);
}

// The weak pointer is set to null by GObject when the dialog is destroyed first, so the timeout
// then answers nothing.
struct AutoAnswer {
  GtkWidget* dialog;  // weak
  int response;
};

gboolean give_auto_answer(gpointer data) {
  auto* a = static_cast<AutoAnswer*>(data);
  if (a->dialog) {
    // Unregistered before the response destroys the dialog, so that GObject never writes into this
    // AutoAnswer after it is deleted below.
    g_object_remove_weak_pointer(G_OBJECT(a->dialog), reinterpret_cast<gpointer*>(&a->dialog));
    gtk_dialog_response(GTK_DIALOG(a->dialog), a->response);
  }
  delete a;
  return G_SOURCE_REMOVE;
}

void show_offer(std::shared_ptr<const UpdateRun> run, updater::Offer offer) {
  std::string title = updater::dialog_title();
  std::string text = updater::dialog_text(offer.version, offer.notes);
  GtkWidget* dialog = gtk_message_dialog_new(g_parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_YES_NO, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new DialogContext{run, offer},
                        [](gpointer p, GClosure*) { delete static_cast<DialogContext*>(p); }, GConnectFlags(0));
  gtk_widget_show(dialog);
  if (!run->dev_mode) return;

  // WebDriver cannot see GTK dialogs: tests read the offer from the log and answer it here.
  log_line("dialog " + nlohmann::json{{"title", title}, {"text", text}}.dump());
  const char* answer = std::getenv("ZELVO_UPDATER_AUTO_ANSWER");
  if (!answer) return;
  // Only "yes" or "no" picks an answer; any other value gives 0 and the dialog waits for the user.
  int response = std::strcmp(answer, "yes") == 0 ? GTK_RESPONSE_YES
                 : std::strcmp(answer, "no") == 0 ? GTK_RESPONSE_NO
                                                  : 0;
  if (!response) return;
  auto* a = new AutoAnswer{dialog, response};
  g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&a->dialog));
  g_timeout_add(300, give_auto_answer, a);
}

}  // namespace

void gtk_start_updater(GtkWindow* parent, bool dev_mode) {
  auto key = updater::parse_public_key_setting(config::kUpdaterPublicKey);
  // Without a usable public key no check is made at all.
  if (!key) {
    log_line("updates are off: " + key.error());
    return;
  }
  auto run = std::make_shared<UpdateRun>(UpdateRun{updater::default_updater_config(dev_mode), *key, dev_mode});
  // In development the update host is only asked when a fake stands in for it.
  if (dev_mode) {
    auto host = Url::parse("https://" + std::string(config::kUpdateHost) + "/");
    if (!host || !run->config.map.to_target(*host)) {
      log_line("development mode without a mapped update host: no check");
      return;
    }
  }
  // The old window's weak pointer is removed first so that its later destruction cannot clear the
  // pointer to the new parent.
  if (g_parent) g_object_remove_weak_pointer(G_OBJECT(g_parent), reinterpret_cast<gpointer*>(&g_parent));
  g_parent = parent;
  if (g_parent) g_object_add_weak_pointer(G_OBJECT(g_parent), reinterpret_cast<gpointer*>(&g_parent));

  // Three outcomes reach the main thread: a failed check, no newer release (empty optional), or an
  // offer, which is shown.
  std::thread([run = std::shared_ptr<const UpdateRun>(run)] {
    auto offer = updater::check_for_update(run->config);
    post_to_main([run, offer] {
      if (!offer) log_line("no release information: " + offer.error());
      else if (!*offer) log_line("up to date (" + run->config.current_version + ")");
      else show_offer(run, **offer);
    });
  }).detach();
}

void start_updater(bool dev_mode) {
  // The first visible application window becomes the dialog's parent; when none is found the
  // dialog has no parent.
  GtkWindow* main_window = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_APPLICATION_WINDOW(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      main_window = GTK_WINDOW(w->data);
      break;
    }
  g_list_free(windows);
  gtk_start_updater(main_window, dev_mode);
}

}  // namespace zelvo::host
