/* ko_test_plugin.c: a plug-in module for the plug-in manager tests: it
 * counts the calls of its registration entry and keeps the reference it was
 * given. */

#define KO_EXPORT __attribute__((visibility("default")))

static int registrations = 0;
static void* given_reference = 0;

/* Called by the server once per process. */
KO_EXPORT void register_plugin(void* module_reference) {
    ++registrations;
    given_reference = module_reference;
}

KO_EXPORT int ko_plugin_registrations(void) { return registrations; }

/* Whether a reference was given with the call. */
KO_EXPORT int ko_plugin_had_reference(void) { return given_reference != 0; }
