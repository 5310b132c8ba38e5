/*
 * The common shape of every start-up decompressor, and the choice of one by
 * the leading magic bytes of the data.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/*
 * in_buf, in_len: the whole compressed input, or in_buf NULL and the input
 * pulled through fill. fill supplies up to size more bytes (0 at the end,
 * negative on error). flush consumes size output bytes and must return size;
 * without flush the output goes straight to out_buf. in_used, when not NULL,
 * receives the number of input bytes consumed. error is called with a fixed
 * message on failure. Returns 0 on success, negative on failure.
 */
typedef int (*decompress_fn)(unsigned char *inbuf, long len,
			     long (*fill)(void *, unsigned long),
			     long (*flush)(void *, unsigned long),
			     unsigned char *outbuf,
			     long *posp,
			     void (*error)(char *x));

/* The decompressor for the data's first two bytes; *name gets the method's name (or NULL). */
decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name);

#ifdef __cplusplus
}
#endif
