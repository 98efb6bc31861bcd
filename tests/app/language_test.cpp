// The window's languages: under English every text a user reads on the window and in
// its message boxes is English (the C and POSIX locales included), under a Chinese
// locale every text is the window's own Chinese, and every Chinese text the window's code writes
// has its English translation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/config_app.h"
#include "app/config_dlg.h"
#include "platform/adapters.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/scoped_seams.h"

namespace ui = platform::ui;
namespace uit = platform::ui::testing;

namespace {

// Han characters and the full-width punctuation the Chinese texts use.
bool has_chinese(const std::string& utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : lead & (0x3Fu >> (length - 1));
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        }
        if ((code >= 0x3000 && code <= 0x303F) || (code >= 0x4E00 && code <= 0x9FFF) ||
            (code >= 0xFF00 && code <= 0xFFEF)) {
            return true;
        }
        i += length;
    }
    return false;
}

std::string read_source(const std::string& relative) {
    const char* root = std::getenv("TALV_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The string literals of a source file that hold Chinese.
std::set<std::string> chinese_literals(const std::string& source) {
    std::set<std::string> found;
    static const std::regex kLiteral(R"re("((?:[^"\\\n]|\\.)*)")re");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), kLiteral);
         it != std::sregex_iterator(); ++it) {
        const std::string text = (*it)[1];
        if (has_chinese(text)) found.insert(text);
    }
    return found;
}

void unset_locale() {
    for (const char* name : {"TALV_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
}

class LanguageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        uit::ensure_app();
        register_app_translations();
    }

    void SetUp() override {
        const char* lang = std::getenv("LANG");
        saved_lang_ = lang ? lang : "";
        box_hook_.emplace([this](std::string_view text, std::string_view, unsigned) {
            boxes.emplace_back(text);
            return ui::kMessageBoxOk;
        });
    }

    void TearDown() override {
        dlg.reset();
        ui::set_language(ui::Language::Chinese);
        unset_locale();
        if (!saved_lang_.empty()) ::setenv("LANG", saved_lang_.c_str(), 1);
    }

    // Opens the window in the language the environment chooses.
    void open_window_under(const char* talv_lang, const char* lc_all) {
        unset_locale();
        if (talv_lang) ::setenv("TALV_LANG", talv_lang, 1);
        if (lc_all) ::setenv("LC_ALL", lc_all, 1);
        ui::set_language(ui::language_from_environment());
        dlg = std::make_unique<ConfigDlg>();
        ASSERT_TRUE(dlg->Create());
    }

    std::unique_ptr<ConfigDlg> dlg;
    std::vector<std::string> boxes;
    // Message boxes go to `boxes` for the case's length, and no longer.
    std::optional<talv_test::ScopedMessageBoxHook> box_hook_;
    std::string saved_lang_;
};

TEST_F(LanguageTest, EnglishShowsEveryVisibleTextInEnglish) {
    for (auto [talv_lang, lc_all] : {std::pair<const char*, const char*>{"en", "zh_CN.UTF-8"},
                                     {nullptr, "en_US.UTF-8"},
                                     {nullptr, "de_DE"},
                                     {nullptr, "C"},
                                     {nullptr, "C.UTF-8"},
                                     {nullptr, "POSIX"},
                                     {nullptr, nullptr},
                                     {nullptr, "xx_YY.bogus"}}) {
        SCOPED_TRACE(std::string(talv_lang ? talv_lang : "-") + " " + (lc_all ? lc_all : "-"));
        open_window_under(talv_lang, lc_all);
        EXPECT_EQ(ui::current_language(), ui::Language::English);
        const std::vector<std::string> texts = uit::visible_texts(*dlg);
        // 23 captions, 14 column headings, and the items of the three combo boxes.
        EXPECT_GE(texts.size(), 42u);
        for (const std::string& text : texts) EXPECT_FALSE(has_chinese(text)) << text;
        EXPECT_EQ(dlg->GetDlgItem(ui::IDOK).GetWindowText(), "Refresh");
        EXPECT_EQ(dlg->GetDlgItem(IDC_PORT_LABEL).GetWindowText(), "Please select a device");
        EXPECT_EQ(dlg->GetWindowText(), "talverinoksum");
        // Texts the box is given stay as they are.
        EXPECT_EQ(dlg->GetDlgItem(IDC_ALIAS).GetWindowText(), "TALVERINOKSUM");

        // Message boxes and the result field speak it too.
        boxes.clear();
        uit::click(*dlg, IDC_WRITE_CONFIG);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], "Please select the device to configure first!");
        dlg.reset();
    }
}

TEST_F(LanguageTest, ChineseTextsStayUntouchedUnderAChineseLocale) {
    for (auto [talv_lang, lc_all] : {std::pair<const char*, const char*>{nullptr, "zh_CN.UTF-8"},
                                     {nullptr, "zh_TW.UTF-8"},
                                     {"zh", "en_US.UTF-8"},
                                     {"zh", "C"}}) {
        SCOPED_TRACE(std::string(talv_lang ? talv_lang : "-") + " " + lc_all);
        open_window_under(talv_lang, lc_all);
        EXPECT_EQ(ui::current_language(), ui::Language::Chinese);
        std::set<std::string> chinese = {"禁用", "启用",   "别名",       "IP",   "MAC",
                                         "版本", "Bus-Id", "速率",       "厂商", "产品",
                                         "UED",  "VHCI",   "请选择设备", "无"};
        for (const auto& c : config_dialog_controls()) {
            if (*c.text) chinese.insert(c.text);
        }
        const std::vector<std::string> texts = uit::visible_texts(*dlg);
        for (const std::string& text : texts) {
            if (text.find("(IP: ") != std::string::npos) continue;  // adapters: the system's
            EXPECT_TRUE(chinese.count(text)) << text;
        }
        for (const auto& c : config_dialog_controls()) {
            if (!*c.text || (c.style & ui::kHidden) || c.id == IDC_PORT_LABEL) continue;
            EXPECT_NE(std::find(texts.begin(), texts.end(), c.text), texts.end()) << c.text;
        }
        boxes.clear();
        uit::click(*dlg, IDC_WRITE_CONFIG);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], "请先选中需要保存设置的设备！");
        dlg.reset();
    }
}

TEST_F(LanguageTest, EveryChineseTextTheWindowWritesHasAnEnglishTranslation) {
    ASSERT_TRUE(ui::set_language(ui::Language::English));
    std::set<std::string> texts;
    for (const char* file : {"app/config_app.cpp", "app/config_dlg.cpp", "mgmt/net_config_dlg.cpp",
                             "mgmt/box_commands.h", "attach/vhci.cpp", "platform/error.h"}) {
        const std::string source = read_source(file);
        ASSERT_FALSE(source.empty()) << file;
        texts.merge(chinese_literals(source));
    }
    EXPECT_GE(texts.size(), 55u);
    for (const std::string& text : texts) {
        const std::string english = ui::tr(text);
        EXPECT_FALSE(english.empty()) << text;
        EXPECT_FALSE(has_chinese(english)) << text << " -> " << english;
    }
    EXPECT_EQ(ui::tr_arg("设备 %s 可用端口：", "10.1.2.3 %s"), "Ports of device 10.1.2.3 %s:");
    EXPECT_EQ(ui::tr("not a window text"), "not a window text");
}

// Every caption, heading and item is measured against its control's width in the font
// it is drawn in: each fits, or the control offers it whole in its tooltip.
TEST_F(LanguageTest, NoTextIsCutInEitherLanguage) {
    for (const char* language : {"zh", "en"}) {
        SCOPED_TRACE(language);
        open_window_under(language, nullptr);
        uit::pump(50);
        // The template's own captions fit as they are, without a tooltip.
        for (const std::string& cut : uit::clipped_texts(*dlg, false)) {
            if (cut.rfind("1029: ", 0) == 0) continue;  // adapter names: the system's
            ADD_FAILURE() << cut;
        }
        for (const std::string& cut : uit::clipped_texts(*dlg)) ADD_FAILURE() << cut;
        // Texts written later are measured too: the port label and the result field.
        dlg->GetDlgItem(IDC_PORT_LABEL)
            .SetWindowText(ui::tr_arg("设备 %s 可用端口：", "192.168.100.200"));
        dlg->GetDlgItem(IDC_RESULT).SetWindowText(ui::tr("操作失败，可能密码错误"));
        for (const std::string& cut : uit::clipped_texts(*dlg)) ADD_FAILURE() << cut;
        // A text too long for its field is seen as cut, and offered whole on hover.
        dlg->GetDlgItem(IDC_RESULT).SetWindowText(ui::tr("所选网卡无法接收广播，搜索不到设备"));
        const std::vector<std::string> cut = uit::clipped_texts(*dlg, false);
        ASSERT_EQ(cut.size(), 1u);
        EXPECT_EQ(cut[0].rfind("1013: ", 0), 0u) << cut[0];
        EXPECT_TRUE(uit::clipped_texts(*dlg).empty());
        dlg.reset();
    }
}

}  // namespace
