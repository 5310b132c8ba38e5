/*
 * unlzo: lzop files (a header, then blocks of at most 256 KiB decoded, each
 * stored or LZO1X-compressed), through lzo2's LZO1X decoder. The header and
 * block checksums are passed over, not checked.
 */
#include <varno/init.h>
#include <varno/decompress/unlzo.h>
#include <varno/lzo.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

__initconst const unsigned char lzop_magic[] = { 0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a };

constexpr long LZO_BLOCK_SIZE = 256 * 1024;
constexpr long LZO_IN_SIZE = lzo1x_worst_compress(LZO_BLOCK_SIZE);
constexpr u32 HEADER_HAS_FILTER = 0x00000800;
constexpr u16 VERSION_WITH_LEVEL = 0x0940;
/* magic, version..method, flags, mode and mtime, name length, checksum */
constexpr long HEADER_SIZE_MIN = 9 + 7 + 4 + 8 + 1 + 4;
/* ... plus level, filter, mtime high and a 255-byte name */
constexpr long HEADER_SIZE_MAX = 9 + 7 + 1 + 8 + 8 + 4 + 1 + 255 + 4;

__always_inline u16 be16_at(const unsigned char *p) { return (u16)(p[0] << 8 | p[1]); }

__always_inline u32 be32_at(const unsigned char *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | (u32)p[3];
}

__always_inline void report(void (*error)(char *), const char *msg)
{
	if (error)
		error(const_cast<char *>(msg));
}

/* The header's length in *skip; false for a header that is not one. */
__init bool parse_header(const unsigned char *input, long *skip, long in_len)
{
	const unsigned char *parse = input;
	const unsigned char *end = input + in_len;

	if (in_len < HEADER_SIZE_MIN)
		return false;
	for (unsigned char m : lzop_magic)
		if (*parse++ != m)
			return false;

	u16 version = be16_at(parse);
	parse += 7;	/* version, library version, version needed, method */
	if (version >= VERSION_WITH_LEVEL)
		parse++;	/* level */
	if (be32_at(parse) & HEADER_HAS_FILTER)
		parse += 8;	/* flags and filter */
	else
		parse += 4;	/* flags */

	if (end - parse < 8 + 1 + 4)
		return false;
	parse += 8;	/* mode, mtime */
	if (version >= VERSION_WITH_LEVEL)
		parse += 4;	/* mtime, high half */

	long name_len = *parse++;
	if (end - parse < name_len + 4)
		return false;
	parse += name_len + 4;	/* name, header checksum */

	*skip = parse - input;
	return true;
}

/* Tops the input up to `want` bytes through fill (when there is one). */
__always_inline void top_up(long (*fill)(void *, unsigned long), unsigned char *in_buf, long *in_len, long want)
{
	if (fill && *in_len < want) {
		long got = fill(in_buf + *in_len, (unsigned long)(want - *in_len));
		if (got > 0)
			*in_len += got;
	}
}

} // namespace

extern "C" __init int unlzo(unsigned char *input, long in_len, long (*fill)(void *, unsigned long),
		     long (*flush)(void *, unsigned long), unsigned char *output, long *posp,
		     void (*error)(char *x))
{
	int ret = -1;
	long skip = 0;
	unsigned char *in_buf, *in_buf_save = nullptr, *out_buf, *out_buf_save = nullptr;

	if (output) {
		out_buf = output;
	} else if (!flush) {
		report(error, "NULL output pointer and no flush function provided");
		return -1;
	} else {
		out_buf = out_buf_save = static_cast<unsigned char *>(kmalloc(LZO_BLOCK_SIZE, GFP_KERNEL));
		if (!out_buf) {
			report(error, "Could not allocate output buffer");
			return -1;
		}
	}

	if (input && fill) {
		report(error, "Both input pointer and fill function provided, don't know what to do");
		goto exit_out;
	} else if (input) {
		in_buf = input;
	} else if (!fill) {
		report(error, "NULL input pointer and missing fill function");
		goto exit_out;
	} else {
		in_buf = in_buf_save = static_cast<unsigned char *>(kmalloc(LZO_IN_SIZE, GFP_KERNEL));
		if (!in_buf) {
			report(error, "Could not allocate input buffer");
			goto exit_out;
		}
	}

	if (posp)
		*posp = 0;

	if (fill) {
		/*
		 * The header is read past the largest one there can be, so
		 * what follows it can be moved to the buffer's start.
		 */
		in_buf += HEADER_SIZE_MAX;
		in_len = fill(in_buf, HEADER_SIZE_MAX);
	}

	if (!parse_header(in_buf, &skip, in_len)) {
		report(error, "invalid header");
		goto exit_in;
	}
	in_buf += skip;
	in_len -= skip;
	if (fill) {
		memmove(in_buf_save, in_buf, (size_t)in_len);
		in_buf = in_buf_save;
	}
	if (posp)
		*posp = skip;

	for (;;) {
		top_up(fill, in_buf, &in_len, 4);
		if (in_len < 4) {
			report(error, "file corrupted");
			goto exit_in;
		}
		u32 dst_len = be32_at(in_buf);
		in_buf += 4;
		in_len -= 4;

		if (dst_len == 0) {
			if (posp)
				*posp += 4;
			break;
		}
		if (dst_len > LZO_BLOCK_SIZE) {
			report(error, "dest len longer than block size");
			goto exit_in;
		}

		top_up(fill, in_buf, &in_len, 8);
		if (in_len < 8) {
			report(error, "file corrupted");
			goto exit_in;
		}
		u32 src_len = be32_at(in_buf);
		in_buf += 8;	/* compressed length, block checksum */
		in_len -= 8;
		if (src_len == 0 || src_len > dst_len) {
			report(error, "file corrupted");
			goto exit_in;
		}

		top_up(fill, in_buf, &in_len, src_len);
		if (in_len < (long)src_len) {
			report(error, "file corrupted");
			goto exit_in;
		}

		if (dst_len == src_len) {
			/* A block lzop could not shrink is stored as it is. */
			memcpy(out_buf, in_buf, src_len);
		} else {
			unsigned long produced = dst_len;
			int r = lzo1x_decompress_safe(in_buf, src_len, out_buf, &produced, nullptr);
			if (r != LZO_E_OK || produced != dst_len) {
				report(error, "Compressed data violation");
				goto exit_in;
			}
		}

		if (flush && flush(out_buf, dst_len) != (long)dst_len)
			goto exit_in;
		if (output)
			out_buf += dst_len;
		if (posp)
			*posp += src_len + 12;

		in_buf += src_len;
		in_len -= src_len;
		if (fill) {
			memmove(in_buf_save, in_buf, (size_t)in_len);
			in_buf = in_buf_save;
		}
	}
	ret = 0;

exit_in:
	kfree(in_buf_save);
exit_out:
	kfree(out_buf_save);
	return ret;
}
