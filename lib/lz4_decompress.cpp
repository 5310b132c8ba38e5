/*
 * The kernel's call on lz4's block decoder.
 */
#include <varno/init.h>
#include <varno/lz4.h>

extern "C" __init int lz4_decompress_unknownoutputsize(const unsigned char *src, size_t src_len,
						unsigned char *dest, size_t *dest_len)
{
	/* lz4 counts in int: a larger block or room is not one it can describe. */
	if (src_len > 0x7FFFFFFF || *dest_len > 0x7FFFFFFF)
		return -1;
	int ret = LZ4_decompress_safe(reinterpret_cast<const char *>(src), reinterpret_cast<char *>(dest),
				      (int)src_len, (int)*dest_len);
	if (ret < 0)
		return -1;
	*dest_len = (size_t)ret;
	return 0;
}
