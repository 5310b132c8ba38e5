/*
 * Host local locks (tests/host/include/varno/locallock.h): one recursive
 * mutex stands for every processor's lock. List under TESTS.
 */
#include <mutex>

struct local_irq_lock {
	int nestcnt;
};

namespace {
std::recursive_mutex &host_local_lock()
{
	static std::recursive_mutex *m = new std::recursive_mutex;
	return *m;
}
}

extern "C" void local_lock_host_acquire(struct local_irq_lock *lv)
{
	host_local_lock().lock();
	lv->nestcnt++;
}

extern "C" void local_lock_host_release(struct local_irq_lock *lv)
{
	lv->nestcnt--;
	host_local_lock().unlock();
}
