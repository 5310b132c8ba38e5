/* The lzop decompressor (the decompress_fn shape of <varno/decompress/generic.h>). */
#pragma once

#include <varno/decompress/generic.h>

#ifdef __cplusplus
extern "C" {
#endif

int unlzo(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
	void (*error)(char *x));

#ifdef __cplusplus
}
#endif
