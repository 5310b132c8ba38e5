/* Processors registered from the firmware tables, and the AMD extended LVT reservations. */
#include "apic_env.h"
#include "common/printk_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class ApicRegistry : public ::testing::Test {
protected:
	void SetUp() override
	{
		apic_fake_reset(0);
		nr_cpu_ids = 4;
		boot_cpu_physical_apicid = 6;
		boot_cpu_apic_version = 0x14;
		num_processors = disabled_cpus = max_physical_apicid = 0;
		disabled_cpu_apicid = BAD_APICID;
		apic_fake().mem[APIC_ID] = 6U << 24; /* the running CPU */
	}
};

TEST_F(ApicRegistry, BootCpuListedLastKeepsCpuZero)
{
	EXPECT_EQ(generic_processor_info(0, 0x14), 1);
	EXPECT_EQ(generic_processor_info(2, 0x14), 2);
	EXPECT_EQ(generic_processor_info(4, 0x14), 3);
	host_log_reset();
	EXPECT_EQ(generic_processor_info(5, 0x14), -ENODEV);
	EXPECT_EQ(host_log_texts(),
		  std::vector<std::string>{ "APIC: NR_CPUS/possible_cpus limit of 4 almost reached. "
					    "Keeping one slot for boot cpu.  Processor 3/0x5 ignored." });
	EXPECT_EQ(generic_processor_info(6, 0x14), 0);

	EXPECT_EQ(num_processors, 4U);
	EXPECT_EQ(disabled_cpus, 1U);
	EXPECT_EQ(max_physical_apicid, 6U);
	EXPECT_EQ(x86_cpu_to_apicid[0], 6);
	EXPECT_EQ(x86_bios_cpu_apicid[3], 4);
	EXPECT_TRUE(physid_isset(6, phys_cpu_present_map));
	EXPECT_FALSE(physid_isset(5, phys_cpu_present_map));
	EXPECT_EQ(cpumask_weight(cpu_present_mask), 4U);

	host_log_reset();
	EXPECT_EQ(generic_processor_info(7, 0x14), -EINVAL);
	EXPECT_EQ(host_log_texts(), std::vector<std::string>{
		"APIC: NR_CPUS/possible_cpus limit of 4 reached. Processor 5/0x7 ignored." });
}

TEST_F(ApicRegistry, ReaddedProcessorKeepsItsNumberAndFixups)
{
	nr_cpu_ids = 8;
	EXPECT_EQ(generic_processor_info(6, 0x14), 0);
	/* The early copy is written while the per-CPU areas do not exist. */
	u16 early[NR_CPUS];
	x86_cpu_to_apicid_early_ptr = early;
	host_log_reset();
	/* Version 0 is a firmware bug, repaired to 0x10 (and then mismatching the boot CPU). */
	int cpu = generic_processor_info(0x30, 0);
	ASSERT_GT(cpu, 0);
	EXPECT_EQ(early[cpu], 0x30);
	std::string n = std::to_string(cpu);
	EXPECT_EQ(host_log_texts(), (std::vector<std::string>{
		"BIOS bug: APIC version is 0 for CPU " + n + "/0x30, fixing up to 0x10",
		"BIOS bug: APIC version mismatch, boot CPU: 14, CPU " + n + ": version 10" }));
	x86_cpu_to_apicid_early_ptr = nullptr;

	int next = generic_processor_info(0x31, 0x14);
	EXPECT_EQ(next, cpu + 1);
	/* Removed (as the hot-remove path does it) and added again: the same logical number. */
	num_processors--;
	cpumask_clear_cpu(cpu, &__cpu_present_mask);
	EXPECT_EQ(generic_processor_info(0x30, 0x14), cpu);
	EXPECT_EQ(generic_processor_info(0x32, 0x14), next + 1);
}

TEST_F(ApicRegistry, RefusedIds)
{
	nr_cpu_ids = 8;
	disabled_cpu_apicid = 3;
	EXPECT_EQ(generic_processor_info(3, 0x14), -ENODEV);
	EXPECT_EQ(host_log_texts(), std::vector<std::string>{
		"APIC: Disabling requested cpu. Processor 0/0x3 ignored." });
	/* The running CPU itself is never disabled. */
	disabled_cpu_apicid = 6;
	EXPECT_EQ(generic_processor_info(6, 0x14), 0);
	/* An ID beyond the present map is refused rather than written past it. */
	EXPECT_EQ(generic_processor_info(MAX_LOCAL_APIC, 0x14), -EINVAL);
	EXPECT_EQ(disabled_cpus, 2U);
}

TEST_F(ApicRegistry, ProcessorListedTwiceCountsOnce)
{
	/* The same IDs again, as an xAPIC and an x2APIC entry of one MADT give them. */
	EXPECT_EQ(generic_processor_info(6, 0x14), 0);
	EXPECT_GT(generic_processor_info(2, 0x14), 0);
	host_log_reset();
	EXPECT_EQ(generic_processor_info(6, 0x14), -EINVAL);
	EXPECT_EQ(generic_processor_info(2, 0x14), -EINVAL);
	EXPECT_EQ(host_log_texts(), (std::vector<std::string>{ "APIC: Duplicate APIC ID 0x6 ignored.",
								"APIC: Duplicate APIC ID 0x2 ignored." }));
	EXPECT_EQ(num_processors, 2U);
	EXPECT_EQ(disabled_cpus, 0U);
	/* The limit of 4 still has room for two real processors. */
	EXPECT_GT(generic_processor_info(0, 0x14), 0);
	EXPECT_GT(generic_processor_info(4, 0x14), 0);
	EXPECT_EQ(num_processors, 4U);
}

TEST(ApicEilvt, ReservationIsSharedBetweenCpus)
{
	apic_fake_reset();
	/* Entries come out of reset masked. */
	for (int i = 0; i < 4; i++)
		apic_fake().mem[APIC_EILVTn(i)] = APIC_EILVT_MASKED;
	/* Offset 1: first user reserves vector 0xf9 with message type fixed. */
	EXPECT_EQ(setup_APIC_eilvt(1, 0xf9, APIC_EILVT_MSG_FIX, 0), 0);
	EXPECT_EQ(apic_fake().mem[APIC_EILVTn(1)], 0xf9U);
	EXPECT_EQ(host_log_texts(), std::vector<std::string>{ "LVT offset 1 assigned for vector 0xf9" });

	/* The same vector again (another CPU): allowed, no new message. */
	apic_fake().mem[APIC_EILVTn(1)] = 0x10000;
	host_log_reset();
	EXPECT_EQ(setup_APIC_eilvt(1, 0xf9, APIC_EILVT_MSG_FIX, 0), 0);
	EXPECT_TRUE(host_log_texts().empty());

	/* Another vector on the reserved offset fails everywhere. */
	EXPECT_EQ(setup_APIC_eilvt(1, 0xf4, APIC_EILVT_MSG_FIX, 0), -EINVAL);
	ASSERT_EQ(host_log_texts().size(), 1U);
	EXPECT_NE(host_log_texts()[0].find("already in use for vector 0xf9 on another cpu"),
		  std::string::npos);

	/* Masked with vector 0 always reserves. */
	EXPECT_EQ(setup_APIC_eilvt(1, 0, 0, 1), 0);
	EXPECT_EQ(setup_APIC_eilvt(2, 0, 0, 1), 0);

	/* Offset 2 is free, but this CPU's register is live with another vector. */
	apic_fake().mem[APIC_EILVTn(2)] = 0xe0;
	host_log_reset();
	EXPECT_EQ(setup_APIC_eilvt(2, 0xf3, APIC_EILVT_MSG_FIX, 0), -EBUSY);
	ASSERT_EQ(host_log_texts().size(), 2U);
	EXPECT_EQ(host_log_texts()[0], "LVT offset 2 assigned for vector 0xf3");
	EXPECT_NE(host_log_texts()[1].find("for vector 0xf3, but the register is already in use for vector 0xe0 on this cpu"),
		  std::string::npos);

	EXPECT_EQ(setup_APIC_eilvt(4, 0xf3, APIC_EILVT_MSG_FIX, 0), -EINVAL);
}

} // namespace
