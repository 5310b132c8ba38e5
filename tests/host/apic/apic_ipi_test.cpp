/* IPI encoding and delivery through each driver, and the x2APIC cluster bookkeeping. */
#include "apic_env.h"
#include "common/printk_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int V = 0x41; /* an ordinary fixed vector */
constexpr uint32_t NMI = APIC_DM_NMI;
constexpr uint32_t LOG = APIC_DEST_LOGICAL;
constexpr uint32_t SHORTCUT = ~0U; /* xapic_ipis() destination of a shortcut write */

// cpumask_clear() has to come first, because the local mask starts with indeterminate bits and
// cpumask_set_cpu() only adds to them.
struct cpumask mask_of(std::initializer_list<unsigned int> cpus)
{
	struct cpumask m;
	cpumask_clear(&m);
	for (unsigned int c : cpus)
		cpumask_set_cpu(c, &m);
	return m;
}

// Each expected word is the OR of shortcut, destination mode and vector: 0x80000 | 0x800 | 0x41 =
// 0x80841. For NMI_VECTOR the delivery mode 0x400 takes the place of the vector, so logical mode
// gives 0xc00.
TEST(ApicIcr, PrepareEncodesShortcutModeAndVector)
{
	struct Case {
		unsigned int shortcut;
		int vector;
		unsigned int dest;
		uint32_t want;
	} cases[] = {
		{ 0, V, 0, 0x41 },
		{ APIC_DEST_SELF, V, 0, 0x40041 },
		{ APIC_DEST_ALLINC, V, LOG, 0x80841 },
		{ APIC_DEST_ALLBUT, 0xfe, 0, 0xc00fe },
		{ 0, NMI_VECTOR, LOG, 0x0c00 },          /* NMI: mode bits, no vector */
		{ APIC_DEST_ALLBUT, NMI_VECTOR, 0, 0xc0400 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(__prepare_ICR(c.shortcut, c.vector, c.dest), c.want)
			<< std::hex << c.shortcut << " " << c.vector;
	EXPECT_EQ(__prepare_ICR2(5), 5U << 24);
}

/* One driver operation on a machine, and the IPIs it must produce. */
struct SendCase {
	const char *name;
	struct apic *drv;
	unsigned int online;  /* CPUs 0..online-1 */
	unsigned int sender;
	// Calls through the global apic pointer, so the loop must install the driver and the sending
	// CPU before it runs this.
	std::function<void()> send;
	// Compared in order and in full: an extra, missing or reordered IPI fails the case, and an
	// empty list means nothing may be sent.
	std::vector<Ipi> want;
};

class XapicSend : public ::testing::Test {
protected:
	void SetUp() override { apic_fake_reset(); }
};

TEST_F(XapicSend, FlatAndPhysicalFlatOperations)
{
	// Static so that the captureless lambdas below can name it.
	static struct cpumask m12 = mask_of({ 1, 2 });
	// Flat destinations are one bit per CPU number: CPUs 1 and 2 give 0x6, and all four but sender
	// 1 give 0xf minus 0x2 = 0xd. The physical driver sends one IPI per CPU, addressed by its APIC
	// ID, so the same mask gives 0x12 and then 0x14.
	const SendCase cases[] = {
		{ "flat all", &apic_flat, 4, 0, [] { apic->send_IPI_all(V); }, { { SHORTCUT, 0x80841 } } },
		{ "flat all NMI names the CPUs", &apic_flat, 4, 0, [] { apic->send_IPI_all(NMI_VECTOR); },
		  { { 0xf, LOG | NMI } } },
		{ "flat allbutself", &apic_flat, 4, 1, [] { apic->send_IPI_allbutself(V); },
		  { { 0xd, LOG | V } } },
		{ "flat allbutself alone", &apic_flat, 1, 0, [] { apic->send_IPI_allbutself(V); }, {} },
		{ "flat mask allbutself", &apic_flat, 4, 1,
		  [] { apic->send_IPI_mask_allbutself(&m12, V); }, { { 0x4, LOG | V } } },
		{ "flat mask", &apic_flat, 4, 0, [] { apic->send_IPI_mask(&m12, V); },
		  { { 0x6, LOG | V } } },
		{ "flat single", &apic_flat, 4, 0, [] { apic->send_IPI(3, V); }, { { 0x8, LOG | V } } },
		{ "flat self", &apic_flat, 4, 2, [] { apic->send_IPI_self(V); }, { { SHORTCUT, 0x40041 } } },
		{ "physflat single", &apic_physflat, 4, 0, [] { apic->send_IPI(2, V); }, { { 0x14, V } } },
		{ "physflat all", &apic_physflat, 3, 0, [] { apic->send_IPI_all(V); },
		  { { 0x10, V }, { 0x12, V }, { 0x14, V } } },
		{ "physflat allbutself", &apic_physflat, 3, 1, [] { apic->send_IPI_allbutself(V); },
		  { { 0x10, V }, { 0x14, V } } },
		{ "physflat mask NMI", &apic_physflat, 4, 0, [] { apic->send_IPI_mask(&m12, NMI_VECTOR); },
		  { { 0x12, NMI }, { 0x14, NMI } } },
		{ "physflat self", &apic_physflat, 4, 0, [] { apic->send_IPI_self(V); },
		  { { SHORTCUT, 0x40041 } } },
		/*
		 * CPU 5 has no APIC ID (possible, not present) and CPU 6 one the
		 * 8-bit field cannot name: neither becomes the broadcast 0xFF.
		 */
		{ "physflat mask with CPUs without an ID", &apic_physflat, 4, 0,
		  [] { static struct cpumask m = mask_of({ 1, 5, 6 }); apic->send_IPI_mask(&m, V); },
		  { { 0x12, V } } },
		{ "physflat allbutself mask with a CPU without an ID", &apic_physflat, 4, 0,
		  [] { static struct cpumask m = mask_of({ 0, 5, 2 }); apic->send_IPI_mask_allbutself(&m, V); },
		  { { 0x14, V } } },
		{ "physflat single without an ID", &apic_physflat, 4, 0, [] { apic->send_IPI(5, NMI_VECTOR); }, {} },
	};
	for (const auto &c : cases) {
		// Must come first in each round: it empties the write log, but also restores the flat
		// driver, CPU 0 and BAD_APICID, which the lines below then override.
		apic_fake_reset(c.online);
		// IDs 0x10, 0x12, 0x14 and 0x16 differ from both the CPU number and its flat bit, so a
		// driver that mixes these up fails.
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			x86_cpu_to_apicid[cpu] = (u16)(0x10 + 2 * cpu);
		// 0x1ff needs nine bits; cut to eight it would read 0xff. CPU 5 keeps BAD_APICID from the
		// reset.
		x86_cpu_to_apicid[6] = 0x1ff;
		apic = c.drv;
		apic_fake_as_cpu(c.sender);
		c.send();
		EXPECT_EQ(xapic_ipis(), c.want) << c.name;
		EXPECT_FALSE(irqs_disabled()) << c.name; /* restored after the sequence */
	}
}

TEST_F(XapicSend, SendWaitsForTheIcrToBeIdle)
{
	apic_fake().icr_busy_reads = 3;
	apic_send_IPI_self(V);
	// Three reads find the ICR busy and the fourth finds it idle; only then is the single command
	// written.
	EXPECT_EQ(apic_fake().icr_reads, 4);
	EXPECT_EQ(xapic_ipis().size(), 1U);
}

TEST_F(XapicSend, SafeWaitGivesUpAfterBoundedRetries)
{
	// More busy reads than the wait will spend, so it has to stop by its own limit and return the
	// busy bit. Each of the 1001 busy reads also counts as one retry in irq_stat.
	apic_fake().icr_busy_reads = 5000;
	EXPECT_EQ(native_safe_apic_wait_icr_idle(), APIC_ICR_BUSY);
	EXPECT_EQ(apic_fake().icr_reads, 1001);
	EXPECT_EQ(irq_stat.icr_read_retry_count, 1001U);

	// Clears the retry count and the leftover busy reads before the case that succeeds: two busy
	// reads cost two delays, and the third read ends the wait.
	apic_fake_reset();
	apic_fake().icr_busy_reads = 2;
	EXPECT_EQ(native_safe_apic_wait_icr_idle(), 0U);
	EXPECT_EQ(apic_fake().udelays, 2);
}

TEST_F(XapicSend, IcrWriteAndReadUseBothHalves)
{
	native_apic_icr_write(0x4500, 7);
	// The order matters: writing the low half is what sends the IPI, so the destination in ICR2
	// must already be there.
	ASSERT_EQ(apic_fake().mem_writes.size(), 2U);
	EXPECT_EQ(apic_fake().mem_writes[0], std::make_pair((uint32_t)APIC_ICR2, 7U << 24));
	EXPECT_EQ(apic_fake().mem_writes[1], std::make_pair((uint32_t)APIC_ICR, 0x4500U));
	// The destination 7 sits in bits 24 to 31 of ICR2, which is the upper half of the 64-bit
	// result, hence the shift by 56.
	EXPECT_EQ(native_apic_icr_read(), (7ULL << 56) | 0x4500);
}

TEST(X2apicRegisters, MsrAccessRules)
{
	apic_fake_reset();
	// Writes to these four registers must be dropped before they reach an MSR, and DFR must read
	// as all ones although no MSR backs it.
	for (u32 reg : { APIC_ID, APIC_LVR, APIC_LDR, APIC_DFR })
		native_apic_msr_write(reg, 0x1234);
	EXPECT_TRUE(apic_fake().msr_writes.empty());
	EXPECT_EQ(native_apic_msr_read(APIC_DFR), 0xffffffffU);

	native_apic_msr_write(APIC_TASKPRI, 0x20);
	// The EOI write must ignore its argument: 0x99 goes in and 0 is what reaches MSR 0x80b.
	native_apic_msr_eoi_write(APIC_EOI, 0x99);
	// A register's MSR is 0x800 plus its offset divided by 16, so APIC_ID at 0x20 is MSR 0x802.
	apic_fake().msr[0x802] = 0xabcdef01;
	EXPECT_EQ(native_apic_msr_read(APIC_ID), 0xabcdef01U);
	std::vector<std::pair<uint32_t, uint64_t>> want = { { 0x808, 0x20 }, { 0x80b, 0 } };
	EXPECT_EQ(apic_fake().msr_writes, want);

	apic_fake().msr_writes.clear();
	// A self IPI is one write of the bare vector to its own MSR, not an ICR command, so
	// x2apic_ipis() would not list it.
	apic_x2apic_phys.send_IPI_self(0x55);
	want = { { 0x83f, 0x55 } };
	EXPECT_EQ(apic_fake().msr_writes, want);
}

TEST(X2apicPhys, OneIpiPerCpuWithItsApicId)
{
	static struct cpumask m023 = mask_of({ 0, 2, 3 });
	const SendCase cases[] = {
		{ "single", &apic_x2apic_phys, 4, 0, [] { apic->send_IPI(2, V); }, { { 0x102, V } } },
		{ "mask includes self", &apic_x2apic_phys, 4, 0, [] { apic->send_IPI_mask(&m023, V); },
		  { { 0x100, V }, { 0x102, V }, { 0x103, V } } },
		{ "mask allbutself", &apic_x2apic_phys, 4, 2,
		  [] { apic->send_IPI_mask_allbutself(&m023, V); }, { { 0x100, V }, { 0x103, V } } },
		{ "all", &apic_x2apic_phys, 2, 1, [] { apic->send_IPI_all(NMI_VECTOR); },
		  { { 0x100, NMI }, { 0x101, NMI } } },
		{ "allbutself alone", &apic_x2apic_phys, 1, 0, [] { apic->send_IPI_allbutself(V); }, {} },
	};
	for (const auto &c : cases) {
		apic_fake_reset(c.online);
		// IDs from 0x100 up do not fit the 8-bit xAPIC field, so a destination cut to eight bits
		// would show up as 0x00 to 0x03.
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			x86_cpu_to_apicid[cpu] = (u16)(0x100 + cpu);
		apic = c.drv;
		apic_fake_as_cpu(c.sender);
		c.send();
		EXPECT_EQ(x2apic_ipis(), c.want) << c.name;
	}
}

/*
 * Six CPUs in three x2APIC clusters: 0, 1 and 5 in cluster 0, 2 and 3 in
 * cluster 1, 4 alone in cluster 2.
 */
class X2apicCluster : public ::testing::Test {
protected:
	// The high 16 bits hold the cluster and the low 16 one bit for the member. CPU 5 has bit 0x4
	// of cluster 0, so clusters do not follow runs of CPU numbers; all of cluster 0 combines to
	// 0x1 | 0x2 | 0x4 = 0x7.
	static constexpr uint32_t ldr[6] = { 0x00000001, 0x00000002, 0x00010001,
					     0x00010002, 0x00020001, 0x00000004 };

	void SetUp() override
	{
		apic_fake_reset(6);
		// Set after the reset, which clears it, and before probe(), which is expected to accept
		// the machine and register the hotplug callbacks checked below.
		x2apic_mode = 1;
		ASSERT_EQ(apic_x2apic_cluster.probe(), 1);
		apic = &apic_x2apic_cluster;
		ASSERT_NE(apic_fake().cpuhp_startup, nullptr);
		// The startup callback runs for all six CPUs before the first init_apic_ldr() call.
		for (unsigned int cpu = 0; cpu < 6; cpu++)
			apic_fake().cpuhp_startup(cpu);
		/* The CPUs come online one by one; each reads its own LDR as it sets up its APIC. */
		cpumask_clear(&__cpu_online_mask);
		for (unsigned int cpu = 0; cpu < 6; cpu++) {
			cpumask_set_cpu(cpu, &__cpu_online_mask);
			apic_fake_as_cpu(cpu);
			// The fake has one MSR file for all CPUs, so the LDR is replaced for each CPU just
			// before init_apic_ldr() reads it.
			apic_fake().msr[APIC_REG_TO_MSR(APIC_LDR)] = ldr[cpu];
			apic->init_apic_ldr();
		}
		// Starts the log afresh, so that the tests see only their own IPIs.
		apic_fake().msr_writes.clear();
		apic_fake_as_cpu(0);
	}
};

TEST_F(X2apicCluster, OneIpiPerClusterWithTheMemberBits)
{
	static struct cpumask m13 = mask_of({ 1, 3 });
	static struct cpumask m0234 = mask_of({ 0, 2, 3, 4 });
	// Targets in one cluster share an IPI. With CPU 0 sending to the others of 0, 2, 3 and 4,
	// cluster 0 has no target left and gets none, while CPUs 2 and 3 combine to 0x10003.
	const SendCase cases[] = {
		{ "all", apic, 6, 0, [] { apic->send_IPI_all(V); },
		  { { 0x7, LOG | V }, { 0x10003, LOG | V }, { 0x20001, LOG | V } } },
		{ "allbutself from a cluster of its own", apic, 6, 4, [] { apic->send_IPI_allbutself(V); },
		  { { 0x7, LOG | V }, { 0x10003, LOG | V } } },
		{ "allbutself", apic, 6, 1, [] { apic->send_IPI_allbutself(NMI_VECTOR); },
		  { { 0x5, LOG | NMI }, { 0x10003, LOG | NMI }, { 0x20001, LOG | NMI } } },
		{ "mask", apic, 6, 0, [] { apic->send_IPI_mask(&m13, V); },
		  { { 0x2, LOG | V }, { 0x10002, LOG | V } } },
		{ "mask allbutself, sender alone in its cluster's targets", apic, 6, 0,
		  [] { apic->send_IPI_mask_allbutself(&m0234, V); },
		  { { 0x10003, LOG | V }, { 0x20001, LOG | V } } },
		{ "single", apic, 6, 0, [] { apic->send_IPI(3, V); }, { { 0x10002, LOG | V } } },
	};
	for (const auto &c : cases) {
		// Only the log is cleared between cases: a full reset would put back the flat driver and
		// lose the cluster setup made in SetUp().
		apic_fake().msr_writes.clear();
		apic_fake_as_cpu(c.sender);
		c.send();
		EXPECT_EQ(x2apic_ipis(), c.want) << c.name;
	}
}

TEST_F(X2apicCluster, DestinationCombinesOnlyTheFirstTargetsCluster)
{
	static const struct cpumask all = mask_of({ 0, 1, 2, 3, 4, 5 });
	// The lowest CPU that is online and in both masks picks the cluster, and targets elsewhere are
	// left out. Masks {2,3,4} and {3,4} start at CPU 3, so the result is 0x10002 without CPU 4.
	struct Case {
		struct cpumask mask, andmask;
		int ret;
		unsigned int dest;
	} cases[] = {
		{ mask_of({ 0, 1, 2, 5 }), all, 0, 0x7 },
		{ mask_of({ 3, 0 }), all, 0, 0x1 },      /* first CPU 0: cluster 0 */
		{ mask_of({ 2, 3, 4 }), mask_of({ 3, 4 }), 0, 0x10002 },
		{ mask_of({ 6, 7 }), all, -EINVAL, 0 }, /* not online */
	};
	for (const auto &c : cases) {
		// Starts at 0 so that the failing case also shows no destination was stored.
		unsigned int dest = 0;
		EXPECT_EQ(apic->cpu_mask_to_apicid_and(&c.mask, &c.andmask, &dest), c.ret);
		EXPECT_EQ(dest, c.dest);
	}
}

TEST_F(X2apicCluster, VectorDomainAndHotplug)
{
	struct cpumask ret;

	// With the driver's default targets the domain is the CPU alone; with an explicit mask it is
	// that mask cut to the CPU's cluster, here {0,2,3,4} down to {2,3}.
	apic->vector_allocation_domain(2, &ret, apic->target_cpus());
	EXPECT_TRUE(cpumask_equal(&ret, &(const struct cpumask &)mask_of({ 2 })));
	struct cpumask explicit_mask = mask_of({ 0, 2, 3, 4 });
	apic->vector_allocation_domain(2, &ret, &explicit_mask);
	EXPECT_TRUE(cpumask_equal(&ret, &(const struct cpumask &)mask_of({ 2, 3 })));

	/* CPU 3 dies: its cluster mate no longer targets it. */
	cpumask_clear_cpu(3, &__cpu_online_mask);
	// Called by hand, as the hotplug stub only recorded it, and after the CPU has left the online
	// mask.
	apic_fake().cpuhp_teardown(3);
	apic->vector_allocation_domain(2, &ret, &explicit_mask);
	EXPECT_TRUE(cpumask_equal(&ret, &(const struct cpumask &)mask_of({ 2 })));
	apic_fake_as_cpu(0);
	apic->send_IPI_allbutself(V);
	// From CPU 0, cluster 0 keeps CPUs 1 and 5 (0x2 | 0x4 = 0x6), and cluster 1 is down to CPU 2,
	// so its member bits drop from 0x3 to 0x1.
	std::vector<Ipi> want = { { 0x6, LOG | V }, { 0x10001, LOG | V }, { 0x20001, LOG | V } };
	EXPECT_EQ(x2apic_ipis(), want);
}

TEST(ApicDestination, FlatAndPhysicalLookups)
{
	apic_fake_reset(4);
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		x86_cpu_to_apicid[cpu] = (u16)(0x20 + cpu);
	// The lookups are called directly, without going through the installed driver. The flat one
	// combines all usable targets: CPUs 2 and 3 give 0x4 | 0x8 = 0xc, and CPU 9 adds nothing. The
	// default one returns the APIC ID of the first, 0x22 for CPU 2.
	struct Case {
		int (*fn)(const struct cpumask *, const struct cpumask *, unsigned int *);
		struct cpumask mask, andmask;
		int ret;
		unsigned int dest;
	} cases[] = {
		{ flat_cpu_mask_to_apicid_and, mask_of({ 1, 2, 3, 9 }), mask_of({ 2, 3, 9 }), 0, 0xc },
		{ flat_cpu_mask_to_apicid_and, mask_of({ 5 }), mask_of({ 5 }), -EINVAL, 0 },
		{ default_cpu_mask_to_apicid_and, mask_of({ 1, 2, 3 }), mask_of({ 2, 3 }), 0, 0x22 },
		{ default_cpu_mask_to_apicid_and, mask_of({ 6 }), mask_of({ 6 }), -EINVAL, 0 },
	};
	for (const auto &c : cases) {
		// As neither CPU 5 nor CPU 6 is online, their cases must return -EINVAL and leave this 0.
		unsigned int dest = 0;
		EXPECT_EQ(c.fn(&c.mask, &c.andmask, &dest), c.ret);
		EXPECT_EQ(dest, c.dest);
	}
}

} // namespace
