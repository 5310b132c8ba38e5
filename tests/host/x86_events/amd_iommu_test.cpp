/* The "amd_iommu" PMU over a simulated IOMMU counter window: event rules, counter allocation, programming and reads. */
#include <gtest/gtest.h>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/printk_host.h"
#include "host_prefix.h"
#include <varno/amd-iommu.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/perf_event.h>
#include "../../../arch/x86/events/amd/iommu.h"
#include "host_unprefix.h"

namespace {

/* Registers of the window by (device id, bank, counter, register). */
using RegKey = std::tuple<uint16_t, uint8_t, uint8_t, uint8_t>;

struct SimIommuPc {
	uint8_t banks = 2, counters = 4;
	std::map<RegKey, uint64_t> regs;
	std::vector<std::pair<RegKey, uint64_t>> writes;
	bool register_fails = false;
	std::string registered;
	int userpage_updates = 0;
} sim;

} // namespace

extern "C" {
bool amd_iommu_pc_present;
unsigned int nr_cpu_ids = 2;

u8 amd_iommu_pc_get_max_banks(u16) { return sim.banks; }
u8 amd_iommu_pc_get_max_counters(u16) { return sim.counters; }

int amd_iommu_pc_get_set_reg_val(u16 devid, u8 bank, u8 cntr, u8 fxn, u64 *value, bool is_write)
{
	RegKey k{ devid, bank, cntr, fxn };
	if (is_write) {
		sim.regs[k] = *value;
		sim.writes.emplace_back(k, *value);
	} else {
		*value = sim.regs[k];
	}
	return 0;
}

int perf_pmu_register(struct pmu *pmu, const char *name, int)
{
	if (sim.register_fails)
		return -ENOMEM;
	sim.registered = name;
	pmu->name = name;
	pmu->type = 11;
	return 0;
}

void perf_event_update_userpage(struct perf_event *) { sim.userpage_updates++; }
}

namespace {

struct perf_event make_event(uint64_t config, uint64_t config1 = 0)
{
	struct perf_event e;
	memset(&e, 0, sizeof(e));
	e.pmu = &__perf_iommu.pmu;
	e.attr.type = (uint32_t)__perf_iommu.pmu.type;
	e.attr.config = config;
	e.attr.config1 = config1;
	e.cpu = 0;
	return e;
}

class AmdIommuPmu : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim = SimIommuPc{};
		__perf_iommu.cntr_assign_mask = 0;
		__perf_iommu.pmu.type = 11;
		host_log_reset();
	}
};

struct InitCase {
	const char *name;
	void (*tweak)(struct perf_event *);
	uint8_t banks;
	int err;
};

void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

class AmdIommuEvents : public AmdIommuPmu, public ::testing::WithParamInterface<InitCase> {};

TEST_P(AmdIommuEvents, CountingOnlySystemWide)
{
	const InitCase &c = GetParam();
	sim.banks = c.banks;
	struct perf_event e = make_event(0x05 | 0x1234ULL << 8, 0xff);
	if (c.tweak)
		c.tweak(&e);
	EXPECT_EQ(perf_iommu_event_init(&e), c.err);
	if (!c.err) {
		EXPECT_EQ(e.hw.config, e.attr.config);
		EXPECT_EQ(e.hw.extra_reg.config, 0xffULL);
		EXPECT_EQ(__perf_iommu.max_counters, 4);
	}
}

struct task_struct *some_task = reinterpret_cast<struct task_struct *>(0x1000);

const InitCase init_cases[] = {
	{ "counting_event", nullptr, 2, 0 },
	{ "other_type", [](struct perf_event *e) { e->attr.type = PERF_TYPE_RAW; }, 2, -ENOENT },
	{ "sampling", [](struct perf_event *e) { e->attr.sample_period = 1000; }, 2, -EINVAL },
	{ "task_event", [](struct perf_event *e) { e->hw.target = some_task; }, 2, -EINVAL },
	{ "exclude_user", [](struct perf_event *e) { e->attr.exclude_user = 1; }, 2, -EINVAL },
	{ "exclude_kernel", [](struct perf_event *e) { e->attr.exclude_kernel = 1; }, 2, -EINVAL },
	{ "exclude_host", [](struct perf_event *e) { e->attr.exclude_host = 1; }, 2, -EINVAL },
	{ "exclude_guest", [](struct perf_event *e) { e->attr.exclude_guest = 1; }, 2, -EINVAL },
	{ "any_cpu", [](struct perf_event *e) { e->cpu = -1; }, 2, -EINVAL },
	{ "no_banks", nullptr, 0, -EINVAL },
};

INSTANTIATE_TEST_SUITE_P(Cases, AmdIommuEvents, ::testing::ValuesIn(init_cases),
			 [](const ::testing::TestParamInfo<InitCase> &i) { return std::string(i.param.name); });

TEST_F(AmdIommuPmu, CountersAllocatedBankByBank)
{
	std::vector<struct perf_event> evs;
	for (int i = 0; i < 9; i++)
		evs.push_back(make_event(0x01));
	for (auto &e : evs)
		ASSERT_EQ(perf_iommu_event_init(&e), 0);
	for (int i = 0; i < 8; i++) {
		ASSERT_EQ(perf_iommu_add(&evs[i], 0), 0) << i;
		EXPECT_EQ(evs[i].hw.extra_reg.reg, (unsigned int)((i / 4) << 8 | (i % 4))) << i;
		EXPECT_EQ(evs[i].hw.state, (unsigned long)(PERF_HES_UPTODATE | PERF_HES_STOPPED)) << i;
	}
	EXPECT_EQ(perf_iommu_add(&evs[8], 0), -ENOSPC);
	/* Bank 1 counter 2 is bit 6. */
	perf_iommu_del(&evs[6], 0);
	EXPECT_EQ(__perf_iommu.cntr_assign_mask, 0xffULL & ~(1ULL << 6));
	ASSERT_EQ(perf_iommu_add(&evs[8], 0), 0);
	EXPECT_EQ(evs[8].hw.extra_reg.reg, 0x102u);
}

/*
 * The hardware can report up to 63 banks of 15 counters, more than the
 * mask's four bits per bank cover: only counters 0-3 of banks 0-15 are
 * handed out, each once, and the next add finds no counter.
 */
TEST_F(AmdIommuPmu, CountersBeyondTheMaskAreNotHandedOut)
{
	sim.banks = 63;
	sim.counters = 15;
	std::vector<struct perf_event> evs;
	for (int i = 0; i < 65; i++)
		evs.push_back(make_event(0x01));
	std::set<unsigned int> given;
	for (int i = 0; i < 64; i++) {
		ASSERT_EQ(perf_iommu_event_init(&evs[i]), 0);
		ASSERT_EQ(perf_iommu_add(&evs[i], 0), 0) << i;
		unsigned int reg = evs[i].hw.extra_reg.reg;
		EXPECT_LT(reg & 0xff, 4u) << i;
		EXPECT_LT(reg >> 8, 16u) << i;
		EXPECT_TRUE(given.insert(reg).second) << "counter handed out twice: " << std::hex << reg;
	}
	EXPECT_EQ(__perf_iommu.cntr_assign_mask, ~0ULL);
	ASSERT_EQ(perf_iommu_event_init(&evs[64]), 0);
	EXPECT_EQ(perf_iommu_add(&evs[64], 0), -ENOSPC);
	/* Bank 15 counter 3 is the mask's last bit. */
	perf_iommu_del(&evs[63], 0);
	EXPECT_EQ(__perf_iommu.cntr_assign_mask, ~0ULL >> 1);
}

TEST_F(AmdIommuPmu, StartProgramsSourceAndFilters)
{
	/* csource 5, device 0x1234 under mask 0xff, no PASID filter, domain 7 without a mask. */
	struct perf_event e = make_event(0x05 | 0x1234ULL << 8 | 7ULL << 40, 0xff);
	ASSERT_EQ(perf_iommu_event_init(&e), 0);
	e.hw.prev_count = 0x42;
	ASSERT_EQ(perf_iommu_add(&e, PMU_FLAG_START), 0);
	EXPECT_EQ(e.hw.state, 0u);
	const uint16_t dev = 0x1234;
	std::map<uint8_t, uint64_t> want = {
		{ 0x00, 0x42 },                                 /* the count reloaded */
		{ 0x08, 0x05 },                                 /* counter source */
		{ 0x20, 0x1234 | 0xffULL << 32 | 1ULL << 31 }, /* device match, enabled */
		{ 0x10, 0 },                                    /* no PASID match */
		{ 0x18, 7 | 1ULL << 31 },                       /* domain match */
	};
	for (auto &[reg, v] : want)
		EXPECT_EQ((sim.regs[RegKey{ dev, 0, 0, reg }]), v) << std::hex << (int)reg;
	EXPECT_EQ(sim.userpage_updates, 1);
	/* Stopped: the source goes to 0 and the count is brought up to date. */
	sim.regs[RegKey{ dev, 0, 0, 0x00 }] = 0x50;
	perf_iommu_stop(&e, PMU_FLAG_UPDATE);
	EXPECT_EQ((sim.regs[RegKey{ dev, 0, 0, 0x08 }]), 0u);
	EXPECT_EQ(e.hw.state, (unsigned long)(PERF_HES_STOPPED | PERF_HES_UPTODATE));
	EXPECT_EQ(atomic64_read(&e.count), 0x50 - 0x42);
}

TEST_F(AmdIommuPmu, ReadsAcrossTheWrap)
{
	struct {
		uint64_t prev, now, delta;
	} rows[] = {
		{ 100, 250, 150 },
		/* 48 bits wrap: the small positive step. */
		{ (1ULL << 48) - 10, 5, 15 },
		/* Bits above 48 in the register do not count. */
		{ 0, 0xffff000000000007ULL, 7 },
	};
	for (auto &r : rows) {
		struct perf_event e = make_event(0x01);
		ASSERT_EQ(perf_iommu_event_init(&e), 0);
		e.hw.prev_count = r.prev;
		sim.regs[RegKey{ 0, 0, 0, 0x00 }] = r.now;
		perf_iommu_read(&e);
		EXPECT_EQ((uint64_t)atomic64_read(&e.count), r.delta) << r.prev;
		EXPECT_EQ(e.hw.prev_count, r.now & ((1ULL << 48) - 1));
	}
}

TEST_F(AmdIommuPmu, StartUp)
{
	amd_iommu_pc_present = false;
	EXPECT_EQ(amd_iommu_pc_init(), -ENODEV);
	EXPECT_TRUE(sim.registered.empty());

	amd_iommu_pc_present = true;
	sim.register_fails = true;
	EXPECT_EQ(amd_iommu_pc_init(), 0);
	bool failed = false;
	for (const std::string &t : host_log_texts())
		failed |= t == "perf: amd_iommu: Failed to initialized.";
	EXPECT_TRUE(failed);

	host_log_reset();
	sim.register_fails = false;
	EXPECT_EQ(amd_iommu_pc_init(), 0);
	EXPECT_EQ(sim.registered, "amd_iommu");
	EXPECT_EQ(__perf_iommu.pmu.task_ctx_nr, (int)perf_invalid_context);
	bool detected = false;
	for (const std::string &t : host_log_texts())
		detected |= t == "perf: amd_iommu: Detected. (2 banks, 4 counters/bank)";
	EXPECT_TRUE(detected);
	/* format, cpumask and the 24 named events. */
	const struct attribute_group *const *g = __perf_iommu.pmu.attr_groups;
	ASSERT_TRUE(g[0] && g[1] && g[2]);
	EXPECT_EQ(g[3], nullptr);
	EXPECT_STREQ(g[0]->name, "format");
	EXPECT_STREQ(g[2]->name, "events");
	/* Each format file's own routine prints where its field goes. */
	static const struct {
		const char *file, *text;
	} formats[] = {
		{ "csource", "config:0-7\n" },	    { "devid", "config:8-23\n" },	       { "pasid", "config:24-39\n" },
		{ "domid", "config:40-55\n" },	    { "devid_mask", "config1:0-15\n" },  { "pasid_mask", "config1:16-31\n" },
		{ "domid_mask", "config1:32-47\n" },
	};
	int nf = 0;
	while (g[0]->attrs[nf])
		nf++;
	EXPECT_EQ(nf, (int)(sizeof(formats) / sizeof(formats[0])));
	for (int i = 0; i < nf && i < (int)(sizeof(formats) / sizeof(formats[0])); i++) {
		auto *da = container_of(g[0]->attrs[i], struct device_attribute, attr);
		char page[64] = {};
		EXPECT_STREQ(g[0]->attrs[i]->name, formats[i].file);
		EXPECT_EQ(da->show(nullptr, da, page), (ssize_t)strlen(formats[i].text)) << formats[i].file;
		EXPECT_STREQ(page, formats[i].text);
	}
	int n = 0;
	while (g[2]->attrs[n])
		n++;
	EXPECT_EQ(n, 24);
	char buf[64];
	auto *first = container_of(g[2]->attrs[0], struct device_attribute, attr);
	EXPECT_STREQ(g[2]->attrs[0]->name, "mem_pass_untrans");
	ASSERT_GT(first->show(nullptr, first, buf), 0);
	EXPECT_STREQ(buf, "csource=0x01\n");
	auto *last = container_of(g[2]->attrs[23], struct device_attribute, attr);
	EXPECT_STREQ(g[2]->attrs[23]->name, "smi_blk");
	ASSERT_GT(last->show(nullptr, last, buf), 0);
	EXPECT_STREQ(buf, "csource=0x18\n");
	auto *mask = container_of(g[1]->attrs[0], struct device_attribute, attr);
	ASSERT_GT(mask->show(nullptr, mask, buf), 0);
	EXPECT_STREQ(buf, "0\n");
}

} // namespace
