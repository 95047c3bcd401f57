// Main-thread hand-off through the default GLib main context; a worker pool for
// blocking work.
#include <glib.h>

#include "main/worker_pool.h"
#include "host/main_thread.h"

namespace zelvo::host {

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)),
                             destroy_fn);
}

void run_on_worker(std::function<void()> fn) {
  // Never destroyed: the process must not wait for a slow request when it exits.
  static WorkerPool* pool = new WorkerPool(16);
  pool->post(std::move(fn));
}

}  // namespace zelvo::host
