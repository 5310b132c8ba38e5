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
#include "zlib_workspace.h"

using namespace zlib_glue;

namespace {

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

} // namespace

extern "C" int zlib_deflate_workspacesize(int windowBits, int memLevel)
{
	if (windowBits < 9 || windowBits > MAX_WBITS || memLevel < 1 || memLevel > MAX_MEM_LEVEL)
		return 0;
	return (int)(sizeof(workspace) + arena_size(windowBits, memLevel));
}

extern "C" int zlib_deflateInit2(struct zlib_stream *strm, int level, int method, int windowBits,
				 int memLevel, int strategy)
{
	workspace *ws = ws_of(strm);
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
	workspace *ws = ws_of(strm);
	to_zlib(strm, &ws->zs);
	int rc = deflate(&ws->zs, flush);
	from_zlib(strm, &ws->zs);
	return rc;
}

extern "C" int zlib_deflateEnd(struct zlib_stream *strm)
{
	workspace *ws = ws_of(strm);
	int rc = deflateEnd(&ws->zs);
	ws->used = 0;
	return rc;
}
