// server_log.cpp: PLACEHOLDER until the server log lands.
#include "qvapi.h"

void vtd__write_log(const char*, ...) {}
void vtd__write_log_status(const char*, const QEL_STATUS*) {}
