/* ko_test_udf.c: a tiny library of external functions for the module tests.
 * Built twice, as ko_test_udf.so (identity 1) and ko_test_udf_alt.so
 * (identity 2), so that a test can tell which file a name was loaded from. */

#ifndef KO_TEST_MODULE_ID
#define KO_TEST_MODULE_ID 1
#endif

#define KO_EXPORT __attribute__((visibility("default")))

/* Which build of the library this is. */
KO_EXPORT int ko_module_id(void) { return KO_TEST_MODULE_ID; }

/* The absolute value. */
KO_EXPORT int ko_abs(int value) { return value < 0 ? -value : value; }

/* Exported only under its underscored name, as some compilers write them. */
KO_EXPORT int _ko_negate(int value) { return -value; }
