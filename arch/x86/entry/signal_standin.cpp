/*
 * STAND-IN until signal delivery and its frames land: the return to user
 * mode finds THREAD_FLAG_SIGPENDING set but has no frame to build, so it
 * clears the flag and goes back to user mode as it was.
 */
#include <varno/sched.h>
#include <varno/thread_info.h>
#include <asm/entry_common.h>

extern "C" void do_signal(struct pt_regs *regs)
{
	(void)regs;
	clear_thread_flag(TIF_SIGPENDING);
}
