// service_arguments.h: the argument vectors of service runs: a command line
// split into arguments, the "-svc_thd" rewrite of a client's command line,
// and the check of a vector against the switches its tool knows.
#pragma once

// A client's command line reaches the tools that run inside the server, so
// it is never passed on as it stands: every argument must be a switch the
// tool knows (with the value the switch takes) or one of the names the tool
// takes (a tool that serves one database takes one name).  Anything else is
// refused before a thread starts.  Texts that a start block gives as
// strings keep their item's length: they become one argument each and are
// never split again at their blanks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Kolvane {

// The tool whose switches a service's arguments are checked against.
enum class ServiceTool : uint8_t { none, backup, repair, users, statistics, log };

// The byte that opens and closes an argument holding blanks.
inline constexpr char kSvcQuote = '\xff';

// Splits text at blanks (a run counts as one).  An argument opened by the
// byte 255 runs to the next 255 followed by a blank or the end, blanks
// included, both 255 bytes dropped; in an unquoted argument a backslash
// followed by a blank stands for a blank.
std::vector<std::string> SVC_split_arguments(std::string_view text);

// The client's command line as the service thread gets it: a leading
// "-svc " or "-svc_thd " becomes "-svc_thd ", any other text gets it in
// front.
std::string SVC_thread_command_line(std::string_view text);

// Checks the arguments of a run of service (its name for the error) with
// tool's switches; "-svc" and "-svc_thd" pass everywhere.  A refusal
// throws bad_spb_form followed by unexp_spb_form with what was expected.
void SVC_check_arguments(ServiceTool tool, const char* service, const std::vector<std::string>& arguments);

}  // namespace Kolvane
