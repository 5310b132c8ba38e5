/*
 * The status page: one shared page user space maps read-only and polls.
 * Its record changes under a sequence counter that is odd while an update
 * is in progress, so a reader retries until it sees the same even value
 * before and after reading the fields.
 */
#include "include/avc.h"
#include "include/security.h"
#include "include/status.h"

#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/lock_guard.h>

namespace {

constinit struct page *sevarno_status_page;
DEFINE_MUTEX(sevarno_status_lock);

inline struct sevarno_kernel_status *status_record()
{
	return static_cast<struct sevarno_kernel_status *>(page_address(sevarno_status_page));
}

/* Brackets the stores of one update with the odd and the next even sequence number. */
template <typename Fn>
void update(Fn change)
{
	MutexGuard guard(sevarno_status_lock);
	if (!sevarno_status_page)
		return;
	struct sevarno_kernel_status *status = status_record();
	WRITE_ONCE(status->sequence, status->sequence + 1);
	smp_wmb();
	change(status);
	smp_wmb();
	WRITE_ONCE(status->sequence, status->sequence + 1);
}

} // namespace

extern "C" {

struct page *sevarno_kernel_status_page(void)
{
	MutexGuard guard(sevarno_status_lock);
	if (sevarno_status_page)
		return sevarno_status_page;
	sevarno_status_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (sevarno_status_page) {
		struct sevarno_kernel_status *status = status_record();
		status->version = SEVARNO_KERNEL_STATUS_VERSION;
		status->sequence = 0;
		status->enforcing = READ_ONCE(sevarno_enforcing);
		status->policyload = 0;
		status->deny_unknown = !security_get_allow_unknown();
	}
	return sevarno_status_page;
}

void sevarno_status_update_setenforce(int enforcing)
{
	update([&](struct sevarno_kernel_status *s) { s->enforcing = enforcing; });
}

void sevarno_status_update_policyload(int seqno)
{
	update([&](struct sevarno_kernel_status *s) {
		s->policyload = seqno;
		s->deny_unknown = !security_get_allow_unknown();
	});
}

} // extern "C"
