// ui.cpp: the headless user interface: the ui.log transcript and the
// KO_UI_SCRIPT answers, consumed in order per kind.
#include "platform/ui.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/log_file.h"
#include "platform/platform_dir.h"

namespace Kolvane::plat::ui {

namespace {

struct Script {
    std::mutex mutex;
    bool loaded = false;
    std::vector<std::pair<std::string, std::string>> entries;  // kind, words
    std::map<std::string, size_t> next;                        // kind -> entry index to look from
};

Script& script() {
    static Script* state = new Script;  // never destroyed: boxes may come at exit
    return *state;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

void load_script(Script& state) {
    state.loaded = true;
    state.entries.clear();
    state.next.clear();
    const char* value = std::getenv("KO_UI_SCRIPT");
    if (!value || !value[0])
        return;
    std::string text = value;
    if (text[0] == '@') {
        std::ifstream file(text.substr(1));
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of(";\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view entry = trim(std::string_view(text).substr(start, end - start));
        if (!entry.empty()) {
            const size_t blank = entry.find_first_of(" \t");
            const std::string_view kind = entry.substr(0, blank);
            const std::string_view words = blank == std::string_view::npos ? std::string_view() : trim(entry.substr(blank));
            state.entries.emplace_back(std::string(kind), std::string(words));
        }
        start = end + 1;
    }
}

void append_escaped(std::string* out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '\\': *out += "\\\\"; break;
        case '\t': *out += "\\t"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        default: *out += c;
        }
    }
}

const char* icon_name(Icon icon) {
    switch (icon) {
    case Icon::none: return "none";
    case Icon::error: return "error";
    case Icon::question: return "question";
    case Icon::warning: return "warning";
    case Icon::information: return "information";
    }
    return "none";
}

const char* buttons_name(Buttons buttons) {
    switch (buttons) {
    case Buttons::ok: return "ok";
    case Buttons::ok_cancel: return "ok_cancel";
    case Buttons::abort_retry_ignore: return "abort_retry_ignore";
    case Buttons::yes_no_cancel: return "yes_no_cancel";
    case Buttons::yes_no: return "yes_no";
    case Buttons::retry_cancel: return "retry_cancel";
    }
    return "ok";
}

std::vector<Answer> buttons_of(Buttons buttons) {
    switch (buttons) {
    case Buttons::ok: return {Answer::ok};
    case Buttons::ok_cancel: return {Answer::ok, Answer::cancel};
    case Buttons::abort_retry_ignore: return {Answer::abort, Answer::retry, Answer::ignore};
    case Buttons::yes_no_cancel: return {Answer::yes, Answer::no, Answer::cancel};
    case Buttons::yes_no: return {Answer::yes, Answer::no};
    case Buttons::retry_cancel: return {Answer::retry, Answer::cancel};
    }
    return {Answer::ok};
}

bool same_blind(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
        const char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace

const char* answer_name(Answer answer) {
    switch (answer) {
    case Answer::ok: return "OK";
    case Answer::cancel: return "Cancel";
    case Answer::abort: return "Abort";
    case Answer::retry: return "Retry";
    case Answer::ignore: return "Ignore";
    case Answer::yes: return "Yes";
    case Answer::no: return "No";
    }
    return "OK";
}

bool next_script_entry(const char* kind, std::string* words) {
    Script& state = script();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!state.loaded)
        load_script(state);
    size_t& next = state.next[kind];
    for (; next < state.entries.size(); ++next) {
        if (state.entries[next].first == kind) {
            *words = state.entries[next].second;
            ++next;
            return true;
        }
    }
    return false;
}

void log_line(const std::string* fields, size_t count) {
    std::string line;
    for (size_t i = 0; i < count; ++i) {
        if (i)
            line += '\t';
        append_escaped(&line, fields[i]);
    }
    line += '\n';
    const std::string run = ensure_run_dir(nullptr, nullptr);
    if (run.empty())
        return;
    const std::string path = run + "ui.log";
    append_to_file(path.c_str(), line.data(), line.size(), 0660, nullptr, false);
}

Answer message_box(const char* text, const char* title, Buttons buttons, Icon icon) {
    const std::vector<Answer> offered = buttons_of(buttons);
    Answer answer = offered.front();
    std::string words;
    if (next_script_entry("box", &words)) {
        for (Answer candidate : offered)
            if (same_blind(words, answer_name(candidate)))
                answer = candidate;
    }
    const std::string fields[] = {"box", title ? title : "", icon_name(icon), buttons_name(buttons),
                                  text ? text : "", answer_name(answer)};
    log_line(fields, std::size(fields));
    return answer;
}

namespace {

struct Tray {
    std::mutex mutex;
    std::map<uint32_t, std::string> icons;
};

Tray& tray() {
    static Tray* state = new Tray;
    return *state;
}

void log_tray(const char* action, uint32_t id, const char* tip) {
    const std::string fields[] = {"tray", action, std::to_string(id), tip ? tip : ""};
    log_line(fields, std::size(fields));
}

}  // namespace

bool tray_add(uint32_t id, const char* tip) {
    Tray& state = tray();
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (test_fail("ui_tray") || state.icons.count(id))
            return false;
        state.icons[id] = tip ? tip : "";
    }
    log_tray("add", id, tip);
    return true;
}

bool tray_change(uint32_t id, const char* tip) {
    Tray& state = tray();
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        auto found = state.icons.find(id);
        if (found == state.icons.end())
            return false;
        found->second = tip ? tip : "";
    }
    log_tray("change", id, tip);
    return true;
}

bool tray_remove(uint32_t id) {
    Tray& state = tray();
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (!state.icons.erase(id))
            return false;
    }
    log_tray("remove", id, "");
    return true;
}

bool tray_present(uint32_t id) {
    Tray& state = tray();
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.icons.count(id) != 0;
}

void reset_tray_for_tests() {
    Tray& state = tray();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.icons.clear();
}

int popup_menu(const std::vector<MenuItem>& items, int default_id) {
    int answer = 0;
    std::string words;
    if (next_script_entry("menu", &words)) {
        const int chosen = std::atoi(words.c_str());
        for (const MenuItem& item : items)
            if (item.id && item.id == chosen)
                answer = chosen;
    }
    std::string list;
    for (const MenuItem& item : items) {
        if (!list.empty())
            list += '|';
        list += std::to_string(item.id) + "=" + item.text;
    }
    const std::string fields[] = {"menu", list, std::to_string(default_id), std::to_string(answer)};
    log_line(fields, std::size(fields));
    return answer;
}

Answer modal_dialog(int id, const char* title, std::map<int, std::string>* fields) {
    Answer answer = Answer::cancel;
    std::string words;
    if (next_script_entry("dialog", &words)) {
        // "<id> <answer> <control>=<text> ...": the words of another dialog
        // answer nothing here.
        std::vector<std::string> parts;
        size_t start = 0;
        while (start < words.size()) {
            const size_t end = words.find_first_of(" \t", start);
            const size_t stop = end == std::string::npos ? words.size() : end;
            if (stop > start)
                parts.push_back(words.substr(start, stop - start));
            start = stop + 1;
        }
        if (parts.size() >= 2 && std::atoi(parts[0].c_str()) == id) {
            for (Answer candidate : {Answer::ok, Answer::cancel})
                if (same_blind(parts[1], answer_name(candidate)))
                    answer = candidate;
            for (size_t i = 2; i < parts.size() && fields; ++i) {
                const size_t equals = parts[i].find('=');
                if (equals != std::string::npos)
                    (*fields)[std::atoi(parts[i].substr(0, equals).c_str())] = parts[i].substr(equals + 1);
            }
        }
    }
    const std::string line[] = {"dialog", std::to_string(id), title ? title : "", answer_name(answer)};
    log_line(line, std::size(line));
    return answer;
}

void reset_script_for_tests() {
    Script& state = script();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.loaded = false;
    state.entries.clear();
    state.next.clear();
}

}  // namespace Kolvane::plat::ui
