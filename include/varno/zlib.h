/*
 * The kernel's interface to zlib's inflate (raw deflate and zlib/gzip
 * streams) and deflate. The stream carries its work area: the caller
 * allocates zlib_inflate_workspacesize() or zlib_deflate_workspacesize()
 * bytes and nothing else is allocated while it decodes or encodes.
 */
#pragma once

#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results and flush modes: zlib's own values. */
#ifndef Z_OK
#define Z_OK		0
#define Z_STREAM_END	1
#define Z_NEED_DICT	2
#define Z_ERRNO		(-1)
#define Z_STREAM_ERROR	(-2)
#define Z_DATA_ERROR	(-3)
#define Z_MEM_ERROR	(-4)
#define Z_BUF_ERROR	(-5)
#define Z_NO_FLUSH	0
#define Z_SYNC_FLUSH	2
#define Z_FINISH	4
#define MAX_WBITS	15
#define Z_DEFLATED	8
#define Z_DEFAULT_STRATEGY 0
#endif

struct zlib_stream {
	const unsigned char *next_in;	/* next input byte */
	unsigned int avail_in;		/* bytes available at next_in */
	unsigned long total_in;		/* bytes read so far */
	unsigned char *next_out;	/* where the next output byte goes */
	unsigned int avail_out;		/* room left at next_out */
	unsigned long total_out;	/* bytes produced so far */
	const char *msg;		/* zlib's last error text, or NULL */
	void *workspace;		/* zlib_inflate_workspacesize() bytes, set by the caller */
};

/* The work area an inflate stream needs: its state and a 32 KiB window. */
int zlib_inflate_workspacesize(void);
/* windowBits as zlib's inflateInit2: negative for raw deflate. */
int zlib_inflateInit2(struct zlib_stream *strm, int windowBits);
int zlib_inflate(struct zlib_stream *strm, int flush);
int zlib_inflateEnd(struct zlib_stream *strm);

/* The work area of a deflate stream with these window bits (9..15) and memory level (1..9). */
int zlib_deflate_workspacesize(int windowBits, int memLevel);
/* As zlib's deflateInit2; windowBits and memLevel at most those the work area was sized for. */
int zlib_deflateInit2(struct zlib_stream *strm, int level, int method, int windowBits,
		      int memLevel, int strategy);
int zlib_deflate(struct zlib_stream *strm, int flush);
int zlib_deflateEnd(struct zlib_stream *strm);

#ifdef __cplusplus
}
#endif
