// The line beside the attached-ports label that says what the last attach or detach did,
// in the window's language. Each text names the device as "1-2 (BOX-1)" in Chinese and
// "1-2 from BOX-1" in English; `cause` is one line of error_detail.
#pragma once

#include <string>

struct AttachStatusTexts {
    bool chinese = true;
    std::string busid;  // as the lists show it
    std::string box;    // the box's alias, or its address when it has none

    std::string attached(int port) const;
    std::string attaching() const;
    std::string retrying(const std::string& cause) const;
    std::string attach_failed(const std::string& cause) const;
    std::string detached(int port) const;
    std::string detach_failed(const std::string& cause) const;

  private:
    std::string device() const;
};
