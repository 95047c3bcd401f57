// Linux: a GTK message dialog, shown on GTK's thread (the one that runs main). A stop
// on another thread hands the text to it and waits; without a display, nothing.
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "host/fatal_notice.h"
#include "main/config.h"

namespace zelvo::host {

namespace {

// Set while static objects are made, before main: on GTK's thread.
const std::thread::id g_gtk_thread = std::this_thread::get_id();

struct Notice {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;  // a stop is being shown (or found nothing to show on)
  bool showing = false;  // its dialog is up on GTK's thread
  bool closed = false;
};
// Never destroyed: other threads may still wait on it while the process ends.
Notice& notice() {
  static Notice* n = new Notice;
  return *n;
}

void mark(bool Notice::*flag) {
  Notice& n = notice();
  std::lock_guard lock(n.mutex);
  n.*flag = true;
  n.changed.notify_all();
}

bool is_closed() {
  Notice& n = notice();
  std::lock_guard lock(n.mutex);
  return n.closed;
}

// The dialog's own loop, not gtk_dialog_run: another stop on this thread while it is
// up (a page command on a poisoned lock) keeps it going until the user closes it.
void run_dialog(const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(config::kProductName).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer) { mark(&Notice::closed); }), nullptr);
  mark(&Notice::showing);
  gtk_widget_show_all(dialog);
  while (!is_closed()) g_main_context_iteration(nullptr, TRUE);
  gtk_widget_destroy(dialog);
}

gboolean show_posted(gpointer data) {
  run_dialog(*static_cast<std::string*>(data));
  return G_SOURCE_REMOVE;
}

void wait_until_closed() {
  if (std::this_thread::get_id() == g_gtk_thread) {
    while (!is_closed()) g_main_context_iteration(nullptr, TRUE);
    return;
  }
  Notice& n = notice();
  std::unique_lock lock(n.mutex);
  n.changed.wait(lock, [&] { return n.closed; });
}

}  // namespace

void show_fatal_notice(std::string_view text) {
  Notice& n = notice();
  bool first;
  {
    std::lock_guard lock(n.mutex);
    first = !n.started;
    n.started = true;
  }
  if (!first) return wait_until_closed();

  std::string message(text);
  if (std::this_thread::get_id() == g_gtk_thread) {
    if (gtk_init_check(nullptr, nullptr)) run_dialog(message);
    return mark(&Notice::closed);
  }
  // GTK belongs to its own thread: only when it runs there is a dialog to be had.
  if (!gdk_display_get_default()) return mark(&Notice::closed);
  g_main_context_invoke_full(nullptr, G_PRIORITY_HIGH, show_posted, new std::string(std::move(message)),
                             [](gpointer data) { delete static_cast<std::string*>(data); });
  std::unique_lock lock(n.mutex);
  // A GTK thread that never gets to it (stuck elsewhere) leaves standard error alone.
  if (!n.changed.wait_for(lock, std::chrono::seconds(30), [&] { return n.showing || n.closed; })) return;
  n.changed.wait(lock, [&] { return n.closed; });
}

}  // namespace zelvo::host
