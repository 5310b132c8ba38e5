/*
 * The xz decoder interface the start-up decompressor (unxz) uses, served by
 * liblzma's .xz stream decoder (lib/xz_dec.cpp).
 */
#pragma once

#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum xz_mode {
	XZ_SINGLE,	/* one call: the whole input and room for the whole output */
	XZ_PREALLOC,	/* multi-call, dictionary allocated up front */
	XZ_DYNALLOC,	/* multi-call, dictionary allocated as the stream needs */
};

enum xz_ret {
	XZ_OK,
	XZ_STREAM_END,
	XZ_UNSUPPORTED_CHECK,
	XZ_MEM_ERROR,
	XZ_MEMLIMIT_ERROR,
	XZ_FORMAT_ERROR,
	XZ_OPTIONS_ERROR,
	XZ_DATA_ERROR,
	XZ_BUF_ERROR,
};

struct xz_buf {
	const u8 *in;
	size_t in_pos;
	size_t in_size;
	u8 *out;
	size_t out_pos;
	size_t out_size;
};

struct xz_dec;

/* dict_max: the largest dictionary a multi-call decoder accepts (0xFFFFFFFF: no limit). */
struct xz_dec *xz_dec_init(enum xz_mode mode, u32 dict_max);
/*
 * Decodes from b->in[in_pos..in_size) into b->out[out_pos..out_size),
 * advancing both positions. XZ_OK: call again with more input or room;
 * XZ_STREAM_END: the stream is complete; XZ_BUF_ERROR: two calls in a row
 * made no progress (single-call mode: the input or the room ran out).
 */
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);
/* Back to the start of a new stream. */
void xz_dec_reset(struct xz_dec *s);
void xz_dec_end(struct xz_dec *s);

#ifdef __cplusplus
}
#endif
