/*
 * Vector allocation: the search order, reserved vectors, exhaustion, moves
 * with their clean-up, and the domain's allocate/free over a fake core.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <set>
#include <unistd.h>

#include "vector_env.h"
#include "common/printk_host.h"

using namespace vec_env;

namespace {

// Exact equality: an extra CPU in m fails as much as a missing one.
bool same(const struct cpumask *m, std::initializer_list<unsigned int> cpus)
{
	struct cpumask x = mask_of(cpus);
	return cpumask_equal(m, &x);
}

struct Rec {
	struct apic_chip_data d;
	// The C struct does not initialise itself; zero bytes give a record with vector 0, no move
	// pending and empty masks.
	Rec() { std::memset(&d, 0, sizeof(d)); }
};

// The fixture owns the records for the length of a case, because descriptors keep raw pointers to
// them. SetUp clears those pointers before the next case can follow one.
class VectorTest : public ::testing::Test {
protected:
	void SetUp() override { reset(4); }

	/* One record per line, each tied to descriptor irq. */
	std::vector<std::unique_ptr<Rec>> recs;
	// Each record has its own heap block, so growth of recs does not move it. A second call for
	// the same irq rebinds the descriptor to a fresh record, while the vector held through the old
	// one stays taken; the tests use this to fill the space.
	struct apic_chip_data *line(unsigned int irq)
	{
		recs.push_back(std::make_unique<Rec>());
		descs[irq].irq_data.chip_data = &recs.back()->d;
		return &recs.back()->d;
	}
	static struct irq_desc *entry(unsigned int cpu, unsigned int vector)
	{
		return host_vector_irq[cpu][vector];
	}
	/* Where the next search of an otherwise free space would land after `prev`. */
	static int following(int prev)
	{
		// The search steps by 16 and, at the top, restarts one offset higher. With
		// FIRST_EXTERNAL_VECTOR at 0x20, 0x31 is followed by 0x41; if 0xe1 + 16 = 0xf1 is past the
		// limit, the offset goes from 1 to 2 and the result is 0x22.
		int v = prev + 16;
		if (v >= first_system_vector)
			v = FIRST_EXTERNAL_VECTOR + ((prev - FIRST_EXTERNAL_VECTOR) % 16 + 1) % 16;
		return v;
	}
};

/* Runs in a fresh process: the search position is global state. */
[[noreturn]] void first_two_allocations(void)
{
	reset(1);
	struct cpumask m = mask_of({ 0 });
	Rec a, b;
	// The vectors differ by 16, so the two lines land in neighbouring priority classes (vector /
	// 16), 3 and 4.
	bool ok = assign_irq_vector(5, &a.d, &m) == 0 && a.d.cfg.vector == 0x31 &&
		  assign_irq_vector(6, &b.d, &m) == 0 && b.d.cfg.vector == 0x41;
	// _exit() skips the exit handlers of the test program; the status alone carries the result to
	// the parent.
	_exit(ok ? 0 : 1);
}

TEST_F(VectorTest, FirstSearchAfterBootStartsAt0x31)
{
	// This style runs the test program anew for the child, whereas a plain fork would inherit the
	// search position left by earlier cases.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(first_two_allocations(), ::testing::ExitedWithCode(0), "");
}

TEST_F(VectorTest, ConsecutiveAllocationsSpreadOverPriorityClasses)
{
	struct cpumask m = mask_of({ 0 });
	// The starting vector depends on earlier cases, so only the step from one vector to the next
	// is checked.
	int prev = -1;
	bool wrapped = false;

	// A pass in steps of 16 from 0x20 upward has at most 14 vectors below 256, so 40 allocations
	// are sure to wrap.
	for (int i = 0; i < 40; i++) {
		// A fresh record is needed each time: one that already has a vector for this mask could
		// simply keep it.
		struct apic_chip_data *d = line(10);
		ASSERT_EQ(assign_irq_vector(10, d, &m), 0);
		int v = d->cfg.vector;
		EXPECT_EQ(entry(0, v), &descs[10]);
		EXPECT_EQ(d->cfg.dest_apicid, 0u);
		if (prev >= 0) {
			EXPECT_EQ(v, following(prev)) << "after " << prev;
			if (v < prev)
				wrapped = true;
		}
		prev = v;
	}
	EXPECT_TRUE(wrapped);
}

TEST_F(VectorTest, ReservedVectorsAreNeverHandedOutAndSpaceRunsOut)
{
	struct cpumask m = mask_of({ 0 });
	const unsigned int reserved[] = { 0x41, 0x80, 0x9c };
	for (unsigned int v : reserved)
		set_bit(v, used_vectors);

	// Counted from the table of reserved bits, so the result holds for any system vector limit.
	// The lowest external vector is left out because it belongs to IRQ_MOVE_CLEANUP_VECTOR.
	int expected = 0;
	for (int v = FIRST_EXTERNAL_VECTOR + 1; v < first_system_vector; v++)
		expected += !test_bit(v, used_vectors);

	std::set<int> got;
	int err;
	for (;;) {
		struct apic_chip_data *d = line(11);
		err = assign_irq_vector(11, d, &m);
		if (err)
			break;
		int v = d->cfg.vector;
		EXPECT_TRUE(got.insert(v).second) << "vector " << v << " handed out twice";
		EXPECT_GT(v, IRQ_MOVE_CLEANUP_VECTOR);
		EXPECT_LT(v, first_system_vector);
		EXPECT_FALSE(test_bit((unsigned int)v, used_vectors));
		// Stops the loop if the allocator never reports that the space is full; there are only 256
		// vectors.
		ASSERT_LE(got.size(), 256u);
	}
	EXPECT_EQ(err, -ENOSPC);
	EXPECT_EQ((int)got.size(), expected);

	/* A mask with a second CPU moves on to that CPU's set. */
	struct cpumask two = mask_of({ 0, 1 });
	struct apic_chip_data *d = line(12);
	ASSERT_EQ(assign_irq_vector(12, d, &two), 0);
	EXPECT_TRUE(same(d->domain, { 1 }));
	EXPECT_EQ(entry(1, d->cfg.vector), &descs[12]);
	EXPECT_EQ(d->cfg.dest_apicid, 1u);
}

TEST_F(VectorTest, SearchEndsWhenSystemVectorsGrewPastItsPosition)
{
	struct cpumask m = mask_of({ 2 });
	// These allocations move the search position on. If it lies beyond the lowered limit, a search
	// that ends only on meeting its starting point again would never return.
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(assign_irq_vector(13, line(13), &m), 0);
	/* Only 0x21..0x2f remain device vectors, and all are taken. */
	first_system_vector = 0x30;
	// Any descriptor will do here, since a non-null entry marks the vector as taken.
	for (int v = 0x21; v < 0x30; v++)
		host_vector_irq[2][v] = &descs[1];
	EXPECT_EQ(assign_irq_vector(14, line(14), &m), -ENOSPC);
}

TEST_F(VectorTest, OfflineAndRetriggeredEntriesCountAsFree)
{
	struct cpumask m = mask_of({ 0 });
	struct apic_chip_data *d = line(15);
	ASSERT_EQ(assign_irq_vector(15, d, &m), 0);
	int v = d->cfg.vector;
	/* The next search would land on following(v): mark it retriggered. */
	host_vector_irq[0][following(v)] = VECTOR_RETRIGGERED;
	struct apic_chip_data *e = line(16);
	ASSERT_EQ(assign_irq_vector(16, e, &m), 0);
	// The marked entry has to be reused; treating it as occupied would put the line at a later
	// vector.
	EXPECT_EQ(e->cfg.vector, following(v));
}

TEST_F(VectorTest, MoveCleansUpOldCpuAfterFirstInterruptOnNewVector)
{
	x86_vector_domain = (struct irq_domain *)&descs[0];	/* any non-null domain */
	struct cpumask on0 = mask_of({ 0 }), on1 = mask_of({ 1 });
	struct apic_chip_data *d = line(20);
	ASSERT_EQ(assign_irq_vector(20, d, &on0), 0);
	int oldv = d->cfg.vector;

	// Unlike the first assignment, this one finds a vector in use on CPU 0, so it starts a move
	// and both entries stay valid for a while.
	ASSERT_EQ(apic_set_affinity(&descs[20].irq_data, &on1, false), 0);
	int newv = d->cfg.vector;
	EXPECT_TRUE(d->move_in_progress);
	EXPECT_EQ(d->cfg.old_vector, oldv);
	EXPECT_EQ(d->cfg.dest_apicid, 1u);
	EXPECT_EQ(entry(1, newv), &descs[20]);
	EXPECT_EQ(entry(0, oldv), &descs[20]) << "old entry must stay until the move completes";

	/* A second change while the move is pending is refused. */
	EXPECT_EQ(apic_set_affinity(&descs[20].irq_data, &on0, false), -EBUSY);

	/* An interrupt on the old vector, or at a CPU outside the new set, completes nothing. */
	this_cpu_write(cpu_number, 0);
	// Neither condition holds here: the vector is the old one and CPU 0 is outside the new domain
	// {1}.
	__irq_complete_move(&d->cfg, (unsigned int)oldv);
	EXPECT_TRUE(d->move_in_progress);
	EXPECT_TRUE(ipis.empty());

	this_cpu_write(cpu_number, 1);
	__irq_complete_move(&d->cfg, (unsigned int)newv);
	// The flag drops as soon as the clean-up is requested, but old_domain stays set until CPU 0
	// has really cleared its entry.
	EXPECT_FALSE(d->move_in_progress);
	ASSERT_EQ(ipis.size(), 1u);
	EXPECT_EQ(ipis[0], std::make_pair(0, IRQ_MOVE_CLEANUP_VECTOR));

	/* Still pending in CPU 0's IRR: the clean-up comes back later. */
	this_cpu_write(cpu_number, 0);
	// Word and bit of the vector in the request registers: 0x51 is 81, so word 2, bit 17.
	irr[0][oldv / 32] |= 1u << (oldv % 32);
	smp_irq_move_cleanup_interrupt(nullptr);
	// Clearing the entry now would leave the pending interrupt without a descriptor, so the
	// handler sends itself the clean-up vector again.
	EXPECT_EQ(entry(0, oldv), &descs[20]);
	ASSERT_EQ(ipis.size(), 2u);
	EXPECT_EQ(ipis[1], std::make_pair(-1, IRQ_MOVE_CLEANUP_VECTOR));
	// Still refused although move_in_progress is already false: the old CPU has not been cleaned,
	// and a new move would overwrite the record of it.
	EXPECT_EQ(apic_set_affinity(&descs[20].irq_data, &on0, false), -EBUSY);

	irr[0][oldv / 32] = 0;
	smp_irq_move_cleanup_interrupt(nullptr);
	EXPECT_EQ(entry(0, oldv), nullptr);
	EXPECT_EQ(entry(1, newv), &descs[20]);
	EXPECT_TRUE(cpumask_empty(d->old_domain));
	// One EOI for each run of the handler, the postponed one included.
	EXPECT_EQ(eois, 2);

	/* Settled: the line may move again. */
	EXPECT_EQ(apic_set_affinity(&descs[20].irq_data, &on0, false), 0);
}

TEST_F(VectorTest, ShrinkingToSubsetKeepsVectorAndCleansDroppedCpus)
{
	x86_vector_domain = (struct irq_domain *)&descs[0];
	// A cluster of four makes one allocation fill the same vector on CPUs 0..3.
	cluster_size = 4;
	struct cpumask all = mask_of({ 0, 1, 2, 3 });
	struct apic_chip_data *d = line(21);
	ASSERT_EQ(assign_irq_vector(21, d, &all), 0);
	int v = d->cfg.vector;
	for (unsigned int c = 0; c < 4; c++)
		EXPECT_EQ(entry(c, v), &descs[21]);

	// With single-CPU domains, a request for CPU 2 yields a subset of the present domain. No new
	// vector is needed, and only CPUs 0, 1 and 3 are left over for clean-up.
	cluster_size = 1;
	struct cpumask on2 = mask_of({ 2 });
	ASSERT_EQ(assign_irq_vector(21, d, &on2), 0);
	EXPECT_EQ(d->cfg.vector, v);
	EXPECT_TRUE(cpumask_equal(d->domain, &on2));
	EXPECT_TRUE(same(d->old_domain, { 0, 1, 3 }));

	/* The cleanup on a CPU of the new domain leaves its (current) entry. */
	this_cpu_write(cpu_number, 2);
	// Old and new vector are equal in this move, so the clean-up cannot tell a stale entry by its
	// number and has to consult the domain.
	__irq_complete_move(&d->cfg, (unsigned int)v);
	smp_irq_move_cleanup_interrupt(nullptr);
	EXPECT_EQ(entry(2, v), &descs[21]);
	for (unsigned int c : { 0u, 1u, 3u }) {
		this_cpu_write(cpu_number, (int)c);
		smp_irq_move_cleanup_interrupt(nullptr);
		EXPECT_EQ(entry(c, v), nullptr);
	}
	EXPECT_TRUE(cpumask_empty(d->old_domain));
}

TEST_F(VectorTest, AffinityWithoutOnlineCpuIsRejected)
{
	// SetUp brings up CPUs 0..3 only, so CPU 9 is a valid number that is not online.
	struct cpumask on0 = mask_of({ 0 }), off = mask_of({ 9 });
	struct apic_chip_data *d = line(22);
	ASSERT_EQ(assign_irq_vector(22, d, &on0), 0);
	EXPECT_EQ(apic_set_affinity(&descs[22].irq_data, &off, false), -EINVAL);
}

TEST_F(VectorTest, ForcedCompletionOnOfflineClearsOldVector)
{
	x86_vector_domain = (struct irq_domain *)&descs[0];
	struct cpumask on0 = mask_of({ 0 }), on1 = mask_of({ 1 });
	struct apic_chip_data *d = line(23);
	ASSERT_EQ(assign_irq_vector(23, d, &on0), 0);
	int oldv = d->cfg.vector;
	// Leaves a move pending on purpose: no interrupt arrives on the new vector, so only the forced
	// path can finish it.
	ASSERT_EQ(assign_irq_vector(23, d, &on1), 0);

	irq_force_complete_move(&descs[23]);
	EXPECT_EQ(entry(0, oldv), nullptr);
	EXPECT_FALSE(d->move_in_progress);
	EXPECT_TRUE(cpumask_empty(d->old_domain));
	auto texts = host_log_texts();
	// reset() emptied the log, so this single message comes from the forced completion.
	ASSERT_EQ(texts.size(), 1u);
	EXPECT_EQ(texts[0], "IRQ fixup: irq 23 move in progress, old vector " + std::to_string(oldv));
}

TEST_F(VectorTest, DomainAllocationAndFree)
{
	struct irq_domain *dom;
	// Creates the domain and the records of the legacy lines; reset() had set the domain pointer
	// to null.
	ASSERT_EQ(arch_early_irq_init(), 0);
	dom = x86_vector_domain;
	ASSERT_NE(dom, nullptr);
	EXPECT_EQ(irq_cfg(3)->vector, ISA_IRQ_VECTOR(3));

	struct irq_alloc_info info;
	struct cpumask on1 = mask_of({ 1 });
	init_irq_alloc_info(&info, &on1);
	info.flags = X86_IRQ_ALLOC_CONTIGUOUS_VECTORS;
	// Both refusals must come before any line is touched, since the same two lines are allocated
	// successfully further down.
	EXPECT_EQ(x86_vector_alloc_irqs(dom, 30, 2, &info), -ENOSYS);
	info.flags = 0;
	disable_apic = 1;
	EXPECT_EQ(x86_vector_alloc_irqs(dom, 30, 2, &info), -ENXIO);
	disable_apic = 0;

	ASSERT_EQ(x86_vector_alloc_irqs(dom, 30, 2, &info), 0);
	for (unsigned int irq : { 30u, 31u }) {
		struct irq_data *irqd = &descs[irq].irq_data;
		EXPECT_EQ(irqd->chip, &lapic_controller);
		EXPECT_EQ(irqd->hwirq, irq);
		struct irq_cfg *cfg = irqd_cfg(irqd);
		ASSERT_NE(cfg, nullptr);
		EXPECT_EQ(entry(1, cfg->vector), &descs[irq]);
	}
	// Read before the free, which takes the record away from the descriptor.
	int v30 = irq_cfg(30)->vector;

	/* A legacy line keeps its boot-time record and vector. */
	struct cpumask on0 = mask_of({ 0 });
	init_irq_alloc_info(&info, &on0);
	ASSERT_EQ(x86_vector_alloc_irqs(dom, 4, 1, &info), 0);
	EXPECT_EQ(irq_cfg(4)->vector, ISA_IRQ_VECTOR(4));

	x86_vector_free_irqs(dom, 30, 2);
	EXPECT_EQ(entry(1, v30), nullptr);
	EXPECT_EQ(descs[30].irq_data.chip_data, nullptr);
	// Gives back the legacy records as well; the next reset() would merely drop the pointers.
	x86_vector_free_irqs(dom, 0, NR_IRQS_LEGACY);
}

TEST_F(VectorTest, FailedAllocationUndoesEarlierLines)
{
	struct irq_domain *dom;
	ASSERT_EQ(arch_early_irq_init(), 0);
	dom = x86_vector_domain;
	struct cpumask on0 = mask_of({ 0 });
	struct irq_alloc_info info;
	init_irq_alloc_info(&info, &on0);

	/* Leave exactly one free vector on CPU 0. */
	int free_left = 0;
	for (int v = 0; v < NR_VECTORS; v++) {
		if (v > IRQ_MOVE_CLEANUP_VECTOR && v < first_system_vector && !host_vector_irq[0][v]) {
			if (free_left++ > 0)
				host_vector_irq[0][v] = &descs[1];
		}
	}
	EXPECT_EQ(x86_vector_alloc_irqs(dom, 40, 2, &info), -ENOSPC);
	for (unsigned int irq : { 40u, 41u })
		EXPECT_EQ(descs[irq].irq_data.chip_data, nullptr);
	for (int v = 0; v < NR_VECTORS; v++) {
		EXPECT_NE(host_vector_irq[0][v], &descs[40]);
		EXPECT_NE(host_vector_irq[0][v], &descs[41]);
	}
	x86_vector_free_irqs(dom, 0, NR_IRQS_LEGACY);
}

TEST_F(VectorTest, CpuComingOnlineRebuildsItsTable)
{
	ASSERT_EQ(arch_early_irq_init(), 0);
	/* The online CPUs hold the legacy vectors, as at boot. */
	for (unsigned int c = 0; c < 4; c++)
		setup_vector_irq((int)c);
	struct irq_domain *dom = x86_vector_domain;
	struct cpumask on3 = mask_of({ 3 }), on2 = mask_of({ 2 });
	struct irq_alloc_info info;
	init_irq_alloc_info(&info, &on3);
	ASSERT_EQ(x86_vector_alloc_irqs(dom, 50, 1, &info), 0);
	init_irq_alloc_info(&info, &on2);
	ASSERT_EQ(x86_vector_alloc_irqs(dom, 51, 1, &info), 0);
	int v50 = irq_cfg(50)->vector;
	int v51 = irq_cfg(51)->vector;

	/* A line of another chip, whose chip data is no vector record. */
	unsigned char foreign[sizeof(struct apic_chip_data)];
	std::memset(foreign, 0xff, sizeof(foreign));
	descs[60].irq_data.chip_data = foreign;

	/* CPU 3 comes back with a stale entry for a line it no longer serves. */
	std::memset(host_vector_irq[3], 0, sizeof(vector_irq_t));
	host_vector_irq[3][v51] = &descs[51];
	host_vector_irq[3][0x99] = &descs[60];
	setup_vector_irq(3);
	// The entry of the foreign line survives at 0x99 and appears at no other vector.
	for (int v = 0; v < NR_VECTORS; v++)
		EXPECT_EQ(entry(3, (unsigned int)v) == &descs[60], v == 0x99) << v;
	// foreign lives on this stack frame, so the descriptor must not keep pointing to it.
	descs[60].irq_data.chip_data = nullptr;
	EXPECT_EQ(entry(3, v50), &descs[50]);
	EXPECT_EQ(entry(3, v51), nullptr);
	for (unsigned int i = 0; i < NR_IRQS_LEGACY; i++)
		EXPECT_EQ(entry(3, ISA_IRQ_VECTOR(i)), &descs[i]);

	x86_vector_free_irqs(dom, 50, 2);
	x86_vector_free_irqs(dom, 0, NR_IRQS_LEGACY);
}

TEST_F(VectorTest, ProbeSizesInterruptSpace)
{
	// The sum is gsi_top + legacy + 8 * 16 CPUs + 16 per GSI, or 8 * 16 without GSIs. Without a
	// PIC that is 256, still above 64. For 0x0c000000 the GSI terms alone make 17 * 0x0c000000 =
	// 0xcc000000, negative as a 32-bit int. The last row ends at the cap, 256 * 16 = 4096.
	struct {
		u32 gsi_top;
		bool pic;
		int start_nr;
		int nr;
		int legacy;
	} cases[] = {
		/* 24 + 16 + 8*16 + 16*24 = 552 > 64: unchanged. */
		{ 24, true, 64, 64, 16 },
		/* 0 + 16 + 8*16 + 8*16 = 272 < 10000 and the 256*16 cap. */
		{ 0, true, 10000, 272, 16 },
		{ 0, false, 64, 64, 0 },
		/* A firmware GSI range this high must not wrap the sum below nr_irqs. */
		{ 0x0c000000, true, 64, 64, 16 },
		{ 0xffffff00, true, 10000, 256 * 16, 16 },
	};
	for (auto &c : cases) {
		// Has to come before the next assignment, because it sets present to true and restores
		// legacy_pic after a row without a PIC.
		pic_env::reset();
		pic_env::present = c.pic;
		gsi_top = c.gsi_top;
		nr_irqs = c.start_nr;
		EXPECT_EQ(arch_probe_nr_irqs(), c.legacy);
		EXPECT_EQ(nr_irqs, c.nr);
	}
	// The rows leave their own values in these globals, so they are put back.
	nr_irqs = TEST_NR_IRQS;
	legacy_pic = &default_legacy_pic;
}

TEST_F(VectorTest, AllocInfoCopy)
{
	struct irq_alloc_info a, b;
	struct cpumask m = mask_of({ 1 });
	// A non-zero fill shows up any field that the initialisation fails to clear.
	std::memset(&a, 0x5a, sizeof(a));
	init_irq_alloc_info(&a, &m);
	EXPECT_EQ(a.mask, &m);
	EXPECT_EQ(a.flags, 0u);
	EXPECT_EQ(a.ioapic_pin, 0);
	a.type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	a.ioapic_pin = 7;
	copy_irq_alloc_info(&b, &a);
	// Compares padding too, so it asks for a copy of the whole object.
	EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
	// A null source is allowed and clears the destination, including the values copied just
	// before.
	copy_irq_alloc_info(&b, nullptr);
	EXPECT_EQ(b.mask, nullptr);
	EXPECT_EQ(b.ioapic_pin, 0);
}

} // namespace
