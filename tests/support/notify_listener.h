// The service manager's end of the notification socket: a datagram socket bound to a
// path or, written with a leading '@', to an abstract name, as a manager binds it.
#pragma once

#include <string>

namespace talv_test {

class NotifyListener {
  public:
    explicit NotifyListener(const std::string& address);
    ~NotifyListener();
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    bool bound() const { return bound_; }
    const std::string& address() const { return address_; }
    // The next datagram, or "<none>" when none came within `timeout_ms`.
    std::string next(int timeout_ms = 1000);

  private:
    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
};

// An abstract name of this process's own for `what`, written with its leading '@'.
std::string own_abstract_name(const std::string& what);

}  // namespace talv_test
