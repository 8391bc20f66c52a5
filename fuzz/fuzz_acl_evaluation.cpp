// fuzz_acl_evaluation.cpp: an access control list read from a stored class
// may hold any bytes; evaluating it must stay within the list and answer
// either privilege bits or the unreadable mark alone.  The first input
// byte picks whom the list is read for; the rest is the list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/entry/security/access_lists.h"

using namespace Kolvane;

namespace {

bool member(void*, std::string_view role) { return role == "CLERK"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t who = data[0];
    const std::vector<uint8_t> acl(data + 1, data + size);  // exact size: no slack to over-read into
    UserIdentity user;
    std::strcpy(user.name, (who & 1) ? "SYSDBA" : "JOE");
    std::strcpy(user.role, (who & 2) ? "CLERK" : "NONE");
    user.flags = (who & 1) ? USR_sysdba : 0;
    user.user_id = 70000;
    user.group_id = 20;
    AclSubject subject;
    subject.user = &user;
    subject.view_name = (who & 4) ? "V1" : "";
    subject.trigger_name = (who & 8) ? "T1" : "";
    subject.procedure_name = (who & 16) ? "P1" : "";
    subject.role_member = &member;
    const uint16_t bits = SECCL_match_acl_bytes(acl, subject);
    if (bits & kClassUnreadable) {
        if (bits != kClassUnreadable)
            __builtin_trap();  // an unreadable list granted something
    } else if (!(user.flags & USR_sysdba) && (bits & ~kPrivAll)) {
        __builtin_trap();  // a bit no privilege code grants
    }
    return 0;
}
