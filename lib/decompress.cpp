/*
 * The start-up decompressors by the first two bytes of the data.
 */
#include <varno/init.h>
#include <varno/decompress/generic.h>
#include <varno/decompress/bunzip2.h>
#include <varno/decompress/gunzip.h>
#include <varno/decompress/unlz4.h>
#include <varno/decompress/unlzma.h>
#include <varno/decompress/unlzo.h>
#include <varno/decompress/unxz.h>
#include <varno/printk.h>

// The last entry ends the search by its null name, not its magic, so new formats go before it.
extern "C" __initconst const struct compress_format compressed_formats[] = {
	{ { 0x1f, 0x8b }, "gzip", gunzip },
	{ { 0x1f, 0x9e }, "gzip", gunzip },
	{ { 0x42, 0x5a }, "bzip2", bunzip2 },
	{ { 0x5d, 0x00 }, "lzma", unlzma },
	{ { 0xfd, 0x37 }, "xz", unxz },
	{ { 0x89, 0x4c }, "lzo", unlzo },
	{ { 0x02, 0x21 }, "lz4", unlz4 },
	{ { 0, 0 }, nullptr, nullptr },
};

extern "C" __init decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name)
{
	// Both magic bytes are read below, so shorter input is answered like an unknown format, with a
	// null name and function.
	if (len < 2) {
		if (name)
			*name = nullptr;
		return nullptr;
	}

	pr_debug("Compressed data magic: %#.2x %#.2x\n", inbuf[0], inbuf[1]);

	const struct compress_format *cf = compressed_formats;
	// Bytes 0x42 0x5a stop at the bzip2 entry; an unmatched pair stops at the terminator, whose
	// null decompressor is then returned, so callers must test for it.
	while (cf->name && (cf->magic[0] != inbuf[0] || cf->magic[1] != inbuf[1]))
		cf++;
	if (name)
		*name = cf->name;
	return cf->decompressor;
}
