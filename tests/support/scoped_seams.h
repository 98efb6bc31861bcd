// The process-wide test seams in a form that puts itself back: each guard sets one seam
// for as long as it lives and restores the default when it goes, so a test that fails
// half-way never leaves the next one with its hook, its version answer or its driver.
// Header-only: a test links only the layers whose seams it uses.
#pragma once

#include <cstdint>
#include <utility>

#include "attach/attach_manager.h"
#include "platform/adapters.h"
#include "platform/net/tcp.h"
#include "platform/shell.h"
#include "platform/sysinfo.h"
#include "platform/ui/ui.h"

namespace talv_test {

// Replaces the system's resolver, send, receive or wait (platform/net/tcp.h).
class ScopedIoHooks {
  public:
    explicit ScopedIoHooks(const platform::net::IoHooks& hooks) {
        platform::net::set_io_hooks(hooks);
    }
    ~ScopedIoHooks() { platform::net::reset_io_hooks(); }
    ScopedIoHooks(const ScopedIoHooks&) = delete;
    ScopedIoHooks& operator=(const ScopedIoHooks&) = delete;
};

// Message boxes go to `hook` instead of the screen (platform/ui/ui.h).
class ScopedMessageBoxHook {
  public:
    explicit ScopedMessageBoxHook(platform::ui::MessageBoxHook hook) {
        platform::ui::set_message_box_hook(std::move(hook));
    }
    ~ScopedMessageBoxHook() { platform::ui::set_message_box_hook({}); }
    ScopedMessageBoxHook(const ScopedMessageBoxHook&) = delete;
    ScopedMessageBoxHook& operator=(const ScopedMessageBoxHook&) = delete;
};

// Message boxes, with their detail, go to `hook` instead of the screen.
class ScopedMessageBoxDetailHook {
  public:
    explicit ScopedMessageBoxDetailHook(platform::ui::MessageBoxDetailHook hook) {
        platform::ui::set_message_box_detail_hook(std::move(hook));
    }
    ~ScopedMessageBoxDetailHook() { platform::ui::set_message_box_detail_hook({}); }
    ScopedMessageBoxDetailHook(const ScopedMessageBoxDetailHook&) = delete;
    ScopedMessageBoxDetailHook& operator=(const ScopedMessageBoxDetailHook&) = delete;
};

// The adapters platform::adapters lists come from `source` (platform/adapters.h).
class ScopedAdapterSource {
  public:
    explicit ScopedAdapterSource(platform::adapters::Source source) {
        platform::adapters::set_source(std::move(source));
    }
    ~ScopedAdapterSource() { platform::adapters::set_source({}); }
    ScopedAdapterSource(const ScopedAdapterSource&) = delete;
    ScopedAdapterSource& operator=(const ScopedAdapterSource&) = delete;
};

// platform::shell::execute calls `hook` instead of starting anything.
class ScopedExecuteHook {
  public:
    explicit ScopedExecuteHook(platform::shell::ExecuteHook hook) {
        platform::shell::set_execute_hook(hook);
    }
    ~ScopedExecuteHook() { platform::shell::set_execute_hook(nullptr); }
    ScopedExecuteHook(const ScopedExecuteHook&) = delete;
    ScopedExecuteHook& operator=(const ScopedExecuteHook&) = delete;
};

// What platform::sysinfo::query_version answers.
class ScopedVersionAnswer {
  public:
    explicit ScopedVersionAnswer(platform::sysinfo::VersionAnswer answer) {
        platform::sysinfo::set_version_answer(answer);
    }
    ~ScopedVersionAnswer() {
        platform::sysinfo::set_version_answer(platform::sysinfo::VersionAnswer::Current);
    }
    ScopedVersionAnswer(const ScopedVersionAnswer&) = delete;
    ScopedVersionAnswer& operator=(const ScopedVersionAnswer&) = delete;
};

// The driver the window's attach and detach use (use_ude_driver); the choice in force
// before comes back afterwards.
class ScopedDriverChoice {
  public:
    explicit ScopedDriverChoice(std::int32_t ude) : saved_(use_ude_driver) { use_ude_driver = ude; }
    ~ScopedDriverChoice() { use_ude_driver = saved_; }
    ScopedDriverChoice(const ScopedDriverChoice&) = delete;
    ScopedDriverChoice& operator=(const ScopedDriverChoice&) = delete;

  private:
    std::int32_t saved_;
};

}  // namespace talv_test
