// Writing a box's settings from the window (real widgets, offscreen, a box played over
// loopback): the settings must have been read from that box, or the user is asked first;
// addresses no network can use are refused before anything is sent.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config_app.h"
#include "app/config_dlg.h"
#include "mgmt/packet_seal.h"
#include "platform/adapters.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/fake_box.h"
#include "tests/support/scoped_seams.h"

namespace ui = platform::ui;
namespace uit = platform::ui::testing;
using talv_test::FakeBox;
using talv_test::FakeBoxIdentity;
using Ip = std::array<std::uint8_t, 4>;

namespace {

// A message box as the hook received it; the flags are kept raw so that tests can check the
// buttons and the default.
struct Shown {
    std::string text;
    unsigned flags = 0;
};

// Puts `n` in the last byte of both MAC and device id. The boxes share one address, so these bytes
// keep them apart: identity(1) has the MAC 02:00:00:00:00:01.
FakeBoxIdentity identity(std::uint8_t n) {
    FakeBoxIdentity id;
    id.mac[5] = n;
    id.device_id[5] = n;
    return id;
}

class SettingsWriteTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { uit::ensure_app(); }

    void SetUp() override {
        platform::adapters::Adapter adapter;
        adapter.name = adapter.description = "test0";
        adapter.oper_status = platform::adapters::OperStatus::Up;
        adapter.if_type = platform::adapters::kIfTypeEthernet;
        adapter.ipv4 = {{127, 0, 0, 1}};
        // Fixture members are built before SetUp runs, so this takes effect after `adapters_` was
        // made with an empty source.
        platform::adapters::set_source([adapter](std::vector<platform::adapters::Adapter>& out) {
            out = {adapter};
            return 0;
        });
        // Chosen before the window is created, because the tests compare Chinese texts;
        // read_settings even waits for one.
        ui::set_language(ui::Language::Chinese);
        dlg = std::make_unique<ConfigDlg>();
        ASSERT_TRUE(dlg->Create());
    }
    void TearDown() override {
        dlg.reset();
        // Some tests end in English, and the language outlives the window.
        ui::set_language(ui::Language::Chinese);
    }

    // Boxes BOX-0 .. BOX-n-1 appear in rows 0 .. n-1.
    void show_boxes(int n) {
        // Each box is sent only after the previous one has its row, which fixes box i to row i.
        // This needs a window with no rows yet; otherwise the wait would end at once.
        for (int i = 0; i < n; ++i) {
            auto reply = FakeBox::discovery_reply(identity(static_cast<std::uint8_t>(i)),
                                                  {127, 0, 0, 1}, "BOX-" + std::to_string(i));
            box.send_raw(reply.data(), reply.size());
            ASSERT_TRUE(uit::pump_until([&] { return dlg->row_count() > i; }, 3000));
        }
    }

    // Double-click row `row` and answer the settings read with `payload`.
    void read_settings(int row, const std::uint8_t* payload) {
        // Requests queued earlier, such as those from a search, are dropped so that the next one
        // is the read caused by the double-click.
        box.drain();
        uit::click_row(*dlg, IDC_DEVICE_LIST, row);
        uit::double_click_row(*dlg, IDC_DEVICE_LIST, row);
        auto request = box.next_request(2000);
        ASSERT_TRUE(request.has_value());
        auto reply = FakeBox::reply_to(*request, REPLY_QUERY_CONFIG, "", payload);
        // The reply is built from the captured request, so it answers that very read. The wait for
        // the result text makes sure the fields are filled before the caller goes on.
        box.send_raw(reply.data(), reply.size());
        ASSERT_TRUE(uit::pump_until([&] { return text(IDC_RESULT) == "操作成功"; }, 3000));
    }

    // Presses "写入配置" and returns the write that reached the box, if any.
    std::optional<MgmtPacket> press_write() {
        // Both the box's queue and `shown` are emptied first, so what is found afterwards belongs
        // to this press alone.
        box.drain();
        shown.clear();
        uit::click(*dlg, IDC_WRITE_CONFIG);
        // An empty result means nothing arrived within 300 ms. Several callers expect just that,
        // so the wait is kept short.
        auto write = box.next_request(300);
        if (write) {
            // Opens the packet in place, so callers can read it with packet_mac and
            // packet_payload.
            EXPECT_EQ(open_with_key(password_key_from_text(""), write->data()), 0);
        }
        return write;
    }

    std::string text(int id) { return dlg->GetDlgItem(id).GetWindowText(); }
    void set_ip(int id, Ip value) {
        ui::IpAddress control;
        ASSERT_TRUE(dlg->Bind(id, control));
        control.SetAddress(value[0], value[1], value[2], value[3]);
    }

    static std::array<std::uint8_t, PAYLOAD_SIZE> settings(const char* alias, Ip ip) {
        std::array<std::uint8_t, PAYLOAD_SIZE> payload{};
        std::memcpy(payload.data(), alias, std::strlen(alias));
        const std::uint8_t rest[] = {255, 255, 255, 0, ip[0], ip[1], ip[2], 1, 0xA8, 0x0C};
        std::memcpy(payload.data() + CONFIG_IP_OFFSET, ip.data(), 4);
        // One copy starting at the mask fills the gateway and the two bytes after it as well, so
        // this relies on those fields following each other without gaps.
        std::memcpy(payload.data() + CONFIG_MASK_OFFSET, rest, sizeof rest);
        return payload;
    }

    FakeBox box;
    std::unique_ptr<ConfigDlg> dlg;
    std::vector<Shown> shown;
    // No unless a test says otherwise, so a question that comes up unexpectedly sends nothing. The
    // hook reads it when the box is shown.
    int answer = ui::IDNO;
    // Declared after `shown` and `answer`, which the callback uses, so it is destroyed before
    // them.
    talv_test::ScopedMessageBoxHook hook_{[this](std::string_view t, std::string_view, unsigned f) {
        shown.push_back({std::string(t), f});
        return answer;
    }};
    talv_test::ScopedAdapterSource adapters_{platform::adapters::Source{}};
    talv_test::ScopedDriverChoice driver_{1};
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Which box the fields were filled from decides whether the user is asked.
TEST_F(SettingsWriteTest, AWriteOfSettingsNotReadFromTheSelectedBoxAsksFirst) {
    const auto box0 = settings("ALPHA", {10, 0, 0, 20});
    const auto box1 = settings("BRAVO", {10, 0, 0, 21});
    enum Steps { SingleClickUnread, ReadThenWrite, ReadOtherThenClick, LateReplyForOther };
    // A null names_origin only leaves out the check for the origin's name; it does not demand that
    // the question omit it.
    struct Case {
        const char* what;
        Steps steps;
        bool asks;
        const char* names_origin;  // the box the question says the fields came from
    };
    const Case cases[] = {
        {"single-click of a box never read", SingleClickUnread, true, nullptr},
        {"double-click reads, then write back", ReadThenWrite, false, nullptr},
        {"read box 0, then single-click box 1", ReadOtherThenClick, true, "BOX-0"},
        {"box 0's reply arrives after box 1 was selected", LateReplyForOther, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new window per case starts with no rows and no settings read, so no case inherits the
        // origin of the fields from the one before.
        dlg = std::make_unique<ConfigDlg>();
        ASSERT_TRUE(dlg->Create());
        show_boxes(2);
        switch (c.steps) {
            case SingleClickUnread:
                uit::click_row(*dlg, IDC_DEVICE_LIST, 1);
                break;
            case ReadThenWrite:
                read_settings(1, box1.data());
                break;
            case ReadOtherThenClick:
                read_settings(0, box0.data());
                uit::click_row(*dlg, IDC_DEVICE_LIST, 1);
                break;
            // The read of box 0 is caught but answered only after box 1 is selected. The window
            // still reports success, yet a write to box 1 must ask, as these settings are not its
            // own.
            case LateReplyForOther: {
                uit::click_row(*dlg, IDC_DEVICE_LIST, 0);
                uit::double_click_row(*dlg, IDC_DEVICE_LIST, 0);
                auto request = box.next_request(2000);
                ASSERT_TRUE(request.has_value());
                uit::click_row(*dlg, IDC_DEVICE_LIST, 1);
                auto reply = FakeBox::reply_to(*request, REPLY_QUERY_CONFIG, "", box0.data());
                box.send_raw(reply.data(), reply.size());
                ASSERT_TRUE(uit::pump_until([&] { return text(IDC_RESULT) == "操作成功"; }, 3000));
                break;
            }
        }
        // Set again in each round, because a case that asks ends with Yes.
        answer = ui::IDNO;
        const auto write = press_write();
        if (!c.asks) {
            EXPECT_TRUE(shown.empty());
            ASSERT_TRUE(write.has_value());
            // The alias in the packet proves that the values read from box 1 went back to it.
            EXPECT_EQ(read_config_record(packet_payload(write->data())).alias_text(), "BRAVO");
            continue;
        }
        EXPECT_FALSE(write.has_value()) << "sent although the user said No";
        ASSERT_EQ(shown.size(), 1u);
        const Shown& q = shown[0];
        // The low four bits of the flags hold the set of buttons. In a Yes/No box the second
        // button is No.
        EXPECT_EQ(q.flags & 0x0Fu, ui::MB_YESNO);
        EXPECT_NE(q.flags & ui::MB_DEFBUTTON2, 0u) << "No must be the default";
        EXPECT_TRUE(contains(q.text, "BOX-1 (127.0.0.1, MAC 02:00:00:00:00:01)")) << q.text;
        EXPECT_TRUE(contains(q.text, "设备IP：")) << q.text;
        if (c.names_origin) {
            EXPECT_TRUE(contains(q.text, c.names_origin)) << q.text;
        }

        // Yes sends what the fields hold.
        answer = ui::IDYES;
        // The question must come again: the earlier No is not remembered, and press_write has
        // emptied `shown`, so a count of one is this press's own.
        const auto confirmed = press_write();
        ASSERT_EQ(shown.size(), 1u);
        ASSERT_TRUE(confirmed.has_value());
        // The packet goes to the selected box, even where the fields were filled from box 0.
        EXPECT_EQ(std::memcmp(packet_mac(confirmed->data()), identity(1).mac.data(), 6), 0);
    }
}

TEST_F(SettingsWriteTest, TheQuestionListsTheSettingsAndSaysTheyWereEdited) {
    show_boxes(2);
    const auto box0 = settings("ALPHA", {10, 0, 0, 20});
    read_settings(0, box0.data());
    set_ip(IDC_DEVICE_IP, {10, 0, 0, 77});
    uit::click_row(*dlg, IDC_DEVICE_LIST, 1);
    EXPECT_FALSE(press_write().has_value());
    ASSERT_EQ(shown.size(), 1u);
    for (const char* part :
         {"BOX-0 (127.0.0.1, MAC 02:00:00:00:00:00)", "并已修改", "别名：ALPHA", "DHCP：禁用",
          "设备IP：10.0.0.77", "子网掩码：255.255.255.0", "网关：10.0.0.1"}) {
        EXPECT_TRUE(contains(shown[0].text, part)) << part << "\n" << shown[0].text;
    }
    // The window stays open: the question is put together at each press, so it follows the new
    // language at once.
    ui::set_language(ui::Language::English);
    EXPECT_FALSE(press_write().has_value());
    ASSERT_EQ(shown.size(), 1u);
    for (const char* part : {"edited since", "Write these settings to BOX-1",
                             "Device IP: 10.0.0.77", "DHCP: disabled"}) {
        EXPECT_TRUE(contains(shown[0].text, part)) << part << "\n" << shown[0].text;
    }
}

// One row per refused address: a message box naming the field, and nothing sent.
TEST_F(SettingsWriteTest, EachRefusedAddressShowsItsFieldAndSendsNothing) {
    show_boxes(1);
    const auto good = settings("ALPHA", {192, 168, 1, 10});
    // Reading from the box first means a write would not ask about origin, so the one message box
    // in each case is the refusal.
    read_settings(0, good.data());
    struct Case {
        const char* what;
        Ip ip, mask, gateway;
        const char* field;
    };
    const Ip ip{192, 168, 1, 10};
    const Ip mask{255, 255, 255, 0};
    const Ip gateway{192, 168, 1, 1};
    const Case cases[] = {
        {"mask with holes", ip, {255, 0, 255, 0}, gateway, "子网掩码"},
        {"an address as mask", ip, {1, 2, 3, 4}, gateway, "子网掩码"},
        {"mask 0.0.0.0", ip, {0, 0, 0, 0}, gateway, "子网掩码"},
        {"mask 255.255.255.255", ip, {255, 255, 255, 255}, {0, 0, 0, 0}, "子网掩码"},
        {"ip 0.0.0.0", {0, 0, 0, 0}, mask, gateway, "设备IP"},
        {"ip 255.255.255.255", {255, 255, 255, 255}, mask, gateway, "设备IP"},
        {"loopback ip", {127, 0, 0, 5}, {255, 0, 0, 0}, {0, 0, 0, 0}, "设备IP"},
        {"multicast ip", {224, 0, 0, 9}, mask, {0, 0, 0, 0}, "设备IP"},
        {"the subnet's network address", {192, 168, 1, 0}, mask, gateway, "设备IP"},
        {"the subnet's broadcast address", {192, 168, 1, 255}, mask, gateway, "设备IP"},
        {"gateway outside the subnet", ip, mask, {192, 168, 2, 1}, "网关"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All three fields are set each time, so nothing refused in one case is left over for the
        // next.
        set_ip(IDC_DEVICE_IP, c.ip);
        set_ip(IDC_SUBNET_MASK, c.mask);
        set_ip(IDC_GATEWAY, c.gateway);
        EXPECT_FALSE(press_write().has_value());
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_TRUE(contains(shown[0].text, c.field)) << shown[0].text;
        // Only an OK button: unlike the question about origin, a refusal offers no way to send
        // anyway.
        EXPECT_EQ(shown[0].flags & 0x0Fu, ui::MB_OK);
    }
    // The same addresses with DHCP on are not the box's: they go as they are.
    uit::choose_combo_item(*dlg, IDC_DHCP, 1);
    // The fields still hold the last case, with its gateway outside the subnet; only the DHCP
    // choice has changed.
    EXPECT_TRUE(press_write().has_value());
    EXPECT_TRUE(shown.empty());
    // And the English window says it in English.
    uit::choose_combo_item(*dlg, IDC_DHCP, 0);
    ui::set_language(ui::Language::English);
    // With DHCP off again the same leftover gateway is refused once more, which is why the English
    // text names the gateway.
    EXPECT_FALSE(press_write().has_value());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(contains(shown[0].text, "The gateway")) << shown[0].text;
}

}  // namespace
