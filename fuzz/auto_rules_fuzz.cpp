// An auto-attach rule file from arbitrary bytes. Beyond "no crash, no stray access" it
// checks what holds for every input: an accepted rule is written back as text that reads
// to the same rule, and a refusal names a line of the file (or the file as a whole).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "autoattach/auto_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    autoattach::AutoRule rule;
    autoattach::RuleError error;
    if (!autoattach::parse_rule(text, rule, error)) {
        std::size_t lines = 1;
        for (char c : text) lines += c == '\n' ? 1 : 0;
        if (error.line < 0 || static_cast<std::size_t>(error.line) > lines) std::abort();
        if (error.message.empty()) std::abort();
        return 0;
    }
    autoattach::AutoRule again;
    autoattach::RuleError second;
    if (!autoattach::parse_rule(autoattach::format_rule(rule), again, second)) std::abort();
    if (!(again == rule)) std::abort();
    return 0;
}
