/*
 * Test module built without the indirect-branch thunks (and so without the
 * "retpoline" key): its initialisation makes a plain indirect call.
 */
#include <varno/module.h>
#include <varno/init.h>

extern "C" int ktmod_noretpoline_ran;
int ktmod_noretpoline_ran;

static void mark(void)
{
	ktmod_noretpoline_ran = 1;
}

/* Read through a volatile slot so the compiler keeps the call indirect. */
static void (*volatile mark_slot)(void) = mark;

static int __init ktmod_noretpoline_init(void)
{
	mark_slot();
	return 0;
}
module_init(ktmod_noretpoline_init);

static void __exit ktmod_noretpoline_exit(void)
{
}
module_exit(ktmod_noretpoline_exit);
MODULE_LICENSE("GPL");
