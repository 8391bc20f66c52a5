// koserver_main.cpp: the program koserver, the database server process.
#include "platform/process.h"
#include "remote/server/server_startup.h"

int main(int argc, char** argv) {
    Kolvane::plat::process::enter(argc, argv);
    Kolvane::plat::process::exit(Kolvane::SRVR_main(argc, argv));
}
