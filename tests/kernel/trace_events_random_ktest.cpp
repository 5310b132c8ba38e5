/*
 * The "random" events: the accounting on private fixture pools (credits,
 * debits, a transfer into a pool that pulls from another), mixing and the
 * kernel's interfaces called from a function of known name, and reads of
 * the devices' read paths. The system's pools are only read from, as any
 * reader of the devices does.
 */
#include <varno/ktest.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/random.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include "ktest_tracefs.h"
#include "ktest_user_page.h"
#include "../../drivers/char/random_internal.h"
#include "../../kernel/trace/trace.h"

extern "C" ssize_t random_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos);
extern "C" ssize_t urandom_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos);

namespace {

constexpr size_t SIZE = 65536;

struct FixturePool {
	u32 words[INPUT_POOL_WORDS];
	struct entropy_store store;

	void init(int shape, const char *name, struct entropy_store *pull)
	{
		memset(words, 0, sizeof(words));
		memset(&store, 0, sizeof(store));
		store.poolinfo = &poolinfo_table[shape];
		store.pool = words;
		store.name = name;
		store.pull = pull;
		store.limit = 1;
		spin_lock_init(&store.lock);
	}
	int bits() const { return store.entropy_count >> ENTROPY_SHIFT; }
};

} // namespace

/* The caller the lines name. */
extern "C" void kt_random_events_caller(struct entropy_store *r, u8 *buf);
extern "C" noinline void kt_random_events_caller(struct entropy_store *r, u8 *buf)
{
	get_random_bytes(buf, 40);
	add_device_randomness(buf, 12);
	mix_pool_bytes(r, buf, 16);
	unsigned long flags;
	spin_lock_irqsave(&r->lock, flags);
	__mix_pool_bytes(r, buf, 8);
	spin_unlock_irqrestore(&r->lock, flags);
	/* Nothing credited: no event. */
	credit_entropy_bits(r, 0);
	credit_entropy_bits(r, 100);
	/* No tail call: the credit's caller stays this function. */
	asm volatile("" ::: "memory");
}

namespace {

/* The trace's text after fire() with the "random" events on. */
template <typename Fire> char *record(struct ktest *t, char *buf, Fire fire)
{
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("events/random/enable", "1"), 1L);
	fire();
	ktest_tracefs::write("events/random/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	return buf;
}

void mixing_and_credit_name_pool_and_caller(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	static FixturePool fixture;
	FixturePool *pool = &fixture;
	pool->init(INPUT_POOL_SHAPE, "kt_fixture", nullptr);
	KTEST_ASSERT(t, buf);
	u8 bytes[64] = {};
	record(t, buf, [&] { kt_random_events_caller(&pool->store, bytes); });

	char l[6][128];
	snprintf(l[0], sizeof(l[0]), "get_random_bytes: nbytes 40 caller kt_random_events_caller+0x");
	snprintf(l[1], sizeof(l[1]), "add_device_randomness: bytes 12 caller kt_random_events_caller+0x");
	snprintf(l[2], sizeof(l[2]), "mix_pool_bytes: kt_fixture pool: bytes 16 caller kt_random_events_caller+0x");
	snprintf(l[3], sizeof(l[3]), "mix_pool_bytes_nolock: kt_fixture pool: bytes 8 caller kt_random_events_caller+0x");
	snprintf(l[4], sizeof(l[4]),
		 "credit_entropy_bits: kt_fixture pool: bits 100 entropy_count %d entropy_total 100 caller "
		 "kt_random_events_caller+0x", pool->bits());
	const char *const lines[] = { l[0], l[1], l[2], l[3], l[4] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	KTEST_EXPECT(t, pool->bits() > 0 && pool->bits() < 100);
	KTEST_EXPECT(t, strstr(buf, "kt_fixture pool: bits 0 ") == nullptr);

	ktest_tracefs::read("events/random/credit_entropy_bits/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:const char * pool_name;\toffset:16;\tsize:8;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:unsigned long IP;\toffset:40;\tsize:8;\tsigned:0;") != nullptr);
	ktest_tracefs::read("events/random/add_disk_randomness/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:dev_t dev;\toffset:16;\tsize:4;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "print fmt: \"dev %d,%d input_pool_bits %d\", ((unsigned int) ((REC->dev) >> 20)), "
				    "((unsigned int) ((REC->dev) & ((1U << 20) - 1))), REC->input_bits") != nullptr);
	kfree(buf);
}

/*
 * A transfer of 200 bytes into a pool that pulls from another is cut to
 * 128 bytes; the pull extracts and debits what its entropy covers.
 */
void transfer_moves_what_the_pull_covers(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	static FixturePool source, sink;
	FixturePool *src = &source, *dst = &sink;
	src->init(INPUT_POOL_SHAPE, "kt_source", nullptr);
	dst->init(OUTPUT_POOL_SHAPE, "kt_sink", &src->store);
	KTEST_ASSERT(t, buf);
	/* 2048 bits: 256 bytes the pull may give. */
	src->store.entropy_count = 2048 << ENTROPY_SHIFT;
	record(t, buf, [&] { _xfer_secondary_pool(&dst->store, 200); });

	char l[4][128];
	snprintf(l[0], sizeof(l[0]), "xfer_secondary_pool: pool kt_sink xfer_bits 1024 request_bits 1600 pool_entropy 0 "
		 "input_entropy 2048\n");
	snprintf(l[1], sizeof(l[1]), "extract_entropy: kt_source pool: nbytes 128 entropy_count 2048 caller ");
	snprintf(l[2], sizeof(l[2]), "debit_entropy: kt_source: debit_bits 1024\n");
	/* Past 128 bits the pool counts as seeded and its running total starts over. */
	snprintf(l[3], sizeof(l[3]), "credit_entropy_bits: kt_sink pool: bits 1024 entropy_count %d entropy_total 0 ",
		 dst->bits());
	const char *const lines[] = { l[0], l[1], l[2], l[3] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	KTEST_EXPECT_EQ(t, src->bits(), 1024);
	kfree(buf);
}

/*
 * The devices' read paths: a read of 1,000 bytes from the blocking device
 * asks for at most 512 and records what it got and what it still lacks;
 * the generator's records its request and no blocking-pool entropy.
 */
void device_reads_record_requests(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	u8 *out = static_cast<u8 *>(kmalloc(1024, GFP_KERNEL));
	KTEST_ASSERT(t, buf && out);
	struct file f = {};
	f.f_flags = O_NONBLOCK;
	loff_t pos = 0;
	ssize_t got = -1, ugot = -1;
	record(t, buf, [&] {
		ktest_user::KernelAccess ka;
		got = random_read(&f, reinterpret_cast<char __user *>(out), 1000, &pos);
		ugot = urandom_read(&f, reinterpret_cast<char __user *>(out), 100, &pos);
	});
	KTEST_EXPECT(t, got == -EAGAIN || (got > 0 && got <= 512));
	KTEST_EXPECT_EQ(t, ugot, 100L);

	KTEST_EXPECT(t, strstr(buf, "extract_entropy_user: blocking pool: nbytes 512 entropy_count ") != nullptr);
	const char rr[] = "random_read: got_bits ";
	const char *at = strstr(buf, rr);
	KTEST_EXPECT(t, at != nullptr);
	if (at) {
		const int n = got > 0 ? (int)got : 0;
		char want[96];
		snprintf(want, sizeof(want), "random_read: got_bits %d still_needed_bits %d blocking_pool_entropy_left ",
			 8 * n, 8 * (512 - n));
		KTEST_EXPECT(t, !strncmp(at, want, strlen(want)));
	}
	KTEST_EXPECT(t, strstr(buf, "urandom_read: got_bits 800 nonblocking_pool_entropy_left 0 input_entropy_left ") !=
			       nullptr);
	kfree(out);
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_random, KTEST_CASE(mixing_and_credit_name_pool_and_caller),
	    KTEST_CASE(transfer_moves_what_the_pull_covers), KTEST_CASE(device_reads_record_requests));
