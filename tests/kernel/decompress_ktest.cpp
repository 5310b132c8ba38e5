/*
 * The start-up decompressors inside the kernel: the libraries (zlib,
 * liblzma, lzo2, lz4) and our own decoders built with the kernel's code
 * generation, on one sample compressed by the host's tools in every format,
 * decoded into a buffer, through flush, and damaged.
 */
#include <varno/decompress/generic.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

#include "decompress_ktest.h"

namespace {

/* What flush received, checked against the sample as it arrives. */
constinit unsigned long flushed;
constinit bool flush_mismatch;
constinit int error_count;
constinit char last_error[96];

long check_flush(void *buf, unsigned long size)
{
	const struct decompress_ktest_stream &raw = decompress_ktest_raw;
	if (flushed + size > raw.len || memcmp(buf, raw.data + flushed, size) != 0)
		flush_mismatch = true;
	flushed += size;
	return (long)size;
}

void note_error(char *msg)
{
	error_count++;
	strscpy(last_error, msg, sizeof(last_error));
}

void reset()
{
	flushed = 0;
	flush_mismatch = false;
	error_count = 0;
	last_error[0] = 0;
}

void each_method_decodes_into_a_buffer(struct ktest *t)
{
	const struct decompress_ktest_stream &raw = decompress_ktest_raw;
	auto *out = static_cast<unsigned char *>(vmalloc(raw.len));
	KTEST_ASSERT(t, out);
	for (const struct decompress_ktest_stream *s = decompress_ktest_streams; s->name; s++) {
		const char *name = nullptr;
		decompress_fn fn = decompress_method(s->data, (long)s->len, &name);
		KTEST_ASSERT(t, fn);
		KTEST_EXPECT_STREQ(t, name, s->name);
		/* The decompressors may work on their input in place: a copy. */
		auto *in = static_cast<unsigned char *>(vmalloc(s->len));
		KTEST_ASSERT(t, in);
		memcpy(in, s->data, s->len);
		memset(out, 0, raw.len);
		reset();
		long used = -1;
		int rc = fn(in, (long)s->len, nullptr, nullptr, out, &used, note_error);
		KTEST_EXPECT_EQ(t, rc, 0);
		KTEST_EXPECT_EQ(t, error_count, 0);
		KTEST_EXPECT_EQ(t, used, (long)s->len);
		KTEST_EXPECT(t, memcmp(out, raw.data, raw.len) == 0);
		vfree(in);
	}
	vfree(out);
}

void each_method_streams_through_flush(struct ktest *t)
{
	for (const struct decompress_ktest_stream *s = decompress_ktest_streams; s->name; s++) {
		decompress_fn fn = decompress_method(s->data, (long)s->len, nullptr);
		KTEST_ASSERT(t, fn);
		auto *in = static_cast<unsigned char *>(vmalloc(s->len));
		KTEST_ASSERT(t, in);
		memcpy(in, s->data, s->len);
		reset();
		int rc = fn(in, (long)s->len, nullptr, check_flush, nullptr, nullptr, note_error);
		KTEST_EXPECT_EQ(t, rc, 0);
		KTEST_EXPECT(t, !flush_mismatch);
		KTEST_EXPECT_EQ(t, flushed, decompress_ktest_raw.len);
		vfree(in);
	}
}

void damaged_streams_fail_with_a_message(struct ktest *t)
{
	struct Expect {
		const char *name;
		const char *msg;
	} expect[] = {
		{ "gzip", "read error" },
		{ "bzip2", nullptr },	/* a silent structural error, or the integrity message */
		{ "lzma", "unexpected EOF" },
		{ "xz", "XZ-compressed data is corrupt" },
		{ "lzo", "file corrupted" },
		{ "lz4", "data corrupted" },
	};
	for (const struct decompress_ktest_stream *s = decompress_ktest_streams; s->name; s++) {
		decompress_fn fn = decompress_method(s->data, (long)s->len, nullptr);
		KTEST_ASSERT(t, fn);
		/* Cut in the middle. */
		unsigned long len = s->len / 2;
		auto *in = static_cast<unsigned char *>(vmalloc(s->len));
		KTEST_ASSERT(t, in);
		memcpy(in, s->data, len);
		reset();
		int rc = fn(in, (long)len, nullptr, check_flush, nullptr, nullptr, note_error);
		KTEST_EXPECT(t, rc < 0);
		for (const Expect &e : expect) {
			if (strcmp(e.name, s->name) != 0 || !e.msg)
				continue;
			KTEST_EXPECT(t, error_count >= 1);
			KTEST_EXPECT_STREQ(t, last_error, e.msg);
		}
		vfree(in);
	}
}

} // namespace

KTEST_SUITE(decompress, KTEST_CASE(each_method_decodes_into_a_buffer),
	    KTEST_CASE(each_method_streams_through_flush),
	    KTEST_CASE(damaged_streams_fail_with_a_message));
