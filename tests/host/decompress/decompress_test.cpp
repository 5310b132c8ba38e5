/*
 * The start-up decompressors on streams made by the host's own compressors
 * (make_streams.py): every method in every input/output arrangement, the
 * error paths with their messages and results, and mutated streams.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "host_prefix.h"
#include <varno/decompress/bunzip2.h>
#include <varno/decompress/generic.h>
#include <varno/decompress/gunzip.h>
#include <varno/decompress/unlz4.h>
#include <varno/decompress/unlzma.h>
#include <varno/decompress/unlzo.h>
#include <varno/decompress/unxz.h>
#include "host_unprefix.h"

#include "common/slab_host.h"
#include "decompress_streams.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes slurp(const std::string &name)
{
	std::string path = std::string(DECOMPRESS_STREAMS) + "/" + name;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f) {
		ADD_FAILURE() << "missing test stream " << path;
		return {};
	}
	Bytes b;
	uint8_t chunk[65536];
	size_t n;
	while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
		b.insert(b.end(), chunk, chunk + n);
	fclose(f);
	return b;
}

Bytes cat(const Bytes &a, const Bytes &b)
{
	Bytes r = a;
	r.insert(r.end(), b.begin(), b.end());
	return r;
}

/*
 * The callbacks are plain functions: their state is global (the tests run
 * on one thread).
 */
struct Source {
	const Bytes *data = nullptr;
	size_t pos = 0;
	size_t max_chunk = 0;	/* 0: as much as asked for */
	std::mt19937 rnd{1};
	long fills = 0;
} src;

struct Sink {
	Bytes out;
	std::vector<unsigned long> sizes;
	long short_at = -1;	/* this call (from 0) writes one byte less */
} sink;

std::vector<std::string> errors;

long fill_fn(void *buf, unsigned long size)
{
	src.fills++;
	size_t left = src.data->size() - src.pos;
	size_t n = size < left ? size : left;
	/* The first fill is whole: gzip's header must come at once. */
	if (src.max_chunk && src.fills > 1 && n > 1)
		n = 1 + src.rnd() % (n < src.max_chunk ? n : src.max_chunk);
	memcpy(buf, src.data->data() + src.pos, n);
	src.pos += n;
	return (long)n;
}

long flush_fn(void *buf, unsigned long size)
{
	long call = (long)sink.sizes.size();
	sink.sizes.push_back(size);
	const uint8_t *p = static_cast<const uint8_t *>(buf);
	sink.out.insert(sink.out.end(), p, p + size);
	if (call == sink.short_at)
		return (long)size - 1;
	return (long)size;
}

void error_fn(char *msg)
{
	errors.emplace_back(msg);
}

/* How the input reaches the decompressor and the output leaves it. */
enum class Mode {
	Whole,		/* in_buf and out_buf */
	Fill,		/* fill and out_buf */
	Flush,		/* in_buf and flush */
	FillFlush,	/* fill and flush */
	Trickle,	/* fill handing out short random chunks, and flush */
};

const char *mode_name(Mode m)
{
	switch (m) {
	case Mode::Whole: return "Whole";
	case Mode::Fill: return "Fill";
	case Mode::Flush: return "Flush";
	case Mode::FillFlush: return "FillFlush";
	case Mode::Trickle: return "Trickle";
	}
	return "?";
}

struct Outcome {
	int rc;
	Bytes out;
	long in_used;
	std::vector<std::string> errors;
};

/*
 * One call. out_room is the size of out_buf in the out_buf modes: an exact
 * fit, so that AddressSanitizer catches any write past the data.
 */
Outcome decode(decompress_fn fn, const Bytes &in, Mode mode, size_t out_room, long short_flush_at = -1)
{
	src = Source{};
	src.data = &in;
	if (mode == Mode::Trickle)
		src.max_chunk = 700;
	sink = Sink{};
	sink.short_at = short_flush_at;
	errors.clear();

	bool use_fill = mode == Mode::Fill || mode == Mode::FillFlush || mode == Mode::Trickle;
	bool use_flush = mode == Mode::Flush || mode == Mode::FillFlush || mode == Mode::Trickle;
	Bytes in_copy = in;
	uint8_t *out_buf = nullptr;
	if (!use_flush)
		out_buf = static_cast<uint8_t *>(malloc(out_room ? out_room : 1));

	long in_used = -12345;
	int rc = fn(use_fill ? nullptr : in_copy.data(), use_fill ? 0 : (long)in_copy.size(),
		    use_fill ? fill_fn : nullptr, use_flush ? flush_fn : nullptr, out_buf, &in_used,
		    error_fn);

	Outcome r{ rc, {}, in_used, errors };
	if (use_flush)
		r.out = sink.out;
	else if (rc == 0)
		r.out.assign(out_buf, out_buf + out_room);
	free(out_buf);
	return r;
}

struct Method {
	const char *name;
	decompress_fn fn;
	std::vector<const char *> variants;	/* file suffixes of this method's streams */
	bool partial_fill;			/* copes with fill returning less than asked */
	/*
	 * Room out_buf needs past the data: lz4 decodes into its 8 MiB chunk
	 * room and may copy a few bytes ahead of the data within it.
	 */
	size_t out_slack;
	/* Input bytes the decoder may leave unread at the end (LZMA's range coder). */
	long tail;
};

const std::vector<Method> &methods()
{
	static const std::vector<Method> m = {
		{ "gunzip", gunzip, { "gz" }, true, 0, 0 },
		{ "bunzip2", bunzip2, { "bz2", "1.bz2" }, true, 0, 0 },
		{ "unlzma", unlzma, { "lzma", "lp2.lzma", "dict4k.lzma" }, true, 0, 4 },
		{ "unxz", unxz, { "xz", "crc32.xz", "sha256.xz", "none.xz", "x86.xz" }, true, 0, 0 },
		/* The framed formats read each field with one fill of its exact size. */
		{ "unlzo", unlzo, { "lzo", "1.lzo" }, false, 0, 0 },
		{ "unlz4", unlz4, { "lz4" }, false, 64, 0 },
	};
	return m;
}

const char *const SAMPLES[] = { "empty", "one", "text4095", "text4096", "text4097",
				"runs", "noise70k", "mixed300k" };

/* ---- the choice by magic ---- */

TEST(DecompressMethod, ChoosesByTheFirstTwoBytes)
{
	struct Case {
		std::vector<uint8_t> data;
		decompress_fn fn;
		const char *name;
	} cases[] = {
		{ { 0x1f, 0x8b, 0x08 }, gunzip, "gzip" },
		{ { 0x1f, 0x9e }, gunzip, "gzip" },
		{ { 0x42, 0x5a, 0x68 }, bunzip2, "bzip2" },
		{ { 0x5d, 0x00, 0x00 }, unlzma, "lzma" },
		{ { 0xfd, 0x37, 0x7a }, unxz, "xz" },
		{ { 0x89, 0x4c, 0x5a }, unlzo, "lzo" },
		{ { 0x02, 0x21, 0x4c }, unlz4, "lz4" },
		{ { 0x00, 0x00 }, nullptr, nullptr },
		{ { 0x5d, 0x01 }, nullptr, nullptr },	/* second byte decides too */
		{ { 0x1f }, nullptr, nullptr },		/* fewer than two bytes */
		{ {}, nullptr, nullptr },
	};
	for (const Case &c : cases) {
		const char *name = "unset";
		decompress_fn fn = decompress_method(c.data.data(), (long)c.data.size(), &name);
		EXPECT_EQ(fn, c.fn) << "magic of " << c.data.size() << " bytes";
		if (c.name)
			EXPECT_STREQ(name, c.name);
		else
			EXPECT_EQ(name, nullptr);
	}
	/* The name pointer may be NULL. */
	const uint8_t bz[] = { 0x42, 0x5a };
	EXPECT_EQ(decompress_method(bz, 2, nullptr), bunzip2);
	EXPECT_EQ(decompress_method(bz, 1, nullptr), nullptr);
}

TEST(DecompressMethod, TableEndsWithAnEmptyEntry)
{
	int n = 0;
	while (compressed_formats[n].name)
		n++;
	EXPECT_EQ(n, 7);
	EXPECT_EQ(compressed_formats[n].decompressor, nullptr);
}

/* ---- round trips ---- */

/*
 * Every sample in every stream variant of the method, in every arrangement
 * of input and output: one case per method (each process start costs more
 * than a decode).
 */
class RoundTripTest : public ::testing::TestWithParam<Method> {};

TEST_P(RoundTripTest, GivesBackTheSamples)
{
	const Method &m = GetParam();
	for (const char *variant : m.variants) {
		for (const char *sample : SAMPLES) {
			std::string file = std::string(sample) + "." + variant;
			Bytes in = slurp(file);
			Bytes raw = slurp(std::string(sample) + ".raw");
			for (Mode mode : { Mode::Whole, Mode::Fill, Mode::Flush, Mode::FillFlush, Mode::Trickle }) {
				if (mode == Mode::Trickle && !m.partial_fill)
					continue;
				SCOPED_TRACE(file + " " + mode_name(mode));
				long live = slab_host_live_objects();

				Outcome r = decode(m.fn, in, mode, raw.size() + m.out_slack);
				ASSERT_EQ(r.rc, 0) << (r.errors.empty() ? "" : r.errors[0]);
				EXPECT_TRUE(r.errors.empty());
				/* out_buf modes give back the whole room; flush modes what was flushed. */
				bool to_buffer = mode == Mode::Whole || mode == Mode::Fill;
				r.out.resize(std::min(r.out.size(), raw.size() + (to_buffer ? 0 : 1)));
				ASSERT_EQ(r.out.size(), raw.size());
				EXPECT_TRUE(r.out == raw) << "output differs";
				/* With the whole input in memory, in_used is where the stream ends. */
				if (mode == Mode::Whole) {
					EXPECT_LE(r.in_used, (long)in.size());
					EXPECT_GE(r.in_used, (long)in.size() - m.tail);
				}
				EXPECT_EQ(slab_host_live_objects(), live) << "a buffer was not freed";
			}
		}
	}
}

INSTANTIATE_TEST_SUITE_P(AllMethods, RoundTripTest, ::testing::ValuesIn(methods()),
			 [](const ::testing::TestParamInfo<Method> &info) { return std::string(info.param.name); });

/* ---- concatenated input ---- */

TEST(Concatenated, InUsedFindsTheNextMemberOrStream)
{
	/* gzip members and xz streams: in_used is where the second one starts. */
	using Pair = std::tuple<decompress_fn, const char *, const char *>;
	for (auto [fn, a, b] : { Pair{ gunzip, "text4095.gz", "runs.gz" }, Pair{ unxz, "text4095.xz", "runs.xz" } }) {
		Bytes first = slurp(a), second = slurp(b);
		Bytes both = cat(first, second);
		Outcome r = decode(fn, both, Mode::Flush, 0);
		ASSERT_EQ(r.rc, 0) << a;
		EXPECT_EQ(r.out, slurp("text4095.raw"));
		ASSERT_EQ(r.in_used, (long)first.size()) << a;
		Bytes rest(both.begin() + r.in_used, both.end());
		Outcome r2 = decode(fn, rest, Mode::Flush, 0);
		ASSERT_EQ(r2.rc, 0) << b;
		EXPECT_EQ(r2.out, slurp("runs.raw"));
	}
}

TEST(Concatenated, Lz4ArchivesDecodeAsOne)
{
	/* The magic of the second archive between chunks is passed over. */
	Bytes both = cat(slurp("mixed300k.lz4"), slurp("text4097.lz4"));
	Bytes raw = cat(slurp("mixed300k.raw"), slurp("text4097.raw"));
	for (Mode mode : { Mode::Whole, Mode::FillFlush }) {
		Outcome r = decode(unlz4, both, mode, raw.size() + 64);
		ASSERT_EQ(r.rc, 0) << mode_name(mode);
		if (mode == Mode::Whole)
			r.out.resize(raw.size());
		EXPECT_TRUE(r.out == raw) << mode_name(mode);
		if (mode == Mode::Whole)
			EXPECT_EQ(r.in_used, (long)both.size());
	}
	/* Ending on a magic (an empty archive after the first) ends the stream. */
	Bytes magic_after = cat(slurp("text4097.lz4"), slurp("empty.lz4"));
	for (Mode mode : { Mode::Whole, Mode::FillFlush }) {
		Outcome r = decode(unlz4, magic_after, mode, 4097 + 64);
		ASSERT_EQ(r.rc, 0) << mode_name(mode);
		if (mode == Mode::Whole)
			r.out.resize(4097);
		EXPECT_EQ(r.out, slurp("text4097.raw"));
	}
}

TEST(Concatenated, Bunzip2StopsAtTheFirstEndMarker)
{
	Bytes both = cat(slurp("text4097.bz2"), slurp("runs.bz2"));
	Outcome r = decode(bunzip2, both, Mode::Flush, 0);
	ASSERT_EQ(r.rc, 0);
	EXPECT_EQ(r.out, slurp("text4097.raw"));
	EXPECT_EQ(r.in_used, (long)slurp("text4097.bz2").size());
}

/* ---- flush contract ---- */

TEST(Flush, LzmaWindowFlushesEveryDictionary)
{
	/* A 4 KiB dictionary on 300 KB: the window wraps and flushes whole windows, then the rest. */
	Bytes in = slurp("mixed300k.dict4k.lzma");
	Outcome r = decode(unlzma, in, Mode::Flush, 0);
	ASSERT_EQ(r.rc, 0);
	ASSERT_EQ(sink.sizes.size(), 300000u / 4096 + 1);
	for (size_t i = 0; i + 1 < sink.sizes.size(); i++)
		EXPECT_EQ(sink.sizes[i], 4096u);
	EXPECT_EQ(sink.sizes.back(), 300000u % 4096);
	EXPECT_TRUE(r.out == slurp("mixed300k.raw"));
}

TEST(Flush, LzmaWithoutOutputOrFlushStaysInItsWindow)
{
	/*
	 * Neither out_buf nor flush: the decoder's own window is only
	 * dictionary-sized, so it has to wrap as the flushed one does rather
	 * than run on past its end (ASan).
	 */
	struct Case {
		const char *file;
		int rc;
	} cases[] = {
		{ "mixed300k.dict4k.lzma", 0 },
		{ "text4097.dict4k.lzma", 0 },
	};
	for (const Case &c : cases) {
		Bytes in = slurp(c.file);
		errors.clear();
		long used = -1;
		int rc = unlzma(in.data(), (long)in.size(), nullptr, nullptr, nullptr, &used, error_fn);
		EXPECT_EQ(rc, c.rc) << c.file;
		EXPECT_TRUE(errors.empty()) << c.file;
	}
}

TEST(Flush, ChunksHaveTheirFixedSizes)
{
	struct Case {
		decompress_fn fn;
		const char *file;
		unsigned long chunk;	/* every flush but the last */
	} cases[] = {
		{ gunzip, "mixed300k.gz", 0 },		/* up to 32 KiB, as inflate produces */
		{ bunzip2, "mixed300k.bz2", 4096 },
		{ unxz, "mixed300k.xz", 4096 },
		{ unlzo, "mixed300k.lzo", 256 * 1024 },
	};
	for (const Case &c : cases) {
		Outcome r = decode(c.fn, slurp(c.file), Mode::FillFlush, 0);
		ASSERT_EQ(r.rc, 0) << c.file;
		ASSERT_GT(sink.sizes.size(), 1u) << c.file;
		for (size_t i = 0; i + 1 < sink.sizes.size(); i++) {
			if (c.chunk)
				EXPECT_EQ(sink.sizes[i], c.chunk) << c.file;
			else
				EXPECT_LE(sink.sizes[i], 0x8000u) << c.file;
		}
	}
}

TEST(Flush, ShortWriteFails)
{
	struct Case {
		decompress_fn fn;
		const char *file;
		int rc;
		const char *msg;	/* nullptr: no message */
	} cases[] = {
		{ gunzip, "mixed300k.gz", -1, "write error" },
		{ bunzip2, "mixed300k.bz2", -4, "Compressed file ends unexpectedly" },
		{ unlzma, "mixed300k.dict4k.lzma", -1, "LZMA data is corrupt" },
		{ unxz, "mixed300k.xz", -1, "XZ-compressed data is corrupt" },
		{ unlzo, "mixed300k.lzo", -1, nullptr },
		{ unlz4, "mixed300k.lz4", -1, nullptr },
	};
	for (const Case &c : cases) {
		long live = slab_host_live_objects();
		Outcome r = decode(c.fn, slurp(c.file), Mode::Flush, 0, /*short_flush_at=*/0);
		EXPECT_EQ(r.rc, c.rc) << c.file;
		if (c.msg) {
			ASSERT_EQ(r.errors.size(), 1u) << c.file;
			EXPECT_EQ(r.errors[0], c.msg);
		} else {
			EXPECT_TRUE(r.errors.empty()) << c.file;
		}
		EXPECT_EQ(sink.sizes.size(), 1u) << c.file << ": went on after the failed write";
		EXPECT_EQ(slab_host_live_objects(), live) << c.file;
	}
}

/* ---- errors ---- */

Bytes patched(Bytes b, size_t at, std::initializer_list<uint8_t> bytes)
{
	for (uint8_t v : bytes)
		b.at(at++) = v;
	return b;
}

Bytes cut(Bytes b, size_t keep)
{
	b.resize(keep);
	return b;
}

Bytes xored(Bytes b, size_t at, uint8_t mask)
{
	b.at(at) ^= mask;
	return b;
}

Bytes le32(uint32_t v)
{
	return { uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24) };
}

Bytes be32(uint32_t v)
{
	return { uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v) };
}

struct ErrorCase {
	const char *what;
	decompress_fn fn;
	Bytes in;
	Mode mode;
	int rc;
	std::vector<std::string> msgs;	/* exactly these, in order */
};

void check_errors(const std::vector<ErrorCase> &cases)
{
	for (const ErrorCase &c : cases) {
		SCOPED_TRACE(c.what);
		long live = slab_host_live_objects();
		Outcome r = decode(c.fn, c.in, c.mode, 1 << 20);
		EXPECT_EQ(r.rc, c.rc);
		EXPECT_EQ(r.errors, c.msgs);
		EXPECT_EQ(slab_host_live_objects(), live) << "a buffer was not freed";
	}
}

/* A gzip header (no name) followed by the given bytes. */
Bytes gzip_with(uint8_t flags, Bytes body)
{
	Bytes b = { 0x1f, 0x8b, 0x08, flags, 0, 0, 0, 0, 0, 3 };
	return cat(b, body);
}

TEST(Errors, Gunzip)
{
	Bytes gz = slurp("text4097.gz");
	Bytes deflate(gz.begin() + 10, gz.end());
	check_errors({
		{ "nine bytes", gunzip, cut(gz, 9), Mode::Whole, -1, { "Not a gzip file" } },
		{ "1F 9E is routed here but is not gzip", gunzip, patched(gz, 1, { 0x9e }), Mode::Whole,
		  -1, { "Not a gzip file" } },
		{ "not deflate", gunzip, patched(gz, 2, { 0x07 }), Mode::Whole, -1, { "Not a gzip file" } },
		{ "name without its NUL", gunzip, gzip_with(0x08, { 'a', 'b', 'c' }), Mode::Whole, -1,
		  { "header error" } },
		{ "truncated, in memory", gunzip, cut(gz, gz.size() / 2), Mode::Whole, -1, { "read error" } },
		{ "truncated, through fill", gunzip, cut(gz, gz.size() / 2), Mode::FillFlush, -1,
		  { "uncompression error" } },
		{ "reserved block type", gunzip, gzip_with(0, { 0x07, 0, 0 }), Mode::Whole, -1,
		  { "uncompression error" } },
		/* A comment is not passed over: its bytes reach inflate as a stored block with bad lengths. */
		{ "comment flag", gunzip, gzip_with(0x10, cat({ 'h', 'i', 0 }, deflate)), Mode::Whole, -1,
		  { "uncompression error" } },
		{ "extra-field flag", gunzip, gzip_with(0x04, cat({ 6, 0, 'h', 'i' }, deflate)), Mode::Whole,
		  -1, { "uncompression error" } },
	});
	/* in_used is 0 for a header that is not gzip's. */
	Outcome r = decode(gunzip, cut(gz, 9), Mode::Whole, 16);
	EXPECT_EQ(r.in_used, 0);
}

TEST(Errors, GunzipSkipsTheFileName)
{
	Bytes named = slurp("text4097.named.gz");
	ASSERT_TRUE(named[3] & 0x08);
	Outcome r = decode(gunzip, named, Mode::Whole, 4097);
	ASSERT_EQ(r.rc, 0);
	EXPECT_EQ(r.out, slurp("text4097.raw"));
	EXPECT_EQ(r.in_used, (long)named.size());
}

TEST(Errors, Unxz)
{
	Bytes xz = slurp("mixed300k.xz");
	Bytes small = slurp("text4097.xz");
	/* The block's CRC-64 sits before the index; the index CRC-32 before the 12-byte footer. */
	check_errors({
		{ "bad magic", unxz, patched(xz, 0, { 0xfd, 0x38 }), Mode::Whole, -1,
		  { "Input is not in the XZ format (wrong magic bytes)" } },
		{ "bad magic, streamed", unxz, patched(xz, 1, { 0x38 }), Mode::FillFlush, -1,
		  { "Input is not in the XZ format (wrong magic bytes)" } },
		{ "truncated", unxz, cut(xz, xz.size() - 20), Mode::Whole, -1, { "XZ-compressed data is corrupt" } },
		{ "truncated, streamed", unxz, cut(xz, xz.size() / 2), Mode::FillFlush, -1,
		  { "XZ-compressed data is corrupt" } },
		{ "bad index CRC", unxz, xored(small, small.size() - 13, 0x01), Mode::Flush, -1,
		  { "XZ-compressed data is corrupt" } },
		{ "corrupt data", unxz, xored(xz, xz.size() / 2, 0x10), Mode::FillFlush, -1,
		  { "XZ-compressed data is corrupt" } },
		{ "an unsupported filter", unxz, slurp("text4097.arm.xz"), Mode::Whole, -1,
		  { "Input was encoded with settings that are not supported by this XZ decoder" } },
	});
}

TEST(Errors, Lz4)
{
	Bytes lz4 = slurp("text4097.lz4");
	Bytes magic = slurp("empty.lz4");
	long live = slab_host_live_objects();
	/* Argument checks. */
	struct Args {
		const char *what;
		bool in, fill, out, flush;
		const char *msg;
	} args[] = {
		{ "no output", true, false, false, false, "NULL output pointer and no flush function provided" },
		{ "both inputs", true, true, true, false, "Both input pointer and fill function provided," },
		{ "no input", false, false, true, false, "NULL input pointer and missing fill function" },
	};
	for (const Args &a : args) {
		errors.clear();
		src = Source{};
		src.data = &lz4;
		uint8_t out[8192];
		int rc = unlz4(a.in ? lz4.data() : nullptr, (long)lz4.size(), a.fill ? fill_fn : nullptr,
			       a.flush ? flush_fn : nullptr, a.out ? out : nullptr, nullptr, error_fn);
		EXPECT_EQ(rc, -1) << a.what;
		EXPECT_EQ(errors, std::vector<std::string>{ a.msg }) << a.what;
	}
	EXPECT_EQ(slab_host_live_objects(), live);

	check_errors({
		{ "bad magic", unlz4, patched(lz4, 0, { 0x03 }), Mode::Whole, -1, { "invalid header" } },
		{ "3 bytes", unlz4, cut(lz4, 3), Mode::Whole, -1, { "data corrupted" } },
		{ "3 bytes, through fill", unlz4, cut(lz4, 3), Mode::FillFlush, -1, { "data corrupted" } },
		{ "chunk cut short", unlz4, cut(lz4, lz4.size() - 1), Mode::Whole, -1, { "data corrupted" } },
		{ "chunk cut short, through fill", unlz4, cut(lz4, lz4.size() - 1), Mode::FillFlush, -1,
		  { "data corrupted" } },
		{ "a length cut short", unlz4, cat(lz4, { 1, 0 }), Mode::Whole, -1, { "data corrupted" } },
		{ "a length cut short, through fill", unlz4, cat(lz4, { 1, 0 }), Mode::FillFlush, -1,
		  { "data corrupted" } },
		{ "chunk longer than the buffer", unlz4, cat(magic, le32(8421521)), Mode::FillFlush, -1,
		  { "chunk length is longer than allocated" } },
		{ "a literal run past the chunk", unlz4, cat(cat(magic, le32(1)), { 0xf0 }), Mode::Whole, -1,
		  { "Decoding failed" } },
	});
	/* The magic alone is an empty archive. */
	for (Mode mode : { Mode::Whole, Mode::FillFlush }) {
		Outcome r = decode(unlz4, magic, mode, 1);
		EXPECT_EQ(r.rc, 0) << mode_name(mode);
		EXPECT_TRUE(r.errors.empty());
	}
	/* The largest chunk the buffer takes is read (and then found corrupt, not too long). */
	Bytes biggest = cat(cat(magic, le32(8421520)), Bytes(8421520, 0));
	Outcome r = decode(unlz4, biggest, Mode::FillFlush, 0);
	EXPECT_EQ(r.errors, std::vector<std::string>{ "Decoding failed" });
}

/* A minimal lzop header (version 0x0900: no level, no mtime high half, no filter). */
Bytes lzop_header()
{
	Bytes h = { 0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a,
		    0x09, 0x00, 0x20, 0x80, 0x09, 0x00, 0x01 };	/* versions, method */
	h = cat(h, be32(0));		/* flags */
	h = cat(h, Bytes(8, 0));	/* mode, mtime */
	h.push_back(0);			/* no name */
	return cat(h, be32(0));		/* header checksum */
}

TEST(Errors, Lzo)
{
	Bytes lzo = slurp("text4097.lzo");
	Bytes h = lzop_header();
	check_errors({
		{ "bad magic", unlzo, patched(lzo, 1, { 0x4d }), Mode::Whole, -1, { "invalid header" } },
		{ "header cut short", unlzo, cut(lzo, 32), Mode::Whole, -1, { "invalid header" } },
		{ "name past the end", unlzo, cut(lzo, 36), Mode::FillFlush, -1, { "invalid header" } },
		{ "truncated", unlzo, cut(lzo, lzo.size() - 10), Mode::Whole, -1, { "file corrupted" } },
		{ "truncated, through fill", unlzo, cut(lzo, lzo.size() - 10), Mode::FillFlush, -1,
		  { "file corrupted" } },
		{ "no end block", unlzo, cut(lzo, lzo.size() - 4), Mode::FillFlush, -1, { "file corrupted" } },
		{ "block over 256 KiB", unlzo, cat(h, be32(256 * 1024 + 1)), Mode::Whole, -1,
		  { "dest len longer than block size" } },
		{ "compressed length 0", unlzo, cat(cat(cat(h, be32(100)), be32(0)), be32(0)), Mode::Whole, -1,
		  { "file corrupted" } },
		{ "compressed longer than plain", unlzo, cat(cat(cat(h, be32(100)), be32(101)), be32(0)),
		  Mode::Whole, -1, { "file corrupted" } },
		{ "corrupt block", unlzo,
		  cat(cat(cat(cat(h, be32(100)), be32(4)), be32(0)), { 0x11, 0x00, 0x00, 0x00 }), Mode::Whole, -1,
		  { "Compressed data violation" } },
	});
	/* A stored block (equal lengths) is copied as it is, in memory and through fill. */
	Bytes stored = cat(cat(cat(cat(h, be32(5)), be32(5)), be32(0)), { 'h', 'e', 'l', 'l', 'o' });
	stored = cat(stored, be32(0));
	for (Mode mode : { Mode::Whole, Mode::FillFlush }) {
		Outcome r = decode(unlzo, stored, mode, 5);
		ASSERT_EQ(r.rc, 0) << mode_name(mode);
		EXPECT_EQ(r.out, (Bytes{ 'h', 'e', 'l', 'l', 'o' }));
		if (mode == Mode::Whole)
			EXPECT_EQ(r.in_used, (long)stored.size());
	}
	/* The both-given message is lzo's own. */
	errors.clear();
	src = Source{};
	src.data = &lzo;
	uint8_t out[16];
	EXPECT_EQ(unlzo(lzo.data(), (long)lzo.size(), fill_fn, nullptr, out, nullptr, error_fn), -1);
	EXPECT_EQ(errors, std::vector<std::string>{
				  "Both input pointer and fill function provided, don't know what to do" });
}

TEST(Errors, Bunzip2)
{
	Bytes bz = slurp("mixed300k.1.bz2");	/* three blocks */
	Bytes small = slurp("text4097.bz2");
	const Bytes empty_stream = { 'B', 'Z', 'h', '9', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0 };
	check_errors({
		{ "level 0", bunzip2, patched(small, 3, { '0' }), Mode::Whole, -2, {} },
		{ "BZh alone", bunzip2, cut(small, 3), Mode::Whole, -2, {} },
		{ "bad block magic", bunzip2, xored(small, 4, 0x01), Mode::Whole, -2, {} },
		/* The bit after the block CRC. */
		{ "randomised block", bunzip2, xored(small, 14, 0x80), Mode::Whole, -7, {} },
		{ "bad block CRC", bunzip2, xored(small, 10, 0x01), Mode::Flush, -1,
		  { "Data integrity error when decompressing." } },
		{ "bad first block CRC, later blocks intact", bunzip2, xored(bz, 10, 0x01), Mode::FillFlush, -1,
		  { "Data integrity error when decompressing." } },
		{ "bad stream CRC", bunzip2, xored(small, small.size() - 2, 0x01), Mode::Whole, -1,
		  { "Data integrity error when decompressing." } },
	});
	/* Cut anywhere, the stream never succeeds; the input end is not a result of its own. */
	for (size_t keep : { (size_t)20, small.size() / 3, small.size() / 2, small.size() - 3 }) {
		for (Mode mode : { Mode::Whole, Mode::Trickle }) {
			Outcome r = decode(bunzip2, cut(small, keep), mode, 1 << 20);
			EXPECT_LT(r.rc, 0) << keep << " " << mode_name(mode);
			EXPECT_NE(r.rc, -3) << keep;
		}
	}
	/* An end marker straight after the header: nothing, successfully. */
	for (Mode mode : { Mode::Whole, Mode::FillFlush }) {
		Outcome r = decode(bunzip2, empty_stream, mode, 1);
		EXPECT_EQ(r.rc, 0) << mode_name(mode);
		EXPECT_TRUE(r.out.empty() || mode == Mode::Whole);
		EXPECT_TRUE(r.errors.empty());
	}
}

TEST(Bunzip2, RunLengthCounts)
{
	/* Four equal bytes and a count of 0 give 4; with 255, 259 (the "runs" sample has both). */
	Bytes raw = slurp("runs.raw");
	Outcome r = decode(bunzip2, slurp("runs.bz2"), Mode::Trickle, 0);
	ASSERT_EQ(r.rc, 0);
	EXPECT_EQ(r.out, raw);
	const std::string s(raw.begin(), raw.end());
	EXPECT_NE(s.find("|" + std::string(4, 'A' + 4) + "|"), std::string::npos);
	EXPECT_NE(s.find("|" + std::string(259, 'A' + 259 % 26) + "|"), std::string::npos);
}

Bytes with_lzma_header(Bytes b, uint8_t pos, uint32_t dict, uint64_t size)
{
	b.at(0) = pos;
	for (int i = 0; i < 4; i++)
		b.at(1 + i) = uint8_t(dict >> (8 * i));
	for (int i = 0; i < 8; i++)
		b.at(5 + i) = uint8_t(size >> (8 * i));
	return b;
}

TEST(Errors, Unlzma)
{
	Bytes lz = slurp("mixed300k.lzma");
	ASSERT_EQ(lz[0], 93) << "lc 3, lp 0, pb 2";
	uint32_t dict = lz[1] | lz[2] << 8 | lz[3] << 16 | (uint32_t)lz[4] << 24;
	/* The first symbol a match: a range code of all ones decodes every bit as 1. */
	Bytes match_first = with_lzma_header(Bytes(13, 0), 93, 1 << 16, ~0ull);
	match_first = cat(match_first, { 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff });
	check_errors({
		{ "pos 225", unlzma, patched(lz, 0, { 225 }), Mode::Whole, -1, { "bad header" } },
		{ "a match before the first byte", unlzma, match_first, Mode::Whole, -1,
		  { "LZMA data is corrupt" } },
		{ "distances beyond the dictionary", unlzma, with_lzma_header(lz, 93, 4096, ~0ull), Mode::Whole,
		  -1, { "LZMA data is corrupt" } },
	});
	/* Truncated, in the header or the data: "unexpected EOF" (perhaps more than once) and -1. */
	for (auto [keep, mode] : { std::tuple{ (size_t)10, Mode::Whole }, std::tuple{ (size_t)10, Mode::Trickle },
				   std::tuple{ lz.size() / 2, Mode::Whole }, std::tuple{ lz.size() / 2, Mode::FillFlush },
				   std::tuple{ lz.size() / 2, Mode::Trickle } }) {
		Outcome r = decode(unlzma, cut(lz, keep), mode, 300000);
		EXPECT_EQ(r.rc, -1) << mode_name(mode);
		ASSERT_FALSE(r.errors.empty());
		for (const std::string &e : r.errors)
			EXPECT_EQ(e, "unexpected EOF");
	}
	/* A recorded size stops the decode there, without the end marker. */
	Bytes text = slurp("text4097.lzma");
	for (Mode mode : { Mode::Whole, Mode::Flush }) {
		Outcome r = decode(unlzma, with_lzma_header(text, 93, dict, 4097), mode, 4097);
		ASSERT_EQ(r.rc, 0) << mode_name(mode);
		EXPECT_EQ(r.out, slurp("text4097.raw"));
	}
}

/* ---- allocation failures ---- */

TEST(Errors, AllocationFailures)
{
	struct Case {
		decompress_fn fn;
		const char *file;
		Mode mode;
		long allow;	/* allocations that succeed */
		int rc;
		const char *msg;	/* nullptr: none */
	} cases[] = {
		{ gunzip, "text4097.gz", Mode::FillFlush, 0, -1, "Out of memory while allocating output buffer" },
		{ gunzip, "text4097.gz", Mode::FillFlush, 1, -1, "Out of memory while allocating input buffer" },
		{ gunzip, "text4097.gz", Mode::FillFlush, 2, -1, "Out of memory while allocating z_stream" },
		{ gunzip, "text4097.gz", Mode::FillFlush, 3, -1, "Out of memory while allocating workspace" },
		{ unxz, "text4097.xz", Mode::FillFlush, 0, -1, "XZ decompressor ran out of memory" },
		{ unxz, "text4097.xz", Mode::FillFlush, 1, -1, "XZ decompressor ran out of memory" },
		{ unxz, "text4097.xz", Mode::FillFlush, 3, -1, "XZ decompressor ran out of memory" },
		{ bunzip2, "text4097.bz2", Mode::FillFlush, 0, -6, "Could not allocate output buffer" },
		{ bunzip2, "text4097.bz2", Mode::FillFlush, 1, -6, "Could not allocate input buffer" },
		{ bunzip2, "text4097.bz2", Mode::FillFlush, 2, -6, nullptr },
		{ bunzip2, "text4097.bz2", Mode::FillFlush, 3, -6, nullptr },
		{ unlzma, "text4097.lzma", Mode::FillFlush, 0, -1, "Could not allocate input buffer" },
		{ unlzma, "text4097.lzma", Mode::FillFlush, 1, -1, nullptr },
		{ unlzma, "text4097.lzma", Mode::FillFlush, 2, -1, nullptr },
		{ unlzo, "text4097.lzo", Mode::FillFlush, 0, -1, "Could not allocate output buffer" },
		{ unlzo, "text4097.lzo", Mode::FillFlush, 1, -1, "Could not allocate input buffer" },
		{ unlz4, "text4097.lz4", Mode::FillFlush, 0, -1, "Could not allocate output buffer" },
		{ unlz4, "text4097.lz4", Mode::FillFlush, 1, -1, "Could not allocate input buffer" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.file) + " with " + std::to_string(c.allow) + " allocations");
		Bytes in = slurp(c.file);
		long live = slab_host_live_objects();
		Outcome r;
		{
			SlabHostFailAfter fail(c.allow);
			r = decode(c.fn, in, c.mode, 0);
		}
		EXPECT_EQ(r.rc, c.rc);
		if (c.msg)
			EXPECT_EQ(r.errors, std::vector<std::string>{ c.msg });
		else
			EXPECT_TRUE(r.errors.empty());
		EXPECT_EQ(slab_host_live_objects(), live);
	}
}

/* ---- mutated streams ---- */

/*
 * Random damage (flipped bytes, a cut) to real streams, in memory and
 * streamed: no decompressor may read or write out of bounds (ASan), hang,
 * or leak; an integrity-checked stream (xz, bzip2) that still decodes gives
 * the original. VARNO_DECOMPRESS_FUZZ_ROUNDS sets the rounds per stream
 * (a long soak: 100000).
 */
struct FuzzTarget {
	decompress_fn fn;
	const char *file;
	bool checked;		/* a decode that succeeds is the original */
	bool always_reports;	/* a failure always comes with a message */
	/*
	 * LZMA: the header's dictionary size is kept, as a damaged one sizes
	 * a window of up to 4 GiB, which the kernel refuses at once but the
	 * host's sanitizer takes seconds to map.
	 */
	bool keep_dict = false;
};

/* Small dictionaries and blocks: the rounds spend their time decoding. */
const FuzzTarget FUZZ_TARGETS[] = {
	{ gunzip, "text4097.gz", false, true },
	{ gunzip, "runs.gz", false, true },
	{ bunzip2, "text4097.1.bz2", true, false },
	{ bunzip2, "runs.1.bz2", true, false },
	{ unlzma, "text4097.dict4k.lzma", false, false, true },
	{ unlzma, "runs.lp2.lzma", false, false, true },
	{ unxz, "text4097.crc32.xz", true, true },
	{ unxz, "runs.sha256.xz", true, true },
	{ unlzo, "text4097.lzo", false, true },
	{ unlzo, "noise70k.1.lzo", false, true },
	{ unlz4, "text4097.lz4", false, true },
};

class Fuzz : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(Fuzz, MutatedStreams)
{
	long rounds = 25;
	if (const char *env = getenv("VARNO_DECOMPRESS_FUZZ_ROUNDS"))
		rounds = atol(env);
	const FuzzTarget &t = GetParam();
	std::mt19937 rnd(2026);
	Bytes orig = slurp(t.file);
	std::string raw_name = std::string(t.file).substr(0, std::string(t.file).find('.')) + ".raw";
	Bytes raw = slurp(raw_name);
	long live = slab_host_live_objects();
	for (long i = 0; i < rounds; i++) {
		Bytes in = orig;
		int flips = 1 + (int)(rnd() % 4);
		for (int f = 0; f < flips; f++)
			in[rnd() % in.size()] ^= (uint8_t)(1 + rnd() % 255);
		if (t.keep_dict)
			std::copy(orig.begin() + 1, orig.begin() + 5, in.begin() + 1);
		if (rnd() % 4 == 0)
			in.resize(rnd() % in.size());
		/*
		 * Through flush only: a damaged stream can claim more output
		 * than any out_buf the caller sized for it.
		 */
		Mode mode = (i & 1) ? Mode::FillFlush : Mode::Flush;
		Outcome r = decode(t.fn, in, mode, 0);
		ASSERT_LE(r.rc, 0) << t.file << " round " << i;
		if (r.rc == 0 && t.checked) {
			ASSERT_GE(r.out.size(), raw.size());
			EXPECT_TRUE(std::equal(raw.begin(), raw.end(), r.out.begin()))
				<< t.file << " round " << i << ": a damaged stream decoded to other data";
		}
		if (r.rc < 0 && t.always_reports)
			EXPECT_FALSE(r.errors.empty()) << t.file << " round " << i;
	}
	EXPECT_EQ(slab_host_live_objects(), live) << t.file;
}

INSTANTIATE_TEST_SUITE_P(Streams, Fuzz, ::testing::ValuesIn(FUZZ_TARGETS),
			 [](const ::testing::TestParamInfo<FuzzTarget> &info) {
				 std::string n = info.param.file;
				 for (char &c : n)
					 if (!isalnum((unsigned char)c))
						 c = '_';
				 return n;
			 });

} // namespace
