// Feeds arbitrary bytes to the usb.ids parser as a file, then asks the tables.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "names/usb_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<char> text(data, data + size);
    std::FILE* f = fmemopen(text.data(), text.size(), "r");
    if (f == nullptr) return 0;
    parse_usb_ids(f);
    std::fclose(f);

    char buf[100];
    const std::uint8_t k = size > 1 ? data[1] : 0;
    describe_product(buf, sizeof buf, data[0], k);
    describe_class(buf, sizeof buf, data[0], k, static_cast<std::uint8_t>(size));
    release_usb_ids();
    return 0;
}
