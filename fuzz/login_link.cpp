// login_link.cpp: the in-memory security database link of the fuzz
// targets' SYSDBA login.
#include "fuzz/login_link.h"

#include <cstring>

#include "engine/entry/engine_start.h"
#include "engine/entry/security/security_database.h"
#include "qvapi.h"

namespace Kolvane::fuzz {

namespace {

char stored_password[kStoredPasswordBytes] = {};

void* link_attach(void* cookie, QEL_STATUS*) { return cookie; }
void link_detach(void*, void*) {}
UserLookup link_lookup(void*, void*, const char* name, SecurityUserRow* row, QEL_STATUS*) {
    if (std::strcmp(name, "SYSDBA") != 0)
        return UserLookup::not_found;
    row->user_id = 1;
    row->group_id = 1;
    row->password_null = false;
    std::memcpy(row->password, stored_password, sizeof row->password);
    return UserLookup::found;
}
void no_wait(int32_t) {}

}  // namespace

void fuzz_install_login() {
    // The engine's start installs the link to the security database file:
    // it goes first, and this link replaces that one.
    ENG_start_engine();
    char once[kPasswordHashLength + 1];
    SECDB_hash_password("masterkey", once);
    SECDB_hash_password(once, stored_password);
    const SecurityDatabaseLink link{&link_attach, &link_lookup, &link_detach, stored_password};  // a handle not null
    SECDB_install_link(&link);
    SECDB_install_failure_wait(&no_wait);
}

std::string fuzz_login_dpb() {
    std::string dpb{char(qel_dpb_version1), char(qel_dpb_user_name), char(6)};
    dpb += "SYSDBA";
    dpb += char(qel_dpb_password);
    dpb += char(9);
    dpb += "masterkey";
    return dpb;
}

}  // namespace Kolvane::fuzz
