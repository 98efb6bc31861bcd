// kernel_box's reading of a client's request: the code only from a header of its
// protocol version, and the bus id of an import only when it ends within its field.
#include "sim/kernel_box/client_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "contract/golden_vectors.h"

using namespace kernelbox;

TEST(ClientRequestTest, TheCodeComesOnlyFromAHeaderOfTheRightVersion) {
    const struct {
        uint8_t header[kOpCommonSize];
        std::optional<uint16_t> code;
    } cases[] = {
        {{0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}, kReqDevlist},
        {{0x01, 0x11, 0x80, 0x03, 0, 0, 0, 1}, kReqImport},
        {{0x01, 0x11, 0x12, 0x34, 0, 0, 0, 0}, 0x1234},
        {{0x01, 0x10, 0x80, 0x05, 0, 0, 0, 0}, std::nullopt},
        {{0x11, 0x01, 0x80, 0x05, 0, 0, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(request_code(c.header), c.code);
}

TEST(ClientRequestTest, TheBusIdIsTheTextBeforeTheFirstNulWithinTheField) {
    const struct {
        std::string field;  // the first bytes of the field, the rest NUL
        bool filled;        // every byte of the field is 'A'
        std::string busid;
    } cases[] = {
        {"1-1", false, "1-1"}, {std::string("2-1\0junk", 8), false, "2-1"},
        {"", false, ""},       {std::string(31, 'B'), false, std::string(31, 'B')},
        {"", true, ""},  // no NUL: names no device
    };
    for (const auto& c : cases) {
        uint8_t field[kBusidFieldSize] = {};
        if (c.filled) std::memset(field, 'A', sizeof field);
        std::memcpy(field, c.field.data(), c.field.size());
        EXPECT_EQ(import_busid(field), c.busid) << c.field;
    }
}

// The same reading of the golden import request the product's codec writes.
TEST(ClientRequestTest, ReadsTheGoldenImportRequest) {
    const std::vector<uint8_t> golden = contract::usbip_import_request_golden();
    uint8_t header[kOpCommonSize];
    uint8_t field[kBusidFieldSize];
    std::memcpy(header, golden.data(), sizeof header);
    std::memcpy(field, golden.data() + kOpCommonSize, sizeof field);
    EXPECT_EQ(request_code(header), kReqImport);
    EXPECT_EQ(import_busid(field), contract::kBusid);
}
