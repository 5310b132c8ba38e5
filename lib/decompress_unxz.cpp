/*
 * unxz: one .xz stream through the xz decoder interface (<varno/xz.h>).
 */
#include <varno/init.h>
#include <varno/decompress/unxz.h>
#include <varno/slab.h>
#include <varno/xz.h>

namespace {

constexpr long XZ_IOBUF_SIZE = 4096;

__always_inline void report(void (*error)(char *), const char *msg)
{
	if (error)
		error(const_cast<char *>(msg));
}

} // namespace

extern "C" __init int unxz(unsigned char *in, long in_size, long (*fill)(void *, unsigned long),
		    long (*flush)(void *, unsigned long), unsigned char *out, long *in_used,
		    void (*error)(char *x))
{
	struct xz_buf b;
	struct xz_dec *s;
	enum xz_ret ret;
	bool must_free_in = false;

	if (in_used)
		*in_used = 0;

	if (!fill && !flush)
		s = xz_dec_init(XZ_SINGLE, 0);
	else
		s = xz_dec_init(XZ_DYNALLOC, 0xFFFFFFFFu);
	if (!s)
		goto error_alloc_state;

	if (flush) {
		b.out = static_cast<u8 *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
		if (!b.out)
			goto error_alloc_out;
		b.out_size = XZ_IOBUF_SIZE;
	} else {
		b.out = out;
		/* No limit: as far as the address space goes. */
		b.out_size = (size_t)-1 - (size_t)(uintptr_t)out;
	}
	b.out_pos = 0;

	if (!in) {
		in = static_cast<unsigned char *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
		if (!in)
			goto error_alloc_in;
		must_free_in = true;
		in_size = 0;
	}
	b.in = in;
	b.in_pos = 0;
	b.in_size = in_size > 0 ? (size_t)in_size : 0;

	if (!fill && !flush) {
		ret = xz_dec_run(s, &b);
	} else {
		do {
			if (b.in_pos == b.in_size && fill) {
				if (in_used)
					*in_used += (long)b.in_pos;
				b.in_pos = 0;
				long got = fill(in, XZ_IOBUF_SIZE);
				if (got < 0) {
					/* A read error is treated as corrupt input. */
					ret = XZ_BUF_ERROR;
					break;
				}
				b.in_size = (size_t)got;
			}

			ret = xz_dec_run(s, &b);

			if (flush && (b.out_pos == b.out_size || (ret != XZ_OK && b.out_pos > 0))) {
				if (flush(b.out, (unsigned long)b.out_pos) != (long)b.out_pos)
					ret = XZ_BUF_ERROR;
				b.out_pos = 0;
			}
		} while (ret == XZ_OK);
	}

	if (in_used)
		*in_used += (long)b.in_pos;
	if (must_free_in)
		kfree(in);
	if (flush)
		kfree(b.out);
	xz_dec_end(s);

	switch (ret) {
	case XZ_STREAM_END:
		return 0;
	case XZ_MEM_ERROR:
		report(error, "XZ decompressor ran out of memory");
		break;
	case XZ_FORMAT_ERROR:
		report(error, "Input is not in the XZ format (wrong magic bytes)");
		break;
	case XZ_OPTIONS_ERROR:
		report(error, "Input was encoded with settings that are not supported by this XZ decoder");
		break;
	case XZ_DATA_ERROR:
	case XZ_BUF_ERROR:
		report(error, "XZ-compressed data is corrupt");
		break;
	default:
		report(error, "Bug in the XZ decompressor");
		break;
	}
	return -1;

error_alloc_in:
	if (flush)
		kfree(b.out);
error_alloc_out:
	xz_dec_end(s);
error_alloc_state:
	report(error, "XZ decompressor ran out of memory");
	return -1;
}
