/*
 * Closes a block of kernel headers opened with host_prefix.h in a test
 * source: the kernel's declarations keep their varno_* names, and what
 * follows (gtest, the C++ library) sees the host's names again.
 *
 *	#include "host_prefix.h"
 *	#include <varno/string.h>
 *	#include "host_unprefix.h"
 *
 * No include guard: every block closes its own.
 */
#include "host_prefix_undef.h"

/* Kernel helpers whose names the C++ library uses for its own. */
#undef min
#undef max
#undef abs
#undef swap
