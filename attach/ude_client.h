// The newer driver's client: its records' wire forms and its requests. Each request looks
// the driver up, opens it, sends one request and closes it again; none waits more than
// devio::kRequestTimeoutMs for its answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "contract/ude_contract.h"
#include "platform/error.h"

// Record wire forms (explicit little-endian).
void ude_encode_plugin(const ude_plugin_record& record,
                       std::uint8_t (&out)[UDE_PLUGIN_RECORD_SIZE]);
void ude_encode_unplug(const ude_unplug_record& record,
                       std::uint8_t (&out)[UDE_UNPLUG_RECORD_SIZE]);
void ude_decode_imported(const std::uint8_t* in, ude_imported_record& record);

// A device a driver holds, as the attached-ports list shows it. `item` names it to a
// detach: the newer driver's port, or the older driver's slot index.
struct AttachedRow {
    std::intptr_t item = -1;
    std::string busid;  // the box's own bytes
    std::uint32_t speed = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string host;
};

// The path of the first present interface of the newer driver's class: 0, or -1.
int ude_dev_interface_path(std::string& path);
// Why no driver of either kind could be found for this user: EACCES when the drivers'
// folder is there but closed to it (the daemons serve only their group), else 0.
int driver_folder_refusal();
// Plug-in: 0 with `port` the driver's port of the device it just took, or -1 with `why`
// (the driver absent, not opened, its refusal, or a reply of another length).
int ude_plugin_device(const std::string& host, const std::string& service, const std::string& busid,
                      std::int32_t& port, platform::Error& why);
// Plug-in: 0 when the driver accepted the device (and answered exactly 8 bytes), -1.
int ude_plugin(const std::string& host, const std::string& service, const std::string& busid);
// Unplug: 0, or -1 with `why`.
int ude_unplug_device(int port, platform::Error& why);
// Unplug: 0, or nonzero (the driver's error code, or -1) on failure.
int ude_unplug(int port);
// Listing into `reply`: 0 with `length` the reply's length (4 plus whole records), or
// -1 (driver absent, request failed, reply of another length).
int ude_list_imported(std::uint8_t (&reply)[UDE_LIST_BUFFER_SIZE], std::size_t& length);
// The devices the driver has finished importing, in its order: 0, or -1 with `why`.
// A record still importing (speed 0 or no bus id) is left out.
int ude_attached_rows(std::vector<AttachedRow>& rows, platform::Error& why);
// The same with room for UDE_LIST_ALL_RECORDS records rather than the window's four,
// for a client that keeps many devices attached.
inline constexpr std::size_t UDE_LIST_ALL_RECORDS = 256;
int ude_attached_rows_all(std::vector<AttachedRow>& rows, platform::Error& why);
