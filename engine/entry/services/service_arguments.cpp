// service_arguments.cpp: splitting, rewriting and checking the argument
// vectors of service runs.
#include "engine/entry/services/service_arguments.h"

#include <strings.h>

#include <cctype>

#include "common/errors/status_vector.h"
#include "engine/shared/base/engine_errors.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

enum class SwitchValue : uint8_t { none, number, text };

struct KnownSwitch {
    const char* name;
    SwitchValue value;
};

// What every tool run by the services manager takes: its login.
constexpr KnownSwitch kLoginSwitches[] = {{"USER", SwitchValue::text}, {"PASSWORD", SwitchValue::text}};

constexpr KnownSwitch kBackupSwitches[] = {
    {"b", SwitchValue::none},          {"c", SwitchValue::none},
    {"r", SwitchValue::none},          {"FACTOR", SwitchValue::number},
    {"BUFFERS", SwitchValue::number},  {"PAGE_SIZE", SwitchValue::number},
    {"mode", SwitchValue::text},       {"VERBOSE", SwitchValue::none},
    {"IGNORE", SwitchValue::none},     {"LIMBO", SwitchValue::none},
    {"METADATA", SwitchValue::none},   {"GARBAGE_COLLECT", SwitchValue::none},
    {"OLD_DESCRIPTIONS", SwitchValue::none}, {"NT", SwitchValue::none},
    {"CONVERT", SwitchValue::none},    {"EXPAND", SwitchValue::none},
    {"INACTIVE", SwitchValue::none},   {"KILL", SwitchValue::none},
    {"NO_VALIDITY", SwitchValue::none}, {"ONE_AT_A_TIME", SwitchValue::none},
    {"REPLACE_DATABASE", SwitchValue::none}, {"CREATE_DATABASE", SwitchValue::none},
    {"USE_ALL_SPACE", SwitchValue::none},
};

constexpr KnownSwitch kRepairSwitches[] = {
    {"buffers", SwitchValue::number},     {"housekeeping", SwitchValue::number},
    {"shut", SwitchValue::none},          {"force", SwitchValue::number},
    {"attach", SwitchValue::number},      {"tran", SwitchValue::number},
    {"cache", SwitchValue::none},         {"sql_dialect", SwitchValue::number},
    {"commit", SwitchValue::number},      {"two_phase", SwitchValue::number},
    {"rollback", SwitchValue::number},    {"use", SwitchValue::text},
    {"write", SwitchValue::text},         {"mode", SwitchValue::text},
    {"validate", SwitchValue::none},      {"sweep", SwitchValue::none},
    {"mend", SwitchValue::none},          {"list", SwitchValue::none},
    {"no_update", SwitchValue::none},     {"ignore", SwitchValue::none},
    {"kill", SwitchValue::none},          {"full", SwitchValue::none},
    {"activate", SwitchValue::none},      {"online", SwitchValue::none},
};

constexpr KnownSwitch kUserSwitches[] = {
    {"ADD", SwitchValue::none},   {"DELETE", SwitchValue::none}, {"MODIFY", SwitchValue::none},
    {"DISPLAY", SwitchValue::none}, {"UID", SwitchValue::number}, {"GID", SwitchValue::number},
    {"PW", SwitchValue::text},    {"GROUP", SwitchValue::text},  {"FNAME", SwitchValue::text},
    {"MNAME", SwitchValue::text}, {"LNAME", SwitchValue::text},  {"ROLE", SwitchValue::text},
};

constexpr KnownSwitch kStatisticsSwitches[] = {
    {"DATA", SwitchValue::none},  {"LOG", SwitchValue::none},    {"HEADER", SwitchValue::none},
    {"INDEX", SwitchValue::none}, {"SYSTEM", SwitchValue::none},
};

struct ToolRules {
    const KnownSwitch* switches;
    size_t count;
    size_t names;           // how many names the tool takes (SIZE_MAX: any)
    const char* name_kind;  // what a name is, for the error
};

ToolRules rules_of(ServiceTool tool) {
    switch (tool) {
    case ServiceTool::backup:
        return {kBackupSwitches, std::size(kBackupSwitches), SIZE_MAX, "file names"};
    case ServiceTool::repair:
        return {kRepairSwitches, std::size(kRepairSwitches), 1, "one database name"};
    case ServiceTool::users:
        return {kUserSwitches, std::size(kUserSwitches), 1, "one user name"};
    case ServiceTool::statistics:
        return {kStatisticsSwitches, std::size(kStatisticsSwitches), 1, "one database name"};
    case ServiceTool::log:
    case ServiceTool::none:
        break;
    }
    return {nullptr, 0, 0, "no names"};
}

const KnownSwitch* find_switch(const ToolRules& rules, const char* name) {
    for (const KnownSwitch& known : kLoginSwitches)
        if (strcasecmp(known.name, name) == 0)
            return &known;
    for (size_t i = 0; i < rules.count; ++i)
        if (strcasecmp(rules.switches[i].name, name) == 0)
            return &rules.switches[i];
    return nullptr;
}

bool is_number(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

[[noreturn]] void refuse(const std::string& expected) {
    const char* saved = ERRS_save_cstring(expected.c_str());
    ERRS_post_error(qel_bad_spb_form, {STATUS_ARG_CODE, qel_unexp_spb_form, STATUS_ARG_STRING, STATUS_word(saved)});
}

}  // namespace

std::vector<std::string> SVC_split_arguments(std::string_view text) {
    std::vector<std::string> arguments;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::string argument;
        if (text[i] == kSvcQuote) {
            ++i;
            while (i < text.size() &&
                   !(text[i] == kSvcQuote && (i + 1 == text.size() || text[i + 1] == ' ')))
                argument += text[i++];
            ++i;  // the closing byte
        } else {
            while (i < text.size() && text[i] != ' ') {
                if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ' ') {
                    argument += ' ';
                    i += 2;
                } else {
                    argument += text[i++];
                }
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::string SVC_thread_command_line(std::string_view text) {
    constexpr std::string_view kThread = "-svc_thd ";
    constexpr std::string_view kService = "-svc ";
    if (text.substr(0, kThread.size()) == kThread)
        return std::string(text);
    if (text.substr(0, kService.size()) == kService)
        return std::string(kThread) + std::string(text.substr(kService.size()));
    return std::string(kThread) + std::string(text);
}

void SVC_check_arguments(ServiceTool tool, const char* service, const std::vector<std::string>& arguments) {
    const ToolRules rules = rules_of(tool);
    size_t names = 0;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-svc" || argument == "-svc_thd")
            continue;
        if (argument.size() > 1 && argument[0] == '-') {
            const KnownSwitch* known = find_switch(rules, argument.c_str() + 1);
            if (!known)
                refuse(std::string("a switch of the service ") + service + ", not " + argument);
            if (known->value == SwitchValue::none)
                continue;
            if (i + 1 == arguments.size() || (known->value == SwitchValue::number && !is_number(arguments[i + 1])))
                refuse(std::string(known->value == SwitchValue::number ? "a number" : "a value") + " after " +
                       argument);
            ++i;
            continue;
        }
        if (++names > rules.names)
            refuse(std::string(rules.name_kind) + " for the service " + service);
    }
}

}  // namespace Kolvane
