// login_link.h: the one login the fuzz targets over a real database use:
// SYSDBA with the password "masterkey", answered by an in-memory link in
// place of the security database.  Kept apart from the engine's headers
// (login_link.cpp holds the link), so targets of the layers above the
// engine use it too.
#pragma once

#include <string>

namespace Kolvane::fuzz {

// Starts the engine, then installs the link: SYSDBA is found with the stored hash of "masterkey",
// every other name is not, and a refused login does not wait.
void fuzz_install_login();

// The database parameter block of that login.
std::string fuzz_login_dpb();

}  // namespace Kolvane::fuzz
