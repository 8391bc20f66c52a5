/* companions_probe.c: a C program linked with the client library alone
 * that calls the API companions (an event block, a twin beside its call,
 * a user call that fails its checks, the blob summary of no blob) and
 * prints one line per call for the dispatcher's tests to compare. */
#include <stdio.h>
#include <string.h>

#include "qvapi.h"

int main(void) {
    QEL_STATUS status[QEL_STATUS_LENGTH];
    qel_db_handle forged = 12345;
    char* events = NULL;
    char* results = NULL;
    char name[33];
    UserAdminRecord user;
    qel_blob_handle blob = 0;
    QEL_LONG total = -1;

    const QEL_LONG length = qel_event_block(&events, &results, 2, "A  ", "BB");
    printf("events %ld %d %d\n", (long)length, events ? events[1] : -1, results ? results[7] : -1);
    qel_free(events);
    qel_free(results);

    printf("twin %ld\n", (long)vtd__detach_database(status, &forged));
    printf("call %ld\n", (long)qel_detach_database(status, &forged));

    memset(name, 'N', 32);
    name[32] = 0;
    memset(&user, 0, sizeof user);
    user.user_name = name;
    user.protocol = qel_sec_protocol_local;
    printf("user %ld\n", (long)qel_user_delete(status, &user));

    printf("summary %d %ld\n", vtd__blob_summary(&blob, &total, NULL, NULL), (long)total);
    return 0;
}
