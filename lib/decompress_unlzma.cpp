/*
 * unlzma: the LZMA "alone" format (a 13-byte header, then one LZMA stream).
 * A range decoder over a 64 KiB input buffer, the standard probability
 * model, and an output window that is either the caller's whole output
 * buffer or a circular dictionary flushed as it fills.
 */
#include <varno/init.h>
#include <varno/decompress/unlzma.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

namespace {

__always_inline void report(void (*error)(char *), const char *msg)
{
	if (error)
		error(const_cast<char *>(msg));
}

__init long nofill(void *, unsigned long)
{
	return -1;
}

struct __attribute__((packed)) lzma_header {
	u8 pos;
	u32 dict_size;
	u64 dst_size;
};
static_assert(sizeof(lzma_header) == 13);

constexpr int LZMA_IOBUF_SIZE = 0x10000;

/* The range decoder. */
constexpr int RC_TOP_BITS = 24;
constexpr int RC_MOVE_BITS = 5;
constexpr int RC_MODEL_TOTAL_BITS = 11;

struct rc {
	long (*fill)(void *, unsigned long);
	u8 *ptr;
	u8 *buffer;
	u8 *buffer_end;
	long buffer_size;
	u32 code;
	u32 range;
	u32 bound;
	void (*error)(char *);
};

/* Refill; an empty or failed read is reported and leaves the buffer empty. */
__init void rc_read(struct rc *rc)
{
	rc->buffer_size = rc->fill(rc->buffer, LZMA_IOBUF_SIZE);
	if (rc->buffer_size <= 0)
		report(rc->error, "unexpected EOF");
	rc->ptr = rc->buffer;
	rc->buffer_end = rc->buffer + (rc->buffer_size > 0 ? rc->buffer_size : 0);
}

__init void rc_init(struct rc *rc, long (*fill)(void *, unsigned long), u8 *buffer, long buffer_size)
{
	rc->fill = fill ? fill : nofill;
	rc->buffer = buffer;
	rc->buffer_size = buffer_size;
	rc->buffer_end = buffer + buffer_size;
	rc->ptr = buffer;
	rc->code = 0;
	rc->range = 0xFFFFFFFF;
}

/*
 * The next input byte. An input that has run out reads as zeros: the main
 * loop ends the decode when it sees the empty buffer.
 */
__always_inline u8 rc_next_byte(struct rc *rc)
{
	if (rc->ptr >= rc->buffer_end) {
		rc_read(rc);
		if (rc->ptr >= rc->buffer_end)
			return 0;
	}
	return *rc->ptr++;
}

__init void rc_init_code(struct rc *rc)
{
	for (int i = 0; i < 5; i++)
		rc->code = (rc->code << 8) | rc_next_byte(rc);
}

__always_inline void rc_do_normalize(struct rc *rc)
{
	rc->range <<= 8;
	rc->code = (rc->code << 8) | rc_next_byte(rc);
}

__always_inline void rc_normalize(struct rc *rc)
{
	if (rc->range < (1u << RC_TOP_BITS))
		rc_do_normalize(rc);
}

__always_inline bool rc_is_bit_0(struct rc *rc, u16 *p)
{
	rc_normalize(rc);
	rc->bound = *p * (rc->range >> RC_MODEL_TOTAL_BITS);
	return rc->code < rc->bound;
}

__always_inline void rc_update_bit_0(struct rc *rc, u16 *p)
{
	rc->range = rc->bound;
	*p += ((1 << RC_MODEL_TOTAL_BITS) - *p) >> RC_MOVE_BITS;
}

__always_inline void rc_update_bit_1(struct rc *rc, u16 *p)
{
	rc->range -= rc->bound;
	rc->code -= rc->bound;
	*p -= *p >> RC_MOVE_BITS;
}

/* One bit at probability *p, shifted into *symbol. */
__always_inline int rc_get_bit(struct rc *rc, u16 *p, int *symbol)
{
	if (rc_is_bit_0(rc, p)) {
		rc_update_bit_0(rc, p);
		*symbol *= 2;
		return 0;
	}
	rc_update_bit_1(rc, p);
	*symbol = *symbol * 2 + 1;
	return 1;
}

__always_inline int rc_direct_bit(struct rc *rc)
{
	rc_normalize(rc);
	rc->range >>= 1;
	if (rc->code >= rc->range) {
		rc->code -= rc->range;
		return 1;
	}
	return 0;
}

/* A bit tree of num_levels levels: the value it codes. */
__always_inline int rc_bit_tree_decode(struct rc *rc, u16 *p, int num_levels)
{
	int symbol = 1;
	for (int i = num_levels; i; i--)
		rc_get_bit(rc, p + symbol, &symbol);
	return symbol - (1 << num_levels);
}

/* The probability model's layout. */
constexpr int LZMA_NUM_POS_BITS_MAX = 4;
constexpr int LZMA_LEN_NUM_LOW_BITS = 3;
constexpr int LZMA_LEN_NUM_MID_BITS = 3;
constexpr int LZMA_LEN_NUM_HIGH_BITS = 8;
constexpr int LZMA_LEN_NUM_LOW_SYMBOLS = 1 << LZMA_LEN_NUM_LOW_BITS;
constexpr int LZMA_LEN_NUM_MID_SYMBOLS = 1 << LZMA_LEN_NUM_MID_BITS;
constexpr int LZMA_LEN_NUM_HIGH_SYMBOLS = 1 << LZMA_LEN_NUM_HIGH_BITS;
constexpr int LZMA_LEN_CHOICE = 0;
constexpr int LZMA_LEN_CHOICE_2 = 1;
constexpr int LZMA_LEN_LOW = 2;
constexpr int LZMA_LEN_MID = LZMA_LEN_LOW + (LZMA_LEN_NUM_LOW_SYMBOLS << LZMA_NUM_POS_BITS_MAX);
constexpr int LZMA_LEN_HIGH = LZMA_LEN_MID + (LZMA_LEN_NUM_MID_SYMBOLS << LZMA_NUM_POS_BITS_MAX);
constexpr int LZMA_NUM_LEN_PROBS = LZMA_LEN_HIGH + LZMA_LEN_NUM_HIGH_SYMBOLS;
constexpr int LZMA_NUM_STATES = 12;
constexpr int LZMA_NUM_LIT_STATES = 7;
constexpr int LZMA_START_POS_MODEL_INDEX = 4;
constexpr int LZMA_END_POS_MODEL_INDEX = 14;
constexpr int LZMA_NUM_FULL_DISTANCES = 1 << (LZMA_END_POS_MODEL_INDEX >> 1);
constexpr int LZMA_NUM_POS_SLOT_BITS = 6;
constexpr int LZMA_NUM_LEN_TO_POS_STATES = 4;
constexpr int LZMA_NUM_ALIGN_BITS = 4;
constexpr int LZMA_MATCH_MIN_LEN = 2;

constexpr int LZMA_IS_MATCH = 0;
constexpr int LZMA_IS_REP = LZMA_IS_MATCH + (LZMA_NUM_STATES << LZMA_NUM_POS_BITS_MAX);
constexpr int LZMA_IS_REP_G0 = LZMA_IS_REP + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_G1 = LZMA_IS_REP_G0 + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_G2 = LZMA_IS_REP_G1 + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_0_LONG = LZMA_IS_REP_G2 + LZMA_NUM_STATES;
constexpr int LZMA_POS_SLOT = LZMA_IS_REP_0_LONG + (LZMA_NUM_STATES << LZMA_NUM_POS_BITS_MAX);
constexpr int LZMA_SPEC_POS = LZMA_POS_SLOT + (LZMA_NUM_LEN_TO_POS_STATES << LZMA_NUM_POS_SLOT_BITS);
constexpr int LZMA_ALIGN = LZMA_SPEC_POS + LZMA_NUM_FULL_DISTANCES - LZMA_END_POS_MODEL_INDEX;
constexpr int LZMA_LEN_CODER = LZMA_ALIGN + (1 << LZMA_NUM_ALIGN_BITS);
constexpr int LZMA_REP_LEN_CODER = LZMA_LEN_CODER + LZMA_NUM_LEN_PROBS;
constexpr int LZMA_LITERAL = LZMA_REP_LEN_CODER + LZMA_NUM_LEN_PROBS;
static_assert(LZMA_IS_REP == 192 && LZMA_POS_SLOT == 432 && LZMA_SPEC_POS == 688 &&
	      LZMA_ALIGN == 802 && LZMA_LEN_CODER == 818 && LZMA_REP_LEN_CODER == 1332 &&
	      LZMA_LITERAL == 1846);

struct writer {
	u8 *buffer;
	u8 previous_byte;
	size_t buffer_pos;
	size_t global_pos;
	long (*flush)(void *, unsigned long);
	struct lzma_header *header;
	/*
	 * The buffer is a dictionary-sized window that wraps: with flush, and
	 * for a window allocated here (smaller than the output when the
	 * dictionary is). Only the caller's buffer without flush is linear.
	 */
	bool circular;
};

struct cstate {
	int state;
	u32 rep0, rep1, rep2, rep3;	/* distances plus 1 */
};

__always_inline size_t get_pos(const struct writer *wr)
{
	return wr->global_pos + wr->buffer_pos;
}

__always_inline u8 peek_old_byte(const struct writer *wr, u32 offs)
{
	/* The decoder never asks for more than it has written (see decode_match). */
	if (!wr->circular) {
		while (offs > wr->header->dict_size)
			offs -= wr->header->dict_size;
		return wr->buffer[wr->buffer_pos - offs];
	}
	u32 pos = (u32)wr->buffer_pos - offs;
	while (pos >= wr->header->dict_size)
		pos += wr->header->dict_size;
	return wr->buffer[pos];
}

/* Stores a byte; false when a full window could not be flushed. */
__always_inline bool write_byte(struct writer *wr, u8 byte)
{
	wr->buffer[wr->buffer_pos++] = wr->previous_byte = byte;
	if (wr->circular && wr->buffer_pos == wr->header->dict_size) {
		wr->buffer_pos = 0;
		wr->global_pos += wr->header->dict_size;
		if (wr->flush &&
		    wr->flush(wr->buffer, wr->header->dict_size) != (long)wr->header->dict_size)
			return false;
	}
	return true;
}

__always_inline bool copy_byte(struct writer *wr, u32 offs)
{
	return write_byte(wr, peek_old_byte(wr, offs));
}

/* Copies len bytes from distance rep0; false on a failed flush or a match running past dst_size. */
__always_inline bool copy_bytes(struct writer *wr, u32 rep0, int len)
{
	do {
		if (!copy_byte(wr, rep0))
			return false;
		len--;
	} while (len != 0 && wr->buffer_pos < wr->header->dst_size);
	return len == 0;
}

/* A match length: 0..271 from the (plain or repeated-match) length coder. */
__always_inline int decode_len(struct rc *rc, u16 *prob_len, int pos_state)
{
	u16 *prob = prob_len + LZMA_LEN_CHOICE;
	int offset, num_bits;

	if (rc_is_bit_0(rc, prob)) {
		rc_update_bit_0(rc, prob);
		prob = prob_len + LZMA_LEN_LOW + (pos_state << LZMA_LEN_NUM_LOW_BITS);
		offset = 0;
		num_bits = LZMA_LEN_NUM_LOW_BITS;
	} else {
		rc_update_bit_1(rc, prob);
		prob = prob_len + LZMA_LEN_CHOICE_2;
		if (rc_is_bit_0(rc, prob)) {
			rc_update_bit_0(rc, prob);
			prob = prob_len + LZMA_LEN_MID + (pos_state << LZMA_LEN_NUM_MID_BITS);
			offset = LZMA_LEN_NUM_LOW_SYMBOLS;
			num_bits = LZMA_LEN_NUM_MID_BITS;
		} else {
			rc_update_bit_1(rc, prob);
			prob = prob_len + LZMA_LEN_HIGH;
			offset = LZMA_LEN_NUM_LOW_SYMBOLS + LZMA_LEN_NUM_MID_SYMBOLS;
			num_bits = LZMA_LEN_NUM_HIGH_BITS;
		}
	}
	return offset + rc_bit_tree_decode(rc, prob, num_bits);
}

/* A literal at the current position. */
__always_inline bool decode_literal(struct writer *wr, struct rc *rc, struct cstate *cst, u16 *p, int lc,
		    u32 literal_pos_mask)
{
	u16 *prob = p + LZMA_LITERAL +
		    0x300 * ((((u32)get_pos(wr) & literal_pos_mask) << lc) + (wr->previous_byte >> (8 - lc)));
	int mi = 1;

	if (cst->state >= LZMA_NUM_LIT_STATES) {
		/* After a match: follow the byte at rep0 while the bits agree. */
		int match_byte = peek_old_byte(wr, cst->rep0);
		do {
			match_byte <<= 1;
			int bit = match_byte & 0x100;
			u16 *prob_lit = prob + 0x100 + bit + mi;
			if (rc_get_bit(rc, prob_lit, &mi) != !!bit)
				break;
		} while (mi < 0x100);
	}
	while (mi < 0x100)
		rc_get_bit(rc, prob + mi, &mi);

	if (cst->state < 4)
		cst->state = 0;
	else if (cst->state < 10)
		cst->state -= 3;
	else
		cst->state -= 6;
	return write_byte(wr, (u8)mi);
}

enum match_result { MATCH_OK, MATCH_END, MATCH_CORRUPT };

/* A match (new or repeated) at the current position. */
__always_inline match_result decode_match(struct writer *wr, struct rc *rc, struct cstate *cst, u16 *p, int pos_state)
{
	u16 *prob = p + LZMA_IS_REP + cst->state;
	u16 *prob_len;
	int len;

	if (rc_is_bit_0(rc, prob)) {
		/* A new match. */
		rc_update_bit_0(rc, prob);
		cst->rep3 = cst->rep2;
		cst->rep2 = cst->rep1;
		cst->rep1 = cst->rep0;
		cst->state = cst->state < LZMA_NUM_LIT_STATES ? 0 : 3;
		prob_len = p + LZMA_LEN_CODER;
	} else {
		rc_update_bit_1(rc, prob);
		prob = p + LZMA_IS_REP_G0 + cst->state;
		if (rc_is_bit_0(rc, prob)) {
			rc_update_bit_0(rc, prob);
			prob = p + LZMA_IS_REP_0_LONG + (cst->state << LZMA_NUM_POS_BITS_MAX) + pos_state;
			if (rc_is_bit_0(rc, prob)) {
				/* One byte from rep0. */
				rc_update_bit_0(rc, prob);
				cst->state = cst->state < LZMA_NUM_LIT_STATES ? 9 : 11;
				if (cst->rep0 > get_pos(wr))
					return MATCH_CORRUPT;
				return copy_byte(wr, cst->rep0) ? MATCH_OK : MATCH_CORRUPT;
			}
			rc_update_bit_1(rc, prob);
		} else {
			u32 distance;
			rc_update_bit_1(rc, prob);
			prob = p + LZMA_IS_REP_G1 + cst->state;
			if (rc_is_bit_0(rc, prob)) {
				rc_update_bit_0(rc, prob);
				distance = cst->rep1;
			} else {
				rc_update_bit_1(rc, prob);
				prob = p + LZMA_IS_REP_G2 + cst->state;
				if (rc_is_bit_0(rc, prob)) {
					rc_update_bit_0(rc, prob);
					distance = cst->rep2;
				} else {
					rc_update_bit_1(rc, prob);
					distance = cst->rep3;
					cst->rep3 = cst->rep2;
				}
				cst->rep2 = cst->rep1;
			}
			cst->rep1 = cst->rep0;
			cst->rep0 = distance;
		}
		cst->state = cst->state < LZMA_NUM_LIT_STATES ? 8 : 11;
		prob_len = p + LZMA_REP_LEN_CODER;
	}

	len = decode_len(rc, prob_len, pos_state);

	if (cst->state < 4) {
		/* A new match: its distance. */
		cst->state += LZMA_NUM_LIT_STATES;
		int len_state = len < LZMA_NUM_LEN_TO_POS_STATES - 1 ? len : LZMA_NUM_LEN_TO_POS_STATES - 1;
		prob = p + LZMA_POS_SLOT + (len_state << LZMA_NUM_POS_SLOT_BITS);
		int pos_slot = rc_bit_tree_decode(rc, prob, LZMA_NUM_POS_SLOT_BITS);
		if (pos_slot >= LZMA_START_POS_MODEL_INDEX) {
			int num_bits = (pos_slot >> 1) - 1;
			cst->rep0 = 2 | ((u32)pos_slot & 1);
			if (pos_slot < LZMA_END_POS_MODEL_INDEX) {
				cst->rep0 <<= num_bits;
				prob = p + LZMA_SPEC_POS + cst->rep0 - pos_slot - 1;
			} else {
				num_bits -= LZMA_NUM_ALIGN_BITS;
				while (num_bits--)
					cst->rep0 = (cst->rep0 << 1) | (u32)rc_direct_bit(rc);
				prob = p + LZMA_ALIGN;
				cst->rep0 <<= LZMA_NUM_ALIGN_BITS;
				num_bits = LZMA_NUM_ALIGN_BITS;
			}
			/* The low bits, least significant first. */
			int i = 1, mi = 1;
			while (num_bits--) {
				if (rc_get_bit(rc, prob + mi, &mi))
					cst->rep0 |= (u32)i;
				i <<= 1;
			}
		} else {
			cst->rep0 = (u32)pos_slot;
		}
		if (++cst->rep0 == 0)
			return MATCH_END;	/* distance 0xFFFFFFFF: the end marker */
		if (cst->rep0 > wr->header->dict_size)
			return MATCH_CORRUPT;
	}
	/*
	 * No match reaches before the start of the output (a repeated
	 * distance can be one no match has set yet).
	 */
	if (cst->rep0 > get_pos(wr))
		return MATCH_CORRUPT;

	return copy_bytes(wr, cst->rep0, len + LZMA_MATCH_MIN_LEN) ? MATCH_OK : MATCH_CORRUPT;
}

} // namespace

extern "C" __init int unlzma(unsigned char *buf, long in_len, long (*fill)(void *, unsigned long),
		      long (*flush)(void *, unsigned long), unsigned char *output, long *posp,
		      void (*error)(char *x))
{
	struct lzma_header header;
	int lc, pb, lp;
	u32 pos_state_mask, literal_pos_mask;
	u16 *p = nullptr;
	struct rc rc;
	struct cstate cst;
	struct writer wr;
	unsigned char *inbuf;
	int ret = -1;
	bool corrupt = false;

	rc.error = error;

	if (buf) {
		inbuf = buf;
	} else {
		inbuf = static_cast<unsigned char *>(kmalloc(LZMA_IOBUF_SIZE, GFP_KERNEL));
		if (!inbuf) {
			report(error, "Could not allocate input buffer");
			return -1;
		}
	}

	rc_init(&rc, fill, inbuf, buf ? in_len : 0);

	wr.header = &header;
	wr.flush = flush;
	wr.global_pos = 0;
	wr.previous_byte = 0;
	wr.buffer_pos = 0;
	wr.buffer = nullptr;
	wr.circular = flush || !output;

	cst.state = 0;
	cst.rep0 = cst.rep1 = cst.rep2 = cst.rep3 = 1;

	for (size_t i = 0; i < sizeof(header); i++)
		reinterpret_cast<u8 *>(&header)[i] = rc_next_byte(&rc);
	/* A header cut short is not one (its zeros would decode as an empty stream). */
	if (rc.buffer_size <= 0)
		goto exit_in;

	if (header.pos >= 9 * 5 * 5) {
		report(error, "bad header");
		goto exit_in;
	}
	{
		int mi = header.pos;
		lc = mi % 9;
		mi /= 9;
		lp = mi % 5;
		pb = mi / 5;
	}
	pos_state_mask = (1u << pb) - 1;
	literal_pos_mask = (1u << lp) - 1;

	/* The header is little-endian, as is this machine. */
	if (header.dict_size == 0)
		header.dict_size = 1;

	if (output) {
		wr.buffer = output;
	} else {
		u64 size = header.dst_size < header.dict_size ? header.dst_size : header.dict_size;
		wr.buffer = static_cast<u8 *>(vmalloc((unsigned long)size));
		if (!wr.buffer)
			goto exit_in;
	}

	{
		unsigned long num_probs = LZMA_LITERAL + (0x300ul << (lc + lp));
		p = static_cast<u16 *>(vmalloc(num_probs * sizeof(*p)));
		if (!p)
			goto exit_out;
		for (unsigned long i = 0; i < num_probs; i++)
			p[i] = (1 << RC_MODEL_TOTAL_BITS) >> 1;
	}

	rc_init_code(&rc);
	if (rc.buffer_size <= 0)
		goto exit_probs;

	while (get_pos(&wr) < header.dst_size) {
		int pos_state = (int)(get_pos(&wr) & pos_state_mask);
		u16 *prob = p + LZMA_IS_MATCH + (cst.state << LZMA_NUM_POS_BITS_MAX) + pos_state;
		if (rc_is_bit_0(&rc, prob)) {
			rc_update_bit_0(&rc, prob);
			if (!decode_literal(&wr, &rc, &cst, p, lc, literal_pos_mask)) {
				corrupt = true;
				break;
			}
		} else {
			rc_update_bit_1(&rc, prob);
			match_result m = decode_match(&wr, &rc, &cst, p, pos_state);
			if (m == MATCH_END)
				break;
			if (m == MATCH_CORRUPT) {
				corrupt = true;
				break;
			}
		}
		if (rc.buffer_size <= 0)
			goto exit_probs;
	}
	if (corrupt) {
		report(error, "LZMA data is corrupt");
		goto exit_probs;
	}

	if (posp)
		*posp = rc.ptr - rc.buffer;
	if (!wr.flush || (long)wr.buffer_pos == wr.flush(wr.buffer, wr.buffer_pos))
		ret = 0;

exit_probs:
	vfree(p);
exit_out:
	if (!output)
		vfree(wr.buffer);
exit_in:
	if (!buf)
		kfree(inbuf);
	return ret;
}
