// The server's command line: the flags and start-up state each switch
// group gives, and the priority class of the flags and the configuration.
#include <gtest/gtest.h>

#include <string>

#include "remote/server/server_switches.h"

namespace Kolvane {
namespace {

// Feeds literal command lines to SRVR_parse_switches and compares the StartupState it fills with
// expected values. Two tests go one step further: one passes the parsed state on to
// SRVR_enable_transports, the other hands its flags and a configured level to SRVR_priority_class.
// The last test needs no parsing and looks only at the text from SRVR_version_line. The parsing
// tests share no state, since a new StartupState is made for every line parsed.
struct SwitchCase {
    const char* line;
    ServerFlags flags;  // besides srvr_multi_client
    uint32_t stop_target;
    // Holds the name as stored, with its leading slash: "-p 3051" gives "/3051", while a "-p"
    // without a word leaves it empty.
    const char* inet_name;
    bool version;
};

TEST(ServerSwitches, EachLineGivesItsFlagsAndState) {
    const ServerFlags none = 0;
    const SwitchCase cases[] = {
        {"", none, 0, "", false},
        {"-a", srvr_application, 0, "", false},
        {"-an", srvr_application | srvr_no_icon, 0, "", false},
        {"-A -N", srvr_application | srvr_no_icon, 0, "", false},
        {"-d", srvr_application | srvr_debug, 0, "", false},
        {"-ilwx", srvr_inet | srvr_ipc | srvr_wnet | srvr_xnet, 0, "", false},
        // b then r is normal, r then b high.
        {"-b -r", none, 0, "", false},
        {"-r -b", srvr_high_priority, 0, "", false},
        {"-br", none, 0, "", false},
        // Letters not in the table, other characters, and words without "-".
        {"-s -q7! a b", none, 0, "", false},
        {"-as", srvr_application, 0, "", false},
        {"-k 1234", none, 1234, "", false},
        {"-k1234 -a", srvr_application, 1234, "", false},
        {"-a -k", srvr_application, 0, "", false},
        {"-k abc", none, 0, "", false},
        {"-p 3051", none, 0, "/3051", false},
        {"-p3051", none, 0, "/3051", false},
        {"-p    vtd_x -a", srvr_application, 0, "/vtd_x", false},
        {"-p", none, 0, "", false},
        // z stops the scan: what came before holds, nothing after is read.
        {"-a -z -n", srvr_application, 0, "", true},
        {"-bz -k 99", srvr_high_priority, 0, "", true},
    };
    for (const SwitchCase& c : cases) {
        StartupState state;
        SRVR_parse_switches(c.line, &state);
        // srvr_multi_client is expected even for the empty line, so the table leaves it out and it
        // is added here.
        EXPECT_EQ(state.flags, static_cast<ServerFlags>(srvr_multi_client | c.flags)) << c.line;
        EXPECT_EQ(state.stop_target, c.stop_target) << c.line;
        EXPECT_EQ(state.inet_listen_name, c.inet_name) << c.line;
        EXPECT_EQ(state.print_version, c.version) << c.line;
    }
}

TEST(ServerSwitches, ListenNameGivesBothTransportsNames) {
    StartupState state;
    SRVR_parse_switches("-p kolv", &state);
    EXPECT_EQ(state.inet_listen_name, "/kolv");
    // Once the escapes are resolved this is two backslashes, a dot, an at sign and the name, with
    // no slash before the name.
    EXPECT_EQ(state.wnet_listen_name, "\\\\.@kolv");
    // Long words are cut at their limits.
    StartupState cut;
    SRVR_parse_switches("-p " + std::string(200, 'n') + " -k " + std::string(40, '1'), &cut);
    // The limit counts the word alone; the slash put in front of it accounts for the one extra
    // character.
    EXPECT_EQ(cut.inet_listen_name.size(), kListenNameMax + 1);
    EXPECT_EQ(cut.stop_target, static_cast<uint32_t>(std::atoi(std::string(kStopTargetMax, '1').c_str())));
}

TEST(ServerSwitches, EveryTransportIsOnWhateverTheSwitches) {
    for (const char* line : {"", "-i", "-l", "-x", "-w", "-ilx"}) {
        StartupState state;
        SRVR_parse_switches(line, &state);
        SRVR_enable_transports(&state);
        // The mask drops the other flags, such as srvr_multi_client, so only the four transport
        // bits are compared.
        EXPECT_EQ(state.flags & (srvr_inet | srvr_wnet | srvr_ipc | srvr_xnet),
                  srvr_inet | srvr_wnet | srvr_ipc | srvr_xnet)
            << line;
    }
}

TEST(ServerSwitches, PriorityClassFollowsSwitchesThenTheConfiguredLevel) {
    struct Case {
        const char* line;
        // Decides only when the switches leave srvr_high_priority unset: "-r" with 1 gives high
        // and "" with -1 gives idle, but "-b" with -1 stays high.
        int32_t level;
        PriorityClass expected;
    } cases[] = {
        {"", 0, PriorityClass::unchanged}, {"-b", 0, PriorityClass::high}, {"-b -r", 0, PriorityClass::unchanged},
        {"-r -b", 0, PriorityClass::high}, {"-r", 1, PriorityClass::high}, {"", -1, PriorityClass::idle},
        {"-b", -1, PriorityClass::high},
    };
    for (const Case& c : cases) {
        StartupState state;
        SRVR_parse_switches(c.line, &state);
        EXPECT_EQ(SRVR_priority_class(state.flags, c.level), c.expected) << c.line << " level " << c.level;
    }
}

TEST(ServerSwitches, VersionLineNamesTheServerAndItsVersion) {
    const std::string line = SRVR_version_line();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("Kolvane remote server version ", 0), 0u) << line;
    // The bare prefix and newline would be equal in length, so at least one more character must be
    // present.
    EXPECT_GT(line.size(), std::string("Kolvane remote server version \n").size());
    EXPECT_EQ(line.back(), '\n');
}

}  // namespace
}  // namespace Kolvane
