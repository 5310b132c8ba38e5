/*
 * The work area the inflate and deflate glue hand to zlib: zlib's stream
 * record, then an arena from which its allocation hook hands out rounded
 * pieces in order (nothing is freed before the whole area is), and the
 * copies between the kernel's stream record and zlib's. Included after
 * <zlib.h> by lib/zlib_inflate.cpp and lib/zlib_deflate.cpp.
 */
#pragma once

namespace zlib_glue {

constexpr unsigned long WS_ALIGN = 16;

constexpr unsigned long ws_round(unsigned long n) { return (n + WS_ALIGN - 1) & ~(WS_ALIGN - 1); }

struct workspace {
	z_stream zs;
	unsigned long used;	/* arena bytes handed out */
	unsigned long size;	/* arena bytes there are */
	alignas(WS_ALIGN) unsigned char arena[];
};

inline voidpf ws_alloc(voidpf opaque, uInt items, uInt size)
{
	auto *ws = static_cast<workspace *>(opaque);
	unsigned long n = ws_round((unsigned long)items * size);
	if (n > ws->size - ws->used)
		return Z_NULL;
	void *p = ws->arena + ws->used;
	ws->used += n;
	return p;
}

/* The arena is released with the work area. */
inline void ws_free(voidpf, voidpf) {}

__always_inline workspace *ws_of(struct zlib_stream *strm)
{
	return static_cast<workspace *>(strm->workspace);
}

__always_inline void to_zlib(struct zlib_stream *strm, z_stream *zs)
{
	zs->next_in = const_cast<Bytef *>(strm->next_in);
	zs->avail_in = strm->avail_in;
	zs->total_in = strm->total_in;
	zs->next_out = strm->next_out;
	zs->avail_out = strm->avail_out;
	zs->total_out = strm->total_out;
}

__always_inline void from_zlib(struct zlib_stream *strm, const z_stream *zs)
{
	strm->next_in = zs->next_in;
	strm->avail_in = zs->avail_in;
	strm->total_in = zs->total_in;
	strm->next_out = zs->next_out;
	strm->avail_out = zs->avail_out;
	strm->total_out = zs->total_out;
	strm->msg = zs->msg;
}

} // namespace zlib_glue
