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

static_assert(Z_OK == 0 && Z_STREAM_END == 1 && Z_NO_FLUSH == 0 && MAX_WBITS == 15,
	      "<varno/zlib.h> keeps zlib's values");

namespace {

constexpr unsigned long WS_ALIGN = 16;

constexpr unsigned long ws_round(unsigned long n) { return (n + WS_ALIGN - 1) & ~(WS_ALIGN - 1); }

struct inflate_workspace {
	z_stream zs;
	unsigned long used;	/* arena bytes handed out */
	unsigned long size;	/* arena bytes there are */
	alignas(WS_ALIGN) unsigned char arena[];
};

constexpr unsigned long ARENA_SIZE =
	ws_round(sizeof(struct inflate_state)) + ws_round(1UL << MAX_WBITS);

voidpf ws_alloc(voidpf opaque, uInt items, uInt size)
{
	auto *ws = static_cast<inflate_workspace *>(opaque);
	unsigned long n = ws_round((unsigned long)items * size);
	if (n > ws->size - ws->used)
		return Z_NULL;
	void *p = ws->arena + ws->used;
	ws->used += n;
	return p;
}

/* The arena is released with the work area. */
void ws_free(voidpf, voidpf) {}

__always_inline inflate_workspace *ws_of(struct zlib_stream *strm)
{
	return static_cast<inflate_workspace *>(strm->workspace);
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

extern "C" int zlib_inflate_workspacesize(void)
{
	return (int)(sizeof(inflate_workspace) + ARENA_SIZE);
}

extern "C" int zlib_inflateInit2(struct zlib_stream *strm, int windowBits)
{
	inflate_workspace *ws = ws_of(strm);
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
	inflate_workspace *ws = ws_of(strm);
	to_zlib(strm, &ws->zs);
	int rc = inflate(&ws->zs, flush);
	from_zlib(strm, &ws->zs);
	return rc;
}

extern "C" int zlib_inflateEnd(struct zlib_stream *strm)
{
	inflate_workspace *ws = ws_of(strm);
	int rc = inflateEnd(&ws->zs);
	ws->used = 0;
	return rc;
}
