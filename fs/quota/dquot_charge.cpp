/*
 * Disk-quota accounting: attaching an inode's records, charging and
 * releasing inodes and space (used or reserved), moving an inode to new
 * owners, the limit checks with their grace periods, and the warnings
 * collected meanwhile and delivered on the user's terminal and over netlink
 * once the locks are released.
 */
#include <varno/quotaops.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/process_calls.h>
#include <varno/sched.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/tty.h>
#include <varno/user_namespace.h>
#include "dquot_internal.h"

namespace {

/* One prepared warning, per type, delivered after the locks are gone. */
struct dquot_warn {
	struct super_block *w_sb;
	struct kqid w_dq_id;
	short w_type;
};

const char *const quotatypes[] = { "user", "group", "project" };

struct dquot **i_dquot(struct inode *inode)
{
	return inode->i_sb->s_op->get_dquots(inode);
}

bool dquot_active_inode(const struct inode *inode)
{
	struct super_block *sb = inode->i_sb;

	if (inode->i_flags & IFL_NOQUOTA)
		return false;
	return sb_any_quota_active(sb);
}

s64 *inode_reserved_space(struct inode *inode)
{
	/* Only file systems with a reserved-space counter may reserve. */
	WARN_ON_ONCE(!inode->i_sb->dq_op->get_reserved_space);
	return inode->i_sb->dq_op->get_reserved_space(inode);
}

s64 inode_get_bytes_locked(struct inode *inode)
{
	return (((s64)inode->i_blocks) << 9) + inode->i_bytes;
}

/* Warnings. */

bool warning_issued(struct dquot *dquot, int warntype)
{
	int flag = (warntype == QUOTA_NL_BHARDWARN || warntype == QUOTA_NL_BSOFTLONGWARN) ? DQ_BLKS_B :
		   ((warntype == QUOTA_NL_IHARDWARN || warntype == QUOTA_NL_ISOFTLONGWARN) ? DQ_INODES_B : 0);

	if (!flag)
		return false;
	return test_and_set_bit(flag, &dquot->dq_flags);
}

void prepare_warning(struct dquot_warn *warn, struct dquot *dquot, int warntype)
{
	if (warning_issued(dquot, warntype))
		return;
	warn->w_type = (short)warntype;
	warn->w_sb = dquot->dq_sb;
	warn->w_dq_id = dquot->dq_id;
}

/* Whether the current task should see a warning about this record. */
bool need_print_warning(struct dquot_warn *warn)
{
	if (!flag_print_warnings)
		return false;

	switch (warn->w_dq_id.type) {
	case USRQUOTA:
		return uid_eq(current_fsuid(), warn->w_dq_id.uid);
	case GRPQUOTA:
		return in_group_p(warn->w_dq_id.gid);
	case PRJQUOTA:
		return true;
	}
	return false;
}

void print_warning(struct dquot_warn *warn)
{
	const char *msg;
	struct tty_struct *tty;
	int warntype = warn->w_type;

	if (warntype == QUOTA_NL_IHARDBELOW || warntype == QUOTA_NL_ISOFTBELOW || warntype == QUOTA_NL_BHARDBELOW ||
	    warntype == QUOTA_NL_BSOFTBELOW || !need_print_warning(warn))
		return;

	tty = get_current_tty();
	if (!tty)
		return;
	tty_write_message(tty, warn->w_sb->s_id);
	if (warntype == QUOTA_NL_ISOFTWARN || warntype == QUOTA_NL_BSOFTWARN)
		tty_write_message(tty, const_cast<char *>(": warning, "));
	else
		tty_write_message(tty, const_cast<char *>(": write failed, "));
	tty_write_message(tty, const_cast<char *>(quotatypes[warn->w_dq_id.type]));
	switch (warntype) {
	case QUOTA_NL_IHARDWARN:
		msg = " file limit reached.\r\n";
		break;
	case QUOTA_NL_ISOFTLONGWARN:
		msg = " file quota exceeded too long.\r\n";
		break;
	case QUOTA_NL_ISOFTWARN:
		msg = " file quota exceeded.\r\n";
		break;
	case QUOTA_NL_BHARDWARN:
		msg = " block limit reached.\r\n";
		break;
	case QUOTA_NL_BSOFTLONGWARN:
		msg = " block quota exceeded too long.\r\n";
		break;
	case QUOTA_NL_BSOFTWARN:
		msg = " block quota exceeded.\r\n";
		break;
	default:
		msg = "";
		break;
	}
	tty_write_message(tty, const_cast<char *>(msg));
	tty_kref_put(tty);
}

void flush_warnings(struct dquot_warn *warn)
{
	for (int i = 0; i < MAXQUOTAS; i++) {
		if (warn[i].w_type == QUOTA_NL_NOWARN)
			continue;
		print_warning(&warn[i]);
		quota_send_warning(warn[i].w_dq_id, warn[i].w_sb->s_dev, (char)warn[i].w_type);
	}
}

void clear_warnings(struct dquot_warn *warn)
{
	for (int i = 0; i < MAXQUOTAS; i++)
		warn[i].w_type = QUOTA_NL_NOWARN;
}

/* Limits. */

bool ignore_hardlimit(struct dquot *dquot)
{
	struct mem_dqinfo *info = &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type];

	return capable(CAP_SYS_RESOURCE) &&
	       (info->dqi_format->qf_fmt_id != QFMT_VFS_OLD || !(info->dqi_flags & DQF_ROOT_SQUASH));
}

int check_idq(struct dquot *dquot, s64 inodes, struct dquot_warn *warn)
{
	s64 newinodes = dquot->dq_dqb.dqb_curinodes + inodes;

	if (!sb_has_quota_limits_enabled(dquot->dq_sb, dquot->dq_id.type) || test_bit(DQ_FAKE_B, &dquot->dq_flags))
		return 0;

	if (dquot->dq_dqb.dqb_ihardlimit && newinodes > dquot->dq_dqb.dqb_ihardlimit && !ignore_hardlimit(dquot)) {
		prepare_warning(warn, dquot, QUOTA_NL_IHARDWARN);
		return -EDQUOT;
	}

	if (dquot->dq_dqb.dqb_isoftlimit && newinodes > dquot->dq_dqb.dqb_isoftlimit && dquot->dq_dqb.dqb_itime &&
	    ktime_get_real_seconds() >= dquot->dq_dqb.dqb_itime && !ignore_hardlimit(dquot)) {
		prepare_warning(warn, dquot, QUOTA_NL_ISOFTLONGWARN);
		return -EDQUOT;
	}

	if (dquot->dq_dqb.dqb_isoftlimit && newinodes > dquot->dq_dqb.dqb_isoftlimit && dquot->dq_dqb.dqb_itime == 0) {
		prepare_warning(warn, dquot, QUOTA_NL_ISOFTWARN);
		dquot->dq_dqb.dqb_itime =
			ktime_get_real_seconds() + sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_igrace;
	}
	return 0;
}

int check_bdq(struct dquot *dquot, s64 space, bool prealloc, struct dquot_warn *warn)
{
	s64 tspace;
	struct super_block *sb = dquot->dq_sb;

	if (!sb_has_quota_limits_enabled(sb, dquot->dq_id.type) || test_bit(DQ_FAKE_B, &dquot->dq_flags))
		return 0;

	tspace = dquot->dq_dqb.dqb_curspace + dquot->dq_dqb.dqb_rsvspace + space;

	if (dquot->dq_dqb.dqb_bhardlimit && tspace > dquot->dq_dqb.dqb_bhardlimit && !ignore_hardlimit(dquot)) {
		if (!prealloc)
			prepare_warning(warn, dquot, QUOTA_NL_BHARDWARN);
		return -EDQUOT;
	}

	if (dquot->dq_dqb.dqb_bsoftlimit && tspace > dquot->dq_dqb.dqb_bsoftlimit && dquot->dq_dqb.dqb_btime &&
	    ktime_get_real_seconds() >= dquot->dq_dqb.dqb_btime && !ignore_hardlimit(dquot)) {
		if (!prealloc)
			prepare_warning(warn, dquot, QUOTA_NL_BSOFTLONGWARN);
		return -EDQUOT;
	}

	if (dquot->dq_dqb.dqb_bsoftlimit && tspace > dquot->dq_dqb.dqb_bsoftlimit && dquot->dq_dqb.dqb_btime == 0) {
		if (!prealloc) {
			prepare_warning(warn, dquot, QUOTA_NL_BSOFTWARN);
			dquot->dq_dqb.dqb_btime = ktime_get_real_seconds() + sb_dqopt(sb)->info[dquot->dq_id.type].dqi_bgrace;
		} else {
			/* A pre-allocation never passes the soft limit. */
			return -EDQUOT;
		}
	}
	return 0;
}

int info_idq_free(struct dquot *dquot, s64 inodes)
{
	s64 newinodes;

	if (test_bit(DQ_FAKE_B, &dquot->dq_flags) || dquot->dq_dqb.dqb_curinodes <= dquot->dq_dqb.dqb_isoftlimit ||
	    !sb_has_quota_limits_enabled(dquot->dq_sb, dquot->dq_id.type))
		return QUOTA_NL_NOWARN;

	newinodes = dquot->dq_dqb.dqb_curinodes - inodes;
	if (newinodes <= dquot->dq_dqb.dqb_isoftlimit)
		return QUOTA_NL_ISOFTBELOW;
	if (dquot->dq_dqb.dqb_curinodes >= dquot->dq_dqb.dqb_ihardlimit && newinodes < dquot->dq_dqb.dqb_ihardlimit)
		return QUOTA_NL_IHARDBELOW;
	return QUOTA_NL_NOWARN;
}

int info_bdq_free(struct dquot *dquot, s64 space)
{
	if (test_bit(DQ_FAKE_B, &dquot->dq_flags) || dquot->dq_dqb.dqb_curspace <= dquot->dq_dqb.dqb_bsoftlimit ||
	    !sb_has_quota_limits_enabled(dquot->dq_sb, dquot->dq_id.type))
		return QUOTA_NL_NOWARN;

	if (dquot->dq_dqb.dqb_curspace - space <= dquot->dq_dqb.dqb_bsoftlimit)
		return QUOTA_NL_BSOFTBELOW;
	if (dquot->dq_dqb.dqb_curspace >= dquot->dq_dqb.dqb_bhardlimit &&
	    dquot->dq_dqb.dqb_curspace - space < dquot->dq_dqb.dqb_bhardlimit)
		return QUOTA_NL_BHARDBELOW;
	return QUOTA_NL_NOWARN;
}

/*
 * A refused charge leaves every record as it was: the checks of the records
 * up to the refusing one may have started grace periods (the only soft
 * warnings are those starts), which go again with their warnings. A grace
 * end left running on a record still under its soft limit would refuse that
 * owner's first charge past it, a grace period later, as over for too long.
 */
void undo_grace_starts(struct dquot *const *dquots, struct dquot_warn *warn, int last)
{
	for (int cnt = 0; cnt <= last; cnt++) {
		if (!dquots[cnt])
			continue;
		if (warn[cnt].w_type == QUOTA_NL_ISOFTWARN)
			dquots[cnt]->dq_dqb.dqb_itime = 0;
		else if (warn[cnt].w_type == QUOTA_NL_BSOFTWARN)
			dquots[cnt]->dq_dqb.dqb_btime = 0;
		else
			continue;
		warn[cnt].w_type = QUOTA_NL_NOWARN;
	}
}

/* Usage changes, under dq_data_lock. */

void dquot_incr_inodes(struct dquot *dquot, s64 number)
{
	dquot->dq_dqb.dqb_curinodes += number;
}

void dquot_incr_space(struct dquot *dquot, s64 number)
{
	dquot->dq_dqb.dqb_curspace += number;
}

void dquot_resv_space(struct dquot *dquot, s64 number)
{
	dquot->dq_dqb.dqb_rsvspace += number;
}

void dquot_claim_reserved_space(struct dquot *dquot, s64 number)
{
	if (WARN_ON_ONCE(dquot->dq_dqb.dqb_rsvspace < number))
		number = dquot->dq_dqb.dqb_rsvspace;
	dquot->dq_dqb.dqb_curspace += number;
	dquot->dq_dqb.dqb_rsvspace -= number;
}

void dquot_reclaim_reserved_space(struct dquot *dquot, s64 number)
{
	if (WARN_ON_ONCE(dquot->dq_dqb.dqb_curspace < number))
		number = dquot->dq_dqb.dqb_curspace;
	dquot->dq_dqb.dqb_rsvspace += number;
	dquot->dq_dqb.dqb_curspace -= number;
}

void dquot_free_reserved_space(struct dquot *dquot, s64 number)
{
	if (dquot->dq_dqb.dqb_rsvspace >= number)
		dquot->dq_dqb.dqb_rsvspace -= number;
	else {
		WARN_ON_ONCE(1);
		dquot->dq_dqb.dqb_rsvspace = 0;
	}
}

void dquot_decr_inodes(struct dquot *dquot, s64 number)
{
	if (sb_dqopt(dquot->dq_sb)->flags & DQUOT_NEGATIVE_USAGE || dquot->dq_dqb.dqb_curinodes >= number)
		dquot->dq_dqb.dqb_curinodes -= number;
	else
		dquot->dq_dqb.dqb_curinodes = 0;
	if (dquot->dq_dqb.dqb_curinodes <= dquot->dq_dqb.dqb_isoftlimit)
		dquot->dq_dqb.dqb_itime = 0;
	clear_bit(DQ_INODES_B, &dquot->dq_flags);
}

void dquot_decr_space(struct dquot *dquot, s64 number)
{
	if (sb_dqopt(dquot->dq_sb)->flags & DQUOT_NEGATIVE_USAGE || dquot->dq_dqb.dqb_curspace >= number)
		dquot->dq_dqb.dqb_curspace -= number;
	else
		dquot->dq_dqb.dqb_curspace = 0;
	if (dquot->dq_dqb.dqb_curspace <= dquot->dq_dqb.dqb_bsoftlimit)
		dquot->dq_dqb.dqb_btime = 0;
	clear_bit(DQ_BLKS_B, &dquot->dq_flags);
}

/* The inode's own counters. */

void inode_incr_space(struct inode *inode, s64 number, bool reserve)
{
	if (reserve)
		inode_add_rsv_space(inode, number);
	else
		inode_add_bytes(inode, number);
}

void inode_decr_space(struct inode *inode, s64 number, bool reserve)
{
	if (reserve)
		inode_sub_rsv_space(inode, number);
	else
		inode_sub_bytes(inode, number);
}

/* Records read inside a dquot_srcu section: one load each. */
struct dquot *load_dquot(struct dquot **slot)
{
	return AtomicRef(*slot).load(MemoryOrder::Relaxed);
}

void store_dquot(struct dquot **slot, struct dquot *dq)
{
	AtomicRef(*slot).store(dq, MemoryOrder::Relaxed);
}

/*
 * The inode's records as they are under dq_data_lock, for the changes made
 * there and the dirty marking after it: a quota-off may clear the inode's
 * pointers in between, and a record changed but not marked would be dropped
 * by it unwritten. The dquot_srcu section keeps these alive until then.
 */
void snapshot_dquots(struct dquot **slots, struct dquot **dquots)
{
	lockdep_assert_held(&dq_data_lock);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		dquots[cnt] = load_dquot(&slots[cnt]);
}

} // namespace

/* Reserved space. */

extern "C" void inode_add_rsv_space(struct inode *inode, s64 number)
{
	spin_lock(&inode->i_lock);
	*inode_reserved_space(inode) += number;
	spin_unlock(&inode->i_lock);
}
EXPORT_SYMBOL(inode_add_rsv_space);

extern "C" void inode_claim_rsv_space(struct inode *inode, s64 number)
{
	spin_lock(&inode->i_lock);
	*inode_reserved_space(inode) -= number;
	__inode_add_bytes(inode, number);
	spin_unlock(&inode->i_lock);
}
EXPORT_SYMBOL(inode_claim_rsv_space);

extern "C" void inode_reclaim_rsv_space(struct inode *inode, s64 number)
{
	spin_lock(&inode->i_lock);
	*inode_reserved_space(inode) += number;
	__inode_sub_bytes(inode, number);
	spin_unlock(&inode->i_lock);
}
EXPORT_SYMBOL(inode_reclaim_rsv_space);

extern "C" void inode_sub_rsv_space(struct inode *inode, s64 number)
{
	spin_lock(&inode->i_lock);
	*inode_reserved_space(inode) -= number;
	spin_unlock(&inode->i_lock);
}
EXPORT_SYMBOL(inode_sub_rsv_space);

extern "C" s64 inode_get_rsv_space(struct inode *inode)
{
	s64 ret;

	if (!inode->i_sb->dq_op->get_reserved_space)
		return 0;
	spin_lock(&inode->i_lock);
	ret = *inode_reserved_space(inode);
	spin_unlock(&inode->i_lock);
	return ret;
}
EXPORT_SYMBOL(inode_get_rsv_space);

/* Attaching and detaching. */

extern "C" int __dquot_initialize(struct inode *inode, int type)
{
	int cnt, init_needed = 0;
	struct dquot **dquots, *got[MAXQUOTAS] = {};
	struct super_block *sb = inode->i_sb;
	s64 rsv;
	int ret = 0;

	if (!dquot_active_inode(inode))
		return 0;

	dquots = i_dquot(inode);

	/* The records first: dqget may sleep. */
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		struct kqid qid;
		kprojid_t projid;
		int rc;
		struct dquot *dquot;

		if (type != -1 && cnt != type)
			continue;
		/* Already attached: nothing to look up (checked again under the lock). */
		if (load_dquot(&dquots[cnt]))
			continue;
		if (!sb_has_quota_active(sb, cnt))
			continue;

		init_needed = 1;

		switch (cnt) {
		case USRQUOTA:
			qid = make_kqid_uid(inode->i_uid);
			break;
		case GRPQUOTA:
			qid = make_kqid_gid(inode->i_gid);
			break;
		case PRJQUOTA:
			rc = sb->dq_op->get_projid ? sb->dq_op->get_projid(inode, &projid) : -EOPNOTSUPP;
			if (rc)
				continue;
			qid = make_kqid_projid(projid);
			break;
		}
		dquot = dqget(sb, qid);
		if (IS_ERR(dquot)) {
			/* Quota being turned off: no record. */
			if (PTR_ERR(dquot) != -ESRCH) {
				ret = (int)PTR_ERR(dquot);
				goto out_put;
			}
			dquot = nullptr;
		}
		got[cnt] = dquot;
	}

	/* Nothing the inode lacks: no lock needed. */
	if (!init_needed)
		return 0;

	spin_lock(&dq_data_lock);
	if (inode->i_flags & IFL_NOQUOTA)
		goto out_lock;
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		/*
		 * A record only while its quota is still on: a quota-off that
		 * began after our lookup has already swept the inodes, and a
		 * pointer set now would keep it waiting for the record's last
		 * user forever.
		 */
		if (!sb_has_quota_active(sb, cnt))
			continue;
		if (!got[cnt])
			continue;
		if (!dquots[cnt]) {
			store_dquot(&dquots[cnt], got[cnt]);
			got[cnt] = nullptr;
			/* The inode's reservation follows it. */
			rsv = inode_get_rsv_space(inode);
			if (rsv)
				dquot_resv_space(dquots[cnt], rsv);
		}
	}
out_lock:
	spin_unlock(&dq_data_lock);
out_put:
	dqput_all_array(got);
	return ret;
}
EXPORT_SYMBOL(__dquot_initialize);

namespace {

/* Detaches the inode's records; with wait, releases them only once the charges that loaded them are over. */
void drop_dquots(struct inode *inode, bool wait)
{
	int cnt;
	struct dquot **dquots = i_dquot(inode);
	struct dquot *put[MAXQUOTAS];
	bool any = false;

	spin_lock(&dq_data_lock);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		put[cnt] = dquots[cnt];
		any |= put[cnt] != nullptr;
		store_dquot(&dquots[cnt], nullptr);
	}
	spin_unlock(&dq_data_lock);
	if (wait && any)
		synchronize_srcu(&dquot_srcu);
	dqput_all_array(put);
}

} // namespace

/* The inode is going away: no charge can still be using its records. */
extern "C" void __dquot_drop(struct inode *inode)
{
	drop_dquots(inode, false);
}
EXPORT_SYMBOL(__dquot_drop);

/*
 * For an inode that may be in use meanwhile: a charge that loaded its
 * pointers marks those records dirty after dq_data_lock, inside its
 * dquot_srcu section and without a reference of its own. Released before
 * it is done, a record could be marked dirty idle on the free list, and
 * reclaim would free it while still on its type's dirty list.
 */
void dquot_drop_in_use(struct inode *inode)
{
	drop_dquots(inode, true);
}

extern "C" struct dquot *dquot_get_dqptr(struct inode *inode, int type)
{
	return i_dquot(inode)[type];
}
EXPORT_SYMBOL(dquot_get_dqptr);

/* Space. */

extern "C" int __dquot_alloc_space(struct inode *inode, s64 number, int flags)
{
	int cnt, ret = 0, index;
	struct dquot_warn warn[MAXQUOTAS];
	bool reserve = flags & DQUOT_SPACE_RESERVE;
	struct dquot *dquots[MAXQUOTAS];

	if (!dquot_active_inode(inode)) {
		inode_incr_space(inode, number, reserve);
		goto out;
	}

	clear_warnings(warn);
	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&dq_data_lock);
	snapshot_dquots(i_dquot(inode), dquots);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!dquots[cnt])
			continue;
		ret = check_bdq(dquots[cnt], number, !(flags & DQUOT_SPACE_WARN), &warn[cnt]);
		if (ret && !(flags & DQUOT_SPACE_NOFAIL)) {
			undo_grace_starts(dquots, warn, cnt);
			spin_unlock(&dq_data_lock);
			goto out_flush_warn;
		}
	}
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!dquots[cnt])
			continue;
		if (reserve)
			dquot_resv_space(dquots[cnt], number);
		else
			dquot_incr_space(dquots[cnt], number);
	}
	inode_incr_space(inode, number, reserve);
	spin_unlock(&dq_data_lock);

	if (reserve)
		goto out_flush_warn;
	mark_all_dquot_dirty_array(dquots);
out_flush_warn:
	srcu_read_unlock(&dquot_srcu, index);
	flush_warnings(warn);
out:
	return ret;
}
EXPORT_SYMBOL(__dquot_alloc_space);

extern "C" void __dquot_free_space(struct inode *inode, s64 number, int flags)
{
	unsigned int cnt;
	struct dquot_warn warn[MAXQUOTAS];
	struct dquot *dquots[MAXQUOTAS];
	bool reserve = flags & DQUOT_SPACE_RESERVE;
	int index;

	if (!dquot_active_inode(inode)) {
		inode_decr_space(inode, number, reserve);
		return;
	}

	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&dq_data_lock);
	snapshot_dquots(i_dquot(inode), dquots);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		int wtype;

		warn[cnt].w_type = QUOTA_NL_NOWARN;
		if (!dquots[cnt])
			continue;
		wtype = info_bdq_free(dquots[cnt], number);
		if (wtype != QUOTA_NL_NOWARN)
			prepare_warning(&warn[cnt], dquots[cnt], wtype);
		if (reserve)
			dquot_free_reserved_space(dquots[cnt], number);
		else
			dquot_decr_space(dquots[cnt], number);
	}
	inode_decr_space(inode, number, reserve);
	spin_unlock(&dq_data_lock);

	if (!reserve)
		mark_all_dquot_dirty_array(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	flush_warnings(warn);
}
EXPORT_SYMBOL(__dquot_free_space);

/* Inodes. */

extern "C" int dquot_alloc_inode(struct inode *inode)
{
	int cnt, ret = 0, index;
	struct dquot_warn warn[MAXQUOTAS];
	struct dquot *dquots[MAXQUOTAS];

	if (!dquot_active_inode(inode))
		return 0;
	clear_warnings(warn);

	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&dq_data_lock);
	snapshot_dquots(i_dquot(inode), dquots);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!dquots[cnt])
			continue;
		ret = check_idq(dquots[cnt], 1, &warn[cnt]);
		if (ret) {
			undo_grace_starts(dquots, warn, cnt);
			goto warn_put_all;
		}
	}

	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!dquots[cnt])
			continue;
		dquot_incr_inodes(dquots[cnt], 1);
	}

warn_put_all:
	spin_unlock(&dq_data_lock);
	if (ret == 0)
		mark_all_dquot_dirty_array(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	flush_warnings(warn);
	return ret;
}
EXPORT_SYMBOL(dquot_alloc_inode);

extern "C" void dquot_free_inode(struct inode *inode)
{
	unsigned int cnt;
	struct dquot_warn warn[MAXQUOTAS];
	struct dquot *dquots[MAXQUOTAS];
	int index;

	if (!dquot_active_inode(inode))
		return;

	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&dq_data_lock);
	snapshot_dquots(i_dquot(inode), dquots);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		int wtype;

		warn[cnt].w_type = QUOTA_NL_NOWARN;
		if (!dquots[cnt])
			continue;
		wtype = info_idq_free(dquots[cnt], 1);
		if (wtype != QUOTA_NL_NOWARN)
			prepare_warning(&warn[cnt], dquots[cnt], wtype);
		dquot_decr_inodes(dquots[cnt], 1);
	}
	spin_unlock(&dq_data_lock);
	mark_all_dquot_dirty_array(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	flush_warnings(warn);
}
EXPORT_SYMBOL(dquot_free_inode);

extern "C" int dquot_claim_space_nodirty(struct inode *inode, s64 number)
{
	struct dquot *dquots[MAXQUOTAS];
	int cnt, index;

	if (!dquot_active_inode(inode)) {
		inode_claim_rsv_space(inode, number);
		return 0;
	}

	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&dq_data_lock);
	snapshot_dquots(i_dquot(inode), dquots);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (dquots[cnt])
			dquot_claim_reserved_space(dquots[cnt], number);
	inode_claim_rsv_space(inode, number);
	spin_unlock(&dq_data_lock);
	mark_all_dquot_dirty_array(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	return 0;
}
EXPORT_SYMBOL(dquot_claim_space_nodirty);

extern "C" void dquot_reclaim_space_nodirty(struct inode *inode, s64 number)
{
	struct dquot *dquots[MAXQUOTAS];
	int cnt, index;

	if (!dquot_active_inode(inode)) {
		inode_reclaim_rsv_space(inode, number);
		return;
	}

	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&dq_data_lock);
	snapshot_dquots(i_dquot(inode), dquots);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (dquots[cnt])
			dquot_reclaim_reserved_space(dquots[cnt], number);
	inode_reclaim_rsv_space(inode, number);
	spin_unlock(&dq_data_lock);
	mark_all_dquot_dirty_array(dquots);
	srcu_read_unlock(&dquot_srcu, index);
}
EXPORT_SYMBOL(dquot_reclaim_space_nodirty);

/* Owner changes. */

extern "C" int __dquot_transfer(struct inode *inode, struct dquot **transfer_to)
{
	s64 space, cur_space;
	s64 rsv_space = 0;
	struct dquot *transfer_from[MAXQUOTAS] = {};
	int cnt, ret = 0;
	char is_valid[MAXQUOTAS] = {};
	/* Apart, so that a space warning does not overwrite an inode one of the same record. */
	struct dquot_warn warn_to_inodes[MAXQUOTAS];
	struct dquot_warn warn_to_space[MAXQUOTAS];
	struct dquot_warn warn_from_inodes[MAXQUOTAS];
	struct dquot_warn warn_from_space[MAXQUOTAS];
	/* The new owners' grace ends before their checks, for a refusal to put back. */
	s64 itime[MAXQUOTAS] = {}, btime[MAXQUOTAS] = {};

	if (inode->i_flags & IFL_NOQUOTA)
		return 0;

	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		warn_to_inodes[cnt].w_type = QUOTA_NL_NOWARN;
		warn_to_space[cnt].w_type = QUOTA_NL_NOWARN;
		warn_from_inodes[cnt].w_type = QUOTA_NL_NOWARN;
		warn_from_space[cnt].w_type = QUOTA_NL_NOWARN;
	}

	spin_lock(&dq_data_lock);
	if (inode->i_flags & IFL_NOQUOTA) {
		spin_unlock(&dq_data_lock);
		return 0;
	}
	spin_lock(&inode->i_lock);
	cur_space = inode_get_bytes_locked(inode);
	spin_unlock(&inode->i_lock);
	rsv_space = inode_get_rsv_space(inode);
	space = cur_space + rsv_space;
	/* Check the new owners first; nothing changes on a refusal. */
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!transfer_to[cnt])
			continue;
		if (!sb_has_quota_active(inode->i_sb, cnt))
			continue;
		is_valid[cnt] = 1;
		transfer_from[cnt] = i_dquot(inode)[cnt];
		itime[cnt] = transfer_to[cnt]->dq_dqb.dqb_itime;
		btime[cnt] = transfer_to[cnt]->dq_dqb.dqb_btime;
		ret = check_idq(transfer_to[cnt], 1, &warn_to_inodes[cnt]);
		if (ret)
			goto over_quota;
		ret = check_bdq(transfer_to[cnt], space, false, &warn_to_space[cnt]);
		if (ret)
			goto over_quota;
	}

	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!is_valid[cnt])
			continue;
		if (transfer_from[cnt]) {
			int wtype;
			wtype = info_idq_free(transfer_from[cnt], 1);
			if (wtype != QUOTA_NL_NOWARN)
				prepare_warning(&warn_from_inodes[cnt], transfer_from[cnt], wtype);
			wtype = info_bdq_free(transfer_from[cnt], space);
			if (wtype != QUOTA_NL_NOWARN)
				prepare_warning(&warn_from_space[cnt], transfer_from[cnt], wtype);
			dquot_decr_inodes(transfer_from[cnt], 1);
			dquot_decr_space(transfer_from[cnt], cur_space);
			dquot_free_reserved_space(transfer_from[cnt], rsv_space);
		}

		dquot_incr_inodes(transfer_to[cnt], 1);
		dquot_incr_space(transfer_to[cnt], cur_space);
		dquot_resv_space(transfer_to[cnt], rsv_space);

		store_dquot(&i_dquot(inode)[cnt], transfer_to[cnt]);
	}
	spin_unlock(&dq_data_lock);

	mark_all_dquot_dirty_array(transfer_from);
	mark_all_dquot_dirty_array(transfer_to);
	flush_warnings(warn_to_inodes);
	flush_warnings(warn_to_space);
	flush_warnings(warn_from_inodes);
	flush_warnings(warn_from_space);
	/*
	 * A charge that loaded the inode's old pointers before the swap marks
	 * those records dirty after dq_data_lock, inside its dquot_srcu section
	 * and without a reference of its own. Were the old records released
	 * before it is done, it would mark a record dirty that sits on the free
	 * list with no user, and reclaim would free it while still on its
	 * type's dirty list. The caller may release them once such charges are
	 * over.
	 */
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (is_valid[cnt] && transfer_from[cnt]) {
			synchronize_srcu(&dquot_srcu);
			break;
		}
	}
	/* The caller releases the records the inode left. */
	for (cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (is_valid[cnt])
			transfer_to[cnt] = transfer_from[cnt];
	return 0;
over_quota:
	/*
	 * Nothing changes on a refusal: the grace periods the checks started
	 * (one check of a record may start one and the next refuse it) go
	 * again, and so do their warnings.
	 */
	for (int i = 0; i <= cnt; i++) {
		if (!is_valid[i])
			continue;
		transfer_to[i]->dq_dqb.dqb_itime = itime[i];
		transfer_to[i]->dq_dqb.dqb_btime = btime[i];
		if (warn_to_inodes[i].w_type == QUOTA_NL_ISOFTWARN)
			warn_to_inodes[i].w_type = QUOTA_NL_NOWARN;
		if (warn_to_space[i].w_type == QUOTA_NL_BSOFTWARN)
			warn_to_space[i].w_type = QUOTA_NL_NOWARN;
	}
	spin_unlock(&dq_data_lock);
	flush_warnings(warn_to_inodes);
	flush_warnings(warn_to_space);
	return ret;
}
EXPORT_SYMBOL(__dquot_transfer);

extern "C" int dquot_transfer(struct inode *inode, struct iattr *iattr)
{
	struct dquot *transfer_to[MAXQUOTAS] = {};
	struct dquot *dquot;
	struct super_block *sb = inode->i_sb;
	int ret;

	if (!dquot_active_inode(inode))
		return 0;

	if (iattr->ia_valid & IATTR_UID && !uid_eq(iattr->ia_uid, inode->i_uid)) {
		dquot = dqget(sb, make_kqid_uid(iattr->ia_uid));
		if (IS_ERR(dquot)) {
			if (PTR_ERR(dquot) != -ESRCH) {
				ret = (int)PTR_ERR(dquot);
				goto out_put;
			}
			dquot = nullptr;
		}
		transfer_to[USRQUOTA] = dquot;
	}
	if (iattr->ia_valid & IATTR_GID && !gid_eq(iattr->ia_gid, inode->i_gid)) {
		dquot = dqget(sb, make_kqid_gid(iattr->ia_gid));
		if (IS_ERR(dquot)) {
			if (PTR_ERR(dquot) != -ESRCH) {
				ret = (int)PTR_ERR(dquot);
				goto out_put;
			}
			dquot = nullptr;
		}
		transfer_to[GRPQUOTA] = dquot;
	}
	ret = __dquot_transfer(inode, transfer_to);
out_put:
	dqput_all_array(transfer_to);
	return ret;
}
EXPORT_SYMBOL(dquot_transfer);
