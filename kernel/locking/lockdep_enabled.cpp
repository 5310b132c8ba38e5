/*
 * Whether lockdep_assert_held() checks. This file is compiled once for each
 * image (cmake/kernel.cmake): on in the test image, which runs the in-kernel
 * suites, off in the production image.
 */
#include <varno/lockdep.h>

extern "C" constinit const bool lockdep_assert_enabled = VARNO_LOCKDEP_ASSERT_ENABLED;
