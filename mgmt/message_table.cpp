/*
 * Lays out a message table in a scratch area, and a flash image that can carry such a block. The
 * table is a header indexed by message number with the texts behind it; its offsets count from its
 * own start, so it can sit on any page. PackIntoImage copies a block into the image, marks the
 * touched pages pending and records where the block starts. Reset comes before the first block of
 * a new image, and a file transfer then sends the pending pages.
 */
#include "mgmt/message_table.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

using namespace std::string_view_literals;

namespace {

constexpr std::size_t kHeaderEntrySize = 4;

// By number, byte for byte as the box prints them: line feeds, trailing spaces and
// format directives are all part of the texts.
constexpr MessageSource kDeviceMessages[] = {
    {0, "\n"sv},
    {1, "[LOG] set log mask %X\n"sv},
    {2, "[LOG] network log start!\n"sv},
    {3, "NETLIB: GINT_STAT_UNREACH\n"sv},
    {4, "NETLIB: GINT_STAT_IP_CONFLI\n"sv},
    {5, "NETLIB: PHY Link On\n"sv},
    {6, "NETLIB: PHY Link Off\n"sv},
    {7, "restore key pressed!\n"sv},
    {8, "Unsupport NETLIB Lib!(version=%x)\n"sv},
    {9, "NETLIB Version:%x\n"sv},
    {10, "Ethernet MAC: %02X:%02X:%02X:%02X:%02X:%02X\n"sv},
    {11, "NETLIB Lib Init Success\n"sv},
    {12, "NETLIB Lib Init failed!\n"sv},
    {13, "SystemClk: %d\n"sv},
    {14, "Chip: %s\n"sv},
    {15, "UID: %08X-%08X-%08X\n"sv},
    {16, "Restore configure!\n"sv},
    {17, "configure is broken!\n"sv},
    {18, "reboot to isp!\n"sv},
    {19, "decrypt udp packet failed!\n"sv},
    {20, "UDP SocketCreat Failed!(ret=%x)\n"sv},
    {21, "UDP SocketCreat %d\n"sv},
    {22, "[USBH] %s: "sv},
    {23, "[USBH] Enum %s Device\n"sv},
    {24, "[USBH] Get DevDesc failed!(ret=%02x)\n"sv},
    {25, "[USBH] VID=%04X, PID=%04X\n"sv},
    {26, "[USBH] EndPoint: addr=0,max=%d\n"sv},
    {27, "[USBH] Init Device Addr failed!(ret=%02x,addr=%x)\n"sv},
    {28, "[USBH] DevAddr: %d\n"sv},
    {29, "[USBH] Get ConfigDesc Failed!(ret=%02x)\n"sv},
    {30, "[USBH] Get ConfigDesc Failed!(no memory)\n"sv},
    {31, "[USBH] Get ConfigDesc Failed!(ret=%02x)\n"sv},
    {32, "[USBH] Get ConfigDesc success!(len=%02x)\n"sv},
    {33, "[USBH] DevType: %02x\n"sv},
    {34, "[USBH] Set Usb Config Failed!(ret=%02x)\n"sv},
    {35, "[USBH] Parse Config Failed:\n"sv},
    {36, "[USBH] Get configure name failed!(ret=%02x)\n"sv},
    {37, "[USBH] Get vendor name failed!(ret=%02x)\n"sv},
    {38, "[USBH] Get product name failed!(ret=%02x)\n"sv},
    {39, "[USBH] Get serial failed!(ret=%02x)\n"sv},
    {40, "[USBH] EndPoint: addr=%02x,max=%d,type=%x\n"sv},
    {41, "[USBH] no memory for Endpoint!\n"sv},
    {42, "[USBH] no memory for Interface!\n"sv},
    {43, "[USBH] malloc bug!\n"sv},
    {44, "[USBH] dev %s disconnect.\n"sv},
    {45, "[USBH] input endpoint stall!\n"sv},
    {46, "[USBIP] Alloc Device ID failed!\n"sv},
    {47, "USB Root USB%d Init\n"sv},
    {48, "[USBH] Root usb device connected!\n"sv},
    {49, "[USBH] dev %s attach failed!(speed=%s)\n"sv},
    {50, "[USBH] dev %s enum failed!(ret=%X,speed=%s)\n"sv},
    {51, "[USBH] HUB_GetPortStatus failed!(ret=%x)\n"sv},
    {52, "[USBH] HUB port %d status!(%X)\n"sv},
    {53, "[USBH] HUB_ClearPortFeature failed!(ret=%x)\n"sv},
    {54, "[USBH] reset hub port failed!(ret=%x)\n"sv},
    {55, "[USBH] HUB port %d cannot be different speed!\n"sv},
    {56, "[USBH] dev %d enum failed!(ret=%X,speed=%s)\n"sv},
    {57, "[USBH] hub endpoint %d stall!\n"sv},
    {58, "[USBH] Get hub endpoint %d data failed!\n"sv},
    {59, "[USBH] Hub Int Data:%02x\n"sv},
    {60, "[USBH] no memory for Hub!(%d ports)\n"sv},
    {61, "[USBH] Hub have %d ports!\n"sv},
    {62, "[USBH] Get Hub descriptor error!(ret=%02x)\n"sv},
    {63, "[USBH] Hub set port feature failed!(port=%d)\n"sv},
    {64, "[CDC] TCP Connecting!(socket=%d)\n"sv},
    {65, "[CDC] TCP Listening!(socket=%d)\n"sv},
    {66, "[CDC] TCP Connect Success!(socket=%d)\n"sv},
    {67, "[CDC] TCP Disconnect!(socket=%d)\n"sv},
    {68, "[CDC] TCP Timeout(socket=%d)\n"sv},
    {69, "[CDC] NETLIB_SocketSend failed!(ret=%X)\n"sv},
    {70, "[CDC] tx failed!(ret=%d)\n"sv},
    {71, "[CDC] no rx memory buffer!\n"sv},
    {72, "no memory to decode wlt!\n"sv},
    {73, "[HTTP] Create Listen Socket Failed!\n"sv},
    {74, "[HTTP] Listening!(socket=%d)\n"sv},
    {75, "[HTTP] Create Socket Failed!\n"sv},
    {76, "[HTTP] Connect Success!(socket=%d)\n"sv},
    {77, "[HTTP] Disconnect!(socket=%d)\n"sv},
    {78, "[HTTP] Connection Timeout(socket=%d)\n"sv},
    {79, "[HTTP] Connect Success!(socket=%d)\n"sv},
    {80, "[HTTP] Disconnect!(socket=%d)\n"sv},
    {81, "[HTTP] Connection Timeout(socket=%d)\n"sv},
    {82, "[HTTP] %s %s\n"sv},
    {83, "find card timeout!(%d)\n"sv},
    {84, "find card success!\n"sv},
    {85, "select card timeout!\n"sv},
    {86, "select card failed!\n"sv},
    {87, "select card success!\n"sv},
    {88, "hid read card timeout!\n"sv},
    {89, "hid read card failed!\n"sv},
    {90, "hid read card success!\n"sv},
    {91, "[RPC] bad server address!\n"sv},
    {92, "[RPC] Create Socket failed!\n"sv},
    {93, "[RPC] Connect failed!(ret=%d,sock=%d)\n"sv},
    {94, "[RPC] wait Connect faild!(ret=%d, sock=%d)\n"sv},
    {95, "response len too little!(len=%d)\n"sv},
    {96, "Bad response len!(len=%d,data_len=%d)\n"sv},
    {97, "empty decode data!\n"sv},
    {98, "Server decode bad length.(id=%d,len=%d)\n"sv},
    {99, "Server decode success.(rlen=%d)\n"sv},
    {100, "login success!(delay=%d)\n"sv},
    {101, "login failed!(delay=%d)\n"sv},
    {102, "sam rand received(statu=%d,delay=%d)!\n"sv},
    {103, "get sam rand error!(delay=%d)\n"sv},
    {104, "sam code received!(delay=%d)\n"sv},
    {105, "get sam code error!(delay=%d)\n"sv},
    {106, "server response failed!\n"sv},
    {107, "error: %s\n"sv},
    {108, "server response error!\n"sv},
    {109, "[reader]Bad hid report len(len=%d)!\n"sv},
    {110, "[reader] hid queue full!\n"sv},
    {111, "[reader] bug, drop hid input report!\n"sv},
    {112, "[reader] hid output queue full!\n"sv},
    {113, "sn:%s, samid:%02d.%02d-%08u-%010u-%010u\n"sv},
    {114, "bitmap set bug!\n"sv},
    {115, "bitmap get bug!\n"sv},
    {116, "Decode failed!\n"sv},
    {117, "Get server time failed!\n"sv},
    {118, "Get server time success!(%u)\n"sv},
    {119, "release card when read field!\n"sv},
    {120, "Read field error!\n"sv},
    {121, "release card when decode data!\n"sv},
    {122, "http decode failed!(%02X,%02X,%02X)\n"sv},
    {123, "release card when write decode length!\n"sv},
    {124, "release card when write decode data!\n"sv},
    {125, "send decoded data success!\n"sv},
    {126, "send hid read command!\n"sv},
    {127, "hid device unplugged!\n"sv},
    {128, "hid keepalive timeout, reset reader!\n"sv},
    {129, "INFO: "sv},
    {130, "DEBUG: "sv},
    {131, "status:%d;dtime:%d,reader:%u\n"sv},
    {132, "login start!\n"sv},
    {133, "http login failed!\n"sv},
    {134, "get sam rand!\n"sv},
    {135, "http get sam rand failed!\n"sv},
    {136, "hid xmit field id error!\n"sv},
    {137, "hid xmit field data error!(%d,%d,%d):\n"sv},
    {138, "http get sam code failed!\n"sv},
    {139, "decode data id error!\n"sv},
    {140, "hid xmit decode data error!(%d,%d,%d):\n"sv},
    {141, "hid card read finished!(status=%d)\n"sv},
    {142, "unknow hid report!(type=%d,para=%d):\n"sv},
    {143, "unexpect data,drop %d bytes!\n"sv},
    {144, "bad chksum(%d)!\n"sv},
    {145, "no memory?\n"sv},
    {146, "packet header check error!\n"sv},
    {147, "decode data status check error!\n"sv},
    {148, "no memory?\n"sv},
    {149, "packet header check error!\n"sv},
    {150, "decode data status check error!\n"sv},
    {151, "decode data overflow!\n"sv},
    {152, "Bad response! Length %d too short!\n"sv},
    {153, "Find card success!\n"sv},
    {154, "Find card failed!(len=%d,0x%02X,0x%02X,0x%02X)\n"sv},
    {155, "Select card success!\n"sv},
    {156, "Select card failed!(len=%d,0x%02X,0x%02X,0x%02X)\n"sv},
    {157, "Read card text and image success!(para=%d)\n"sv},
    {158, "Decode text and image data error!\n"sv},
    {159, "Read card failed!(len=%d,0x%02X,0x%02X,0x%02X)\n"sv},
    {160, "Read card address success!\n"sv},
    {161, "decode address data error!\n"sv},
    {162, "Read card address success, No data!(len=%d)\n"sv},
    {163, "Read card address failed!(len=%d,0x%02X,0x%02X,0x%02X)\n"sv},
    {164, "Read SAM status failed!(len=%d,0x%02X,0x%02X,0x%02X)\n"sv},
    {165, "SAMID: %02d.%02d-%08u-%010u-%010u !\n"sv},
    {166, "Read SAMID failed!(0x%02X,0x%02X,0x%02X)\n"sv},
    {167, "set SAM baudrate success!\n"sv},
    {168, "set SAM baudrate failed!(0x%02X,0x%02X,0x%02X)\n"sv},
    {169, "Reset SAM success!\n"sv},
    {170, "Reset SAM failed!(0x%02X,0x%02X,0x%02X)\n"sv},
    {171, "Read certificate success!\n"sv},
    {172, "Read certificate failed!(0x%02X,0x%02X,0x%02X)\n"sv},
    {173, "Unknow read command success:(len=%d)\n"sv},
    {174, "Unknow read command failed!(0x%02X,0x%02X,0x%02X)\n"sv},
    {175, "Read SAM status timeout!\n"sv},
    {176, "Find card timeout!\n"sv},
    {177, "Select card timeout!\n"sv},
    {178, "Read card text and image timeout!\n"sv},
    {179, "Read card address timeout!\n"sv},
    {180, "Read SAMID timeout!\n"sv},
    {181, "Set SAM baudrate timeout!\n"sv},
    {182, "Reset SAM timeout!\n"sv},
    {183, "Read certificate timeout!\n"sv},
    {184, "Read unkonw command timeout!\n"sv},
    {185, "Test timeout!(cmd=0x%02X,para=0x%02X)\n"sv},
    {186, "Unknow command timeout!\n"sv},
    {187, "Read SAMID start.\n"sv},
    {188, "Find ID Card start.\n"sv},
    {189, "Select ID Card start.\n"sv},
    {190, "No memory to read card image and text!(blen=0x%X,status=%d)\n"sv},
    {191, "Read ID Card text and image.\n"sv},
    {192, "No memory to read card address!\n"sv},
    {193, "Read ID Card address.\n"sv},
    {194, "Reseting SAM ...\n"sv},
    {195, "Unknow read command start.\n"sv},
    {196, "send cmd %d timeout!\n"sv},
    {197, "Command failed!(cmd=%d)\n"sv},
    {198, "DHCP: ip=%u.%u.%u.%u, gw=%u.%u.%u.%u, mask=%u.%u.%u.%u\n"sv},
    {199, "DHCP Start!\n"sv},
    {200, "usbip_net_send failed: pdu_udev"sv},
    {201, "usbip_net_send failed: pdu_uinf"sv},
    {202, "[USBIP] usbip_net_send_op_common failed: %#0x\n"sv},
    {203, "[USBIP] usbip_net_send failed: %#0x\n"sv},
    {204, "[USBIP] requested device %s not found!\n"sv},
    {205, "usbip_net_send_op_common failed: %#0x"sv},
    {206, "[USBIP] import request busid %s failed!\n"sv},
    {207, "usbip_net_send failed: devinfo"sv},
    {208, "[USBIP] import request busid %s complete!\n"sv},
    {209, "[USBIP] usbip version %x is not supported!\n"sv},
    {210, "[USBIP] request dev list failed!\n"sv},
    {211, "[UBIP] endpoint %X stall!(seq=%u)\n"sv},
    {212, "[UBIP] endpoint %X failed!(ret=%x)\n"sv},
    {213, "[USBIP] Bad transfer buffer length!(%d,%d)!\n"sv},
    {214, "[USBIP] Bad transfer direction!\n"sv},
    {215, "[USBIP] CtrlTransfer: ret=%x, len=%d\n"sv},
    {216, "[UBIP] bad endpoint address!(%X)\n"sv},
    {217, "tx failed!(len=%d,ret=%x)\n"sv},
    {218, "tx: %d\n"sv},
    {219, "[UBIP] Isochronous endpoint not support!\n"sv},
    {220, "rx: %d, left %d\n"sv},
    {221, "unexperted rx data len: %d, expert: %d\n"sv},
    {222, "[USBIP] no data received, maybe bugs!(seq=%u)\n"sv},
    {223, "rx: %d\n"sv},
    {224, "[UBIP] Invalid request!\n"sv},
    {225, "[UBIP] no memory for cmd submit(len=%d)!\n"sv},
    {226, "[UBIP] too many request!\n"sv},
    {227, "[UBIP] no memory for cmd unlink!\n"sv},
    {228, "[USBIP] unlink %d!\n"sv},
    {229, "[UBIP] unknow cmd!\n"sv},
    {230, "[UBIP] too many cmd submit!\n"sv},
    {231, "[UBIP] timeout!\n"sv},
    {232, "[USBIP] Create socket Failed!\n"sv},
    {233, "[USBIP] Listen Socket Failed!\n"sv},
    {234, "[USBIP] Listening!(socket=%d)\n"sv},
    {235, "[USBIP] Connect Success!(socket=%d)\n"sv},
    {236, "[USBIP] Connections exceed the limit!(socket=%d)\n"sv},
    {237, "[USBIP] Disconnect!(socket=%d)\n"sv},
    {238, "[USBIP] Connection Timeout(socket=%d)\n"sv},
    {239, "[USBIP] End Point drop data(ret=%x,endp=%x,tog=%x,seq=%u)\n"sv},
};
// Catches a lost or surplus row by count alone. A number used twice in place of another would
// pass, and build_message_table would point it at the later text.
static_assert(std::size(kDeviceMessages) == DEVICE_MESSAGE_COUNT);

// Gives the check word stored beside an offset or page number: the two add up to 0 in 16 bits. For
// example, 0x03C0 gives 0xFC40, and their sum 0x10000 is cut to 0. The value 0 is its own check
// word.
std::uint16_t negate16(std::uint16_t value) {
    return static_cast<std::uint16_t>(0x10000u - value);
}

}  // namespace

std::span<const MessageSource> device_message_sources() {
    return kDeviceMessages;
}

// Works in two passes: the first measures the texts and finds the highest number, the second
// writes. A refusal with -1 therefore leaves scratch as it was. On success the result is the
// number of bytes used, header included, and the bytes behind them keep their old content. An
// empty list gives one zero entry and the result 4.
int build_message_table(std::span<const MessageSource> sources, MessageTableScratch& scratch) {
    std::size_t text_bytes = 0;
    std::size_t highest_id = 0;
    for (const MessageSource& source : sources) {
        text_bytes += source.text.size() + 1;
        // The header is indexed by number, so its size follows the highest number and not the
        // count of sources: numbers 0 and 9 alone need ten entries, 40 bytes.
        highest_id = std::max<std::size_t>(highest_id, source.id);
    }
    // The header is sized in full width: cut to 16 bits, a list with high ids would pass
    // the size check and then write its header past the scratch area.
    std::size_t header_size = kHeaderEntrySize * (highest_id + 1);
    // An exact fit is refused too, so at least one byte of scratch stays unused.
    if (header_size + text_bytes >= MESSAGE_TABLE_SCRATCH_SIZE) return -1;

    // A number without a source keeps an entry of two zero words. No text starts at offset 0,
    // because the header takes at least 4 bytes, so a zero offset marks a gap. Without the fill,
    // leftovers of an earlier build would pass for entries.
    std::fill_n(scratch.begin(), header_size, std::uint8_t{0});
    std::size_t offset = header_size;
    // Texts are laid down in list order; only the entry is placed by number. In the built-in list
    // message 0 starts at 960 and takes a line feed and a NUL, so message 1 starts at 962. If two
    // sources share a number, the later offset replaces the earlier one, whose text stays in the
    // table unreferenced.
    for (const MessageSource& source : sources) {
        std::uint8_t* entry = scratch.data() + kHeaderEntrySize * source.id;
        auto word = static_cast<std::uint16_t>(offset);
        platform::store_le16(entry, word);
        // For the first built-in text, at 960, the four bytes of the entry are C0 03 40 FC.
        platform::store_le16(entry + 2, negate16(word));
        std::memcpy(scratch.data() + offset, source.text.data(), source.text.size());
        offset += source.text.size();
        scratch[offset++] = 0;
    }
    return static_cast<int>(offset);
}

int BuildMessageTable(MessageTableScratch& scratch) {
    return build_message_table(kDeviceMessages, scratch);
}

// Leaves an image with nothing to send: with each page at PAGE_KEEP a transfer finds none pending,
// and count_pages gives 0 of 0. The target is not touched. It must not run during a transfer,
// which reads these bytes and states on the receive thread.
void FlashImage::Reset() {
    image.fill(0);
    // Relaxed is enough here, because FileTransfer::Arm publishes the map and the bytes together
    // when it sets its flag with release.
    for (auto& state : page_map) state.store(PAGE_KEEP, std::memory_order_relaxed);
}

// Places a block on the first page boundary at or after offset and moves offset behind it. With
// 256-byte pages, offset 300 and size 500 start at 512, mark pages 2 and 3 pending and leave
// offset at 1024; the result is 512, the padded size. A refusal returns -1 before the image, the
// page map or offset changes. The block must not overlap the image, as memcpy needs separate
// ranges.
int FlashImage::PackIntoImage(const std::uint8_t* block, int size, int& offset) {
    // Negative values have to be refused before the casts below, which would turn them into huge
    // sizes. A null block is refused even with size 0.
    if (block == nullptr || size < 0 || offset < 0) return -1;
    // Rounds up to a whole page: (300 + 255) / 256 is 2, so 512, while an offset of 512 stays
    // there. The skipped bytes, 300 to 511, are neither cleared nor marked.
    std::size_t start = (static_cast<std::size_t>(offset) + FLASH_PAGE_SIZE - 1) / FLASH_PAGE_SIZE *
                        FLASH_PAGE_SIZE;
    auto length = static_cast<std::size_t>(size);
    // The 1 is the NUL behind the block. With an image of whole pages, passing this test also
    // keeps the padding inside it, because rounding up cannot cross the image's end.
    if (start + length + 1 >= FLASH_IMAGE_SIZE) return -1;

    // At least one NUL behind the block, so a block that ends on a page boundary still
    // gets a page of NUL bytes.
    std::size_t placed = (length + 1 + FLASH_PAGE_SIZE - 1) / FLASH_PAGE_SIZE * FLASH_PAGE_SIZE;
    std::memcpy(image.data() + start, block, length);
    // Clears the tail so that bytes of an earlier, longer block do not go out with the last pages.
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(start + length),
              image.begin() + static_cast<std::ptrdiff_t>(start + placed), std::uint8_t{0});
    std::size_t first_page = start / FLASH_PAGE_SIZE;
    for (std::size_t page = first_page; page < (start + placed) / FLASH_PAGE_SIZE; ++page) {
        // This also turns a page that was already done back to pending, so its new bytes are sent.
        set_page_state(static_cast<int>(page), PAGE_PENDING);
    }

    // This is a page number, not a byte offset; the file transfer's assertion on FLASH_PAGE_COUNT
    // keeps the cast from losing bits. Page 2 is stored with the check word 0xFFFE.
    auto location = static_cast<std::uint16_t>(first_page);
    // Written after the block, so these words replace any block bytes at the same place. There is
    // one location only: packing a second block makes it name that one, while the pages of the
    // first stay pending.
    platform::store_le16(image.data() + TABLE_LOCATION_OFFSET, location);
    platform::store_le16(image.data() + TABLE_LOCATION_CHECK_OFFSET, negate16(location));
    // Without this the block would be sent, but not the words that tell where it starts.
    set_page_state(TABLE_LOCATION_PAGE, PAGE_PENDING);

    offset = static_cast<int>(start + placed);
    return static_cast<int>(placed);
}
