/*
 * gunzip: gzip members through zlib's inflate (raw deflate after our own
 * parse of the gzip header). The trailer's CRC-32 and length are passed
 * over, not checked: in_used tells the caller where the next member starts.
 */
#include <varno/init.h>
#include <varno/decompress/gunzip.h>
#include <varno/slab.h>
#include <varno/zlib.h>

namespace {

constexpr long GZIP_OUT_SIZE = 0x8000;
constexpr long GZIP_IN_SIZE = 0x4000;
constexpr long GZIP_HEADER_SIZE = 10;
constexpr long GZIP_TRAILER_SIZE = 8;
constexpr unsigned char GZIP_FLAG_NAME = 0x08;

__init long nofill(void *, unsigned long)
{
	return -1;
}

__always_inline void report(void (*error)(char *), const char *msg)
{
	if (error)
		error(const_cast<char *>(msg));
}

} // namespace

/*
 * out_len 0 means no limit (the caller's out_buf is large enough). Without
 * flush the output stays in out_buf, which zlib's own window then mirrors.
 */
extern "C" __init int __gunzip(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
			long (*flush)(void *, unsigned long), unsigned char *out_buf, long out_len,
			long *pos, void (*error)(char *x))
{
	int rc = -1;
	unsigned char *out = out_buf;
	unsigned char *zbuf = buf;
	struct zlib_stream *strm = nullptr;
	unsigned int room;

	if (flush) {
		out_len = GZIP_OUT_SIZE;
		out = static_cast<unsigned char *>(kmalloc(GZIP_OUT_SIZE, GFP_KERNEL));
	}
	if (!out) {
		report(error, "Out of memory while allocating output buffer");
		goto out_none;
	}
	/* zlib counts the room in 32 bits: without a limit it is topped up as it goes. */
	room = (out_len > 0 && out_len < (long)0xFFFFFFFFu) ? (unsigned int)out_len : 0xFFFFFFFFu;

	if (!buf) {
		zbuf = static_cast<unsigned char *>(kmalloc(GZIP_IN_SIZE, GFP_KERNEL));
		len = 0;
	}
	if (!zbuf) {
		report(error, "Out of memory while allocating input buffer");
		goto out_outbuf;
	}

	strm = static_cast<struct zlib_stream *>(kmalloc(sizeof(*strm), GFP_KERNEL));
	if (!strm) {
		report(error, "Out of memory while allocating z_stream");
		goto out_inbuf;
	}
	strm->workspace = kmalloc(zlib_inflate_workspacesize(), GFP_KERNEL);
	if (!strm->workspace) {
		report(error, "Out of memory while allocating workspace");
		goto out_strm;
	}

	if (!fill)
		fill = nofill;
	if (len == 0)
		len = fill(zbuf, GZIP_IN_SIZE);

	if (len < GZIP_HEADER_SIZE || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
		if (pos)
			*pos = 0;
		report(error, "Not a gzip file");
		goto out_workspace;
	}

	strm->next_in = zbuf + GZIP_HEADER_SIZE;
	strm->avail_in = (unsigned int)(len - GZIP_HEADER_SIZE);
	/* The original file name, NUL-terminated, must lie in what was read. */
	if (zbuf[3] & GZIP_FLAG_NAME) {
		for (;;) {
			if (strm->avail_in == 0) {
				report(error, "header error");
				goto out_workspace;
			}
			strm->avail_in--;
			if (*strm->next_in++ == 0)
				break;
		}
	}

	strm->next_out = out;
	strm->avail_out = room;
	rc = zlib_inflateInit2(strm, -MAX_WBITS);
	if (rc != Z_OK) {
		report(error, "uncompression error");
		rc = -1;
		goto out_workspace;
	}

	while (rc == Z_OK) {
		if (strm->avail_in == 0) {
			len = fill(zbuf, GZIP_IN_SIZE);
			if (len < 0) {
				rc = -1;
				report(error, "read error");
				break;
			}
			strm->next_in = zbuf;
			strm->avail_in = (unsigned int)len;
		}
		if (!flush && out_len <= 0 && strm->avail_out == 0)
			strm->avail_out = 0xFFFFFFFFu;
		rc = zlib_inflate(strm, Z_NO_FLUSH);

		if (flush && strm->next_out > out) {
			long n = strm->next_out - out;
			if (flush(out, n) != n) {
				rc = -1;
				report(error, "write error");
				break;
			}
			strm->next_out = out;
			strm->avail_out = room;
		}

		if (rc == Z_STREAM_END) {
			rc = 0;
			break;
		}
		if (rc != Z_OK) {
			report(error, "uncompression error");
			rc = -1;
		}
	}

	zlib_inflateEnd(strm);
	if (pos)
		*pos = strm->next_in - zbuf + GZIP_TRAILER_SIZE;

out_workspace:
	kfree(strm->workspace);
out_strm:
	kfree(strm);
out_inbuf:
	if (!buf)
		kfree(zbuf);
out_outbuf:
	if (flush)
		kfree(out);
out_none:
	return rc;
}

extern "C" __init int gunzip(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
		      long (*flush)(void *, unsigned long), unsigned char *out_buf, long *pos,
		      void (*error)(char *x))
{
	return __gunzip(buf, len, fill, flush, out_buf, 0, pos, error);
}
