// Choosing the window's language from the environment, and what happens without a
// catalogue for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ui/testing.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;

namespace {

// Each index here belongs to the same index in saved_ and in the values array of the language
// test, so the order must match in all three.
constexpr const char* kVariables[] = {"TALV_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};

// Clears the language variables before a test and puts them back afterwards, so that the
// developer's own locale cannot change a result and no test affects the next one.
class TranslationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // Copies the text, because the pointer from getenv may become invalid once the
            // environment is changed. An empty string stands for a variable that was not set.
            saved_.emplace_back(value ? value : "");
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < std::size(kVariables); ++i) {
            if (saved_[i].empty()) {
                ::unsetenv(kVariables[i]);
            } else {
                ::setenv(kVariables[i], saved_[i].c_str(), 1);
            }
        }
    }
    std::vector<std::string> saved_;
};

// Applies one row of the table at a time to the real environment and asks for the language. The
// column order is the order of precedence, from TALV_LANG down to LANG.
TEST_F(TranslationTest, TheEnvironmentChoosesTheLanguage) {
    using ui::Language;
    // A null pointer means that the variable is unset, while "" sets it to an empty value. The
    // table holds both, since the expected result is the same: the next variable decides.
    struct Case {
        const char *talv_lang, *lc_all, *lc_messages, *lang;
        Language expected;
    };
    const Case cases[] = {
        // Unset, C and POSIX are where CJK fonts are least likely: English.
        {nullptr, nullptr, nullptr, nullptr, Language::English},
        {nullptr, nullptr, nullptr, "C", Language::English},
        {nullptr, nullptr, nullptr, "C.UTF-8", Language::English},
        {nullptr, nullptr, nullptr, "POSIX", Language::English},
        {nullptr, nullptr, nullptr, "zh_CN.GB18030", Language::Chinese},
        {nullptr, nullptr, nullptr, "zh_TW.UTF-8@radical", Language::Chinese},
        {nullptr, nullptr, nullptr, "en_GB.UTF-8", Language::English},
        {nullptr, nullptr, nullptr, "fr_FR", Language::English},
        {nullptr, nullptr, nullptr, "Chinese", Language::English},
        // LC_ALL before LC_MESSAGES before LANG; empty ones do not count.
        {nullptr, nullptr, "C", "zh_CN.UTF-8", Language::English},
        {nullptr, nullptr, "zh_CN.UTF-8", "C", Language::Chinese},
        {nullptr, "en_US.UTF-8", "C", "zh_CN.UTF-8", Language::English},
        {nullptr, "", "zh_SG.UTF-8", "C", Language::Chinese},
        // TALV_LANG overrides; other values of it are ignored.
        {"en", "zh_CN.UTF-8", nullptr, nullptr, Language::English},
        {"zh", nullptr, nullptr, "en_US.UTF-8", Language::Chinese},
        {"zh", "C", nullptr, nullptr, Language::Chinese},
        {"fr", nullptr, nullptr, "en_US.UTF-8", Language::English},
        {"", nullptr, nullptr, "zh_CN.UTF-8", Language::Chinese},
    };
    for (const Case& c : cases) {
        // All four variables are set or unset for every row, so nothing is left over from the row
        // before.
        const char* values[] = {c.talv_lang, c.lc_all, c.lc_messages, c.lang};
        std::string trace;
        for (std::size_t i = 0; i < std::size(kVariables); ++i) {
            if (values[i]) {
                ::setenv(kVariables[i], values[i], 1);
                // Builds the text shown on failure, such as "LC_MESSAGES=C LANG=zh_CN.UTF-8 ".
                // Unset variables are left out, so the first row has an empty trace.
                trace += std::string(kVariables[i]) + "=" + values[i] + " ";
            } else {
                ::unsetenv(kVariables[i]);
            }
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(ui::language_from_environment(), c.expected);
    }
}

// Chinese is the language of the source texts, so it needs no catalogue: tr returns its argument
// and tr_arg only fills in the placeholder. A refused switch must leave the current language as it
// was.
TEST_F(TranslationTest, WithoutACatalogueTheTextsStayChinese) {
    ui::testing::ensure_app();
    EXPECT_FALSE(ui::set_language(ui::Language::English));
    EXPECT_EQ(ui::current_language(), ui::Language::Chinese);
    EXPECT_EQ(ui::tr("刷新"), "刷新");
    EXPECT_EQ(ui::tr_arg("设备 %s 可用端口：", "10.0.0.1"), "设备 10.0.0.1 可用端口：");
    // A broken catalogue is refused the same way.
    static const unsigned char kJunk[] = {1, 2, 3, 4};
    // Once this is registered English does have an entry, so the refusal below comes from the
    // content and no longer from a missing catalogue.
    ui::register_translation(ui::Language::English, kJunk);
    EXPECT_FALSE(ui::set_language(ui::Language::English));
    EXPECT_EQ(ui::current_language(), ui::Language::Chinese);
    EXPECT_TRUE(ui::set_language(ui::Language::Chinese));
}

}  // namespace
