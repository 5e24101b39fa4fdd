/*
 * Wraps each function in a heap-allocated std::function handed to GLib: call_once runs it, and
 * destroy deletes it once GLib is done with it.
 */
#include "host/main_loop.hpp"

#include <glib.h>

namespace host {
namespace {

gboolean call_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removes the source after one run; otherwise an idle or timeout source would fire again.
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, call_once,
                             new std::function<void()>(std::move(fn)), destroy);
}

void defer(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  // Idle sources default to a lower priority and would wait behind other work.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, call_once, new std::function<void()>(std::move(fn)), destroy);
  g_source_attach(source, nullptr);
  // The context holds its own reference from here on.
  g_source_unref(source);
}

void after(std::chrono::milliseconds delay, std::function<void()> fn) {
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(source, call_once, new std::function<void()>(std::move(fn)), destroy);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

MainContextHold::MainContextHold() : held_(g_main_context_acquire(nullptr)) {}

MainContextHold::~MainContextHold() {
  if (held_) g_main_context_release(nullptr);
}

}  // namespace host
