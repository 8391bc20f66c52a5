/* koclient_probe.c: a C program linked with the client library alone.  It
 * makes the calls whose answers need no database and prints one line per
 * call, "name code", for the dispatcher's tests to compare.  With a file
 * name argument it also tries to create that database without a login,
 * which the engine in process refuses. */
#include <stdio.h>

#include "qvapi.h"

int main(int argc, char** argv) {
    QEL_STATUS status[QEL_STATUS_LENGTH];
    qel_db_handle db = 0;
    qel_db_handle forged = 12345;
    char reply[16];
    const char items[] = {14, 1};
    printf("blank %ld\n", (long)qel_attach_database(status, 0, "   ", &db, 0, NULL));
    printf("forged %ld\n", (long)qel_database_info(NULL, &forged, 2, items, sizeof reply, reply));
    printf("detach %ld\n", (long)qel_detach_database(status, &db));
    if (argc > 1) {
        printf("create %ld\n", (long)qel_create_database(status, 0, argv[1], &db, 0, NULL, 0));
        printf("handle %lu\n", (unsigned long)db);
    }
    return 0;
}
