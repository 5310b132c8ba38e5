/*
 * bunzip2: the bzip2 decoder (Burrows-Wheeler transform, move-to-front,
 * Huffman and run-length coding, a CRC-32 per block and per stream). One
 * block is decoded at a time into an intermediate buffer and handed out in
 * 4 KiB parts.
 */
#include <varno/init.h>
#include <varno/decompress/bunzip2.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

namespace {

constexpr int MAX_GROUPS = 6;
constexpr int GROUP_SIZE = 50;		/* symbols per Huffman table choice */
constexpr int MAX_HUFCODE_BITS = 20;
constexpr int MAX_SYMBOLS = 258;
constexpr int SYMBOL_RUNA = 0;
constexpr int SYMBOL_RUNB = 1;
constexpr int BZ_IOBUF_SIZE = 4096;
constexpr int MAX_SELECTORS = 32768;

/* Results; the negative ones are errors. */
constexpr int RETVAL_OK = 0;
constexpr int RETVAL_LAST_BLOCK = -1;
constexpr int RETVAL_NOT_BZIP_DATA = -2;
constexpr int RETVAL_UNEXPECTED_INPUT_EOF = -3;
constexpr int RETVAL_UNEXPECTED_OUTPUT_EOF = -4;
constexpr int RETVAL_DATA_ERROR = -5;
constexpr int RETVAL_OUT_OF_MEMORY = -6;
constexpr int RETVAL_OBSOLETE_INPUT = -7;

struct group_data {
	/* Indexed by code length (from 1); limit has a sentinel past maxLen. */
	int limit[MAX_HUFCODE_BITS + 1];
	int base[MAX_HUFCODE_BITS];
	int permute[MAX_SYMBOLS];
	int minLen, maxLen;
};

struct bunzip_data {
	/* State of the block being written out. */
	int writeCopies, writePos, writeRunCountdown, writeCount, writeCurrent;
	long (*fill)(void *, unsigned long);
	long inbufCount, inbufPos;
	unsigned char *inbuf;
	unsigned int inbufBitCount, inbufBits;
	unsigned int crc32Table[256], headerCRC, totalCRC, writeCRC;
	unsigned int *dbuf, dbufSize;
	unsigned char selectors[MAX_SELECTORS];
	struct group_data groups[MAX_GROUPS];
	int io_error;
	int byteCount[256];
	unsigned char symToByte[256], mtfSymbol[256];
};

/* The next n (at most 32) bits, most significant first; zeros once the input has ended. */
__always_inline unsigned int get_bits(struct bunzip_data *bd, unsigned char bits_wanted)
{
	unsigned int bits = 0;

	while (bd->inbufBitCount < bits_wanted) {
		if (bd->inbufPos == bd->inbufCount) {
			if (bd->io_error)
				return 0;
			long got = bd->fill(bd->inbuf, BZ_IOBUF_SIZE);
			bd->inbufPos = 0;
			if (got <= 0) {
				/* An empty buffer: every later read stops here too. */
				bd->inbufCount = 0;
				bd->io_error = RETVAL_UNEXPECTED_INPUT_EOF;
				return 0;
			}
			bd->inbufCount = got;
		}
		/* Keep the reservoir within 32 bits. */
		if (bd->inbufBitCount >= 24) {
			bits = bd->inbufBits & ((1u << bd->inbufBitCount) - 1);
			bits_wanted -= (unsigned char)bd->inbufBitCount;
			bits <<= bits_wanted;
			bd->inbufBitCount = 0;
		}
		bd->inbufBits = (bd->inbufBits << 8) | bd->inbuf[bd->inbufPos++];
		bd->inbufBitCount += 8;
	}

	bd->inbufBitCount -= bits_wanted;
	bits |= (unsigned int)(((u64)bd->inbufBits >> bd->inbufBitCount) & ((1ull << bits_wanted) - 1));
	return bits;
}

/* The code lengths of one group into its decoding tables. */
__init void build_group_tables(struct group_data *hufGroup, const unsigned char *length, int symCount)
{
	int minLen = 32, maxLen = 0;
	for (int i = 0; i < symCount; i++) {
		if (length[i] > maxLen)
			maxLen = length[i];
		if (length[i] < minLen)
			minLen = length[i];
	}
	hufGroup->minLen = minLen;
	hufGroup->maxLen = maxLen;

	/* Index from 1: base[minLen] and limit[minLen] are the first entries used. */
	int *base = hufGroup->base - 1;
	int *limit = hufGroup->limit - 1;

	int temp[MAX_HUFCODE_BITS + 1];
	int pp = 0;
	for (int i = minLen; i <= maxLen; i++) {
		temp[i] = limit[i] = 0;
		for (int t = 0; t < symCount; t++)
			if (length[t] == i)
				hufGroup->permute[pp++] = t;
	}
	for (int i = 0; i < symCount; i++)
		temp[length[i]]++;

	pp = 0;
	int t = 0;
	for (int i = minLen; i < maxLen; i++) {
		pp += temp[i];
		limit[i] = (pp << (maxLen - i)) - 1;
		pp <<= 1;
		t += temp[i];
		base[i + 1] = pp - t;
	}
	limit[maxLen + 1] = 0x7FFFFFFF;	/* sentinel */
	limit[maxLen] = pp + temp[maxLen] - 1;
	base[minLen] = 0;
}

/* Reads and undoes the Huffman/MTF/RLE stages of one block into dbuf. */
__init int get_next_block(struct bunzip_data *bd)
{
	struct group_data *hufGroup = nullptr;
	int *base = nullptr, *limit = nullptr;
	unsigned char uc, length[MAX_SYMBOLS], *selectors = bd->selectors;
	unsigned int *dbuf = bd->dbuf;
	unsigned int dbufSize = bd->dbufSize;
	int i, j, t, runPos, symCount, symTotal, nSelectors, byteCount[256];
	int origPtr, dbufCount, selector, nextSym;
	unsigned int kk;

	/* Block or end-of-stream magic, and the CRC that goes with it. */
	i = (int)get_bits(bd, 24);
	j = (int)get_bits(bd, 24);
	bd->headerCRC = get_bits(bd, 32);
	if (i == 0x177245 && j == 0x385090)
		return RETVAL_LAST_BLOCK;
	if (i != 0x314159 || j != 0x265359)
		return RETVAL_NOT_BZIP_DATA;

	if (get_bits(bd, 1))
		return RETVAL_OBSOLETE_INPUT;
	origPtr = (int)get_bits(bd, 24);
	if ((unsigned int)origPtr >= dbufSize)
		return RETVAL_DATA_ERROR;

	/* Which byte values occur: 16 ranges of 16. */
	t = (int)get_bits(bd, 16);
	symTotal = 0;
	for (i = 0; i < 16; i++) {
		if (t & (1 << (15 - i))) {
			int k = (int)get_bits(bd, 16);
			for (j = 0; j < 16; j++)
				if (k & (1 << (15 - j)))
					bd->symToByte[symTotal++] = (unsigned char)(16 * i + j);
		}
	}

	int groupCount = (int)get_bits(bd, 3);
	if (groupCount < 2 || groupCount > MAX_GROUPS)
		return RETVAL_DATA_ERROR;

	/* The table choices, unary-coded through a move-to-front list. */
	nSelectors = (int)get_bits(bd, 15);
	if (!nSelectors)
		return RETVAL_DATA_ERROR;
	unsigned char mtfGroups[MAX_GROUPS];
	for (i = 0; i < groupCount; i++)
		mtfGroups[i] = (unsigned char)i;
	for (i = 0; i < nSelectors; i++) {
		for (j = 0; get_bits(bd, 1); j++)
			if (j + 1 >= groupCount)
				return RETVAL_DATA_ERROR;	/* no group that far down */
		uc = mtfGroups[j];
		for (; j; j--)
			mtfGroups[j] = mtfGroups[j - 1];
		mtfGroups[0] = selectors[i] = uc;
	}

	/* Code lengths, delta-coded, of RUNA, RUNB, the literals and the end symbol. */
	symCount = symTotal + 2;
	for (j = 0; j < groupCount; j++) {
		t = (int)get_bits(bd, 5) - 1;
		for (i = 0; i < symCount; i++) {
			for (;;) {
				if ((unsigned int)t > (MAX_HUFCODE_BITS - 1))
					return RETVAL_DATA_ERROR;
				/* 0: done; 10: one longer; 11: one shorter. */
				int k = (int)get_bits(bd, 2);
				if (k < 2) {
					bd->inbufBitCount++;	/* only one of the two bits was used */
					break;
				}
				t += (((k + 1) & 2) - 1);
			}
			length[i] = (unsigned char)(t + 1);
		}
		build_group_tables(&bd->groups[j], length, symCount);
	}

	/* The block's symbols. */
	for (i = 0; i < 256; i++) {
		byteCount[i] = 0;
		bd->mtfSymbol[i] = (unsigned char)i;
	}
	runPos = dbufCount = symCount = selector = 0;
	t = 0;
	for (;;) {
		/* Every GROUP_SIZE symbols the next table. */
		if (!symCount--) {
			symCount = GROUP_SIZE - 1;
			if (selector >= nSelectors)
				return RETVAL_DATA_ERROR;
			hufGroup = bd->groups + selectors[selector++];
			base = hufGroup->base - 1;
			limit = hufGroup->limit - 1;
		}

		/*
		 * Take maxLen bits at once (bytes straight from the buffer
		 * while they are there), then give back what the code did not
		 * use.
		 */
		while (bd->inbufBitCount < (unsigned int)hufGroup->maxLen) {
			if (bd->inbufPos == bd->inbufCount) {
				j = (int)get_bits(bd, (unsigned char)hufGroup->maxLen);
				goto got_huff_bits;
			}
			bd->inbufBits = (bd->inbufBits << 8) | bd->inbuf[bd->inbufPos++];
			bd->inbufBitCount += 8;
		}
		bd->inbufBitCount -= (unsigned int)hufGroup->maxLen;
		/*
		 * Bits given back after the input ended can leave more held
		 * than there are: they read as zeros (the 64-bit shift).
		 */
		j = (int)(((u64)bd->inbufBits >> bd->inbufBitCount) & ((1u << hufGroup->maxLen) - 1));
got_huff_bits:
		i = hufGroup->minLen;
		while (j > limit[i])
			++i;
		if (i > hufGroup->maxLen)
			return RETVAL_DATA_ERROR;
		bd->inbufBitCount += (unsigned int)(hufGroup->maxLen - i);
		if ((unsigned int)((j >> (hufGroup->maxLen - i)) - base[i]) >= MAX_SYMBOLS)
			return RETVAL_DATA_ERROR;
		nextSym = hufGroup->permute[(j >> (hufGroup->maxLen - i)) - base[i]];

		/* RUNA and RUNB: a run length in bijective base 2. */
		if ((unsigned int)nextSym <= SYMBOL_RUNB) {
			if (!runPos) {
				runPos = 1;
				t = 0;
			}
			t += (runPos << nextSym);
			runPos <<= 1;
			/* No run this long fits a block (and the sum cannot overflow). */
			if (runPos > (int)dbufSize)
				return RETVAL_DATA_ERROR;
			continue;
		}

		/* The first other symbol ends a run: repeat the front byte t times. */
		if (runPos) {
			runPos = 0;
			if (dbufCount + t >= (int)dbufSize)
				return RETVAL_DATA_ERROR;
			uc = bd->symToByte[bd->mtfSymbol[0]];
			byteCount[uc] += t;
			while (t--)
				dbuf[dbufCount++] = uc;
		}

		if (nextSym > symTotal)
			break;	/* end of block */

		/* Move-to-front position nextSym - 1. */
		if (dbufCount >= (int)dbufSize)
			return RETVAL_DATA_ERROR;
		i = nextSym - 1;
		uc = bd->mtfSymbol[i];
		for (; i > 0; i--)
			bd->mtfSymbol[i] = bd->mtfSymbol[i - 1];
		bd->mtfSymbol[0] = uc;
		uc = bd->symToByte[uc];
		byteCount[uc]++;
		dbuf[dbufCount++] = (unsigned int)uc;
	}

	/*
	 * Inverse Burrows-Wheeler transform: each entry gets the position of
	 * the byte that follows it above its own byte.
	 */
	j = 0;
	for (i = 0; i < 256; i++) {
		kk = (unsigned int)(j + byteCount[i]);
		byteCount[i] = j;
		j = (int)kk;
	}
	for (i = 0; i < dbufCount; i++) {
		uc = (unsigned char)(dbuf[i] & 0xff);
		dbuf[byteCount[uc]] |= ((unsigned int)i << 8);
		byteCount[uc]++;
	}

	/*
	 * The chain starts at the origin entry: its next-position field is the
	 * first byte out, its own byte only the "previous" of the first run
	 * comparison.
	 */
	if (dbufCount) {
		if (origPtr >= dbufCount)
			return RETVAL_DATA_ERROR;
		unsigned int origin = dbuf[origPtr];
		bd->writePos = (int)(origin >> 8);
		bd->writeCurrent = (int)(origin & 0xff);
		bd->writeRunCountdown = 5;
	}
	bd->writeCount = dbufCount;
	return RETVAL_OK;
}

/* Up to len bytes of output into outbuf; the count, or a result <= 0. */
__init int read_bunzip(struct bunzip_data *bd, unsigned char *outbuf, int len)
{
	const unsigned int *dbuf;
	int pos, xcurrent, previous, gotcount;

	if (bd->writeCount < 0)
		return bd->writeCount;

	gotcount = 0;
	dbuf = bd->dbuf;
	pos = bd->writePos;
	xcurrent = bd->writeCurrent;

	/* Continue the block being written. */
	if (bd->writeCopies) {
		--bd->writeCopies;
		for (;;) {
			if (gotcount >= len) {
				bd->writePos = pos;
				bd->writeCurrent = xcurrent;
				bd->writeCopies++;
				return len;
			}
			outbuf[gotcount++] = (unsigned char)xcurrent;
			bd->writeCRC = (bd->writeCRC << 8) ^ bd->crc32Table[(bd->writeCRC >> 24) ^ (unsigned int)xcurrent];
			if (bd->writeCopies) {
				--bd->writeCopies;
				continue;
			}
decode_next_byte:
			if (!bd->writeCount--)
				break;
			previous = xcurrent;
			pos = (int)dbuf[pos];
			xcurrent = pos & 0xff;
			pos >>= 8;
			/*
			 * After four equal bytes the next is a count of extra
			 * copies of the last one.
			 */
			if (--bd->writeRunCountdown) {
				if (xcurrent != previous)
					bd->writeRunCountdown = 4;
			} else {
				bd->writeCopies = xcurrent;
				xcurrent = previous;
				bd->writeRunCountdown = 5;
				if (!bd->writeCopies)
					goto decode_next_byte;
				--bd->writeCopies;
			}
		}
		/* The block is out: check its CRC and fold it into the stream's. */
		bd->writeCRC = ~bd->writeCRC;
		bd->totalCRC = ((bd->totalCRC << 1) | (bd->totalCRC >> 31)) ^ bd->writeCRC;
		if (bd->writeCRC != bd->headerCRC) {
			bd->totalCRC = bd->headerCRC + 1;
			return RETVAL_LAST_BLOCK;
		}
	}

	/* The next block. */
	/*
	 * At the end marker the bytes of this call are returned, and the
	 * stored end (-1) by the next call; a stream without any block thus
	 * ends with 0 here.
	 */
	int rc = get_next_block(bd);
	if (rc) {
		bd->writeCount = rc;
		return rc != RETVAL_LAST_BLOCK ? rc : gotcount;
	}
	bd->writeCRC = 0xffffffffu;
	pos = bd->writePos;
	xcurrent = bd->writeCurrent;
	goto decode_next_byte;
}

__init long nofill(void *, unsigned long)
{
	return -1;
}

__always_inline void report(void (*error)(char *), const char *msg)
{
	if (error)
		error(const_cast<char *>(msg));
}

/* The decoder for the stream in inbuf (or pulled through fill): its header read. */
__init int start_bunzip(struct bunzip_data **bdp, void *inbuf, long len, long (*fill)(void *, unsigned long))
{
	auto *bd = static_cast<struct bunzip_data *>(kzalloc(sizeof(struct bunzip_data), GFP_KERNEL));
	if (!bd)
		return RETVAL_OUT_OF_MEMORY;
	*bdp = bd;
	bd->inbufCount = len;
	bd->inbuf = static_cast<unsigned char *>(inbuf);
	bd->fill = fill ? fill : nofill;

	/* CRC-32, most significant bit first. */
	for (unsigned int i = 0; i < 256; i++) {
		unsigned int c = i << 24;
		for (int j = 8; j; j--)
			c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : (c << 1);
		bd->crc32Table[i] = c;
	}

	/* "BZh" and the level, '1'..'9'. */
	unsigned int i = get_bits(bd, 32);
	if ((i - 0x425a6831u) > 8)
		return RETVAL_NOT_BZIP_DATA;
	bd->dbufSize = 100000 * (i - 0x425a6830u);
	bd->dbuf = static_cast<unsigned int *>(vmalloc(bd->dbufSize * sizeof(int)));
	if (!bd->dbuf)
		return RETVAL_OUT_OF_MEMORY;
	return RETVAL_OK;
}

} // namespace

extern "C" __init int bunzip2(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
		       long (*flush)(void *, unsigned long), unsigned char *outbuf, long *pos,
		       void (*error)(char *x))
{
	struct bunzip_data *bd = nullptr;
	int i = -1;
	unsigned char *inbuf = buf;
	unsigned char *out = outbuf;
	bool own_out = false;

	if (flush) {
		out = static_cast<unsigned char *>(kmalloc(BZ_IOBUF_SIZE, GFP_KERNEL));
		own_out = true;
	}
	if (!out) {
		report(error, "Could not allocate output buffer");
		return RETVAL_OUT_OF_MEMORY;
	}
	if (!buf)
		inbuf = static_cast<unsigned char *>(kmalloc(BZ_IOBUF_SIZE, GFP_KERNEL));
	if (!inbuf) {
		report(error, "Could not allocate input buffer");
		i = RETVAL_OUT_OF_MEMORY;
		goto exit_0;
	}

	i = start_bunzip(&bd, inbuf, len, fill);
	if (!i) {
		for (;;) {
			i = read_bunzip(bd, out, BZ_IOBUF_SIZE);
			if (i <= 0)
				break;
			if (!flush)
				out += i;
			else if (i != flush(out, (unsigned long)i)) {
				i = RETVAL_UNEXPECTED_OUTPUT_EOF;
				break;
			}
		}
	}

	/* The stream CRC from the end marker against the one of the blocks. */
	if (i == RETVAL_LAST_BLOCK) {
		if (bd->headerCRC != bd->totalCRC) {
			report(error, "Data integrity error when decompressing.");
			i = -1;
		} else {
			i = RETVAL_OK;
		}
	} else if (i == RETVAL_UNEXPECTED_OUTPUT_EOF) {
		report(error, "Compressed file ends unexpectedly");
	}

	if (bd) {
		vfree(bd->dbuf);
		if (pos)
			*pos = bd->inbufPos;
		kfree(bd);
	}
	if (!buf)
		kfree(inbuf);
exit_0:
	if (own_out)
		kfree(out);
	return i;
}
