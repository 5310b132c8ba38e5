/*
 * STAND-IN: the start-up decompressors. Until they are linked, compressed
 * segments of an initial root file system are recognised by their magic
 * bytes but not decoded: the unpacker reports "compression method %s not
 * configured" with the method's name. The real decompress_method overrides
 * this weak one.
 */
#include <varno/compiler.h>
#include <varno/decompress/generic.h>

static constinit const struct {
	unsigned char magic[2];
	const char *name;
} known_methods[] = {
	{ { 0x1f, 0x8b }, "gzip" }, { { 0x1f, 0x9e }, "gzip" }, { { 0x42, 0x5a }, "bzip2" },
	{ { 0x5d, 0x00 }, "lzma" }, { { 0xfd, 0x37 }, "xz" },   { { 0x89, 0x4c }, "lzo" },
	{ { 0x02, 0x21 }, "lz4" },
};

extern "C" __weak decompress_fn decompress_method(const unsigned char *inbuf, long len,
						  const char **name)
{
	const char *found = nullptr;

	if (len >= 2) {
		for (const auto &m : known_methods) {
			if (inbuf[0] == m.magic[0] && inbuf[1] == m.magic[1]) {
				found = m.name;
				break;
			}
		}
	}
	if (name)
		*name = found;
	return nullptr;
}
