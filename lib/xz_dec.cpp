/*
 * The xz decoder interface (<varno/xz.h>) over liblzma's .xz stream decoder.
 *
 * liblzma allocates through the stream's lzma_allocator: kernel memory here
 * (kvmalloc, as the dictionary can be megabytes). One .xz stream is decoded
 * per run; a caller that wants the next concatenated stream resets.
 */
#include <varno/init.h>
#include <varno/xz.h>
#include <varno/slab.h>
#include <varno/string.h>

#include <lzma.h>

struct xz_dec {
	lzma_stream strm;
	lzma_allocator allocator;
	enum xz_mode mode;
	u64 memlimit;
	bool started;	/* the liblzma decoder exists */
};

namespace {

__init void *xz_alloc(void *, size_t nmemb, size_t size)
{
	if (size && nmemb > (size_t)-1 / size)
		return nullptr;
	return kvmalloc(nmemb * size, GFP_KERNEL);
}

__init void xz_free(void *, void *ptr)
{
	kvfree(ptr);
}

enum xz_ret from_lzma(lzma_ret ret)
{
	switch (ret) {
	case LZMA_OK:
		return XZ_OK;
	case LZMA_STREAM_END:
		return XZ_STREAM_END;
	case LZMA_UNSUPPORTED_CHECK:
		return XZ_UNSUPPORTED_CHECK;
	case LZMA_MEM_ERROR:
		return XZ_MEM_ERROR;
	case LZMA_MEMLIMIT_ERROR:
		return XZ_MEMLIMIT_ERROR;
	case LZMA_FORMAT_ERROR:
		return XZ_FORMAT_ERROR;
	case LZMA_OPTIONS_ERROR:
		return XZ_OPTIONS_ERROR;
	case LZMA_DATA_ERROR:
		return XZ_DATA_ERROR;
	case LZMA_BUF_ERROR:
		return XZ_BUF_ERROR;
	default:
		/* LZMA_NO_CHECK, LZMA_GET_CHECK, LZMA_PROG_ERROR, LZMA_SEEK_NEEDED: never asked for. */
		return XZ_DATA_ERROR;
	}
}

__init lzma_ret start(struct xz_dec *s)
{
	lzma_ret ret = lzma_stream_decoder(&s->strm, s->memlimit, 0);
	s->started = ret == LZMA_OK;
	return ret;
}

} // namespace

extern "C" __init struct xz_dec *xz_dec_init(enum xz_mode mode, u32 dict_max)
{
	auto *s = static_cast<struct xz_dec *>(kzalloc(sizeof(struct xz_dec), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->allocator.alloc = xz_alloc;
	s->allocator.free = xz_free;
	s->allocator.opaque = nullptr;
	/* kzalloc: the stream starts as LZMA_STREAM_INIT, all zero. */
	s->strm.allocator = &s->allocator;
	s->mode = mode;
	/*
	 * liblzma limits the memory of the whole decoder, not the dictionary
	 * alone: a limit gets 1 MiB on top for the rest of the decoder.
	 */
	s->memlimit = (mode == XZ_SINGLE || dict_max == 0xFFFFFFFFu) ? UINT64_MAX
								      : (u64)dict_max + (1u << 20);
	if (start(s) != LZMA_OK) {
		lzma_end(&s->strm);
		kfree(s);
		return nullptr;
	}
	return s;
}

extern "C" __init enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b)
{
	if (!s->started)
		return XZ_MEM_ERROR;
	lzma_stream *z = &s->strm;
	z->next_in = b->in + b->in_pos;
	z->avail_in = b->in_size - b->in_pos;
	z->next_out = b->out + b->out_pos;
	z->avail_out = b->out_size - b->out_pos;

	lzma_ret ret;
	if (s->mode == XZ_SINGLE) {
		/*
		 * All the input and all the room are there: decode until the
		 * stream ends or nothing moves. A stream that cannot end with
		 * what it was given is a buffer error.
		 */
		do {
			size_t in = z->avail_in, out = z->avail_out;
			ret = lzma_code(z, LZMA_FINISH);
			if (ret == LZMA_OK && in == z->avail_in && out == z->avail_out)
				ret = LZMA_BUF_ERROR;
		} while (ret == LZMA_OK);
	} else {
		ret = lzma_code(z, LZMA_RUN);
	}

	b->in_pos = b->in_size - z->avail_in;
	b->out_pos = b->out_size - z->avail_out;
	return from_lzma(ret);
}

extern "C" __init void xz_dec_reset(struct xz_dec *s)
{
	start(s);
}

extern "C" __init void xz_dec_end(struct xz_dec *s)
{
	if (!s)
		return;
	lzma_end(&s->strm);
	kfree(s);
}
