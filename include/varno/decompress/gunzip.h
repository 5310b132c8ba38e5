/* The gzip decompressor (the decompress_fn shape of <varno/decompress/generic.h>). */
#pragma once

#include <varno/decompress/generic.h>

#ifdef __cplusplus
extern "C" {
#endif

int gunzip(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
	void (*error)(char *x));

/* gunzip with out_len bytes of room in out_buf (0: no limit; ignored with flush). */
int __gunzip(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	long (*flush)(void *, unsigned long), unsigned char *outbuf, long out_len,
	long *posp, void (*error)(char *x));

#ifdef __cplusplus
}
#endif
