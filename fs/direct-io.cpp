/*
 * Direct I/O support shared by file systems: the work queue on which a
 * super block's direct-I/O completions that must sleep are finished.
 */
#include <varno/fs.h>
#include <varno/workqueue.h>
#include <varno/errno.h>
#include <varno/export.h>

extern "C" {

/* Made on first need; a racing maker's queue wins and this one goes again. */
int sb_init_dio_done_wq(struct super_block *sb)
{
	struct workqueue_struct *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);

	if (!wq)
		return -ENOMEM;
	struct workqueue_struct *old = nullptr;
	if (!__atomic_compare_exchange_n(&sb->s_dio_done_wq, &old, wq, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		destroy_workqueue(wq);
	return 0;
}
EXPORT_SYMBOL_GPL(sb_init_dio_done_wq);

} // extern "C"
