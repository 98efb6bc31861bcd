#include "platform/desktop_notice.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace platform::desktop {

namespace {

std::atomic<NotifyHook> g_hook{nullptr};
std::mutex g_bus_lock;
sd_bus* g_bus = nullptr;  // guarded by g_bus_lock; the session bus once opened
bool g_no_bus = false;    // guarded by g_bus_lock; the open failed: not tried again

// The session bus, opened once; null when there is none.
sd_bus* session_bus() {
    if (g_bus != nullptr || g_no_bus) return g_bus;
    if (sd_bus_open_user(&g_bus) < 0) {
        g_bus = nullptr;
        g_no_bus = true;
    }
    return g_bus;
}

constexpr std::int32_t kDefaultExpiry = -1;  // the service's own choice

}  // namespace

void set_notify_hook(NotifyHook hook) {
    g_hook.store(hook);
}

int notify(const std::string& app_name, const std::string& summary, const std::string& body) {
    if (const NotifyHook hook = g_hook.load()) return hook(app_name, summary, body);
    std::lock_guard guard(g_bus_lock);
    sd_bus* bus = session_bus();
    if (bus == nullptr) return 0;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.Notifications",
                                           "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "Notify");
    // Notify(app_name s, replaces_id u, app_icon s, summary s, body s, actions as,
    // hints a{sv}, expire_timeout i)
    if (r >= 0)
        r = sd_bus_message_append(m, "susss", app_name.c_str(), 0u, "", summary.c_str(),
                                  body.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "as", 0);
    if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
    if (r >= 0) r = sd_bus_message_append(m, "i", kDefaultExpiry);
    // No answer is awaited: the id it would carry is of no use here.
    if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) r = sd_bus_send(bus, m, nullptr);
    if (r >= 0) r = sd_bus_flush(bus);
    sd_bus_message_unref(m);
    if (r < 0) {
        // A bus that went away is opened again next time.
        sd_bus_flush_close_unref(g_bus);
        g_bus = nullptr;
        return r;
    }
    return 1;
}

}  // namespace platform::desktop
