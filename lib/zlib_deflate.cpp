/*
 * The kernel's deflate interface (<varno/zlib.h>) over zlib's own deflate.
 * As for inflate, zlib's allocations (its state, window, hash chains and
 * pending buffer) come from the caller's work area through a bump
 * allocator, so encoding allocates nothing.
 */
#include <varno/zlib.h>
#include <varno/string.h>

#include <zlib.h>
#include "zutil.h"
#include "deflate.h"

namespace {

constexpr unsigned long WS_ALIGN = 16;

constexpr unsigned long ws_round(unsigned long n) { return (n + WS_ALIGN - 1) & ~(WS_ALIGN - 1); }

struct deflate_workspace {
	z_stream zs;
	unsigned long used;	/* arena bytes handed out */
	unsigned long size;	/* arena bytes there are */
	alignas(WS_ALIGN) unsigned char arena[];
};

/* What deflateInit2 allocates: the state, window, prev and head chains, pending buffer. */
unsigned long arena_size(int windowBits, int memLevel)
{
	unsigned long w_size = 1UL << windowBits;
	unsigned long hash_size = 1UL << (memLevel + 7);
	unsigned long lit_bufsize = 1UL << (memLevel + 6);

	return ws_round(sizeof(deflate_state)) + ws_round(w_size * 2) +
	       ws_round(w_size * sizeof(Pos)) + ws_round(hash_size * sizeof(Pos)) +
	       ws_round(lit_bufsize * 4);
}

voidpf ws_alloc(voidpf opaque, uInt items, uInt size)
{
	auto *ws = static_cast<deflate_workspace *>(opaque);
	unsigned long n = ws_round((unsigned long)items * size);
	if (n > ws->size - ws->used)
		return Z_NULL;
	void *p = ws->arena + ws->used;
	ws->used += n;
	return p;
}

/* The arena is released with the work area. */
void ws_free(voidpf, voidpf) {}

__always_inline deflate_workspace *ws_of(struct zlib_stream *strm)
{
	return static_cast<deflate_workspace *>(strm->workspace);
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

} // namespace

extern "C" int zlib_deflate_workspacesize(int windowBits, int memLevel)
{
	if (windowBits < 9 || windowBits > MAX_WBITS || memLevel < 1 || memLevel > MAX_MEM_LEVEL)
		return 0;
	return (int)(sizeof(deflate_workspace) + arena_size(windowBits, memLevel));
}

extern "C" int zlib_deflateInit2(struct zlib_stream *strm, int level, int method, int windowBits,
				 int memLevel, int strategy)
{
	deflate_workspace *ws = ws_of(strm);
	if (!ws)
		return Z_STREAM_ERROR;
	memset(&ws->zs, 0, sizeof(ws->zs));
	ws->used = 0;
	/* The work area was sized by zlib_deflate_workspacesize for these parameters or more. */
	ws->size = arena_size(windowBits < 0 ? -windowBits : windowBits, memLevel);
	ws->zs.zalloc = ws_alloc;
	ws->zs.zfree = ws_free;
	ws->zs.opaque = ws;
	strm->total_in = 0;
	strm->total_out = 0;
	strm->msg = nullptr;
	to_zlib(strm, &ws->zs);
	int rc = deflateInit2(&ws->zs, level, method, windowBits, memLevel, strategy);
	from_zlib(strm, &ws->zs);
	return rc;
}

extern "C" int zlib_deflate(struct zlib_stream *strm, int flush)
{
	deflate_workspace *ws = ws_of(strm);
	to_zlib(strm, &ws->zs);
	int rc = deflate(&ws->zs, flush);
	from_zlib(strm, &ws->zs);
	return rc;
}

extern "C" int zlib_deflateEnd(struct zlib_stream *strm)
{
	deflate_workspace *ws = ws_of(strm);
	int rc = deflateEnd(&ws->zs);
	ws->used = 0;
	return rc;
}
