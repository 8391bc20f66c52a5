// server_switches.cpp: the scan of the server's command line and the
// priority class it gives.
#include "remote/server/server_switches.h"

#include <cctype>
#include <cstdlib>

#include "qvapi.h"

namespace Kolvane {

namespace {

// Turns the command line into the start-up state and derives the priority class from it. The
// arguments are joined into one line, which a single position then walks through: a dash opens a
// group of letters, and the letters k and p move the same position past the word they take. The
// transports are turned on in a separate step after the scan.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The word at *at after any blanks, at most `limit` characters kept; *at
// moves past the whole word.
std::string next_word(const std::string& line, size_t* at, size_t limit) {
    size_t i = *at;
    while (i < line.size() && is_blank(line[i]))
        ++i;
    // At the end of the line start equals the size, so the substring is empty and callers see that
    // no word followed.
    const size_t start = i;
    while (i < line.size() && !is_blank(line[i]))
        ++i;
    *at = i;
    // The limit shortens only the returned text. The position is already past the whole word, so
    // the cut-off rest is not read as switches.
    return line.substr(start, std::min(limit, i - start));
}

}  // namespace

void SRVR_parse_switches(const std::string& line, StartupState* state) {
    size_t at = 0;
    while (at < line.size()) {
        // A dash inside a word opens a group too; it need not follow a blank.
        if (line[at++] != '-')
            continue;
        while (at < line.size() && !is_blank(line[at])) {
            // The cast to unsigned char is needed because tolower is undefined for negative values
            // other than EOF.
            const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(line[at++])));
            switch (letter) {
            case 'a':
                state->flags |= srvr_application;
                break;
            case 'b':
                state->flags |= srvr_high_priority;
                break;
            case 'd':
                state->flags |= srvr_application | srvr_debug;
                break;
            case 'i':
                state->flags |= srvr_inet;
                break;
            case 'l':
                state->flags |= srvr_ipc;
                break;
            case 'n':
                state->flags |= srvr_no_icon;
                break;
            case 'r':
                // Order counts: "-b -r" ends without high priority, "-r -b" ends with it.
                state->flags &= static_cast<ServerFlags>(~srvr_high_priority);
                break;
            case 'w':
                state->flags |= srvr_wnet;
                break;
            case 'x':
                state->flags |= srvr_xnet;
                break;
            case 'k': {
                // For "-k 1234" the word is "1234" and the target becomes 1234. With no word after
                // k, an earlier target stays.
                const std::string word = next_word(line, &at, kStopTargetMax);
                if (!word.empty())
                    state->stop_target = static_cast<uint32_t>(std::atoi(word.c_str()));
                break;
            }
            case 'p': {
                // Takes everything up to the next blank, so "-pan" is the name "an" and not the
                // switches a and n; it gives "/an" for TCP.
                const std::string name = next_word(line, &at, kListenNameMax);
                if (!name.empty()) {
                    state->inet_listen_name = "/" + name;
                    state->wnet_listen_name = "\\\\.@" + name;
                }
                break;
            }
            case 'z':
                state->print_version = true;
                // Leaves the whole scan, but what earlier switches set stays in the state.
                return;
            default:
                break;
            }
        }
    }
}

std::string SRVR_command_line(int argc, char** argv) {
    // The borders between arguments are lost here: one argument with a blank inside reads like
    // two. With no arguments the line is empty.
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    return line;
}

void SRVR_enable_transports(StartupState* state) { state->flags |= srvr_inet | srvr_wnet | srvr_ipc | srvr_xnet; }

PriorityClass SRVR_priority_class(ServerFlags flags, int32_t priority_level) {
    // The flag wins over a negative level: with b and level -5 the class is high, without b it is
    // idle. Clearing the flag with r does not hold back a level above 0.
    if ((flags & srvr_high_priority) || priority_level > 0)
        return PriorityClass::high;
    return priority_level < 0 ? PriorityClass::idle : PriorityClass::unchanged;
}

std::string SRVR_version_line() {
    char version[256] = {};
    vtd__client_version_text(version);
    return std::string("Kolvane remote server version ") + version + "\n";
}

}  // namespace Kolvane
