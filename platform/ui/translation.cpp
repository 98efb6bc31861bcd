#include <QCoreApplication>
#include <QString>
#include <QTranslator>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace platform::ui {

namespace {

// Every text of the application lives in one context of its catalogue.
constexpr const char* kContext = "talverinoksum";

struct State {
    std::map<Language, std::span<const unsigned char>> catalogues;
    std::unique_ptr<QTranslator> installed;
    Language language = Language::Chinese;
};

// Never destroyed: a translator must not go away under an application that outlives
// the program's static objects.
State& state() {
    static State* s = new State;
    return *s;
}

const char* first_set(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return nullptr;
}

// "C", "POSIX" and "C.UTF-8" alike: the name before any code set or modifier.
std::string_view locale_name(std::string_view locale) {
    return locale.substr(0, locale.find_first_of(".@"));
}

void remove_installed(State& s) {
    if (!s.installed) return;
    QCoreApplication::removeTranslator(s.installed.get());
    s.installed.reset();
}

}  // namespace

Language language_from_environment() {
    if (const char* chosen = std::getenv("TALV_LANG"); chosen && *chosen) {
        const std::string_view value = chosen;
        if (value == "zh") return Language::Chinese;
        if (value == "en") return Language::English;
    }
    // Unset, C and POSIX (root shells, ssh sessions, containers) are where Chinese fonts
    // are least likely to be installed: only a Chinese locale gets the Chinese window.
    const char* locale = first_set({"LC_ALL", "LC_MESSAGES", "LANG"});
    if (!locale) return Language::English;
    const std::string_view name = locale_name(locale);
    if (name.substr(0, 3) == "zh_" || name == "zh") return Language::Chinese;
    return Language::English;
}

void register_translation(Language language, std::span<const unsigned char> catalogue) {
    state().catalogues[language] = catalogue;
}

bool set_language(Language language) {
    State& s = state();
    if (language == Language::Chinese) {
        remove_installed(s);
        s.language = language;
        return true;
    }
    remove_installed(s);
    s.language = Language::Chinese;
    auto found = s.catalogues.find(language);
    if (found == s.catalogues.end() || !QCoreApplication::instance()) return false;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(found->second.data(), static_cast<int>(found->second.size())) ||
        !QCoreApplication::installTranslator(translator.get())) {
        return false;
    }
    s.installed = std::move(translator);
    s.language = language;
    return true;
}

Language current_language() {
    return state().language;
}

std::string tr(std::string_view text) {
    if (text.empty() || !state().installed) return std::string(text);
    const std::string source(text);
    return QCoreApplication::translate(kContext, source.c_str()).toStdString();
}

std::string tr_arg(std::string_view text, std::string_view arg) {
    std::string translated = tr(text);
    const std::size_t at = translated.find("%s");
    if (at != std::string::npos) translated.replace(at, 2, arg);
    return translated;
}

}  // namespace platform::ui
