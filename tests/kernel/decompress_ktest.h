/* The in-kernel decompressor suite's streams (decompress_ktest_streams.py). */
#pragma once

#include <varno/types.h>

struct decompress_ktest_stream {
	const char *name;	/* the method's name, as decompress_method gives it */
	const u8 *data;
	unsigned long len;
};

extern const struct decompress_ktest_stream decompress_ktest_raw;
/* One per method, ending with a NULL name. */
extern const struct decompress_ktest_stream decompress_ktest_streams[];
