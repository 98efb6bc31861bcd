// Publishing: the server's socket and entry in the registry folder, and withdrawing
// them.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>

#include "devio/server/server_impl.h"

namespace devio {

// Puts a server into the registry folder and takes it out again. publish() checks the
// configuration, prepares the folder, listens on the socket and writes the entry last, so that a
// client who finds the entry finds a listening socket behind it; withdraw_now() removes the entry
// first for the same reason. A publish() that fails leaves `published` false. The constructor
// reports no error itself: a descriptor it could not create shows later as EBADF from publish(),
// run() or start().
Server::Server() : impl_(std::make_unique<Impl>()) {
    impl_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->epoll_fd >= 0 && impl_->wake_fd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = impl_->wake_fd;
        ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, impl_->wake_fd, &ev);
    }
}

// stop() comes first so that a thread made by start() is joined before its state is taken down.
// The descriptors close last because withdrawing still uses epoll_fd.
Server::~Server() {
    stop();
    withdraw();
    if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
    if (impl_->epoll_fd >= 0) ::close(impl_->epoll_fd);
}

int Server::publish(ServerConfig config, std::string* why) {
    Impl& s = *impl_;
    std::string reason;
    const auto explain = [&](const std::string& text) {
        if (why) *why = text;
    };
    // Cleared at the start, so a failure that gives only errno leaves no sentence from an earlier
    // call.
    explain("");
    if (s.published || s.epoll_fd < 0 || s.wake_fd < 0) {
        errno = s.published ? EALREADY : EBADF;
        return -1;
    }
    if (!valid_stem(config.name) || config.class_guid.empty() ||
        config.hardware_id.find('\n') != std::string::npos ||
        config.class_guid.find('\n') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    std::size_t largest_answer = 0;
    for (const ControlEntry& e : config.controls) {
        const std::string unsound =
            unsound_bounds({e.in_min, e.in_max, e.out_min, e.out_max}, config.limits);
        // One unsound row refuses the whole server, before anything in the folder is touched.
        if (!unsound.empty()) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(e.code));
            explain(std::string("the request ") + code + " cannot be served: " + unsound);
            errno = EINVAL;
            return -1;
        }
        // Rows answering at most 64, 4096 and 512 bytes give one buffer of 4096. bound_request()
        // cuts an offer to its row's out_max, so no bounded size exceeds it.
        largest_answer = std::max(largest_answer, e.out_max);
    }
    if (prepare_registry_dir(reason, config.open_to_all) != 0) {
        // Saved because building and copying the text may change errno.
        const int e = errno;
        explain(reason);
        errno = e;
        return -1;
    }
    const std::string dir = registry_dir();
    s.group = devio_group_id();
    s.socket_path = dir + "/" + config.name + kSocketSuffix;
    s.entry_path = dir + "/" + config.name + kEntrySuffix;

    const int fd = listen_at(s.socket_path, config.open_to_all);
    if (fd < 0) {
        const int e = errno;
        explain("cannot listen at " + s.socket_path + ": " + std::strerror(e));
        errno = e;
        return -1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    const RegistryEntry entry{upper_ascii(config.class_guid), config.hardware_id, realtime_ns()};
    if (::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0 ||
        write_entry_file(s.entry_path, entry, config.open_to_all) != 0) {
        // Closing the socket also ends its epoll registration, but its name stays in the folder
        // until it is unlinked.
        const int e = errno_or(EIO);
        explain("cannot write " + s.entry_path + ": " + std::strerror(e));
        ::close(fd);
        ::unlink(s.socket_path.c_str());
        errno = e;
        return -1;
    }
    s.listen_fd = fd;
    s.config = std::move(config);
    // The table points into s.config.controls, so that list must not change while the table is in
    // use. If two rows share a code, the later one wins.
    for (const ControlEntry& e : s.config.controls) s.table[e.code] = &e;
    s.answer.assign(largest_answer, 0);
    s.budget = UidBudget(uid_budget(s.config.limits));
    s.published = true;
    return 0;
}

const std::string& Server::path() const {
    // Static, because the function returns a reference that must outlive the call.
    static const std::string none;
    return impl_->published ? impl_->socket_path : none;
}

void Server::withdraw() {
    // The loop's own state is touched only on the loop thread: hand the work over while
    // it runs elsewhere. When the loop ends first the posted work is dropped, the promise
    // breaks, and the loop's state is free to touch here.
    if (impl_->looping && impl_->loop_id.load() != std::this_thread::get_id()) {
        // Shared, because std::function needs a callable it can copy and a promise can only be
        // moved.
        auto done = std::make_shared<std::promise<void>>();
        auto ran = std::make_shared<std::atomic<bool>>(false);
        std::future<void> finished = done->get_future();
        Impl* s = impl_.get();
        if (post([s, done = std::move(done), ran] {
                s->withdraw_now();
                *ran = true;
                done->set_value();
            })) {
            // wait() returns both when the work ran and when its promise was destroyed unrun;
            // `ran` tells the two apart. It blocks until the loop gets there, so the caller must
            // not hold a lock that a callback needs.
            finished.wait();
            if (*ran) return;
        }
    }
    impl_->withdraw_now();
}

void Server::Impl::withdraw_now() {
    // Makes a second call harmless, such as the destructor's after an explicit withdraw().
    if (!published) return;
    ::unlink(entry_path.c_str());
    ::unlink(socket_path.c_str());
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
    ::close(listen_fd);
    // The system may give the closed number to a new descriptor, which loop() would otherwise take
    // for the listener.
    listen_fd = -1;
    while (!by_fd.empty()) close_connection(by_fd.begin()->first);
    published = false;
}

}  // namespace devio
