// server_threads: the server's list of its long-lived threads while it runs
// as a service (the listeners, the window), each registered while it runs.
#pragma once

namespace Kolvane {

// Registers the calling thread -> its record; leave unregisters it and
// frees the record (null is ignored).  Thread-safe.
struct ServiceThreadRecord;
ServiceThreadRecord* service_thread_enter();
void service_thread_leave(ServiceThreadRecord* record);

}  // namespace Kolvane
