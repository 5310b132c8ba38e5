/*
 * The boot processor's sleep glue: the "acpi_sleep=" words, the extra-MSR
 * quirk's list and its second application, processor 0's veto on the
 * prepare notifications, the scheduler clock's state kept across a saved
 * and restored processor state, and how secondary processors park for the
 * jump into a hibernation image.
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/dmi.h>
#include <varno/irqflags.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/errno.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/suspend.h>
#include <asm/smp.h>
#include <asm/suspend.h>
#include <asm/x86_init.h>

namespace {

void acpi_sleep_words(struct ktest *t)
{
	struct Case {
		const char *name;
		const char *value;
		unsigned long want;
	};
	static const Case cases[] = {
		{"one word", "s3_bios", ACPI_REALMODE_S3_BIOS},
		{"two words", "s3_bios,s3_mode", ACPI_REALMODE_S3_BIOS | ACPI_REALMODE_S3_MODE},
		{"blanks and tabs after a comma", "s3_beep, \ts3_mode", ACPI_REALMODE_S3_BEEP | ACPI_REALMODE_S3_MODE},
		{"a word matched by its prefix", "s3_mode_please", ACPI_REALMODE_S3_MODE},
		{"empty items skipped", "s3_bios,,,s3_beep", ACPI_REALMODE_S3_BIOS | ACPI_REALMODE_S3_BEEP},
		{"a shorter word matches nothing", "s3_bio", 0},
		{"ACPI sleep settings touch no flag", "nonvs_s3,old_ordering,s4_nohwsig", 0},
		{"empty", "", 0},
	};
	const unsigned long saved = acpi_realmode_flags;
	for (const Case &c : cases) {
		char buf[64];
		strscpy(buf, c.value, sizeof(buf));
		acpi_realmode_flags = 0;
		KTEST_CASE_EQ(t, c.name, acpi_sleep_setup(buf), 1);
		KTEST_CASE_EQ(t, c.name, acpi_realmode_flags, c.want);
	}
	acpi_realmode_flags = saved;
}

/* QEMU's machine is not the one platform that needs it: the list starts empty. */
void msr_quirk_list(struct ktest *t)
{
	struct saved_msrs *msrs = pm_saved_msrs();
	if (msrs->array)
		KTEST_SKIP(t, "the MSR quirk matched this machine");
	KTEST_EXPECT_EQ(t, msr_initialize_bdw(&msr_save_dmi_table[0]), 0);
	KTEST_ASSERT(t, msrs->array);
	KTEST_EXPECT_EQ(t, msrs->num, 1u);
	KTEST_EXPECT_EQ(t, msrs->array[0].info.msr_no, 0x19au);
	KTEST_EXPECT(t, !msrs->array[0].valid);
	/* A second match would replace the list the first built. */
	struct saved_msr *first = msrs->array;
	KTEST_EXPECT_EQ(t, msr_initialize_bdw(&msr_save_dmi_table[0]), -EINVAL);
	KTEST_EXPECT(t, msrs->array == first);
	KTEST_EXPECT_EQ(t, msrs->num, 1u);
	kfree(msrs->array);
	msrs->array = nullptr;
	msrs->num = 0;
}

/* With processor 0 on line nothing is vetoed. */
void bsp_allows_sleep(struct ktest *t)
{
	static const unsigned long events[] = {PM_EV_HIBERNATE_PREPARE, PM_EV_SUSPEND_PREPARE, PM_EV_RESTORE_PREPARE,
					       PM_EV_SUSPEND_POST, PM_EV_HIBERNATE_POST};
	for (unsigned long ev : events)
		KTEST_EXPECT_EQ(t, bsp_pm_callback(nullptr, ev, nullptr), NOTIFIER_RESULT_OK);
}

/* ---- the processor state around a sleep ---- */

constinit int clock_saves;
constinit int clock_restores;

void probe_save_clock(void)
{
	clock_saves++;
}

void probe_restore_clock(void)
{
	clock_restores++;
}

/* The platform's scheduler-clock state is saved with the processor state and put back with it. */
void processor_state_keeps_sched_clock(struct ktest *t)
{
	void (*const save)(void) = x86_platform.save_sched_clock_state;
	void (*const restore)(void) = x86_platform.restore_sched_clock_state;
	/* On the boot processor, as a sleep runs them. */
	const cpumask_t allowed = *tsk_cpus_allowed(current);
	KTEST_ASSERT(t, set_cpus_allowed_ptr(current, cpumask_of(0)) == 0);

	clock_saves = 0;
	clock_restores = 0;
	x86_platform.save_sched_clock_state = probe_save_clock;
	x86_platform.restore_sched_clock_state = probe_restore_clock;
	local_irq_disable();
	save_processor_state();
	const int saves_before = clock_saves;
	const int restores_before = clock_restores;
	restore_processor_state();
	local_irq_enable();
	x86_platform.save_sched_clock_state = save;
	x86_platform.restore_sched_clock_state = restore;
	set_cpus_allowed_ptr(current, &allowed);

	KTEST_EXPECT_EQ(t, saves_before, 1);
	KTEST_EXPECT_EQ(t, restores_before, 0);
	KTEST_EXPECT_EQ(t, clock_saves, 1);
	KTEST_EXPECT_EQ(t, clock_restores, 1);
}

constinit atomic_t parked_by_default;

void probe_play_dead(void)
{
	atomic_inc(&parked_by_default);
	native_play_dead();
}

/*
 * For the jump into an image the secondary processors park halted, not in
 * the ordinary way of going off line (waiting on a monitored line or in an
 * idle state whose memory the image copy overwrites); afterwards the
 * ordinary way is back.
 */
void resume_parks_secondaries_halted(struct ktest *t)
{
	const unsigned int online = num_online_cpus();
	if (online < 2)
		KTEST_SKIP(t, "needs a secondary processor (--smp 2 or more)");

	void (*const saved)(void) = smp_ops.play_dead;
	atomic_set(&parked_by_default, 0);
	smp_ops.play_dead = probe_play_dead;
	const int ret = hibernate_resume_nonboot_cpu_disable();
	const unsigned int left = num_online_cpus();
	void (*const after)(void) = smp_ops.play_dead;
	enable_nonboot_cpus();
	smp_ops.play_dead = saved;

	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, left, 1u);
	KTEST_EXPECT_EQ(t, atomic_read(&parked_by_default), 0);
	KTEST_EXPECT(t, after == probe_play_dead);
	KTEST_EXPECT_EQ(t, num_online_cpus(), online);
}

} // namespace

KTEST_SUITE(x86_sleep, KTEST_CASE(acpi_sleep_words), KTEST_CASE(msr_quirk_list), KTEST_CASE(bsp_allows_sleep),
	    KTEST_CASE(processor_state_keeps_sched_clock), KTEST_CASE(resume_parks_secondaries_halted));
