/*
 * The kernel's inflate interface (<varno/zlib.h>) over zlib's own inflate.
 *
 * zlib allocates its state and its window through the stream's zalloc hook;
 * here both come from the caller's work area, so decoding allocates nothing.
 * The work area starts with zlib's stream record and a bump allocator.
 * Start-up (the initramfs) and the persistent store's records use it.
 */
#include <varno/init.h>
#include <varno/zlib.h>
#include <varno/string.h>

#include <zlib.h>
#include "zutil.h"
#include "inftrees.h"
#include "inflate.h"
#include "zlib_workspace.h"

static_assert(Z_OK == 0 && Z_STREAM_END == 1 && Z_NO_FLUSH == 0 && MAX_WBITS == 15,
	      "<varno/zlib.h> keeps zlib's values");

using namespace zlib_glue;

namespace {

constexpr unsigned long ARENA_SIZE =
	ws_round(sizeof(struct inflate_state)) + ws_round(1UL << MAX_WBITS);
} // namespace

extern "C" int zlib_inflate_workspacesize(void)
{
	return (int)(sizeof(workspace) + ARENA_SIZE);
}

extern "C" int zlib_inflateInit2(struct zlib_stream *strm, int windowBits)
{
	workspace *ws = ws_of(strm);
	if (!ws)
		return Z_STREAM_ERROR;
	memset(&ws->zs, 0, sizeof(ws->zs));
	ws->used = 0;
	ws->size = ARENA_SIZE;
	ws->zs.zalloc = ws_alloc;
	ws->zs.zfree = ws_free;
	ws->zs.opaque = ws;
	strm->total_in = 0;
	strm->total_out = 0;
	strm->msg = nullptr;
	to_zlib(strm, &ws->zs);
	int rc = inflateInit2(&ws->zs, windowBits);
	from_zlib(strm, &ws->zs);
	return rc;
}

extern "C" int zlib_inflate(struct zlib_stream *strm, int flush)
{
	workspace *ws = ws_of(strm);
	to_zlib(strm, &ws->zs);
	int rc = inflate(&ws->zs, flush);
	from_zlib(strm, &ws->zs);
	return rc;
}

extern "C" int zlib_inflateEnd(struct zlib_stream *strm)
{
	workspace *ws = ws_of(strm);
	int rc = inflateEnd(&ws->zs);
	ws->used = 0;
	return rc;
}
