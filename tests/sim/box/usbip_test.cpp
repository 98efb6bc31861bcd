// The simulator's USB/IP server, seen by an independent client over the test network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/sim/box/usbip_client.h"
#include "tests/support/box_sim_process.h"

namespace boxsim_test {
namespace {

// A path of 256 bytes, a bus id of 32, three 32-bit fields, three 16-bit fields and six single
// bytes make 312; interface records that follow are not included.
constexpr size_t kDevice = 312;
constexpr size_t kHeader = 8;

struct Device {
    std::string path, busid;
    uint32_t busnum, devnum, speed;
    uint16_t vendor, product, bcd;
    uint8_t cls, subclass, protocol, config_value, configs, interfaces;
};

// Needs 312 readable bytes. strnlen keeps a text that fills its field from running into the next
// one. The interfaces value is the count the record claims, which a fault can make differ from the
// records that follow.
Device parse_device(const uint8_t* r) {
    Device d;
    d.path = std::string(reinterpret_cast<const char*>(r),
                         strnlen(reinterpret_cast<const char*>(r), 256));
    d.busid = std::string(reinterpret_cast<const char*>(r + 256),
                          strnlen(reinterpret_cast<const char*>(r + 256), 32));
    d.busnum = be32(r + 288), d.devnum = be32(r + 292), d.speed = be32(r + 296);
    d.vendor = be16(r + 300), d.product = be16(r + 302), d.bcd = be16(r + 304);
    d.cls = r[306], d.subclass = r[307], d.protocol = r[308];
    d.config_value = r[309], d.configs = r[310], d.interfaces = r[311];
    return d;
}

struct Listing {
    uint16_t version = 0, code = 0;
    uint32_t status = 0, count = 0;
    std::vector<Device> devices;
    std::vector<std::vector<uint32_t>> interfaces;  // class, subclass, protocol packed
    size_t trailing = 0;                            // bytes left after the last whole device
};

// Goes by the bytes that arrived and not by the count field, so a test can compare the two. A
// reply cut short leaves the fields it lacks at zero, and an incomplete last device is not listed
// but counted in trailing.
Listing parse_listing(const Bytes& b) {
    Listing l;
    if (b.size() < kHeader) return l;
    l.version = be16(b.data()), l.code = be16(b.data() + 2), l.status = be32(b.data() + 4);
    if (b.size() < kHeader + 4) return l;
    l.count = be32(b.data() + 8);
    size_t at = kHeader + 4;
    while (b.size() - at >= kDevice) {
        Device d = parse_device(b.data() + at);
        // A device with one interface takes 312 + 4 = 316 bytes and one with two takes 320.
        size_t need = kDevice + 4u * d.interfaces;
        if (b.size() - at < need) break;
        std::vector<uint32_t> intfs;
        // The fourth byte of an interface record is padding: 03 01 02 00 shifts down to 0x030102.
        for (size_t j = 0; j < d.interfaces; ++j)
            intfs.push_back(be32(b.data() + at + kDevice + 4 * j) >> 8);
        l.devices.push_back(d);
        l.interfaces.push_back(intfs);
        at += need;
    }
    l.trailing = b.size() - at;
    return l;
}

class UsbipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("TALV_LAN_NS")) GTEST_SKIP() << "needs a test network (scripts/lan run)";
    }
    void start(std::vector<std::string> args) {
        // The common options go in front, so what a test passes comes after them.
        args.insert(args.begin(), {"--boxes", "2", "--no-mgmt"});
        ASSERT_TRUE(sim.start(args));
    }
    // One complete device-list exchange with box 0.
    std::optional<Bytes> devlist(const std::string& ip = "10.77.1.1") {
        UsbipConnection c;
        if (!c.connect_to(ip) || !c.send_all(op_request(0x8005, ""))) return std::nullopt;
        // Succeeds if the box closes the connection after its list; one that holds it open makes
        // this nullopt after the guard time.
        return c.read_to_end();
    }

    talv_test::BoxSimProcess sim;
};

TEST_F(UsbipTest, DeviceListHoldsTheThreeDefaultDevicesAndTheirInterfaces) {
    start({});
    auto bytes = devlist();
    ASSERT_TRUE(bytes);
    Listing l = parse_listing(*bytes);
    EXPECT_EQ(l.version, 0x0111);
    EXPECT_EQ(l.code, 0x0005);
    EXPECT_EQ(l.status, 0u);
    ASSERT_EQ(l.count, 3u);
    ASSERT_EQ(l.devices.size(), 3u);
    EXPECT_EQ(l.trailing, 0u);
    // Speed 2 is full speed and 3 is high speed. The third device has two interfaces, so it takes
    // more bytes in the list than the others.
    struct Want {
        const char* busid;
        uint32_t speed;
        uint16_t vendor, product;
        std::vector<uint32_t> interfaces;
    } want[] = {{"1-1", 2, 0x046d, 0xc077, {0x030102}},
                {"1-2", 3, 0x0781, 0x5567, {0x080650}},
                {"1-3", 3, 0x046d, 0x0825, {0x0e0100, 0x0e0200}}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Device& d = l.devices[i];
        EXPECT_EQ(d.busid, want[i].busid);
        EXPECT_EQ(d.path,
                  std::string("/sys/devices/pci0000:00/0000:00:1d.0/usb1/") + want[i].busid);
        EXPECT_EQ(d.busnum, 1u);
        EXPECT_EQ(d.speed, want[i].speed);
        EXPECT_EQ(d.vendor, want[i].vendor);
        EXPECT_EQ(d.product, want[i].product);
        EXPECT_EQ(d.config_value, 1);
        EXPECT_EQ(d.configs, 1);
        EXPECT_EQ(l.interfaces[i], want[i].interfaces);
    }
    EXPECT_NE(l.devices[0].devnum, l.devices[1].devnum);
    // Every box serves on its own address.
    auto other = devlist("10.77.1.2");
    ASSERT_TRUE(other);
    EXPECT_EQ(parse_listing(*other).devices.size(), 3u);
}

TEST_F(UsbipTest, ClientThatHalfClosesStillGetsTheWholeList) {
    start({"--usb-devices", "16"});
    UsbipConnection c;
    ASSERT_TRUE(c.connect_to("10.77.1.1"));
    ASSERT_TRUE(c.send_all(op_request(0x8005, "")));
    // The server can see the end of the client's stream before it has finished writing. It must
    // take that as no more requests and still send all 16 devices.
    c.shutdown_write();
    auto bytes = c.read_to_end();
    ASSERT_TRUE(bytes);
    Listing l = parse_listing(*bytes);
    EXPECT_EQ(l.devices.size(), 16u);
    EXPECT_EQ(l.trailing, 0u);
}

TEST_F(UsbipTest, DeviceCountFollowsTheControlChannel) {
    start({});
    ASSERT_EQ(sim.control("set 0 usb-devices 16"), "ok");
    auto full = devlist();
    ASSERT_TRUE(full);
    Listing l = parse_listing(*full);
    ASSERT_EQ(l.devices.size(), 16u);
    // Bus ids count from 1, so index 15 is 1-16. Index 3 is the first device beyond the three
    // default ones.
    EXPECT_EQ(l.devices[15].busid, "1-16");
    EXPECT_EQ(l.devices[3].vendor, 0xf0f0);
    EXPECT_EQ(l.devices[3].product, 0x0001);
    EXPECT_EQ(l.devices[3].speed, 2u);
    EXPECT_EQ(l.devices[4].vendor, 0x8086);
    EXPECT_EQ(l.devices[4].product, 0x0001);
    EXPECT_EQ(l.devices[4].speed, 3u);
    EXPECT_EQ(l.interfaces[4], std::vector<uint32_t>{0xff0000});

    ASSERT_EQ(sim.control("set 0 usb-devices 0"), "ok");
    auto none = devlist();
    ASSERT_TRUE(none);
    // An empty list is still a header and a count, 12 bytes.
    EXPECT_EQ(none->size(), kHeader + 4);
    EXPECT_EQ(parse_listing(*none).count, 0u);
}

TEST_F(UsbipTest, FaultsThatEndTheReply) {
    // A list opens with 12 bytes, then takes 316 for each of the first two devices and 320 for the
    // third, 964 in all. close-after:2 ends it at 644, and a nonzero status ends the reply after
    // its 8-byte header.
    struct Case {
        const char* fault;
        uint16_t version;
        uint32_t status;
        size_t devices;
        size_t bytes;
    } cases[] = {
        {"close-after:2", 0x0111, 0, 2, 12 + 316 + 316},
        {"close-after:0", 0x0111, 0, 0, 12},
        {"bad-version", 0x0110, 0, 3, 12 + 316 + 316 + 320},
        {"status:7", 0x0111, 7, 0, 8},
    };
    start({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // A new fault replaces the one before it, so the cases do not add up.
        ASSERT_EQ(sim.control(std::string("set 0 usbip-fault ") + c.fault), "ok");
        auto bytes = devlist();
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), c.bytes);
        Listing l = parse_listing(*bytes);
        EXPECT_EQ(l.version, c.version);
        EXPECT_EQ(l.status, c.status);
        EXPECT_EQ(l.devices.size(), c.devices);
    }
}

TEST_F(UsbipTest, FaultsThatHoldTheConnection) {
    // The box keeps the connection open, so read_exact asks for a known size where read_to_end
    // would run into the guard time. With interfaces:2:5 the third device claims five interfaces
    // but brings its own two records, 8 bytes; with no-interface:1 the second stops at 312 bytes
    // without its record.
    struct Case {
        const char* fault;
        size_t bytes;  // what arrives before the box falls quiet
        void (*check)(const Bytes&);
    } cases[] = {
        {"count:4294967295", 12,
         [](const Bytes& b) { EXPECT_EQ(be32(b.data() + 8), 0xFFFFFFFFu); }},
        {"no-interface:1", 12 + 316 + 312,
         [](const Bytes& b) { EXPECT_EQ(parse_device(b.data() + 12 + 316).interfaces, 1); }},
        {"interfaces:2:5", 12 + 316 + 316 + 312 + 8,
         [](const Bytes& b) { EXPECT_EQ(parse_device(b.data() + 12 + 632).interfaces, 5); }},
        {"speed:0:5", 12 + 316 + 316 + 320,
         [](const Bytes& b) { EXPECT_EQ(parse_device(b.data() + 12).speed, 5u); }},
    };
    start({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(sim.control(std::string("set 0 usbip-fault ") + c.fault), "ok");
        UsbipConnection conn;
        ASSERT_TRUE(conn.connect_to("10.77.1.1"));
        ASSERT_TRUE(conn.send_all(op_request(0x8005, "")));
        auto bytes = conn.read_exact(c.bytes);
        ASSERT_TRUE(bytes);
        c.check(*bytes);
    }
}

TEST_F(UsbipTest, ImportHandsOverAKnownDeviceOnce) {
    start({});
    UsbipConnection first;
    ASSERT_TRUE(first.connect_to("10.77.1.1"));
    ASSERT_TRUE(first.send_all(op_request(0x8003, "1-2")));
    auto reply = first.read_exact(kHeader + kDevice);
    ASSERT_TRUE(reply);
    EXPECT_EQ(be16(reply->data()), 0x0111);
    EXPECT_EQ(be16(reply->data() + 2), 0x0003);
    EXPECT_EQ(be32(reply->data() + 4), 0u);
    Device d = parse_device(reply->data() + kHeader);
    EXPECT_EQ(d.busid, "1-2");
    EXPECT_EQ(d.vendor, 0x0781);

    // first is still open here, so 1-2 is taken; 7-7 names no device, and the empty id leaves the
    // field all zero. All three get a bare header with status 1 and then the end of the stream.
    for (const char* busid : {"1-2", "7-7", ""}) {
        SCOPED_TRACE(busid);
        UsbipConnection again;
        ASSERT_TRUE(again.connect_to("10.77.1.1"));
        ASSERT_TRUE(again.send_all(op_request(0x8003, busid)));
        auto refused = again.read_to_end();
        ASSERT_TRUE(refused);
        ASSERT_EQ(refused->size(), kHeader);
        EXPECT_EQ(be16(refused->data() + 2), 0x0003);
        EXPECT_EQ(be32(refused->data() + 4), 1u);
    }
    // The same bus id on another box is its own device.
    UsbipConnection other;
    ASSERT_TRUE(other.connect_to("10.77.1.2"));
    ASSERT_TRUE(other.send_all(op_request(0x8003, "1-2")));
    auto accepted = other.read_exact(kHeader);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(be32(accepted->data() + 4), 0u);
}

// Runs its URBs on one connection: import must succeed first, and each exchange has to read its
// reply to the last byte, or the next one would start in the middle of it.
class UrbTest : public UsbipTest {
  protected:
    // Imports bus id `busid` of box 0 and keeps the connection for its URBs.
    void import(const char* busid) {
        start({});
        ASSERT_TRUE(conn.connect_to("10.77.1.1"));
        ASSERT_TRUE(conn.send_all(op_request(0x8003, busid)));
        auto reply = conn.read_exact(kHeader + kDevice);
        ASSERT_TRUE(reply);
        ASSERT_EQ(be32(reply->data() + 4), 0u);
    }
    struct Answer {
        uint32_t command, seqnum, status, actual, packets;
        Bytes data, iso;
    };
    // Sends one request and reads its reply: `data` IN bytes and `packets` descriptors.
    std::optional<Answer> exchange(const UrbRequest& r) {
        if (!conn.send_all(urb_request(r))) return std::nullopt;
        auto h = conn.read_exact(48);
        if (!h) return std::nullopt;
        Answer a{be32(h->data()),
                 be32(h->data() + 4),
                 be32(h->data() + 20),
                 be32(h->data() + 24),
                 be32(h->data() + 32),
                 {},
                 {}};
        // OUT replies report the accepted length but carry no data: a write of 100 bytes is
        // answered with actual 100 and nothing behind the header. Unlink replies, command 4, carry
        // none either.
        size_t data = a.command == 3 && r.direction == 1 ? a.actual : 0;
        // The count 0xFFFFFFFF marks a transfer that is not isochronous; otherwise 16 bytes follow
        // per packet, 64 for four. With nothing to read, read_exact(0) returns an empty buffer at
        // once.
        size_t iso = a.command == 3 && a.packets != 0xFFFFFFFF ? 16u * a.packets : 0;
        auto rest = conn.read_exact(data + iso);
        if (!rest) return std::nullopt;
        a.data.assign(rest->begin(), rest->begin() + static_cast<long>(data));
        a.iso.assign(rest->begin() + static_cast<long>(data), rest->end());
        return a;
    }
    static UrbRequest get_descriptor(uint32_t seqnum, uint8_t type, uint8_t index,
                                     uint16_t length) {
        UrbRequest r;
        r.seqnum = seqnum;
        r.length = length;
        // A setup packet is low byte first, unlike the header before it: the type is the high byte
        // of the value field, and a length of 64 becomes 40 00. The leading 0x80 and 6 ask the
        // device for a descriptor.
        uint8_t setup[8] = {0x80,
                            6,
                            index,
                            type,
                            0,
                            0,
                            static_cast<uint8_t>(length),
                            static_cast<uint8_t>(length >> 8)};
        std::copy(setup, setup + 8, r.setup);
        return r;
    }

    UsbipConnection conn;
};

TEST_F(UrbTest, EnumerationReadsTheDescriptorsOfTheImportedDevice) {
    import("1-1");
    auto device = exchange(get_descriptor(100, 1, 0, 64));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->command, 3u);
    EXPECT_EQ(device->seqnum, 100u);
    EXPECT_EQ(device->status, 0u);
    // 64 bytes were asked for; a device descriptor has 18, and the shorter answer is no error.
    ASSERT_EQ(device->data.size(), 18u);
    EXPECT_EQ(device->data[8] | device->data[9] << 8, 0x046d);
    EXPECT_EQ(device->data[10] | device->data[11] << 8, 0xc077);

    // The first 9 bytes hold the total length, low byte first, which the second request then asks
    // for in full.
    auto head = exchange(get_descriptor(101, 2, 0, 9));
    ASSERT_TRUE(head);
    ASSERT_EQ(head->data.size(), 9u);
    uint16_t total = static_cast<uint16_t>(head->data[2] | head->data[3] << 8);
    auto config = exchange(get_descriptor(102, 2, 0, total));
    ASSERT_TRUE(config);
    ASSERT_EQ(config->data.size(), total);
    // The interface descriptor follows the configuration: class 03/01/02.
    EXPECT_EQ(config->data[9 + 5], 0x03);
    // The interface descriptor starts at byte 9, with its class at offset 5 and its protocol at 7.
    EXPECT_EQ(config->data[9 + 7], 0x02);

    // A full-speed device has no qualifier: the request stalls.
    auto qualifier = exchange(get_descriptor(103, 6, 0, 10));
    ASSERT_TRUE(qualifier);
    // The status travels as an unsigned word; cast back it is -32, EPIPE on Linux, the code for a
    // stall.
    EXPECT_EQ(static_cast<int32_t>(qualifier->status), -32);
    EXPECT_TRUE(qualifier->data.empty());

    UrbRequest report;
    report.seqnum = 104;
    report.ep = 1;
    report.length = 4;
    auto mouse = exchange(report);
    ASSERT_TRUE(mouse);
    EXPECT_EQ(mouse->status, 0u);
    EXPECT_EQ(mouse->data.size(), 4u);
}

TEST_F(UrbTest, BulkDataWrittenComesBackAndUnknownEndpointsStall) {
    import("1-2");
    UrbRequest write;
    write.seqnum = 1;
    write.direction = 0;
    write.ep = 2;
    write.length = 100;
    // Multiples of 7 modulo 256 do not repeat within 100 bytes, so lost or moved data shows.
    for (int i = 0; i < 100; ++i) write.out_data.push_back(static_cast<uint8_t>(i * 7));
    auto written = exchange(write);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, 0u);
    EXPECT_EQ(written->actual, 100u);

    UrbRequest read;
    read.seqnum = 2;
    read.ep = 1;
    read.length = 512;
    auto back = exchange(read);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, write.out_data);

    UrbRequest nowhere;
    nowhere.seqnum = 3;
    nowhere.ep = 5;
    nowhere.length = 8;
    auto stalled = exchange(nowhere);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(static_cast<int32_t>(stalled->status), -32);

    UrbRequest unlink;
    unlink.command = 2;
    unlink.seqnum = 4;
    unlink.length = 3;
    auto unlinked = exchange(unlink);
    ASSERT_TRUE(unlinked);
    EXPECT_EQ(unlinked->command, 4u);
    EXPECT_EQ(unlinked->seqnum, 4u);

    // Anything that is not a URB command ends the connection.
    UrbRequest bogus;
    bogus.command = 7;
    ASSERT_TRUE(conn.send_all(urb_request(bogus)));
    auto rest = conn.read_to_end();
    // An empty buffer means the box closed without a reply; a timeout would give nullopt.
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->empty());
}

TEST_F(UrbTest, IsochronousFramesCarryTheirPacketDescriptors) {
    import("1-3");
    UrbRequest iso;
    iso.seqnum = 9;
    iso.ep = 1;
    iso.length = 3 * 1024;
    iso.packets = 4;
    // The last packet overlaps the first: the buffer has no room left for it.
    const uint32_t offsets[] = {0, 1024, 2048, 0};
    // Each descriptor is four words, high byte first: offset and length, then actual length and
    // status, which the request leaves zero.
    for (uint32_t offset : offsets)
        for (uint32_t v : {offset, 1000u, 0u, 0u})
            for (int shift = 24; shift >= 0; shift -= 8)
                iso.iso.push_back(static_cast<uint8_t>(v >> shift));
    auto frames = exchange(iso);
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->status, 0u);
    EXPECT_EQ(frames->packets, 4u);
    // Three packets of 1000 bytes fit into 3072 and a fourth would need 4000. The data is packed:
    // 3000 bytes arrive without the 24-byte gaps that the offsets describe.
    EXPECT_EQ(frames->actual, 3000u);
    EXPECT_EQ(frames->data.size(), 3000u);
    ASSERT_EQ(frames->iso.size(), 64u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* d = frames->iso.data() + 16 * i;
        EXPECT_EQ(be32(d), offsets[i]);
        EXPECT_EQ(be32(d + 8), i < 3 ? 1000u : 0u);
        // A packet fails on its own: the fourth reports -22, EINVAL on Linux, while the whole
        // transfer has status 0.
        EXPECT_EQ(static_cast<int32_t>(be32(d + 12)), i < 3 ? 0 : -22);
    }
}

}  // namespace
}  // namespace boxsim_test
