/*
 * Keeps queued work in one list, whichever queue was named, until the test runs or drops it on its
 * own thread.
 */
#include "common/manual_work_host.h"

#include <vector>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/workqueue.h>
#include "host_unprefix.h"

namespace {
std::vector<work_struct *> &queued()
{
	static std::vector<work_struct *> list;
	return list;
}
} // namespace

size_t host_work_pending() { return queued().size(); }

void host_forget_work(void (*fn)(struct work_struct *))
{
	auto &q = queued();
	for (auto it = q.begin(); it != q.end();)
		it = (*it)->func == fn ? q.erase(it) : it + 1;
}

void host_run_work()
{
	while (!queued().empty()) {
		work_struct *w = queued().front();
		// Taken off before it runs, so the function can queue the same item again; an item that
		// always does so keeps this loop going forever.
		queued().erase(queued().begin());
		w->func(w);
	}
}

extern "C" {
/* Never dereferenced: only its identity is passed around. */
struct workqueue_struct *system_wq = (struct workqueue_struct *)0x1;

bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	for (work_struct *w : queued())
		if (w == work)
			return false;
	queued().push_back(work);
	return true;
}
} // extern "C"
