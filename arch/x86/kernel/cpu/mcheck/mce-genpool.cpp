/*
 * The machine-check record pool: a fixed, lock-free buffer that every
 * logged record enters, so that the decode chain can see it later from a
 * work item and the panic path can print it. Also the persistent records
 * kept across a reboot, and records made from firmware memory-error
 * reports.
 */
#include "mce-internal.h"
#include <varno/errno.h>
#include <varno/genalloc.h>
#include <varno/llist.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/string.h>
#include <varno/export.h>

namespace {

/* Two pages of 64-byte granules: each pooled record takes two, so 64 fit. */
constexpr int MCE_POOLSZ = 2 * 4096;
constexpr int MCE_POOL_ORDER = 6;

struct gen_pool *mce_evt_pool;
struct llist_head mce_event_llist;
char gen_pool_buf[MCE_POOLSZ] __aligned(64);

bool is_duplicate_mce_record(struct mce_evt_llist *t, struct mce_evt_llist *l)
{
	struct mce *m1 = &t->mce;

	for (struct llist_node *n = &l->llnode; n; n = n->next) {
		struct mce_evt_llist *node = container_of(n, struct mce_evt_llist, llnode);
		struct mce *m2 = &node->mce;
		if (m1->bank == m2->bank && m1->status == m2->status && m1->addr == m2->addr &&
		    m1->misc == m2->misc)
			return true;
	}
	return false;
}

} // namespace

void mce_gen_pool_free(struct mce_evt_llist *node)
{
	gen_pool_free(mce_evt_pool, (unsigned long)node, sizeof(*node));
}

/*
 * Takes the pool's records for the panic path, oldest first; of several
 * equal records (a bank several CPUs share) only the oldest is kept, the
 * others go back to the pool.
 */
struct llist_node *mce_gen_pool_prepare_records(void)
{
	struct llist_node *head = llist_del_all(&mce_event_llist);
	struct llist_node *new_head = nullptr;

	if (!head)
		return nullptr;

	/* The list is newest first: an entry is dropped when an older one equals it. */
	for (struct llist_node *n = head, *next; n; n = next) {
		next = n->next;
		struct mce_evt_llist *node = container_of(n, struct mce_evt_llist, llnode);
		if (next && is_duplicate_mce_record(node, container_of(next, struct mce_evt_llist, llnode))) {
			mce_gen_pool_free(node);
			continue;
		}
		n->next = new_head;
		new_head = n;
	}
	return new_head;
}

void mce_gen_pool_process(struct work_struct *unused)
{
	(void)unused;
	struct llist_node *head = llist_del_all(&mce_event_llist);

	if (!head)
		return;
	head = llist_reverse_order(head);
	for (struct llist_node *n = head, *next; n; n = next) {
		next = n->next;
		struct mce_evt_llist *node = container_of(n, struct mce_evt_llist, llnode);
		blocking_notifier_call_chain(&x86_mce_decoder_chain, 0, &node->mce);
		mce_gen_pool_free(node);
	}
}

bool mce_gen_pool_empty(void)
{
	return llist_empty(&mce_event_llist);
}

int mce_gen_pool_add(struct mce *mce)
{
	static DEFINE_RATELIMIT_STATE(pool_full_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

	if (!mce_evt_pool)
		return -EINVAL;

	struct mce_evt_llist *node =
		(struct mce_evt_llist *)gen_pool_alloc(mce_evt_pool, sizeof(struct mce_evt_llist));
	if (!node) {
		if (__ratelimit(&pool_full_rs))
			pr_warn("MCE records pool full!\n");
		return -ENOMEM;
	}

	memcpy(&node->mce, mce, sizeof(*mce));
	llist_add(&node->llnode, &mce_event_llist);
	return 0;
}

int mce_gen_pool_init(void)
{
	if (mce_evt_pool)
		return 0;

	struct gen_pool *tmpp = gen_pool_create(MCE_POOL_ORDER, -1);
	if (!tmpp)
		return -ENOMEM;

	int ret = gen_pool_add(tmpp, (unsigned long)gen_pool_buf, MCE_POOLSZ, -1);
	if (ret) {
		gen_pool_destroy(tmpp);
		return ret;
	}
	mce_evt_pool = tmpp;
	return 0;
}

/* ---- persistent records ---- */

/*
 * STAND-IN until the platform's error-record store exists: there is no
 * store, so nothing is written across a reboot and reads find none. The
 * device then goes straight to the log, as on a machine without the table.
 */
int apei_write_mce(struct mce *m)
{
	(void)m;
	return -ENODEV;
}

ssize_t apei_read_mce(struct mce *m, u64 *record_id)
{
	(void)m;
	(void)record_id;
	return 0;
}

int apei_check_mce(void)
{
	return 0;
}

int apei_clear_mce(u64 record_id)
{
	(void)record_id;
	return -ENODEV;
}

void apei_mce_report_mem_error(int severity, struct cper_sec_mem_err *mem_err)
{
	struct mce m;

	if (!(mem_err->validation_bits & CPER_MEM_VALID_PA))
		return;

	mce_setup(&m);
	m.bank = 0xff;
	m.status = MCI_STATUS_VAL | MCI_STATUS_EN | MCI_STATUS_ADDRV | 0x9f;
	if (severity >= 2)
		m.status |= MCI_STATUS_UC;
	if (severity >= 3)
		m.status |= MCI_STATUS_PCC;
	m.addr = mem_err->physical_addr;
	mce_log(&m);
}
EXPORT_SYMBOL_GPL(apei_mce_report_mem_error);
