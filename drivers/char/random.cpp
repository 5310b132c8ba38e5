/*
 * The random-number service: two entropy pools that collect unpredictable
 * events of the machine and keep an estimate of what they hold, and the
 * ChaCha20 generator, seeded from the input pool, that serves the kernel's
 * random numbers, /dev/urandom and getrandom.
 *
 * The input pool gathers interrupt, input, disk and device events; the
 * blocking pool is topped up from it and serves /dev/random. Entropy
 * estimates are kept in eighths of a bit and change only by
 * compare-and-exchange. The generator moves through three levels: not
 * initialised, fast-initialised from 64 bytes of early interrupt timing, and
 * fully seeded from 128 bits of input-pool entropy.
 */
#include "random_internal.h"
#include <varno/random.h>
#include <varno/chacha20.h>
#include <varno/cryptohash.h>
#include <varno/export.h>
#include <varno/fcntl.h>
#include <varno/genhd.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/locallock_inline.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/nodemask.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/topology.h>
#include <varno/trace_events_random.h>
#include <varno/uaccess.h>
#include <varno/utsname.h>
#include <asm/archrandom.h>
#include <asm/tsc.h>

extern "C" {

/* 4096 bits: x^128 + x^104 + x^76 + x^51 + x^25 + x + 1 */
constexpr struct poolinfo INPUT_POOL_INFO = { 12, 128, 512, 4096, 32768, 104, 76, 51, 25, 1 };

const struct poolinfo poolinfo_table[2] = {
	INPUT_POOL_INFO,
	/* 1024 bits: x^32 + x^26 + x^19 + x^14 + x^7 + x + 1 */
	{ 10, 32, 128, 1024, 8192, 26, 19, 14, 7, 1 },
};

int random_read_wakeup_bits = 64;
int random_write_wakeup_bits = 896;
int random_min_urandom_seed = 60;

DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);
struct fasync_struct *fasync;

int crng_init;
int crng_init_cnt;

void push_to_pool(struct work_struct *work);

} // extern "C"

namespace {

constinit u32 input_pool_data[INPUT_POOL_WORDS];
constinit u32 blocking_pool_data[OUTPUT_POOL_WORDS];

/* CRC-32 remainders of the 3-bit values under the reflected polynomial 0xedb88320. */
constexpr u32 TWIST_TABLE[8] = { 0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
				 0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278 };

inline u32 rol32(u32 v, unsigned int s) { return (v << (s & 31)) | (v >> ((32 - s) & 31)); }

/* A seeding word: RDSEED once, else RDRAND, else the time-stamp counter. */
unsigned long seed_word(void)
{
	unsigned long v;

	if (arch_get_random_seed_long(&v) || arch_get_random_long(&v))
		return v;
	return get_cycles();
}

} // namespace

extern "C" {

struct entropy_store input_pool = {
	.poolinfo = &poolinfo_table[INPUT_POOL_SHAPE],
	.pool = input_pool_data,
	.name = "input",
	.pull = nullptr,
	.push_work = {},
	.last_pulled = 0,
	.lock = __SPIN_LOCK_UNLOCKED(input_pool.lock),
	.add_ptr = 0,
	.input_rotate = 0,
	.entropy_count = 0,
	.entropy_total = 0,
	.initialized = 0,
	.limit = 1,
	.last_data_init = 0,
	.last_data = {},
};

struct entropy_store blocking_pool = {
	.poolinfo = &poolinfo_table[OUTPUT_POOL_SHAPE],
	.pool = blocking_pool_data,
	.name = "blocking",
	.pull = &input_pool,
	.push_work = __WORK_INITIALIZER(blocking_pool.push_work, push_to_pool),
	.last_pulled = 0,
	.lock = __SPIN_LOCK_UNLOCKED(blocking_pool.lock),
	.add_ptr = 0,
	.input_rotate = 0,
	.entropy_count = 0,
	.entropy_total = 0,
	.initialized = 0,
	.limit = 1,
	.last_data_init = 0,
	.last_data = {},
};

DEFINE_TRACE(add_device_randomness);
DEFINE_TRACE(add_disk_randomness);
DEFINE_TRACE(add_input_randomness);
DEFINE_TRACE(credit_entropy_bits);
DEFINE_TRACE(debit_entropy);
DEFINE_TRACE(push_to_pool);
DEFINE_TRACE(extract_entropy);
DEFINE_TRACE(extract_entropy_user);
DEFINE_TRACE(get_random_bytes);
DEFINE_TRACE(get_random_bytes_arch);
DEFINE_TRACE(mix_pool_bytes);
DEFINE_TRACE(mix_pool_bytes_nolock);
DEFINE_TRACE(xfer_secondary_pool);
DEFINE_TRACE(random_read);
DEFINE_TRACE(urandom_read);

/* ---- Mixing ---- */

extern "C++" {
namespace {

/*
 * The mixer's walk over a pool, its position and rotation kept in
 * registers from one run of bytes to the next: a caller that mixes two
 * buffers in a row loads and stores them once.
 *
 * Each byte reads the word below the last one written and the words at
 * the taps above it, and all six walk down by one a byte. Until one of
 * them has passed word 0 none of them wraps, so such a run of bytes
 * addresses each tap's word at a fixed distance from the written one,
 * without an add and a mask a tap.
 */

/* Where the words of a run lie, for the run's first byte writing word at0. */
struct run_layout {
	/* The lowest of the six words: the run ends, at the latest, when it is reached. */
	unsigned long low;
	/* Each tap's word, counted from the written one. */
	long d1, d2, d3, d4, d5;
};

constexpr run_layout layout_of(const struct poolinfo &shape, unsigned long at0)
{
	const unsigned long mask = shape.poolwords - 1;
	const unsigned long at[5] = { (at0 + shape.tap1) & mask, (at0 + shape.tap2) & mask, (at0 + shape.tap3) & mask,
				      (at0 + shape.tap4) & mask, (at0 + shape.tap5) & mask };
	unsigned long low = at0;

	for (unsigned long a : at)
		low = a < low ? a : low;
	return { low,
		 (long)at[0] - (long)at0,
		 (long)at[1] - (long)at0,
		 (long)at[2] - (long)at0,
		 (long)at[3] - (long)at0,
		 (long)at[4] - (long)at0 };
}

/* The input pool's layouts, one row a write position: its mixes look them up. */
struct run_row {
	u8 low;
	s8 d[5];
};

struct input_run_rows {
	run_row row[INPUT_POOL_WORDS];

	constexpr input_run_rows() : row()
	{
		for (unsigned long at0 = 0; at0 < INPUT_POOL_WORDS; at0++) {
			const run_layout l = layout_of(INPUT_POOL_INFO, at0);

			row[at0] = { (u8)l.low, { (s8)l.d1, (s8)l.d2, (s8)l.d3, (s8)l.d4, (s8)l.d5 } };
		}
	}
};

static_assert(INPUT_POOL_INFO.poolwords == INPUT_POOL_WORDS && INPUT_POOL_INFO.poolwords <= 128,
	      "a row's distances fit in signed bytes");
constexpr input_run_rows INPUT_RUNS;

template <bool InputShape>
struct pool_mixer {
	u32 *const pool;
	/* Word-sized, so that an index needs no widening before it addresses the pool. */
	/* A copy, read once: the stores into the pool could otherwise be taken to change it. */
	const struct poolinfo shape;
	const unsigned long wordmask;
	unsigned long i;
	unsigned int rot;

	__always_inline explicit pool_mixer(struct entropy_store *r)
		: pool(r->pool), shape(InputShape ? INPUT_POOL_INFO : *r->poolinfo), wordmask(shape.poolwords - 1),
		  i(r->add_ptr), rot(r->input_rotate)
	{
	}

	__always_inline run_layout layout(unsigned long at0) const
	{
		if constexpr (InputShape) {
			const run_row &row = INPUT_RUNS.row[at0];

			return { row.low, row.d[0], row.d[1], row.d[2], row.d[3], row.d[4] };
		} else {
			return layout_of(shape, at0);
		}
	}

	__always_inline void mix(const void *in, int nbytes)
	{
		const signed char *bytes = (const signed char *)in;
		unsigned long left = nbytes > 0 ? (unsigned long)nbytes : 0;

		while (left) {
			const unsigned long at0 = (i - 1) & wordmask;
			const run_layout l = layout(at0);
			/* Up to the byte that reaches the lowest word: the next one wraps. */
			const unsigned long run = left <= l.low ? left : l.low + 1;
			u32 *p = pool + at0 + 1;
			u32 *const end = p - run;

			left -= run;
			auto one_byte = [&]() __attribute__((always_inline)) {
				p--;
				/* The byte is sign-extended on purpose: 0xff mixes as all ones. */
				u32 w = rol32((u32)(s32)*bytes++, rot);

				w ^= p[0] ^ p[l.d1] ^ p[l.d2] ^ p[l.d3] ^ p[l.d4] ^ p[l.d5];
				*p = (w >> 3) ^ TWIST_TABLE[w & 7];
				/*
				 * A wider step after a full lap keeps the rotations
				 * from lining up; no byte before the run's last can
				 * write word 0. Only the low five bits count (rol32
				 * takes them alone): they are cut to those when stored.
				 */
				rot += 7;
			};
			/* Two bytes a turn of the loop, after the odd one. */
			if (run & 1)
				one_byte();
			while (p != end) {
				one_byte();
				one_byte();
			}
			i = (unsigned long)(end - pool);
			if (!i)
				rot += 7;
		}
	}

	__always_inline void store(struct entropy_store *r) const
	{
		r->add_ptr = (u16)i;
		r->input_rotate = (u16)(rot & 31);
	}
};

} // namespace
} // extern "C++"

void _mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes)
{
	if (r->poolinfo == &poolinfo_table[INPUT_POOL_SHAPE]) {
		pool_mixer<true> m(r);

		m.mix(in, nbytes);
		m.store(r);
	} else {
		pool_mixer<false> m(r);

		m.mix(in, nbytes);
		m.store(r);
	}
}

void __mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes)
{
	lockdep_assert_held(&r->lock);
	trace_mix_pool_bytes_nolock(r->name, nbytes, _RET_IP_);
	_mix_pool_bytes(r, in, nbytes);
}

void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes)
{
	trace_mix_pool_bytes(r->name, nbytes, _RET_IP_);
	SpinLockIrqSave guard(r->lock);
	_mix_pool_bytes(r, in, nbytes);
}

/* ---- Accounting ---- */

void credit_entropy_bits(struct entropy_store *r, int nbits)
{
	const int pool_size = r->poolinfo->poolfracbits;
	int nfrac = nbits << ENTROPY_SHIFT;
	int orig, entropy_count;

	if (!nbits)
		return;

	auto count = AtomicRef(r->entropy_count);
	do {
		entropy_count = orig = count.load(MemoryOrder::Relaxed);
		if (nfrac < 0) {
			entropy_count += nfrac;
		} else {
			/*
			 * Credit asymptotically: each pass adds three quarters of
			 * the credit scaled by the free part of the pool, so an
			 * estimate near full grows only slowly.
			 */
			int pnfrac = nfrac;
			const int s = r->poolinfo->poolbitshift + ENTROPY_SHIFT + 2;
			do {
				unsigned int anfrac = (unsigned int)min(pnfrac, pool_size / 2);
				unsigned int add = ((unsigned int)(pool_size - entropy_count) * anfrac * 3) >> s;

				entropy_count += (int)add;
				pnfrac -= (int)anfrac;
			} while (entropy_count < pool_size - 2 && pnfrac);
		}

		if (entropy_count < 0) {
			pr_warn("random: negative entropy/overflow: pool %s count %d\n", r->name, entropy_count);
			WARN_ON(1);
			entropy_count = 0;
		} else if (entropy_count > pool_size) {
			entropy_count = pool_size;
		}
	} while (!count.compare_exchange(orig, entropy_count));

	/*
	 * Saturate: a full pool whose pushes stop (the blocking pool left
	 * full while nobody reads it) goes on being credited for as long as
	 * the system runs, and a wrapped total would hold the next push back.
	 */
	int total;
	if (__builtin_add_overflow(r->entropy_total, nbits, &total))
		total = nbits > 0 ? INT_MAX : INT_MIN;
	r->entropy_total = total;
	if (!r->initialized && r->entropy_total > 128) {
		r->initialized = 1;
		r->entropy_total = 0;
	}
	trace_credit_entropy_bits(r->name, nbits, entropy_count >> ENTROPY_SHIFT, r->entropy_total, _RET_IP_);

	if (r != &input_pool)
		return;

	int entropy_bits = entropy_count >> ENTROPY_SHIFT;

	if (crng_init < 2 && entropy_bits >= 128) {
		crng_reseed(&primary_crng, r);
		entropy_bits = AtomicRef(r->entropy_count).load(MemoryOrder::Relaxed) >> ENTROPY_SHIFT;
	}

	if (entropy_bits >= random_read_wakeup_bits) {
		wake_up_interruptible(&random_read_wait);
		kill_fasync(&fasync, SIGIO, FASYNC_POLL_IN);
	}

	/* A well-filled input pool tops the blocking pool up in the background. */
	if (entropy_bits > random_write_wakeup_bits && r->initialized &&
	    r->entropy_total >= 2 * random_read_wakeup_bits) {
		struct entropy_store *other = &blocking_pool;

		if (AtomicRef(other->entropy_count).load(MemoryOrder::Relaxed) <=
		    3 * other->poolinfo->poolfracbits / 4) {
			schedule_work(&other->push_work);
			r->entropy_total = 0;
		}
	}
}

size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved)
{
	int entropy_count, orig;
	size_t ibytes;

	auto count = AtomicRef(r->entropy_count);
	do {
		entropy_count = orig = count.load(MemoryOrder::Relaxed);
		ibytes = nbytes;
		if (r->limit) {
			/* Whole bytes the estimate covers, minus what must stay. */
			int have_bytes = (entropy_count >> (ENTROPY_SHIFT + 3)) - reserved;

			if (have_bytes < 0)
				have_bytes = 0;
			ibytes = min(ibytes, (size_t)have_bytes);
		}
		if (ibytes < (size_t)(min < 0 ? 0 : min))
			ibytes = 0;

		if (entropy_count < 0) {
			pr_warn("random: negative entropy count: pool %s count %d\n", r->name, entropy_count);
			WARN_ON(1);
			entropy_count = 0;
		}
		size_t nfrac = ibytes << (ENTROPY_SHIFT + 3);
		if ((size_t)entropy_count > nfrac)
			entropy_count -= (int)nfrac;
		else
			entropy_count = 0;
	} while (!count.compare_exchange(orig, entropy_count));

	trace_debit_entropy(r->name, (int)(8 * ibytes));
	if (ibytes && (count.load(MemoryOrder::Relaxed) >> ENTROPY_SHIFT) < random_write_wakeup_bits) {
		wake_up_interruptible(&random_write_wait);
		kill_fasync(&fasync, SIGIO, FASYNC_POLL_OUT);
	}
	return ibytes;
}

/* ---- Extraction ---- */

void extract_buf(struct entropy_store *r, u8 *out)
{
	union {
		u32 w[5];
		unsigned long l[3];
	} hash;
	u32 workspace[SHA_WORKSPACE_WORDS];
	unsigned long flags;

	hash.w[0] = 0x67452301;
	hash.w[1] = 0xefcdab89;
	hash.w[2] = 0x98badcfe;
	hash.w[3] = 0x10325476;
	hash.w[4] = 0xc3d2e1f0;
	/* Hardware output, where there is some, replaces the initial value. */
	for (int i = 0; i < 3; i++) {
		unsigned long v;

		if (!arch_get_random_long(&v))
			break;
		hash.l[i] = v;
	}

	spin_lock_irqsave(&r->lock, flags);
	for (int i = 0; i < r->poolinfo->poolwords; i += 16)
		sha_transform(hash.w, (const char *)(r->pool + i), workspace);
	/* Feed the hash back so that the next extraction sees a changed pool. */
	__mix_pool_bytes(r, hash.w, sizeof(hash.w));
	spin_unlock_irqrestore(&r->lock, flags);
	memzero_explicit(workspace, sizeof(workspace));

	/* Fold the 160-bit hash in half: no output reveals a whole hash word. */
	hash.w[0] ^= hash.w[3];
	hash.w[1] ^= hash.w[4];
	hash.w[2] ^= rol32(hash.w[2], 16);
	memcpy(out, &hash, EXTRACT_SIZE);
	memzero_explicit(&hash, sizeof(hash));
}

ssize_t _extract_entropy(struct entropy_store *r, void *buf, size_t nbytes)
{
	u8 *p = (u8 *)buf;
	u8 tmp[EXTRACT_SIZE];
	ssize_t ret = 0;

	while (nbytes) {
		extract_buf(r, tmp);
		size_t i = min(nbytes, (size_t)EXTRACT_SIZE);
		memcpy(p, tmp, i);
		nbytes -= i;
		p += i;
		ret += (ssize_t)i;
	}
	memzero_explicit(tmp, sizeof(tmp));
	return ret;
}

ssize_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int reserved)
{
	trace_extract_entropy(r->name, (int)nbytes, AtomicRef(r->entropy_count).load(MemoryOrder::Relaxed) >> ENTROPY_SHIFT,
			      _RET_IP_);
	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, min, reserved);
	return _extract_entropy(r, buf, nbytes);
}

ssize_t extract_entropy_user(struct entropy_store *r, void __user *buf, size_t nbytes)
{
	u8 *out = (u8 *)buf;
	u8 tmp[EXTRACT_SIZE];
	const bool large_request = nbytes > 256;
	ssize_t ret = 0;

	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, 0, 0);

	while (nbytes) {
		if (large_request && need_resched()) {
			if (signal_pending(current)) {
				if (!ret)
					ret = -ERESTARTSYS;
				break;
			}
			schedule();
		}
		extract_buf(r, tmp);
		size_t i = min(nbytes, (size_t)EXTRACT_SIZE);
		if (copy_to_user(out, tmp, i)) {
			ret = -EFAULT;
			break;
		}
		nbytes -= i;
		out += i;
		ret += (ssize_t)i;
	}
	memzero_explicit(tmp, sizeof(tmp));
	return ret;
}

/* ---- Transfer into the blocking pool ---- */

void _xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
	u32 tmp[OUTPUT_POOL_WORDS];
	int bytes = (int)max(nbytes, (size_t)(random_read_wakeup_bits / 8));

	bytes = min(bytes, (int)sizeof(tmp));
	trace_xfer_secondary_pool(r->name, bytes * 8, (int)nbytes * 8,
				  AtomicRef(r->entropy_count).load(MemoryOrder::Relaxed) >> ENTROPY_SHIFT,
				  AtomicRef(r->pull->entropy_count).load(MemoryOrder::Relaxed) >> ENTROPY_SHIFT);
	const int rsvd_bytes = r->limit ? 0 : random_read_wakeup_bits / 4;
	bytes = (int)extract_entropy(r->pull, tmp, (size_t)bytes, random_read_wakeup_bits / 8, rsvd_bytes);
	mix_pool_bytes(r, tmp, bytes);
	credit_entropy_bits(r, bytes * 8);
	memzero_explicit(tmp, sizeof(tmp));
}

void xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
	const int count = AtomicRef(r->entropy_count).load(MemoryOrder::Relaxed);

	if (!r->pull || (size_t)count >= (nbytes << (ENTROPY_SHIFT + 3)) || count > r->poolinfo->poolfracbits)
		return;
	if (!r->limit && random_min_urandom_seed) {
		unsigned long now = jiffies;

		if (time_before(now, r->last_pulled + (unsigned long)random_min_urandom_seed * HZ))
			return;
		r->last_pulled = now;
	}
	_xfer_secondary_pool(r, nbytes);
}

void push_to_pool(struct work_struct *work)
{
	struct entropy_store *r = container_of(work, struct entropy_store, push_work);

	_xfer_secondary_pool(r, (size_t)(random_read_wakeup_bits / 8));
	trace_push_to_pool(r->name, AtomicRef(r->entropy_count).load(MemoryOrder::Relaxed) >> ENTROPY_SHIFT,
			   AtomicRef(r->pull->entropy_count).load(MemoryOrder::Relaxed) >> ENTROPY_SHIFT);
}

/* ---- Event sources ---- */

int timer_delta_bits(unsigned long delta)
{
	return min(fls((unsigned int)delta), 11);
}

void add_timer_randomness(struct timer_rand_state *state, unsigned num)
{
	struct {
		u64 jiffies;
		u32 cycles;
		u32 num;
	} sample;
	const u64 now = jiffies;

	sample.jiffies = now;
	sample.cycles = (u32)get_cycles();
	sample.num = num;
	mix_pool_bytes(&input_pool, &sample, sizeof(sample));

	if (state->dont_count_entropy)
		return;

	/*
	 * The first, second and third order deltas of the event times: the
	 * smallest one bounds how unpredictable the event was.
	 */
	long delta = (long)(now - state->last_time);
	state->last_time = now;
	long delta2 = delta - state->last_delta;
	state->last_delta = delta;
	long delta3 = delta2 - state->last_delta2;
	state->last_delta2 = delta2;

	if (delta < 0)
		delta = -delta;
	if (delta2 < 0)
		delta2 = -delta2;
	if (delta3 < 0)
		delta3 = -delta3;
	if (delta > delta2)
		delta = delta2;
	if (delta > delta3)
		delta = delta3;

	credit_entropy_bits(&input_pool, timer_delta_bits((unsigned long)delta >> 1));
}

} // extern "C"

namespace {

struct timer_rand_state input_timer_state = { TIMER_RAND_STATE_START, 0, 0, 0 };

struct fast_pool {
	u32 pool[4];
	unsigned long last;
	u16 reg_idx;
	u8 count;
};

DEFINE_PER_CPU(struct fast_pool, irq_randomness);

/* A register-only add-rotate-xor mix, cheap enough for every interrupt. */
void fast_mix(struct fast_pool *f)
{
	u32 a = f->pool[0], b = f->pool[1];
	u32 c = f->pool[2], d = f->pool[3];

	for (int round = 0; round < 2; round++) {
		a += b;
		c += d;
		b = rol32(b, 6);
		d = rol32(d, 27);
		d ^= a;
		b ^= c;
		a += b;
		c += d;
		b = rol32(b, 16);
		d = rol32(d, 14);
		d ^= a;
		b ^= c;
	}
	f->pool[0] = a;
	f->pool[1] = b;
	f->pool[2] = c;
	f->pool[3] = d;
	f->count++;
}

} // namespace

extern "C" {

} // extern "C"

/*
 * The input pool's lock is taken at every thread exit: its uncontended
 * turns in line, and without a pin of its own for a caller that is already
 * pinned by the sleeping lock it holds (the exit's siglock).
 */
template <bool Pinned>
static __always_inline void add_device_randomness_body(const void *buf, unsigned int size, unsigned long caller)
{
	unsigned long time = get_cycles() ^ jiffies;

	trace_add_device_randomness((int)size, caller);
	rt_spin_locked_inline<Pinned>(&input_pool.lock, [&] {
		pool_mixer<true> m(&input_pool);
		/*
		 * The bytes go in one after another, so a word-sized input (a
		 * run time at every exit) and the time are one run of sixteen:
		 * the same bytes in the same order, one set-up of the mix.
		 */
		if (size == sizeof(unsigned long)) {
			unsigned long both[2];

			__builtin_memcpy(&both[0], buf, sizeof(both[0]));
			both[1] = time;
			m.mix(both, sizeof(both));
		} else {
			m.mix(buf, (int)size);
			m.mix(&time, sizeof(time));
		}
		m.store(&input_pool);
	});
}

extern "C" {

void add_device_randomness(const void *buf, unsigned int size)
{
	add_device_randomness_body<false>(buf, size, _RET_IP_);
}
EXPORT_SYMBOL(add_device_randomness);

void add_device_randomness_pinned(const void *buf, unsigned int size)
{
	add_device_randomness_body<true>(buf, size, _RET_IP_);
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	static unsigned char last_value;

	/* Autorepeat repeats the value: it tells nothing new. */
	if (value == last_value)
		return;
	last_value = (unsigned char)value;
	add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
	trace_add_input_randomness(AtomicRef(input_pool.entropy_count).load(MemoryOrder::Relaxed) >> ENTROPY_SHIFT);
}
EXPORT_SYMBOL(add_input_randomness);

void add_interrupt_randomness(int irq, int irq_flags, unsigned long ip)
{
	struct fast_pool *fast_pool = this_cpu_ptr(&irq_randomness);
	const unsigned long now = jiffies;
	const u64 cycles = get_cycles();
	unsigned long seed;
	unsigned long flags;
	int credit = 0;

	if (!ip)
		ip = (unsigned long)__builtin_return_address(0);
	fast_pool->pool[0] ^= (u32)cycles ^ (u32)((u64)now >> 32) ^ (u32)irq;
	fast_pool->pool[1] ^= (u32)(cycles >> 32) ^ (u32)now;
	fast_pool->pool[2] ^= (u32)ip;
	fast_pool->pool[3] ^= (u32)((u64)ip >> 32);
	fast_mix(fast_pool);

	if (crng_init == 0) {
		if (fast_pool->count >= 64 &&
		    crng_fast_load((const char *)fast_pool->pool, sizeof(fast_pool->pool)) > 0) {
			fast_pool->count = 0;
			fast_pool->last = now;
		}
		return;
	}

	if (fast_pool->count < 64 && !time_after(now, fast_pool->last + HZ))
		return;

	/* Never wait here: a busy pool just lets this processor accumulate longer. */
	if (!spin_trylock_irqsave(&input_pool.lock, flags))
		return;
	fast_pool->last = now;
	__mix_pool_bytes(&input_pool, fast_pool->pool, sizeof(fast_pool->pool));
	if (arch_get_random_seed_long(&seed)) {
		__mix_pool_bytes(&input_pool, &seed, sizeof(seed));
		credit = 1;
	}
	spin_unlock_irqrestore(&input_pool.lock, flags);

	fast_pool->count = 0;
	credit_entropy_bits(&input_pool, credit + 1);
}
EXPORT_SYMBOL(add_interrupt_randomness);

void add_disk_randomness(struct gendisk *disk)
{
	if (!disk || !disk->random)
		return;
	add_timer_randomness(disk->random, 0x100 + MKDEV(disk->major, disk->first_minor));
	trace_add_disk_randomness(MKDEV(disk->major, disk->first_minor),
				  AtomicRef(input_pool.entropy_count).load(MemoryOrder::Relaxed) >> ENTROPY_SHIFT);
}
EXPORT_SYMBOL(add_disk_randomness);

void rand_initialize_disk(struct gendisk *disk)
{
	struct timer_rand_state *state = (struct timer_rand_state *)kzalloc(sizeof(*state), GFP_KERNEL);

	if (state) {
		state->last_time = TIMER_RAND_STATE_START;
		disk->random = state;
	}
}

void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy)
{
	if (crng_init == 0) {
		crng_fast_load(buffer, count);
		return;
	}
	/* Hold back while the pool is well filled; a signal ends the wait early. */
	wait_event_interruptible(random_write_wait,
				 kthread_should_stop() ||
					 (AtomicRef(input_pool.entropy_count).load(MemoryOrder::Relaxed) >>
					  ENTROPY_SHIFT) <= random_write_wakeup_bits);
	mix_pool_bytes(&input_pool, buffer, (int)count);
	credit_entropy_bits(&input_pool, (int)entropy);
}
EXPORT_SYMBOL(add_hwgenerator_randomness);

void init_std_data(struct entropy_store *r)
{
	u64 now = ktime_get_real_ns();

	r->last_pulled = jiffies;
	mix_pool_bytes(r, &now, sizeof(now));
	for (int i = r->poolinfo->poolbytes; i > 0; i -= (int)sizeof(unsigned long)) {
		unsigned long rv = seed_word();

		mix_pool_bytes(r, &rv, sizeof(rv));
	}
	mix_pool_bytes(r, init_utsname(), sizeof(*init_utsname()));
}

/* ---- The ChaCha20 generator ---- */

struct crng_state primary_crng = {
	.state = {},
	.init_time = 0,
	.lock = __SPIN_LOCK_UNLOCKED(primary_crng.lock),
};

} // extern "C"

namespace {

/* One generator per node once start-up has made them; published once. */
struct crng_state **crng_node_pool;

DEFINE_SPINLOCK(random_ready_list_lock);
LIST_HEAD(random_ready_list);

struct batched_entropy {
	union {
		u64 entropy_u64[CHACHA20_BLOCK_SIZE / sizeof(u64)];
		u32 entropy_u32[CHACHA20_BLOCK_SIZE / sizeof(u32)];
	};
	unsigned int position;
};

DEFINE_PER_CPU(struct batched_entropy, batched_entropy_long);
DEFINE_PER_CPU(struct batched_entropy, batched_entropy_int);
DEFINE_LOCAL_IRQ_LOCK(batched_entropy_long_lock);
DEFINE_LOCAL_IRQ_LOCK(batched_entropy_int_lock);

constexpr char CHACHA_CONSTANT[16] = { 'e', 'x', 'p', 'a', 'n', 'd', ' ', '3',
				       '2', '-', 'b', 'y', 't', 'e', ' ', 'k' };

void process_random_ready_list(void)
{
	struct random_ready_callback *rdy, *tmp;

	SpinLock guard(random_ready_list_lock);
	list_for_each_entry_safe(rdy, tmp, &random_ready_list, list) {
		struct module *owner = rdy->owner;

		list_del_init(&rdy->list);
		rdy->func(rdy);
		module_put(owner);
	}
}


} // namespace

extern "C" {

void crng_initialize(struct crng_state *crng)
{
	memcpy(&crng->state[0], CHACHA_CONSTANT, sizeof(CHACHA_CONSTANT));
	if (crng == &primary_crng)
		_extract_entropy(&input_pool, &crng->state[4], sizeof(u32) * 12);
	else
		get_random_bytes(&crng->state[4], sizeof(u32) * 12);
	for (int i = 4; i < 16; i++)
		crng->state[i] ^= (u32)seed_word();
	/* Old enough that the first output after full seeding reseeds at once. */
	crng->init_time = jiffies - CRNG_RESEED_INTERVAL - 1;
}

int crng_fast_load(const char *cp, size_t len)
{
	unsigned long flags;

	if (!spin_trylock_irqsave(&primary_crng.lock, flags))
		return 0;
	if (crng_init != 0) {
		spin_unlock_irqrestore(&primary_crng.lock, flags);
		return 0;
	}
	u8 *key = (u8 *)&primary_crng.state[4];
	while (len > 0 && crng_init_cnt < CHACHA20_KEY_SIZE * 2) {
		key[crng_init_cnt % CHACHA20_KEY_SIZE] ^= (u8)*cp;
		cp++;
		crng_init_cnt++;
		len--;
	}
	if (crng_init_cnt >= CHACHA20_KEY_SIZE * 2) {
		crng_init = 1;
		wake_up_interruptible(&crng_init_wait);
		pr_notice("random: fast init done\n");
	}
	spin_unlock_irqrestore(&primary_crng.lock, flags);
	return 1;
}

void crng_reseed(struct crng_state *crng, struct entropy_store *r)
{
	union {
		u8 block[CHACHA20_BLOCK_SIZE];
		u32 key[8];
	} buf;

	memset(&buf, 0, sizeof(buf));
	if (r) {
		if (extract_entropy(r, &buf, 32, 16, 0) == 0)
			return;
	} else {
		/* A node generator: seeded from the primary one, whose key moves on. */
		_extract_crng(&primary_crng, buf.block);
		_crng_backtrack_protect(&primary_crng, buf.block, CHACHA20_KEY_SIZE);
	}

	SpinLockIrqSave guard(crng->lock);
	for (int i = 0; i < 8; i++)
		crng->state[i + 4] ^= buf.key[i] ^ (u32)seed_word();
	memzero_explicit(&buf, sizeof(buf));
	crng->init_time = jiffies;
	if (crng == &primary_crng && crng_init < 2) {
		crng_init = 2;
		process_random_ready_list();
		wake_up_interruptible(&crng_init_wait);
		pr_notice("random: crng init done\n");
	}
}

void _extract_crng(struct crng_state *crng, u8 out[CHACHA20_BLOCK_SIZE])
{
	unsigned long v;

	if (crng_init > 1 && time_after(jiffies, crng->init_time + CRNG_RESEED_INTERVAL))
		crng_reseed(crng, crng == &primary_crng ? &input_pool : nullptr);
	SpinLockIrqSave guard(crng->lock);
	if (arch_get_random_long(&v))
		crng->state[14] ^= (u32)v;
	chacha20_block(&crng->state[0], out);
	if (crng->state[12] == 0)
		crng->state[13]++;
}

struct crng_state *select_crng(void)
{
	struct crng_state **pool = AtomicRef(crng_node_pool).load(MemoryOrder::Acquire);

	if (pool && pool[numa_node_id()])
		return pool[numa_node_id()];
	return &primary_crng;
}

void extract_crng(u8 out[CHACHA20_BLOCK_SIZE])
{
	_extract_crng(select_crng(), out);
}

void _crng_backtrack_protect(struct crng_state *crng, u8 tmp[CHACHA20_BLOCK_SIZE], int used)
{
	used = (used + 3) & ~3;
	if (used + CHACHA20_KEY_SIZE > CHACHA20_BLOCK_SIZE) {
		extract_crng(tmp);
		used = 0;
	}
	SpinLockIrqSave guard(crng->lock);
	for (int i = 0; i < 8; i++) {
		u32 w;

		memcpy(&w, tmp + used + 4 * i, sizeof(w));
		crng->state[i + 4] ^= w;
	}
}

void crng_backtrack_protect(u8 tmp[CHACHA20_BLOCK_SIZE], int used)
{
	_crng_backtrack_protect(select_crng(), tmp, used);
}

ssize_t extract_crng_user(void __user *buf, size_t nbytes)
{
	u8 tmp[CHACHA20_BLOCK_SIZE] __aligned(4);
	u8 *out = (u8 *)buf;
	const bool large_request = nbytes > 256;
	ssize_t ret = 0;
	size_t i = 0;

	while (nbytes) {
		if (large_request && need_resched()) {
			if (signal_pending(current)) {
				if (!ret)
					ret = -ERESTARTSYS;
				break;
			}
			schedule();
		}
		extract_crng(tmp);
		i = min(nbytes, (size_t)CHACHA20_BLOCK_SIZE);
		if (copy_to_user(out, tmp, i)) {
			ret = -EFAULT;
			break;
		}
		nbytes -= i;
		out += i;
		ret += (ssize_t)i;
	}
	crng_backtrack_protect(tmp, i ? (int)i : CHACHA20_BLOCK_SIZE);
	memzero_explicit(tmp, sizeof(tmp));
	return ret;
}

/* ---- Interfaces for the rest of the kernel ---- */

void get_random_bytes(void *buf, int nbytes)
{
	u8 tmp[CHACHA20_BLOCK_SIZE] __aligned(4);
	u8 *p = (u8 *)buf;

	trace_get_random_bytes(nbytes, _RET_IP_);
	while (nbytes >= CHACHA20_BLOCK_SIZE) {
		extract_crng(p);
		p += CHACHA20_BLOCK_SIZE;
		nbytes -= CHACHA20_BLOCK_SIZE;
	}
	if (nbytes > 0) {
		extract_crng(tmp);
		memcpy(p, tmp, (size_t)nbytes);
		crng_backtrack_protect(tmp, nbytes);
	} else {
		crng_backtrack_protect(tmp, CHACHA20_BLOCK_SIZE);
	}
	memzero_explicit(tmp, sizeof(tmp));
}
EXPORT_SYMBOL(get_random_bytes);

void get_random_bytes_arch(void *buf, int nbytes)
{
	u8 *p = (u8 *)buf;

	trace_get_random_bytes_arch(nbytes, _RET_IP_);
	while (nbytes > 0) {
		unsigned long v;

		if (!arch_get_random_long(&v))
			break;
		int chunk = min(nbytes, (int)sizeof(v));
		memcpy(p, &v, (size_t)chunk);
		p += chunk;
		nbytes -= chunk;
	}
	if (nbytes > 0)
		get_random_bytes(p, nbytes);
}
EXPORT_SYMBOL(get_random_bytes_arch);

} // extern "C"

namespace {

/* The next word of a per-CPU batch (T is u64 or u32), refilled from the generator when used up. */
template <typename T>
T next_batched(struct batched_entropy *batch)
{
	T *words;
	if constexpr (sizeof(T) == sizeof(u64))
		words = batch->entropy_u64;
	else
		words = batch->entropy_u32;
	if (batch->position % (CHACHA20_BLOCK_SIZE / sizeof(T)) == 0) {
		extract_crng((u8 *)words);
		batch->position = 0;
	}
	return words[batch->position++];
}

} // namespace

extern "C" {

unsigned long get_random_long(void)
{
	unsigned long ret;

	if (arch_get_random_long(&ret))
		return ret;
	local_lock_inline(batched_entropy_long_lock);
	ret = next_batched<u64>(this_cpu_ptr(&batched_entropy_long));
	local_unlock_inline(batched_entropy_long_lock);
	return ret;
}
EXPORT_SYMBOL(get_random_long);

unsigned int get_random_int(void)
{
	unsigned int ret;

	if (arch_get_random_int(&ret))
		return ret;
	local_lock_inline(batched_entropy_int_lock);
	ret = next_batched<u32>(this_cpu_ptr(&batched_entropy_int));
	local_unlock_inline(batched_entropy_int_lock);
	return ret;
}
EXPORT_SYMBOL(get_random_int);

unsigned long randomize_page(unsigned long start, unsigned long range)
{
	if (start & ~PAGE_MASK) {
		unsigned long skip = PAGE_ALIGN(start) - start;

		/* A range that does not reach the next page boundary holds no page. */
		range = range > skip ? range - skip : 0;
		start = PAGE_ALIGN(start);
	}
	if (start > ULONG_MAX - range)
		range = ULONG_MAX - start;
	range >>= PAGE_SHIFT;
	if (range == 0)
		return start;
	return start + ((get_random_long() % range) << PAGE_SHIFT);
}

int add_random_ready_callback(struct random_ready_callback *rdy)
{
	int err = -EALREADY;

	if (crng_init >= 1)
		return err;
	struct module *owner = rdy->owner;
	if (!try_module_get(owner))
		return -ENOENT;

	spin_lock(&random_ready_list_lock);
	if (crng_init == 0) {
		list_add(&rdy->list, &random_ready_list);
		owner = nullptr;
		err = 0;
	}
	spin_unlock(&random_ready_list_lock);
	if (owner)
		module_put(owner);
	return err;
}
EXPORT_SYMBOL(add_random_ready_callback);

void del_random_ready_callback(struct random_ready_callback *rdy)
{
	struct module *owner = nullptr;

	spin_lock(&random_ready_list_lock);
	if (!list_empty(&rdy->list)) {
		list_del_init(&rdy->list);
		owner = rdy->owner;
	}
	spin_unlock(&random_ready_list_lock);
	if (owner)
		module_put(owner);
}
EXPORT_SYMBOL(del_random_ready_callback);

} // extern "C"

namespace {

int __init rand_initialize(void)
{
	init_std_data(&input_pool);
	init_std_data(&blocking_pool);
	crng_initialize(&primary_crng);

	/* Per-node generators; a node left without one is served by the primary. */
	struct crng_state **pool = (struct crng_state **)kcalloc((size_t)nr_node_ids, sizeof(*pool), GFP_KERNEL);
	if (pool) {
		int node;

		for_each_online_node(node) {
			struct crng_state *crng =
				(struct crng_state *)kzalloc_node(sizeof(struct crng_state), GFP_KERNEL, node);
			if (!crng)
				continue;
			spin_lock_init(&crng->lock);
			crng_initialize(crng);
			pool[node] = crng;
		}
		smp_mb();
		AtomicRef(crng_node_pool).store(pool, MemoryOrder::Release);
	}
	local_irq_lock_init(batched_entropy_long_lock);
	local_irq_lock_init(batched_entropy_int_lock);
	return 0;
}
early_initcall(rand_initialize);

} // namespace
