/*
 * Test module: calls ktmod_export_add from its initialisation, and reads the
 * address limit as the user copies do (inline, at an offset the kernel
 * exports) around changes of it. It carries a note section for the module
 * directory's "notes" files.
 */
#include <varno/module.h>
#include <varno/init.h>
#include <varno/uaccess.h>

extern "C" {
int ktmod_export_add(int a, int b);
int ktmod_use_result;
/* Bit 0: the kernel limit seen after set_fs(KERNEL_DS); bit 1: the user limit after set_fs(USER_DS). */
int ktmod_use_limits;
}
EXPORT_SYMBOL(ktmod_use_result);
EXPORT_SYMBOL(ktmod_use_limits);

static int __init ktmod_use_init(void)
{
	ktmod_use_result = ktmod_export_add(40, 2);

	const mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	ktmod_use_limits = uaccess_kernel() ? 1 : 0;
	set_fs(USER_DS);
	if (get_fs().seg == USER_DS.seg)
		ktmod_use_limits |= 2;
	set_fs(old);
	return 0;
}

static void ktmod_use_exit(void) {}

/* A note section of the module's own: the module directory's "notes" has a file for it. */
struct ktmod_use_note_record {
	u32 namesz, descsz, type;
	char name[8];
	u32 desc;
};
[[gnu::section(".note.ktmod_use"), gnu::used, gnu::aligned(4)]] static const struct ktmod_use_note_record
	ktmod_use_note = { 6, 4, 1, "VARNO", 0x6b6d6f64 };

module_init(ktmod_use_init);
module_exit(ktmod_use_exit);
MODULE_LICENSE("GPL");
