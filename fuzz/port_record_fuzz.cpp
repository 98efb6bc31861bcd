// A driver daemon's reading of its port records (the "key=value" files it keeps per
// vhci_hcd port) from arbitrary text.
//
// Beyond "no crash, no stray access" it checks, for every text that parses, that the
// numbers are within their ranges and that writing the record and reading it back gives
// the same record and the same text: what a daemon wrote, a restarted daemon reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "drivers/host/port_records.h"

namespace {

bool same(const drivers::PortRecord& a, const drivers::PortRecord& b) {
    return a.owner == b.owner && a.port == b.port && a.sockfd == b.sockfd && a.devid == b.devid &&
           a.speed == b.speed && a.vendor == b.vendor && a.product == b.product &&
           a.busid == b.busid && a.owner_port == b.owner_port && a.host == b.host &&
           a.service == b.service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > drivers::PortRecords::kMaxRecordBytes) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    drivers::PortRecord record;
    if (!drivers::parse_port_record(text, record)) return 0;

    if (record.port < 0 || record.port > 0xFFFF) std::abort();
    if (record.sockfd < 0 || record.sockfd > 0x7FFFFFFF) std::abort();
    if (record.speed > 255 || record.owner_port < -1) std::abort();
    const std::string written = drivers::format_port_record(record);
    drivers::PortRecord reread;
    if (!drivers::parse_port_record(written, reread)) std::abort();
    if (!same(record, reread)) std::abort();
    if (drivers::format_port_record(reread) != written) std::abort();
    return 0;
}
