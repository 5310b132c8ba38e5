/*
 * Around an oops report: while oops_in_progress is raised the log and the
 * consoles break their locks rather than wait for a holder that may be the
 * processor that died.
 */
#include <varno/console.h>
#include <varno/printk.h>

void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
	} else {
		unblank_screen();
		console_unblank();
		if (--oops_in_progress == 0)
			wake_up_klogd();
	}
}
