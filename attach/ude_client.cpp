/*
 * Talks to the newer driver through devio: a request is encoded into a fixed little-endian record
 * and sent by ude_request, and where a reply is expected its length is checked before a field is
 * read from it. Plug-in, unplug and listing share ude_request, which opens and closes the device
 * anew, so no handle is kept between calls. Failures come back as a platform::Error that
 * driver_error fills in; the shorter variants drop it and return a bare number. Listings pass from
 * ude_list_reply, which checks the reply as a whole, to rows_from_reply, which turns its records
 * into rows.
 */
#include "attach/ude_client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "devio/client/devio.h"
#include "devio/wire/frame.h"
#include "platform/byte_order.h"
#include "platform/text.h"

namespace {

using platform::text::copy_to_field;
using platform::text::field_text;

using platform::ErrorStep;

// A failure of the newer driver at `step` with `code`; a version mismatch names both
// versions.
platform::Error driver_error(ErrorStep step, int code) {
    platform::Error why{step, code};
    why.driver = platform::ErrorDriver::Newer;
    // The refused version, like the refused action below, is not passed in but asked of devio, so
    // this has to run right after the failing call and before another request.
    if (code == devio::kErrVersion) {
        why.detail = devio::version_mismatch_text(devio::refused_peer_version());
    }
    // polkit did not allow the request: say which action it needed.
    const std::uint32_t action = code == EACCES ? devio::last_refused_action() : 0;
    // Codes other than EACCES look up action 0. When an id is found, the detail reads "purpose
    // (id)" and the number carries the action; otherwise the plain code stays the only cause.
    if (const char* id = devio::frame::action_id(action); id != nullptr) {
        why.answer = platform::ErrorAnswer::NotAuthorised;
        why.number = static_cast<int>(action);
        why.detail = std::string(devio::frame::action_purpose(action)) + " (" + id + ")";
    }
    return why;
}

// The frame of every request to the newer driver: look it up, open it, send one
// request, close it. True when the driver accepted the request; else `why` says at which
// step (`step` being the request's own) it failed.
bool ude_request(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                 std::size_t& returned, ErrorStep step, platform::Error& why) {
    // Both outputs are reset before the first step can fail, so a reused `why` cannot carry an
    // older failure; ude_plugin_device relies on this when it tests why.failed() after an accepted
    // request.
    returned = 0;
    why = {};
    std::string path;
    if (ude_dev_interface_path(path) < 0) {
        why = driver_error(ErrorStep::DriverAbsent, driver_folder_refusal());
        return false;
    }
    int open_error = 0;
    // Attaching and detaching may let an agent ask for a password; listing never does.
    const bool acts = code == IOCTL_UDE_PLUGIN || code == IOCTL_UDE_UNPLUG;
    devio::Device device =
        devio::Device::open(path, open_error, acts && devio::interaction_allowed());
    if (!device.valid()) {
        why = driver_error(ErrorStep::DriverOpen, open_error);
        return false;
    }
    const bool ok = device.control(code, in, out, returned);
    // The error is fetched before the device is closed, so that nothing comes between the failed
    // request and its code.
    if (!ok) why = driver_error(step, devio::last_error());
    device.close();
    return ok;
}

// A reply of another length than the request's.
platform::Error wrong_length(ErrorStep step) {
    // The request itself was accepted, so there is no error code to give: the code is 0 and the
    // answer kind alone names the cause.
    platform::Error why = driver_error(step, 0);
    why.answer = platform::ErrorAnswer::WrongLength;
    return why;
}

// The Part's single error word: the driver's code, or 0 when it gave none.
int error_word(const platform::Error& why) {
    // For an absent driver the code may be EACCES from driver_folder_refusal(), which is about the
    // folder and not the driver's own answer; it counts as 0 here, and ude_unplug turns that into
    // -1.
    return why.step == ErrorStep::DriverAbsent ? 0 : why.code;
}

}  // namespace

// Fields are placed one by one at their struct offsets, so the integers are little-endian whatever
// the host's byte order. The text fields go over at full width, with their zero padding.
void ude_encode_plugin(const ude_plugin_record& r, std::uint8_t (&out)[UDE_PLUGIN_RECORD_SIZE]) {
    platform::store_le32(out + offsetof(ude_plugin_record, size), r.size);
    platform::store_le32(out + offsetof(ude_plugin_record, port),
                         static_cast<std::uint32_t>(r.port));
    std::memcpy(out + offsetof(ude_plugin_record, busid), r.busid, sizeof r.busid);
    std::memcpy(out + offsetof(ude_plugin_record, service), r.service, sizeof r.service);
    std::memcpy(out + offsetof(ude_plugin_record, host), r.host, sizeof r.host);
}

void ude_encode_unplug(const ude_unplug_record& r, std::uint8_t (&out)[UDE_UNPLUG_RECORD_SIZE]) {
    platform::store_le32(out + offsetof(ude_unplug_record, size), r.size);
    platform::store_le32(out + offsetof(ude_unplug_record, port),
                         static_cast<std::uint32_t>(r.port));
}

// `in` must have a whole record's bytes readable, as no length is taken or checked;
// rows_from_reply's loop bound sees to that. The text fields are copied as they came, and no
// terminator is added.
void ude_decode_imported(const std::uint8_t* in, ude_imported_record& r) {
    r.port =
        static_cast<std::int32_t>(platform::load_le32(in + offsetof(ude_imported_record, port)));
    std::memcpy(r.busid, in + offsetof(ude_imported_record, busid), sizeof r.busid);
    std::memcpy(r.service, in + offsetof(ude_imported_record, service), sizeof r.service);
    std::memcpy(r.host, in + offsetof(ude_imported_record, host), sizeof r.host);
    std::memcpy(r.reserved, in + offsetof(ude_imported_record, reserved), sizeof r.reserved);
    r.speed = platform::load_le32(in + offsetof(ude_imported_record, speed));
    r.vendor = platform::load_le16(in + offsetof(ude_imported_record, vendor));
    r.product = platform::load_le16(in + offsetof(ude_imported_record, product));
}

// Both rights are needed: reading to list the folder, searching to reach what is in it. A 0 says
// only that permission is not the cause, since a missing folder gives 0 too. EPERM is folded into
// EACCES so that callers test for one code.
int driver_folder_refusal() {
    const std::string dir = devio::registry_dir();
    if (::access(dir.c_str(), R_OK | X_OK) == 0) return 0;
    return errno == EACCES || errno == EPERM ? EACCES : 0;
}

// A failed listing, an empty one and a first entry without a path all give -1 with `path` empty.
// Further interfaces are ignored.
int ude_dev_interface_path(std::string& path) {
    path.clear();
    std::vector<devio::InterfaceInfo> interfaces;
    if (devio::list_interfaces(UDE_CLASS_GUID, interfaces) < 0) return -1;
    if (interfaces.empty() || interfaces.front().path.empty()) return -1;
    path = interfaces.front().path;
    return 0;
}

int ude_plugin_device(const std::string& host, const std::string& service, const std::string& busid,
                      std::int32_t& port, platform::Error& why) {
    port = -1;
    ude_plugin_record record{};
    record.size = UDE_PLUGIN_RECORD_SIZE;
    copy_to_field(record.busid, sizeof record.busid, busid);
    copy_to_field(record.service, sizeof record.service, service);
    // The host has its own limit instead of its field's size; what the copies leave unwritten
    // stays zero from `record{}`.
    copy_to_field(record.host, UDE_HOST_COPY_MAX + 1, host);
    std::uint8_t in[UDE_PLUGIN_RECORD_SIZE];
    ude_encode_plugin(record, in);
    std::uint8_t out[UDE_PLUGIN_REPLY_SIZE] = {};
    std::size_t returned = 0;
    const bool accepted =
        ude_request(IOCTL_UDE_PLUGIN, in, out, returned, ErrorStep::DriverPlugin, why);
    // An accepted request with another reply length becomes a failure, because the port would
    // otherwise be read from bytes the driver may not have filled.
    if (accepted && returned != UDE_PLUGIN_REPLY_SIZE) why = wrong_length(ErrorStep::DriverPlugin);
    // `why` is tested instead of `accepted`, which covers a refused request and a wrong length
    // alike. Host and bus id are added here because ude_request does not know them.
    if (why.failed()) {
        why.host = host;
        why.busid = busid;
        return -1;
    }
    // The reply is laid out like the start of the request record, so the port sits at the same
    // offset in both.
    port = static_cast<std::int32_t>(platform::load_le32(out + offsetof(ude_plugin_record, port)));
    return 0;
}

int ude_plugin(const std::string& host, const std::string& service, const std::string& busid) {
    std::int32_t port = -1;
    platform::Error why;
    return ude_plugin_device(host, service, busid, port, why);
}

int ude_unplug_device(int port, platform::Error& why) {
    std::uint8_t in[UDE_UNPLUG_RECORD_SIZE];
    ude_encode_unplug({UDE_UNPLUG_RECORD_SIZE, port}, in);
    std::size_t returned = 0;
    // Unplugging has no reply to read, hence the empty output span, and `returned` is not looked
    // at.
    if (ude_request(IOCTL_UDE_UNPLUG, in, {}, returned, ErrorStep::DriverUnplug, why)) return 0;
    why.port = port;
    return -1;
}

int ude_unplug(int port) {
    platform::Error why;
    if (ude_unplug_device(port, why) == 0) return 0;
    // 0 means success to the caller, so a failure without a code has to become -1.
    const int error = error_word(why);
    return error != 0 ? error : -1;
}

namespace {

// `reply` must hold at least the header, since the request word is stored without a size check.
// `length` stays 0 on every failure, so a caller never sees the length of a rejected reply.
int ude_list_reply(std::span<std::uint8_t> reply, std::size_t& length, platform::Error& why) {
    length = 0;
    std::fill(reply.begin(), reply.end(), 0);
    platform::store_le32(reply.data(), UDE_LIST_REQUEST_WORD);
    std::uint8_t header[UDE_LIST_HEADER_SIZE];
    // The request is sent from its own copy, so the input does not share memory with the buffer
    // the answer is written into.
    std::memcpy(header, reply.data(), sizeof header);
    std::size_t returned = 0;
    if (!ude_request(IOCTL_UDE_LIST_IMPORTED, header, reply, returned, ErrorStep::DriverList, why))
        return -1;
    // The first test also guards the subtraction: 3 returned bytes minus a 4-byte header would
    // wrap round to a huge unsigned number. Exactly 4 bytes pass as an empty list; after that only
    // whole records do.
    if (returned < UDE_LIST_HEADER_SIZE ||
        (returned - UDE_LIST_HEADER_SIZE) % UDE_IMPORTED_RECORD_SIZE != 0) {
        why = wrong_length(ErrorStep::DriverList);
        return -1;
    }
    length = returned;
    return 0;
}

}  // namespace

int ude_list_imported(std::uint8_t (&reply)[UDE_LIST_BUFFER_SIZE], std::size_t& length) {
    platform::Error why;
    return ude_list_reply(reply, length, why);
}

namespace {

int rows_from_reply(std::span<std::uint8_t> reply, std::vector<AttachedRow>& rows,
                    platform::Error& why) {
    rows.clear();
    std::size_t length = 0;
    if (ude_list_reply(reply, length, why) < 0) return -1;
    // The length is already known to be a header plus whole records, so the loop ends exactly at
    // it; with the header alone it never runs.
    for (std::size_t at = UDE_LIST_HEADER_SIZE; at + UDE_IMPORTED_RECORD_SIZE <= length;
         at += UDE_IMPORTED_RECORD_SIZE) {
        ude_imported_record record;
        ude_decode_imported(reply.data() + at, record);
        std::string busid = field_text(record.busid);
        // Still importing: not shown until the driver has the device's ids.
        if (record.speed == 0 || busid.empty()) continue;
        // The port becomes the row's `item`, the value a detach needs.
        rows.push_back(AttachedRow{record.port, std::move(busid), record.speed, record.vendor,
                                   record.product, field_text(record.host)});
    }
    return 0;
}

}  // namespace

int ude_attached_rows(std::vector<AttachedRow>& rows, platform::Error& why) {
    std::uint8_t reply[UDE_LIST_BUFFER_SIZE];
    return rows_from_reply(reply, rows, why);
}

int ude_attached_rows_all(std::vector<AttachedRow>& rows, platform::Error& why) {
    // This many records go on the heap, while the smaller buffer above lives on the stack.
    std::vector<std::uint8_t> reply(UDE_LIST_HEADER_SIZE +
                                    UDE_LIST_ALL_RECORDS * UDE_IMPORTED_RECORD_SIZE);
    return rows_from_reply(reply, rows, why);
}
