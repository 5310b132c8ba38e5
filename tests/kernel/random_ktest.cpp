/*
 * The entropy pools and the generator: mixing, the entropy accounting
 * (asymptotic credit, limits on debits, the "initialized" transition),
 * the timing credit, the generator's key updates and block counter, and
 * page randomisation. Pools and generators here are private fixtures, so
 * the system's own pools are left alone.
 */
#include <varno/ktest.h>
#include <varno/random.h>
#include <varno/chacha20.h>
#include <varno/jiffies.h>
#include <varno/string.h>
#include <asm/tsc.h>
#include "../../drivers/char/random_internal.h"

namespace {

struct FixturePool {
	u32 words[INPUT_POOL_WORDS];
	struct entropy_store store;

	explicit FixturePool(int shape, bool limit = true)
	{
		memset(words, 0, sizeof(words));
		memset(&store, 0, sizeof(store));
		store.poolinfo = &poolinfo_table[shape];
		store.pool = words;
		store.name = "fixture";
		store.limit = limit;
		spin_lock_init(&store.lock);
	}
};

/* Sign extension: 0xff goes in as all ones, 0x7f as itself. */
void mix_sign_extends(struct ktest *t)
{
	static const struct {
		u8 byte;
		u32 word127;
	} cases[] = {
		/* (w >> 3) ^ twist[w & 7] with w = 0xffffffff and w = 0x7f */
		{ 0xff, 0x1fffffff ^ 0xa00ae278 },
		{ 0x7f, 0x0000000f ^ 0xa00ae278 },
		{ 0x80, (0xffffff80u >> 3) ^ 0x00000000 },
	};
	for (const auto &c : cases) {
		FixturePool p(INPUT_POOL_SHAPE);

		_mix_pool_bytes(&p.store, &c.byte, 1);
		KTEST_EXPECT_EQ(t, p.words[127], c.word127);
		KTEST_EXPECT_EQ(t, p.store.add_ptr, 127);
		KTEST_EXPECT_EQ(t, p.store.input_rotate, 7);
	}
}

/* A full lap of the write position steps the rotation by 14 at word 0. */
void mix_walks_down_and_rotates(struct ktest *t)
{
	FixturePool p(OUTPUT_POOL_SHAPE);
	u8 zeros[32] = {};

	_mix_pool_bytes(&p.store, zeros, 32);
	KTEST_EXPECT_EQ(t, p.store.add_ptr, 0);
	/* 31 steps of 7 and one of 14, modulo 32 */
	KTEST_EXPECT_EQ(t, p.store.input_rotate, (31 * 7 + 14) % 32);
	/* Mixing is a bijection on the pool: all-zero input leaves a zero pool zero. */
	for (int i = 0; i < 32; i++)
		KTEST_EXPECT_EQ(t, p.words[i], 0u);
}

/* The word the mixing rule writes for one byte, every index masked; the position moves on. */
u32 reference_word(const u32 *pool, const struct poolinfo &shape, unsigned int &ptr, unsigned int rot, u8 byte)
{
	static const u32 twist[8] = { 0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
				      0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278 };
	const unsigned int mask = shape.poolwords - 1;
	const int taps[] = { shape.tap1, shape.tap2, shape.tap3, shape.tap4, shape.tap5 };
	u32 w = (u32)(s32)(signed char)byte;

	w = rot ? (w << rot) | (w >> (32 - rot)) : w;
	ptr = (ptr - 1) & mask;
	w ^= pool[ptr];
	for (int tap : taps)
		w ^= pool[(ptr + tap) & mask];
	return (w >> 3) ^ twist[w & 7];
}

/* The mixing rule one byte at a time. */
void reference_mix(u32 *pool, const struct poolinfo &shape, unsigned int &ptr, unsigned int &rot, const u8 *in,
		   unsigned int n)
{
	for (unsigned int b = 0; b < n; b++) {
		u32 w = reference_word(pool, shape, ptr, rot, in[b]);

		pool[ptr] = w;
		rot = (rot + (ptr ? 7 : 14)) & 31;
	}
}

/*
 * Filled pools, every start position and rotations that vary with it, runs
 * that end just before, at and after an index wraps, and runs of several
 * laps: the mixer leaves the same words, position and rotation as the rule
 * taken byte by byte.
 */
void mix_matches_bytewise_rule(struct ktest *t)
{
	static const unsigned int lengths[] = { 1, 2, 7, 8, 16, 25, 26, 33, 129, 300 };
	u8 in[300];
	u32 seed = 0x9e3779b9;
	auto next = [&seed]() {
		seed ^= seed << 13;
		seed ^= seed >> 17;
		seed ^= seed << 5;
		return seed;
	};

	for (u8 &b : in)
		b = (u8)next();
	static const int shapes[] = { INPUT_POOL_SHAPE, OUTPUT_POOL_SHAPE };

	for (int shape : shapes) {
		const struct poolinfo &info = poolinfo_table[shape];
		unsigned int mismatches = 0;

		for (unsigned int start = 0; start < (unsigned int)info.poolwords; start++) {
			for (unsigned int len : lengths) {
				FixturePool p(shape);
				u32 want[INPUT_POOL_WORDS];

				for (int w = 0; w < info.poolwords; w++)
					want[w] = p.words[w] = next();
				unsigned int ptr = start, rot = (start * 5) & 31;

				p.store.add_ptr = (u16)ptr;
				p.store.input_rotate = (u16)rot;
				/* Half the run from the start of the buffer, half from its end, as two calls. */
				_mix_pool_bytes(&p.store, in, (int)(len / 2));
				_mix_pool_bytes(&p.store, in + sizeof(in) - (len - len / 2), (int)(len - len / 2));
				reference_mix(want, info, ptr, rot, in, len / 2);
				reference_mix(want, info, ptr, rot, in + sizeof(in) - (len - len / 2), len - len / 2);
				if (memcmp(want, p.words, info.poolwords * sizeof(u32)) || p.store.add_ptr != ptr ||
				    p.store.input_rotate != rot)
					mismatches++;
			}
		}
		KTEST_EXPECT_EQ(t, mismatches, 0u);
	}
}

/*
 * Device bytes and the time stamp after them are one walk down the input
 * pool: the time goes in below the device bytes, and the position and
 * rotation left behind count both. The words are those of the mixing rule
 * for the device bytes and a time stamp read during the call: the time's
 * bytes are recovered one word at a time (each word has one byte that
 * gives it) and the whole pool checked against the rule. (The pool is the
 * system's own, so an interrupt's mix may slip in between the snapshot and
 * the call: a few tries.)
 */
bool device_randomness_matches_rule(const u8 *buf, unsigned int size)
{
	const struct poolinfo &shape = poolinfo_table[INPUT_POOL_SHAPE];
	static u32 before[INPUT_POOL_WORDS], after[INPUT_POOL_WORDS];
	bool matched = false;

	for (int attempt = 0; attempt < 5 && !matched; attempt++) {
		unsigned int ptr, rot, end_ptr, end_rot;
		{
			SpinLockIrqSave guard(input_pool.lock);
			memcpy(before, input_pool.pool, sizeof(before));
			ptr = input_pool.add_ptr;
			rot = input_pool.input_rotate;
		}
		const unsigned long j0 = jiffies;
		const u64 t0 = get_cycles();
		add_device_randomness(buf, size);
		const u64 t1 = get_cycles();
		const unsigned long j1 = jiffies;
		{
			SpinLockIrqSave guard(input_pool.lock);
			memcpy(after, input_pool.pool, sizeof(after));
			end_ptr = input_pool.add_ptr;
			end_rot = input_pool.input_rotate;
		}

		reference_mix(before, shape, ptr, rot, buf, size);
		u8 time[sizeof(unsigned long)];
		bool found = true;
		for (u8 &byte : time) {
			int b;

			for (b = 0; b < 256; b++) {
				unsigned int at = ptr;

				if (reference_word(before, shape, at, rot, (u8)b) == after[at])
					break;
			}
			found &= b < 256;
			byte = (u8)b;
			reference_mix(before, shape, ptr, rot, &byte, 1);
		}
		unsigned long stamp;
		memcpy(&stamp, time, sizeof(stamp));
		bool in_call = false;
		for (unsigned long j = j0; j <= j1 && !in_call; j++)
			in_call = (stamp ^ j) >= t0 && (stamp ^ j) <= t1;
		matched = found && in_call && !memcmp(before, after, sizeof(after)) && end_ptr == ptr &&
			  end_rot == rot;
	}
	return matched;
}

/* An odd length, and a word (mixed with the time as one run) at a few positions of the pool. */
void device_randomness_walks_on(struct ktest *t)
{
	static const u8 odd[5] = { 1, 2, 0xfe, 4, 0x85 };
	static const u8 word[sizeof(unsigned long)] = { 0x81, 7, 0xff, 0, 0x42, 0x99, 3, 0xc0 };

	KTEST_EXPECT(t, device_randomness_matches_rule(odd, sizeof(odd)));
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT(t, device_randomness_matches_rule(word, sizeof(word)));
}

void credit_is_asymptotic(struct ktest *t)
{
	static const struct {
		int start, bits, want;
	} cases[] = {
		{ 0, 0, 0 },          /* nothing credited, nothing changed */
		{ 0, 4096, 19968 },   /* two passes: 12288 then 7680 */
		{ 0, 1, 6 },          /* 8 eighths at three quarters */
		{ 800, -50, 400 },    /* debits are exact */
		{ 32760, 4096, 32764 }, /* the last eighths fill slowly */
	};
	for (const auto &c : cases) {
		FixturePool p(INPUT_POOL_SHAPE);

		p.store.entropy_count = c.start;
		credit_entropy_bits(&p.store, c.bits);
		KTEST_EXPECT_EQ(t, p.store.entropy_count, c.want);
	}

	FixturePool p(INPUT_POOL_SHAPE);
	int prev = 0;
	for (int i = 0; i < 64; i++) {
		credit_entropy_bits(&p.store, 4096);
		KTEST_EXPECT(t, p.store.entropy_count >= prev);
		KTEST_EXPECT(t, p.store.entropy_count <= 32768);
		prev = p.store.entropy_count;
	}
	KTEST_EXPECT(t, prev > 32768 - 8);
}

/* "initialized" is set once more than 128 bits were credited in total, and stays. */
void credit_initializes_once(struct ktest *t)
{
	FixturePool p(OUTPUT_POOL_SHAPE);

	credit_entropy_bits(&p.store, 100);
	credit_entropy_bits(&p.store, 28);
	KTEST_EXPECT_EQ(t, p.store.initialized, 0u);
	KTEST_EXPECT_EQ(t, p.store.entropy_total, 128);
	credit_entropy_bits(&p.store, 1);
	KTEST_EXPECT_EQ(t, p.store.initialized, 1u);
	KTEST_EXPECT_EQ(t, p.store.entropy_total, 0);
	credit_entropy_bits(&p.store, -1);
	KTEST_EXPECT_EQ(t, p.store.initialized, 1u);
}

/* The running total stops at the largest int: a pool credited for ever must not wrap it negative. */
void credit_total_saturates(struct ktest *t)
{
	static const struct {
		int start, bits, want;
	} cases[] = {
		{ INT_MAX - 10, 11, INT_MAX },
		{ INT_MAX - 10, 0x0fffffff, INT_MAX }, /* the largest credit a user may give */
		{ INT_MAX, 1, INT_MAX },
		{ INT_MAX - 10, 10, INT_MAX },
		{ INT_MAX, -5, INT_MAX - 5 },
	};
	for (const auto &c : cases) {
		FixturePool p(OUTPUT_POOL_SHAPE);

		p.store.initialized = 1;
		p.store.entropy_count = 8192; /* full, as such a pool is */
		p.store.entropy_total = c.start;
		credit_entropy_bits(&p.store, c.bits);
		KTEST_EXPECT_EQ(t, p.store.entropy_total, c.want);
		KTEST_EXPECT_EQ(t, p.store.entropy_count, c.bits < 0 ? 8192 + 8 * c.bits : 8192);
	}
}

void account_limits_debits(struct ktest *t)
{
	static const struct {
		bool limit;
		int count;
		size_t nbytes;
		int min, reserved;
		size_t granted;
		int left;
	} cases[] = {
		{ true, 800, 20, 0, 0, 12, 800 - 12 * 64 }, /* 100 bits cover 12 bytes */
		{ true, 800, 20, 16, 0, 0, 800 },           /* fewer than min: nothing, estimate kept */
		{ true, 800, 20, 0, 4, 8, 800 - 8 * 64 },   /* reserved bytes stay */
		{ true, 800, 5, 0, 0, 5, 800 - 5 * 64 },
		{ true, 63, 1, 0, 0, 0, 63 },               /* less than a byte */
		{ true, 800, 20, 0, 20, 0, 800 },           /* all of it reserved */
		{ false, 800, 20, 0, 0, 20, 0 },            /* unlimited: served, estimate floors at 0 */
	};
	for (const auto &c : cases) {
		FixturePool p(INPUT_POOL_SHAPE, c.limit);

		p.store.entropy_count = c.count;
		KTEST_EXPECT_EQ(t, account(&p.store, c.nbytes, c.min, c.reserved), c.granted);
		KTEST_EXPECT_EQ(t, p.store.entropy_count, c.left);
	}
}

/* Extraction debits the estimate and changes the pool (the hash is fed back). */
void extract_debits_and_stirs(struct ktest *t)
{
	FixturePool p(OUTPUT_POOL_SHAPE);
	u32 before[OUTPUT_POOL_WORDS];
	u8 a[16], b[16];

	p.store.entropy_count = 16 * 64;
	memcpy(before, p.words, sizeof(before));
	KTEST_EXPECT_EQ(t, extract_entropy(&p.store, a, 16, 0, 0), 16);
	KTEST_EXPECT_EQ(t, p.store.entropy_count, 0);
	KTEST_EXPECT(t, memcmp(before, p.words, sizeof(before)) != 0);
	/* Nothing left to cover a request: a limited pool gives nothing. */
	KTEST_EXPECT_EQ(t, extract_entropy(&p.store, b, 16, 0, 0), 0);
	/* Without accounting, two extractions differ. */
	KTEST_EXPECT_EQ(t, _extract_entropy(&p.store, b, 16), 16);
	KTEST_EXPECT(t, memcmp(a, b, sizeof(a)) != 0);
}

/* The smallest delta, halved, earns fls() bits, at most 11. */
void timing_credit(struct ktest *t)
{
	static const struct {
		unsigned long delta;
		int bits;
	} cases[] = {
		{ 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 2 }, { 1023, 10 }, { 1024, 11 }, { 4096, 11 }, { ~0UL, 11 },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, timer_delta_bits(c.delta), c.bits);
}

struct FixtureCrng {
	struct crng_state crng;

	FixtureCrng()
	{
		memset(&crng, 0, sizeof(crng));
		spin_lock_init(&crng.lock);
		crng.init_time = jiffies;
	}
};

/* Handed-out bytes' successors become the next key; too short a tail draws a fresh block. */
void backtrack_protect_rekeys(struct ktest *t)
{
	static const struct {
		int used;
		bool fresh;
		int from;
	} cases[] = {
		{ 0, false, 0 }, { 30, false, 32 }, { 32, false, 32 }, { 33, true, 0 }, { 40, true, 0 }, { 64, true, 0 },
	};
	for (const auto &c : cases) {
		FixtureCrng f;
		u8 tmp[CHACHA20_BLOCK_SIZE], orig[CHACHA20_BLOCK_SIZE];

		for (int i = 0; i < CHACHA20_BLOCK_SIZE; i++)
			tmp[i] = orig[i] = (u8)(i + 1);
		_crng_backtrack_protect(&f.crng, tmp, c.used);
		KTEST_EXPECT_EQ(t, memcmp(tmp, orig, sizeof(tmp)) != 0, c.fresh);
		KTEST_EXPECT_EQ(t, memcmp(&f.crng.state[4], tmp + c.from, CHACHA20_KEY_SIZE), 0);
	}
}

void block_counter_carries(struct ktest *t)
{
	FixtureCrng f;
	u8 out[CHACHA20_BLOCK_SIZE];

	f.crng.state[12] = 0xfffffffe;
	f.crng.state[13] = 7;
	_extract_crng(&f.crng, out);
	KTEST_EXPECT_EQ(t, f.crng.state[12], 0xffffffffu);
	KTEST_EXPECT_EQ(t, f.crng.state[13], 7u);
	_extract_crng(&f.crng, out);
	KTEST_EXPECT_EQ(t, f.crng.state[12], 0u);
	KTEST_EXPECT_EQ(t, f.crng.state[13], 8u);
}

void get_random_bytes_differs(struct ktest *t)
{
	u8 a[100], b[100];
	u32 key[8];

	get_random_bytes(a, sizeof(a));
	get_random_bytes(b, sizeof(b));
	KTEST_EXPECT(t, memcmp(a, b, sizeof(a)) != 0);
	/* Even an empty request moves the key on. */
	struct crng_state *crng = select_crng();
	memcpy(key, &crng->state[4], sizeof(key));
	get_random_bytes(a, 0);
	KTEST_EXPECT(t, memcmp(key, &crng->state[4], sizeof(key)) != 0);
}

void randomize_page_bounds(struct ktest *t)
{
	static const struct {
		unsigned long start, range, lo, hi;
		bool both_ends; /* few enough pages that 64 draws hit both ends */
	} cases[] = {
		{ 0x1001, 0x3000, 0x2000, 0x3000, true },  /* start rounded up, two whole pages left */
		{ 0x1000, 0xfff, 0x1000, 0x1000, true },   /* no whole page */
		{ 0x1001, 0x10, 0x2000, 0x2000, true },    /* range ends before the next boundary */
		{ 0x400000, 0x10000, 0x400000, 0x40f000, false },
		{ ~0UL - 0x2fff, 0x10000, ~0UL - 0x2fff, ~0UL - 0x1fff, true }, /* clipped at the top */
	};
	for (const auto &c : cases) {
		bool seen_lo = false, seen_hi = false;

		for (int i = 0; i < 64; i++) {
			unsigned long v = randomize_page(c.start, c.range);

			KTEST_EXPECT(t, v >= c.lo && v <= c.hi);
			KTEST_EXPECT_EQ(t, v & 0xfff, 0ul);
			seen_lo |= v == c.lo;
			seen_hi |= v == c.hi;
		}
		if (c.both_ends)
			KTEST_EXPECT(t, seen_lo && seen_hi);
	}
}

} // namespace

KTEST_SUITE(random, KTEST_CASE(mix_sign_extends), KTEST_CASE(mix_walks_down_and_rotates),
	    KTEST_CASE(mix_matches_bytewise_rule),
	    KTEST_CASE(device_randomness_walks_on),
	    KTEST_CASE(credit_is_asymptotic), KTEST_CASE(credit_initializes_once),
	    KTEST_CASE(credit_total_saturates), KTEST_CASE(account_limits_debits),
	    KTEST_CASE(extract_debits_and_stirs), KTEST_CASE(timing_credit),
	    KTEST_CASE(backtrack_protect_rekeys), KTEST_CASE(block_counter_carries),
	    KTEST_CASE(get_random_bytes_differs), KTEST_CASE(randomize_page_bounds));
