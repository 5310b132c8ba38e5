/*
 * The boot processor's sleep glue: the "acpi_sleep=" words, the extra-MSR
 * quirk's list and its second application, and processor 0's veto on
 * the prepare notifications.
 */
#include <varno/ktest.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/suspend.h>
#include <asm/suspend.h>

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

} // namespace

KTEST_SUITE(x86_sleep, KTEST_CASE(acpi_sleep_words), KTEST_CASE(msr_quirk_list), KTEST_CASE(bsp_allows_sleep));
