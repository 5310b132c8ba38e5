/*
 * unlz4: the lz4 legacy frame (a magic, then chunks of one LZ4 block each,
 * each at most 8 MiB decoded), through lz4's block decoder.
 */
#include <varno/init.h>
#include <varno/decompress/unlz4.h>
#include <varno/lz4.h>
#include <varno/vmalloc.h>

namespace {

constexpr long LZ4_CHUNK_SIZE = 8 << 20;	/* decoded bytes per chunk at most */
// Sized for the worst case, a chunk that would not compress, so a valid chunk fits the input
// buffer whole.
constexpr long LZ4_IN_SIZE = lz4_compressbound(LZ4_CHUNK_SIZE);
constexpr u32 ARCHIVE_MAGICNUMBER = 0x184C2102;

__always_inline u32 le32_at(const unsigned char *p)
{
	// Byte by byte, so p needs no alignment: 02 21 4C 18 gives 0x184C2102. The casts keep the
	// shift by 24 out of signed int.
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

__always_inline void report(void (*error)(char *), const char *msg)
{
	if (error)
		error(const_cast<char *>(msg));
}

} // namespace

extern "C" __init int unlz4(unsigned char *input, long in_len, long (*fill)(void *, unsigned long),
		     long (*flush)(void *, unsigned long), unsigned char *output, long *posp,
		     void (*error)(char *x))
{
	int ret = -1;
	// These stay null for buffers the caller owns, so the exit path frees only what was allocated
	// here.
	unsigned char *inp_start = nullptr;
	unsigned char *outp_start = nullptr;
	unsigned char *inp, *outp;
	long size = in_len;	/* input left, without fill */
	u32 chunksize;

	if (output) {
		outp = output;
	} else if (!flush) {
		report(error, "NULL output pointer and no flush function provided");
		return -1;
	} else {
		outp = outp_start = static_cast<unsigned char *>(vmalloc(LZ4_CHUNK_SIZE));
		if (!outp) {
			report(error, "Could not allocate output buffer");
			return -1;
		}
	}

	if (input && fill) {
		report(error, "Both input pointer and fill function provided,");
		goto exit_out;
	} else if (input) {
		inp = input;
	} else if (!fill) {
		report(error, "NULL input pointer and missing fill function");
		goto exit_out;
	} else {
		inp = inp_start = static_cast<unsigned char *>(vmalloc(LZ4_IN_SIZE));
		if (!inp) {
			report(error, "Could not allocate input buffer");
			goto exit_out;
		}
	}

	if (posp)
		*posp = 0;

	// With fill, each read lands at the start of inp, which never moves; without it, inp and size
	// step through the caller's buffer together.
	if (fill)
		size = fill(inp, 4);
	if (size < 4) {
		report(error, "data corrupted");
		goto exit_in;
	}
	if (le32_at(inp) != ARCHIVE_MAGICNUMBER) {
		report(error, "invalid header");
		goto exit_in;
	}
	if (!fill) {
		inp += 4;
		size -= 4;
	}
	if (posp)
		*posp += 4;

	for (;;) {
		if (fill) {
			// Zero here, between chunks, is the normal end of input; a read of 1 to 3 bytes or a
			// negative result is an error.
			size = fill(inp, 4);
			if (size == 0)
				break;
		} else if (size == 0) {
			/* The input ended right after a magic of a concatenated archive. */
			break;
		}
		if (size < 4) {
			report(error, "data corrupted");
			goto exit_in;
		}
		chunksize = le32_at(inp);
		if (!fill) {
			inp += 4;
			size -= 4;
		}
		if (posp)
			*posp += 4;
		if (chunksize == ARCHIVE_MAGICNUMBER)
			continue;

		if (fill) {
			// Must come before the fill, which would otherwise write past the input buffer.
			if (chunksize > (u32)LZ4_IN_SIZE) {
				report(error, "chunk length is longer than allocated");
				goto exit_in;
			}
			size = fill(inp, chunksize);
			if (size < (long)chunksize) {
				report(error, "data corrupted");
				goto exit_in;
			}
		} else if ((long)chunksize > size) {
			/* The chunk would run past the end of the input. */
			report(error, "data corrupted");
			goto exit_in;
		}

		// Capacity going in, decoded length coming out, so it is set again for each chunk.
		size_t dest_len = LZ4_CHUNK_SIZE;
		ret = lz4_decompress_unknownoutputsize(inp, chunksize, outp, &dest_len);
		if (ret < 0) {
			report(error, "Decoding failed");
			goto exit_in;
		}
		// Back to failure, so that a short flush or an error in a later chunk does not return the
		// decoder's result.
		ret = -1;
		if (flush && flush(outp, dest_len) != (long)dest_len)
			goto exit_in;
		// The caller's buffer collects the chunks end to end; the one allocated here is reused
		// after each flush.
		if (output)
			outp += dest_len;
		if (posp)
			*posp += chunksize;

		if (!fill) {
			size -= chunksize;
			if (size == 0)
				break;
			inp += chunksize;
		}
	}
	ret = 0;

exit_in:
	vfree(inp_start);
exit_out:
	vfree(outp_start);
	return ret;
}
