/*
 * Drives the address checks from one table of ip, mask and gateway rows, each with the problem it
 * must raise or none. The same rows run three times: with static addressing to compare the
 * problem, with DHCP on to show that nothing is refused, and once per problem to inspect the field
 * and the wording of the refusal. A last test goes through a whole configuration record instead of
 * separate addresses. A new kind of problem needs both a row in the table and an entry in the list
 * of expected fields.
 */
#include "mgmt/settings_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

namespace {

struct Case {
    const char* what;
    Ipv4 ip;
    Ipv4 mask;
    Ipv4 gateway;
    // Empty means the addresses must be accepted; otherwise it is the one problem reported, even
    // where a row breaks several rules.
    std::optional<SettingsProblem> problem;
};

const Ipv4 kIp{192, 168, 1, 10};
const Ipv4 kMask{255, 255, 255, 0};
const Ipv4 kGateway{192, 168, 1, 1};

const Case kCases[] = {
    {"the window's defaults", kIp, kMask, kGateway, std::nullopt},
    {"no gateway", kIp, kMask, {0, 0, 0, 0}, std::nullopt},
    {"a /8", {10, 1, 2, 3}, {255, 0, 0, 0}, {10, 0, 0, 1}, std::nullopt},
    {"a /30 host", {10, 0, 0, 1}, {255, 255, 255, 252}, {10, 0, 0, 2}, std::nullopt},
    {"a /31 uses both addresses", {10, 0, 0, 0}, {255, 255, 255, 254}, {10, 0, 0, 1}, std::nullopt},
    {"a /1", {10, 0, 0, 1}, {128, 0, 0, 0}, {0, 0, 0, 0}, std::nullopt},
    {"the gateway is the box itself", kIp, kMask, kIp, std::nullopt},

    {"holes in the mask", kIp, {255, 0, 255, 0}, kGateway, SettingsProblem::MaskNotContiguous},
    {"an address as the mask", kIp, {1, 2, 3, 4}, kGateway, SettingsProblem::MaskNotContiguous},
    {"a mask with a trailing one",
     kIp,
     {255, 255, 255, 1},
     kGateway,
     SettingsProblem::MaskNotContiguous},
    {"mask 0.0.0.0", kIp, {0, 0, 0, 0}, kGateway, SettingsProblem::MaskZero},
    {"mask 255.255.255.255", kIp, {255, 255, 255, 255}, {0, 0, 0, 0}, SettingsProblem::MaskAllOnes},

    {"ip 0.0.0.0", {0, 0, 0, 0}, kMask, kGateway, SettingsProblem::IpZero},
    {"ip 255.255.255.255", {255, 255, 255, 255}, kMask, kGateway, SettingsProblem::IpBroadcast},
    {"ip 127.0.0.1", {127, 0, 0, 1}, {255, 0, 0, 0}, {0, 0, 0, 0}, SettingsProblem::IpLoopback},
    {"ip 224.0.0.1", {224, 0, 0, 1}, kMask, {0, 0, 0, 0}, SettingsProblem::IpMulticast},
    {"ip 239.255.255.250", {239, 255, 255, 250}, kMask, {0, 0, 0, 0}, SettingsProblem::IpMulticast},
    {"ip is its subnet's network",
     {192, 168, 1, 0},
     kMask,
     kGateway,
     SettingsProblem::IpNetworkAddress},
    {"ip is its subnet's broadcast",
     {192, 168, 1, 255},
     kMask,
     kGateway,
     SettingsProblem::IpSubnetBroadcast},
    {"ip is a /16's broadcast",
     {172, 16, 255, 255},
     {255, 255, 0, 0},
     {172, 16, 0, 1},
     SettingsProblem::IpSubnetBroadcast},

    {"gateway in another subnet",
     kIp,
     kMask,
     {192, 168, 2, 1},
     SettingsProblem::GatewayOutsideSubnet},
    {"gateway is the subnet's network",
     kIp,
     kMask,
     {192, 168, 1, 0},
     SettingsProblem::GatewayOutsideSubnet},
    {"gateway is the subnet's broadcast",
     kIp,
     kMask,
     {192, 168, 1, 255},
     SettingsProblem::GatewayOutsideSubnet},
    {"gateway 255.255.255.255",
     kIp,
     kMask,
     {255, 255, 255, 255},
     SettingsProblem::GatewayOutsideSubnet},
};

TEST(SettingsCheck, RefusesEachBadAddressWithItsProblem) {
    for (const Case& c : kCases) {
        const auto refusal = address_refusal(false, c.ip, c.mask, c.gateway);
        // Stops the test on a mismatch, because the dereference of c.problem below is valid only
        // when both sides hold a value.
        ASSERT_EQ(refusal.has_value(), c.problem.has_value()) << c.what;
        if (refusal) {
            EXPECT_EQ(refusal->problem, *c.problem) << c.what;
        }
    }
}

// Runs the bad rows as well as the good ones, so a static check that ignores the DHCP flag would
// show up here.
TEST(SettingsCheck, DhcpLeavesTheStaticFieldsUnchecked) {
    for (const Case& c : kCases) {
        EXPECT_FALSE(address_refusal(true, c.ip, c.mask, c.gateway)) << c.what;
    }
}

TEST(SettingsCheck, EachRefusalNamesItsFieldInBothLanguages) {
    struct Expect {
        SettingsProblem problem;
        SettingsField field;
    };
    // The loop below covers only the problems listed here, so one left out would go unnoticed.
    const Expect expected[] = {
        {SettingsProblem::MaskNotContiguous, SettingsField::Mask},
        {SettingsProblem::MaskZero, SettingsField::Mask},
        {SettingsProblem::MaskAllOnes, SettingsField::Mask},
        {SettingsProblem::IpZero, SettingsField::Ip},
        {SettingsProblem::IpBroadcast, SettingsField::Ip},
        {SettingsProblem::IpLoopback, SettingsField::Ip},
        {SettingsProblem::IpMulticast, SettingsField::Ip},
        {SettingsProblem::IpNetworkAddress, SettingsField::Ip},
        {SettingsProblem::IpSubnetBroadcast, SettingsField::Ip},
        {SettingsProblem::GatewayOutsideSubnet, SettingsField::Gateway},
    };
    for (const Expect& e : expected) {
        bool seen = false;
        for (const Case& c : kCases) {
            const auto refusal = address_refusal(false, c.ip, c.mask, c.gateway);
            // Rows that are accepted or raise another problem say nothing about this one.
            if (!refusal || refusal->problem != e.problem) continue;
            seen = true;
            EXPECT_EQ(refusal->field, e.field) << c.what;
            const std::string english = refusal->english;
            const std::string chinese = refusal->chinese;
            std::string field_word = settings_field_english(e.field);
            // Both texts are lowered before the search, so the field's name matches at the start
            // of a sentence or in the middle of it.
            for (char& ch : field_word) ch = static_cast<char>(std::tolower(ch));
            std::string lowered = english;
            for (char& ch : lowered) ch = static_cast<char>(std::tolower(ch));
            EXPECT_NE(lowered.find(field_word), std::string::npos) << english;
            EXPECT_NE(chinese.find(settings_field_chinese(e.field)), std::string::npos) << chinese;
            EXPECT_EQ(english.back(), '.') << english;
        }
        // Without this, a problem that no row triggers would pass with none of its texts examined.
        EXPECT_TRUE(seen) << static_cast<int>(e.problem);
    }
}

TEST(SettingsCheck, ChecksTheRecordsDhcpByteAndAddresses) {
    ConfigRecord config;
    config.ip = {192, 168, 1, 10};
    // The zero byte between two 255 bytes makes this mask non-contiguous, while ip and gateway are
    // acceptable by themselves.
    config.mask = {255, 0, 255, 0};
    config.gateway = kGateway;
    config.dhcp = 0;
    const auto refusal = settings_refusal(config);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->problem, SettingsProblem::MaskNotContiguous);
    // Only the DHCP byte changes and the broken mask stays, so the acceptance below can come from
    // nothing else.
    config.dhcp = 1;
    EXPECT_FALSE(settings_refusal(config));
}

}  // namespace
