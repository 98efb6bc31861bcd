/*
 * Turns an error record into text for the user, or into an empty string when nothing failed. An
 * English window gets the general sentence alone. A Chinese window gets a cause chosen by the step
 * that failed, and by errno or driver where that says more, followed by the English sentence on a
 * second line.
 */
#include "app/error_detail.h"

#include <cerrno>

namespace {

using platform::ErrorStep;

// Any driver value other than Older gets the newer driver's wording.
const char* older(const platform::Error& e, const char* newer_text, const char* older_text) {
    return e.driver == platform::ErrorDriver::Older ? older_text : newer_text;
}

// What went wrong, by the step it stopped at, as a Chinese user reads it.
std::string chinese_cause(const platform::Error& e) {
    switch (e.step) {
        case ErrorStep::None:
            return {};
        case ErrorStep::Resolve:
            return "无法解析设备地址 " + e.host + "。";
        case ErrorStep::Connect:
            return "设备 " + e.host + " 的 USB/IP 服务（端口 3240）没有响应。";
        case ErrorStep::DeviceList:
            return "设备 " + e.host + " 没有正确应答设备列表请求。";
        case ErrorStep::NotListed:
            return "设备 " + e.host + " 的列表中没有 " + e.busid + "。";
        case ErrorStep::ImportClosed:
            return "设备 " + e.host + " 在导入 " + e.busid + " 时断开了连接。";
        case ErrorStep::ImportRefused:
            return "设备 " + e.host + " 拒绝导出 " + e.busid + "（未共享，或已被其他电脑连接）。";
        case ErrorStep::ImportOtherBusid:
        case ErrorStep::ImportBadReply:
            return "设备 " + e.host + " 对 " + e.busid + " 的导入请求应答有误。";
        case ErrorStep::DriverAbsent:
            // Checked before the driver's wording: with EACCES the user lacks permission, so a
            // text about a missing driver would mislead.
            if (e.code == EACCES) return "驱动拒绝当前用户（请将用户加入 talverinoksum 组）。";
            return older(e, "新版驱动（UED）未安装或其服务未运行。",
                         "旧版驱动（VHCI）未安装或其服务未运行。");
        case ErrorStep::DriverOpen:
            if (e.code == EACCES) return "驱动拒绝当前用户（请将用户加入 talverinoksum 组）。";
            // A version mismatch also has its own text, as the driver is there but does not speak
            // the same protocol.
            if (e.code == EPROTONOSUPPORT) return "驱动与本程序的版本不一致。";
            return older(e, "无法打开新版驱动。", "无法打开旧版驱动。");
        case ErrorStep::DriverList:
            return "无法读取驱动中已连接的设备。";
        case ErrorStep::DriverPlugin:
            // Every branch of this inner switch returns, default included, so control cannot run
            // on into DriverUnplug. A new errno case must return too.
            switch (e.code) {
                case ENOSPC:
                    return "没有空闲的虚拟端口（请先断开一个设备）。";
                case ENXIO:
                    return "内核模块 vhci-hcd 未加载。";
                case EBUSY:
                    return "端口被占用，请重试。";
                // Here the driver reports the box's refusal as ENODEV, so the text is the same as
                // for ImportRefused.
                case ENODEV:
                    return "设备 " + e.host + " 拒绝导出 " + e.busid +
                           "（未共享，或已被其他电脑连接）。";
                case EHOSTDOWN:
                case ETIMEDOUT:
                    return "连接超时：设备没有及时应答。";
                case ECONNREFUSED:
                    return "设备 " + e.host + " 的 USB/IP 服务（端口 3240）拒绝连接。";
                case EACCES:
                    return "驱动拒绝当前用户（请将用户加入 talverinoksum 组）。";
                default:
                    return "驱动拒绝连接该设备。";
            }
        case ErrorStep::DriverUnplug:
            return "驱动无法断开端口 " + std::to_string(e.port) + " 上的设备。";
        case ErrorStep::DriverPorts:
            return "没有空闲的虚拟端口（请先断开一个设备）。";
        case ErrorStep::NoFreeSlot:
            return "旧版驱动最多同时连接 8 个设备，已全部占用。";
        case ErrorStep::NotAttached:
            return "驱动中已没有该设备（可能已经断开）。";
        case ErrorStep::NotShown:
            return "驱动接受了设备，但没有及时列出，已撤销。";
        case ErrorStep::Install:
            return "无法启动驱动安装程序。";
        case ErrorStep::InstallerFailed:
            // A timeout is told apart because the installer did not finish, which is different
            // from finishing with a failure.
            return e.code == ETIMEDOUT ? "驱动安装程序没有按时结束。" : "驱动安装失败。";
        // Gives a step without its own case a first line as well, which matters because the status
        // line shows nothing beyond it.
        default:
            return "操作没有完成。";
    }
}

}  // namespace

std::string error_detail(const platform::Error& error, bool chinese) {
    // Callers may pass any record: one without a failure yields an empty text, not a heading with
    // no cause.
    if (!error.failed()) return {};
    const std::string sentence = platform::error_sentence(error);
    if (!chinese) return sentence;
    // The English sentence keeps the particulars (errno, the driver's words) for whoever
    // is asked for help.
    return chinese_cause(error) + "\n" + sentence;
}
