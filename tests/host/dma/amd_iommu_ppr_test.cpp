/*
 * The AMD IOMMU's PPR and GA logs over a simulated register window and
 * rings: what the interrupt thread hands to the PPR notifier chain and to
 * the GA-log callback, the head register written back as entries are
 * consumed (with wrap-around), consumed PPR slots zeroed, and the messages
 * for unknown requests and a failing callback.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/amd-iommu.h>
#include <varno/notifier.h>
#include "host_unprefix.h"
#include "common/printk_host.h"

/* The unknown-request message's limiter runs on a clock that stands still here. */
extern "C" {
volatile unsigned long jiffies;
void vmalloc_sync_all(void) {}
}

namespace {

// The IOMMU points into this object's own window and rings, so a SimLogs must stay where it was
// built: a copy would keep using the first one's memory. The window starts zeroed, so both rings
// begin empty with head and tail at 0.
struct SimLogs {
	std::vector<uint8_t> window = std::vector<uint8_t>(MMIO_REGION_LENGTH);
	alignas(16) uint8_t ppr[PPR_LOG_SIZE] = {};
	alignas(8) uint8_t ga[GA_LOG_SIZE] = {};
	struct amd_iommu iommu = {};

	SimLogs()
	{
		iommu.mmio_base = window.data();
		iommu.ppr_log = ppr;
		iommu.ga_log = ga;
	}
	void put32(uint32_t off, uint32_t v) { memcpy(&window[off], &v, 4); }
	uint32_t get32(uint32_t off) const
	{
		uint32_t v;
		memcpy(&v, &window[off], 4);
		return v;
	}
	/* The IOMMU writing a page request at the tail. */
	void log_ppr(uint64_t w0, uint64_t w1)
	{
		// Head and tail are byte offsets into the ring, not entry indexes. Nothing here checks for
		// a full ring: a tail that came round to the head would read as empty.
		const uint32_t tail = get32(MMIO_PPR_TAIL_OFFSET);
		memcpy(&ppr[tail], &w0, 8);
		memcpy(&ppr[tail + 8], &w1, 8);
		put32(MMIO_PPR_TAIL_OFFSET, (tail + PPR_ENTRY_SIZE) % PPR_LOG_SIZE);
	}
	void log_ga(uint64_t w)
	{
		const uint32_t tail = get32(MMIO_GA_TAIL_OFFSET);
		memcpy(&ga[tail], &w, 8);
		put32(MMIO_GA_TAIL_OFFSET, (tail + GA_ENTRY_SIZE) % GA_LOG_SIZE);
	}
	// Equal head and tail make an empty ring. Offsets must be multiples of the entry size and
	// below the log size, or the log functions write past the array.
	void start_rings_at(uint32_t ppr_off, uint32_t ga_off)
	{
		put32(MMIO_PPR_HEAD_OFFSET, ppr_off);
		put32(MMIO_PPR_TAIL_OFFSET, ppr_off);
		put32(MMIO_GA_HEAD_OFFSET, ga_off);
		put32(MMIO_GA_TAIL_OFFSET, ga_off);
	}
};

// Bits 60-63 hold the type, 48-59 the flags, 42-45 the PASID's top four bits, 32-41 the tag, 16-31
// the PASID's low half and 0-15 the device id. PASID 0x10000 therefore sets only bit 42, and
// 0x0ffff only bits 16-31.
constexpr uint64_t ppr_word0(uint64_t type, uint16_t devid, uint32_t pasid, uint16_t tag, uint16_t flags)
{
	return (type << 60) | (static_cast<uint64_t>(flags & 0xfff) << 48) |
	       (static_cast<uint64_t>((pasid >> 16) & 0xf) << 42) | (static_cast<uint64_t>(tag & 0x3ff) << 32) |
	       (static_cast<uint64_t>(pasid & 0xffff) << 16) | devid;
}

constexpr uint64_t ga_entry(uint64_t type, uint16_t devid, uint32_t tag)
{
	return (type << 60) | (static_cast<uint64_t>(devid) << 32) | tag;
}

std::vector<struct amd_iommu_fault> faults_seen;

// The fault is copied, so the tests can look at it after the call. Returning 0 lets the chain go
// on.
int record_fault(struct notifier_block *, unsigned long event, void *data)
{
	EXPECT_EQ(event, 0u);
	faults_seen.push_back(*static_cast<struct amd_iommu_fault *>(data));
	return 0;
}

struct notifier_block ppr_nb = { .notifier_call = record_fault };

std::vector<uint32_t> tags_seen;
// What record_tag answers; the failing case sets it to -1 to provoke the failure message.
int ga_result;

int record_tag(u32 tag)
{
	tags_seen.push_back(tag);
	return ga_result;
}

int count_lines(const std::string &text)
{
	int n = 0;
	for (const auto &line : host_log_texts())
		n += line == text;
	return n;
}

// The notifier chain and the GA callback outlive a test, so what SetUp registers has to be taken
// off again in TearDown before the next test adds the same block.
class AmdIommuLogs : public ::testing::Test {
protected:
	void SetUp() override
	{
		faults_seen.clear();
		tags_seen.clear();
		ga_result = 0;
		host_log_reset();
		ASSERT_EQ(amd_iommu_register_ppr_notifier(&ppr_nb), 0);
	}
	void TearDown() override
	{
		amd_iommu_unregister_ppr_notifier(&ppr_nb);
		amd_iommu_register_ga_log_notifier(nullptr);
	}
};

TEST_F(AmdIommuLogs, PageRequestsReachTheChainDecoded)
{
	struct Case {
		uint16_t devid;
		uint32_t pasid; /* 20 bits, split over two fields of the entry */
		uint16_t tag;
		uint16_t flags;
		uint64_t address;
	};
	// The second row fills every field but the address, so a mask or shift that is off shows up in
	// a neighbour. The third and fourth use only the upper or only the lower part of the PASID.
	const Case cases[] = {
		{ 0x0010, 0x00001, 0x001, 0x000, 0x1000 },
		{ 0x00a3, 0xfffff, 0x3ff, 0xfff, 0x00007fffffffe000ULL },
		{ 0xffff, 0x10000, 0x200, 0x021, 0xffffffffffff0000ULL },
		{ 0x0100, 0x0ffff, 0x000, 0x800, 0 },
	};
	// The second start leaves room for two entries before the end, so the third and fourth land at
	// the bottom of the ring.
	for (uint32_t start : { 0u, static_cast<uint32_t>(PPR_LOG_SIZE - 2 * PPR_ENTRY_SIZE) }) {
		SCOPED_TRACE(start);
		SimLogs sim;
		faults_seen.clear();
		sim.start_rings_at(start, 0);
		for (const Case &c : cases)
			sim.log_ppr(ppr_word0(PPR_REQ_FAULT, c.devid, c.pasid, c.tag, c.flags), c.address);

		iommu_poll_ppr_log(&sim.iommu);

		// Must stop the test on a mismatch, because the loop below indexes by the number of cases.
		ASSERT_EQ(faults_seen.size(), std::size(cases));
		for (size_t i = 0; i < std::size(cases); ++i) {
			EXPECT_EQ(faults_seen[i].device_id, cases[i].devid) << i;
			EXPECT_EQ(faults_seen[i].pasid, cases[i].pasid) << i;
			EXPECT_EQ(faults_seen[i].tag, cases[i].tag) << i;
			EXPECT_EQ(faults_seen[i].flags, cases[i].flags) << i;
			EXPECT_EQ(faults_seen[i].address, cases[i].address) << i;
		}
		/* Every slot consumed is free again, and the head caught up with the tail across the wrap. */
		EXPECT_EQ(sim.get32(MMIO_PPR_HEAD_OFFSET), sim.get32(MMIO_PPR_TAIL_OFFSET));
		for (uint8_t b : sim.ppr)
			ASSERT_EQ(b, 0);
	}
}

TEST_F(AmdIommuLogs, OtherPageRequestTypesAreReportedNotPassedOn)
{
	SimLogs sim;
	sim.log_ppr(ppr_word0(2, 0x10, 1, 1, 0), 0x1000);
	// A good request between two unknown ones shows that an unknown type is skipped without ending
	// the poll.
	sim.log_ppr(ppr_word0(PPR_REQ_FAULT, 0x11, 2, 2, 0), 0x2000);
	sim.log_ppr(ppr_word0(0xf, 0x12, 3, 3, 0), 0x3000);

	iommu_poll_ppr_log(&sim.iommu);

	ASSERT_EQ(faults_seen.size(), 1u);
	EXPECT_EQ(faults_seen[0].device_id, 0x11);
	EXPECT_EQ(count_lines("AMD-Vi: Unknown PPR request received"), 2);
	EXPECT_EQ(sim.get32(MMIO_PPR_HEAD_OFFSET), 3u * PPR_ENTRY_SIZE);
}

TEST_F(AmdIommuLogs, AnUnregisteredConsumerGetsNothing)
{
	SimLogs sim;
	amd_iommu_unregister_ppr_notifier(&ppr_nb);
	sim.log_ppr(ppr_word0(PPR_REQ_FAULT, 0x10, 1, 1, 0), 0x1000);
	iommu_poll_ppr_log(&sim.iommu);
	EXPECT_TRUE(faults_seen.empty());
	// The entry is consumed even though nobody is listening.
	EXPECT_EQ(sim.get32(MMIO_PPR_HEAD_OFFSET), static_cast<uint32_t>(PPR_ENTRY_SIZE));
	// Puts the block back so that TearDown's unregister finds it on the chain.
	ASSERT_EQ(amd_iommu_register_ppr_notifier(&ppr_nb), 0);
}

TEST_F(AmdIommuLogs, GuestInterruptNoticesGoToTheCallback)
{
	struct Case {
		const char *name;
		bool registered;
		int result;
		size_t calls;     /* of the three entries below, the type-1 ones */
		int failures;     /* "GA log notifier failed." lines */
	};
	const Case cases[] = {
		{ "registered", true, 0, 2, 0 },
		{ "failing", true, -1, 2, 2 },
		{ "none registered", false, 0, 0, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SimLogs sim;
		tags_seen.clear();
		host_log_reset();
		ga_result = c.result;
		amd_iommu_register_ga_log_notifier(c.registered ? record_tag : nullptr);
		/* The ring ends one entry short of its end: the last entry wraps. */
		sim.start_rings_at(0, GA_LOG_SIZE - 2 * GA_ENTRY_SIZE);
		sim.log_ga(ga_entry(GA_GUEST_NR, 0x0021, 0xdeadbeef));
		sim.log_ga(ga_entry(2, 0x0022, 0x1234));
		sim.log_ga(ga_entry(GA_GUEST_NR, 0x0023, 0x0));

		iommu_poll_ga_log(&sim.iommu);

		EXPECT_EQ(tags_seen.size(), c.calls);
		if (c.calls == 2) {
			EXPECT_EQ(tags_seen[0], 0xdeadbeefu);
			// A tag of 0 is delivered like any other.
			EXPECT_EQ(tags_seen[1], 0u);
		}
		EXPECT_EQ(count_lines("AMD-Vi: GA log notifier failed."), c.failures);
		if (!c.registered)
			EXPECT_TRUE(host_log_texts().empty());
		// Starting two entries before the end and consuming three leaves the head one entry past
		// the bottom.
		EXPECT_EQ(sim.get32(MMIO_GA_HEAD_OFFSET), static_cast<uint32_t>(GA_ENTRY_SIZE));
	}
}

TEST_F(AmdIommuLogs, AnIommuWithoutTheLogsIsLeftAlone)
{
	SimLogs sim;
	sim.iommu.ppr_log = nullptr;
	sim.iommu.ga_log = nullptr;
	// With the head at 0, a tail of 0x40 looks like pending work, so only the null log pointers
	// can keep the polls from touching the rings.
	sim.put32(MMIO_PPR_TAIL_OFFSET, 0x40);
	sim.put32(MMIO_GA_TAIL_OFFSET, 0x40);
	// With a callback in place, an empty tags_seen means that no entry was handled, not that
	// nobody was listening.
	amd_iommu_register_ga_log_notifier(record_tag);
	iommu_poll_ppr_log(&sim.iommu);
	iommu_poll_ga_log(&sim.iommu);
	EXPECT_EQ(sim.get32(MMIO_PPR_HEAD_OFFSET), 0u);
	EXPECT_EQ(sim.get32(MMIO_GA_HEAD_OFFSET), 0u);
	EXPECT_TRUE(faults_seen.empty());
	EXPECT_TRUE(tags_seen.empty());
}

} // namespace
