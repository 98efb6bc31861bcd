/*
 * Builds the status line's sentences from the bus id, the box's name and the language flag, and
 * keeps no other state. The public methods wrap the name made by device() in Chinese or English
 * wording, and a cause is appended unchanged.
 */
#include "app/attach_status.h"

std::string AttachStatusTexts::device() const {
    return chinese ? busid + " (" + box + ")" : busid + " from " + box;
}

std::string AttachStatusTexts::attached(int port) const {
    const std::string number = std::to_string(port);
    return chinese ? "已连接 " + device() + "，端口 " + number
                   : "attached " + device() + " on port " + number;
}

std::string AttachStatusTexts::attaching() const {
    return chinese ? "正在连接 " + device() + "…" : "attaching " + device() + "…";
}

std::string AttachStatusTexts::retrying(const std::string& cause) const {
    // The parentheses limit the language choice to the prefix; without them the cause would be
    // added to the English text alone.
    return (chinese ? "正在重试连接 " + device() + "：" : "retrying " + device() + ": ") + cause;
}

std::string AttachStatusTexts::attach_failed(const std::string& cause) const {
    return (chinese ? "连接 " + device() + " 失败：" : "attach of " + device() + " failed: ") +
           cause;
}

std::string AttachStatusTexts::detached(int port) const {
    const std::string number = std::to_string(port);
    return chinese ? "已断开 " + device() + "，端口 " + number
                   : "detached " + device() + " (port " + number + ")";
}

std::string AttachStatusTexts::detach_failed(const std::string& cause) const {
    return (chinese ? "断开 " + device() + " 失败：" : "detach of " + device() + " failed: ") +
           cause;
}
