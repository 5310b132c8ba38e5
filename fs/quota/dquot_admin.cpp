/*
 * The generic quota administration operations: reading and setting one
 * id's limits, usage and grace ends, the per-type state, and the grace
 * periods and flags of a type.
 */
#include <varno/quotaops.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include "dquot_internal.h"

namespace {

// Reads and changes the in-memory quota records and per-type settings that the charging code
// enforces. The entry points for a single id take a reference with dqget, copy through
// do_get_dqblk or do_set_dqblk, and drop it with dqput. Record fields, grace periods and type
// flags are accessed under dq_data_lock, the lock the charge checks run under. The per-type calls
// also hold dqonoff_mutex, so a type's active test and the work that follows it belong together.
void do_get_dqblk(struct dquot *dquot, struct qc_dqblk *di)
{
	struct mem_dqblk *dm = &dquot->dq_dqb;

	memset(di, 0, sizeof(*di));
	spin_lock(&dq_data_lock);
	di->d_spc_hardlimit = dm->dqb_bhardlimit;
	di->d_spc_softlimit = dm->dqb_bsoftlimit;
	di->d_ino_hardlimit = dm->dqb_ihardlimit;
	di->d_ino_softlimit = dm->dqb_isoftlimit;
	// Reported usage includes reservations: 70 used and 30 reserved read back as 100.
	di->d_space = dm->dqb_curspace + dm->dqb_rsvspace;
	di->d_ino_count = dm->dqb_curinodes;
	di->d_spc_timer = dm->dqb_btime;
	di->d_ino_timer = dm->dqb_itime;
	spin_unlock(&dq_data_lock);
}

// The fields do_set_dqblk can apply; any other bit refuses the whole request.
constexpr int VFS_QC_MASK = QC_SPACE | QC_SPC_SOFT | QC_SPC_HARD | QC_INO_COUNT | QC_INO_SOFT | QC_INO_HARD |
			    QC_SPC_TIMER | QC_INO_TIMER;

// Applies the fields named in d_fieldmask, then brings the grace ends and DQ_FAKE_B in line with
// the result. Both refusals come before the lock is taken, so a rejected request changes nothing.
int do_set_dqblk(struct dquot *dquot, struct qc_dqblk *di)
{
	struct mem_dqblk *dm = &dquot->dq_dqb;
	int check_blim = 0, check_ilim = 0;
	struct mem_dqinfo *dqi = &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type];

	if (di->d_fieldmask & ~VFS_QC_MASK)
		return -EINVAL;

	// A limit equal to the format's maximum is accepted. Limits whose mask bit is clear are not
	// examined.
	if (((di->d_fieldmask & QC_SPC_SOFT) && di->d_spc_softlimit > (u64)dqi->dqi_max_spc_limit) ||
	    ((di->d_fieldmask & QC_SPC_HARD) && di->d_spc_hardlimit > (u64)dqi->dqi_max_spc_limit) ||
	    ((di->d_fieldmask & QC_INO_SOFT) && di->d_ino_softlimit > (u64)dqi->dqi_max_ino_limit) ||
	    ((di->d_fieldmask & QC_INO_HARD) && di->d_ino_hardlimit > (u64)dqi->dqi_max_ino_limit))
		return -ERANGE;

	spin_lock(&dq_data_lock);
	if (di->d_fieldmask & QC_SPACE) {
		// The inverse of the sum in do_get_dqblk: setting 100 with 30 reserved stores 70, and the
		// reservation itself stays untouched.
		dm->dqb_curspace = (s64)di->d_space - dm->dqb_rsvspace;
		check_blim = 1;
		set_bit(DQ_LASTSET_SPACE, &dquot->dq_flags);
	}

	if (di->d_fieldmask & QC_SPC_SOFT)
		dm->dqb_bsoftlimit = (s64)di->d_spc_softlimit;
	if (di->d_fieldmask & QC_SPC_HARD)
		dm->dqb_bhardlimit = (s64)di->d_spc_hardlimit;
	if (di->d_fieldmask & (QC_SPC_SOFT | QC_SPC_HARD)) {
		check_blim = 1;
		set_bit(DQ_LASTSET_BLIMITS, &dquot->dq_flags);
	}

	if (di->d_fieldmask & QC_INO_COUNT) {
		dm->dqb_curinodes = (s64)di->d_ino_count;
		check_ilim = 1;
		set_bit(DQ_LASTSET_INODES, &dquot->dq_flags);
	}

	if (di->d_fieldmask & QC_INO_SOFT)
		dm->dqb_isoftlimit = (s64)di->d_ino_softlimit;
	if (di->d_fieldmask & QC_INO_HARD)
		dm->dqb_ihardlimit = (s64)di->d_ino_hardlimit;
	if (di->d_fieldmask & (QC_INO_SOFT | QC_INO_HARD)) {
		check_ilim = 1;
		set_bit(DQ_LASTSET_ILIMITS, &dquot->dq_flags);
	}

	// Stored before the soft limit test below, which zeroes it again if usage is within the limit.
	// A caller's grace end therefore lasts only on a record that is over.
	if (di->d_fieldmask & QC_SPC_TIMER) {
		dm->dqb_btime = di->d_spc_timer;
		check_blim = 1;
		set_bit(DQ_LASTSET_BTIME, &dquot->dq_flags);
	}

	if (di->d_fieldmask & QC_INO_TIMER) {
		dm->dqb_itime = di->d_ino_timer;
		check_ilim = 1;
		set_bit(DQ_LASTSET_ITIME, &dquot->dq_flags);
	}

	/*
	 * At the soft limit is within it, as for the checks and the releases: a
	 * grace period started there would refuse the owner's first step past
	 * the limit, once it ran out, as over for too long.
	 */
	if (check_blim) {
		if (!dm->dqb_bsoftlimit || dm->dqb_curspace <= dm->dqb_bsoftlimit) {
			dm->dqb_btime = 0;
			// Rearms the hard-limit and grace-expired warnings, which warning_issued lets through
			// once while this bit is clear.
			clear_bit(DQ_BLKS_B, &dquot->dq_flags);
		} else if (!(di->d_fieldmask & QC_SPC_TIMER)) {
			/* Over the soft limit now: the grace period starts, unless the caller set its end. */
			dm->dqb_btime = ktime_get_real_seconds() + dqi->dqi_bgrace;
		}
	}
	if (check_ilim) {
		// With a soft limit of 100, a count of 100 clears the grace end. A count of 101 at time
		// 1000 with a grace of 500 sets it to 1500, even if an earlier period was already running.
		if (!dm->dqb_isoftlimit || dm->dqb_curinodes <= dm->dqb_isoftlimit) {
			dm->dqb_itime = 0;
			clear_bit(DQ_INODES_B, &dquot->dq_flags);
		} else if (!(di->d_fieldmask & QC_INO_TIMER)) {
			dm->dqb_itime = ktime_get_real_seconds() + dqi->dqi_igrace;
		}
	}
	// A record with no limits at all is marked fake, which lets check_idq and check_bdq return
	// early. Leaving the bit set after adding a limit would keep that limit from being enforced.
	if (dm->dqb_bhardlimit || dm->dqb_bsoftlimit || dm->dqb_ihardlimit || dm->dqb_isoftlimit)
		clear_bit(DQ_FAKE_B, &dquot->dq_flags);
	else
		set_bit(DQ_FAKE_B, &dquot->dq_flags);
	spin_unlock(&dq_data_lock);
	// The caller's dqget reference keeps the record alive here, after the spinlock is dropped.
	dquot->dq_sb->dq_op->mark_dirty(dquot);
	return 0;
}

} // namespace

extern "C" int dquot_get_dqblk(struct super_block *sb, struct kqid qid, struct qc_dqblk *di)
{
	struct dquot *dquot = dqget(sb, qid);

	if (IS_ERR(dquot))
		return (int)PTR_ERR(dquot);
	do_get_dqblk(dquot, di);
	dqput(dquot);
	return 0;
}
EXPORT_SYMBOL(dquot_get_dqblk);

// The hook updates *qid to the id it found, so the caller learns whose record was returned.
extern "C" int dquot_get_next_dqblk(struct super_block *sb, struct kqid *qid, struct qc_dqblk *di)
{
	struct dquot *dquot;
	int err;

	if (!sb->dq_op->get_next_id)
		return -ENOSYS;
	err = sb->dq_op->get_next_id(sb, qid);
	if (err < 0)
		return err;
	dquot = dqget(sb, *qid);
	if (IS_ERR(dquot))
		return (int)PTR_ERR(dquot);
	do_get_dqblk(dquot, di);
	dqput(dquot);
	return 0;
}
EXPORT_SYMBOL(dquot_get_next_dqblk);

extern "C" int dquot_set_dqblk(struct super_block *sb, struct kqid qid, struct qc_dqblk *di)
{
	struct dquot *dquot;
	int rc;

	dquot = dqget(sb, qid);
	if (IS_ERR(dquot))
		return (int)PTR_ERR(dquot);
	rc = do_set_dqblk(dquot, di);
	dqput(dquot);
	return rc;
}
EXPORT_SYMBOL(dquot_set_dqblk);

extern "C" int dquot_get_state(struct super_block *sb, struct qc_state *state)
{
	struct mem_dqinfo *mi;
	struct qc_type_state *tstate;
	struct quota_info *dqopt = sb_dqopt(sb);
	int type;

	mutex_lock(&dqopt->dqonoff_mutex);
	// Inactive types are skipped below and so stay all zero, without QCI_ACCT_ENABLED.
	memset(state, 0, sizeof(*state));
	for (type = 0; type < MAXQUOTAS; type++) {
		if (!sb_has_quota_active(sb, type))
			continue;
		tstate = state->s_state + type;
		mi = dqopt->info + type;
		tstate->flags = QCI_ACCT_ENABLED;
		spin_lock(&dq_data_lock);
		if (mi->dqi_flags & DQF_SYS_FILE)
			tstate->flags |= QCI_SYSFILE;
		if (mi->dqi_flags & DQF_ROOT_SQUASH)
			tstate->flags |= QCI_ROOT_SQUASH;
		// Accounting and enforcement are separate: a type can count usage while its limits refuse
		// nothing.
		if (sb_has_quota_limits_enabled(sb, type))
			tstate->flags |= QCI_LIMITS_ENFORCED;
		tstate->spc_timelimit = mi->dqi_bgrace;
		tstate->ino_timelimit = mi->dqi_igrace;
		tstate->ino = dqopt->files[type]->i_ino;
		tstate->blocks = dqopt->files[type]->i_blocks;
		// A fixed value, not a measured extent count.
		tstate->nextents = 1;
		spin_unlock(&dq_data_lock);
	}
	mutex_unlock(&dqopt->dqonoff_mutex);
	return 0;
}
EXPORT_SYMBOL(dquot_get_state);

extern "C" int dquot_set_dqinfo(struct super_block *sb, int type, struct qc_info *ii)
{
	struct mem_dqinfo *mi;
	int err = 0;

	if ((ii->i_fieldmask & QC_WARNS_MASK) || (ii->i_fieldmask & QC_RT_SPC_TIMER))
		return -EINVAL;
	mutex_lock(&sb_dqopt(sb)->dqonoff_mutex);
	if (!sb_has_quota_active(sb, type)) {
		err = -ESRCH;
		goto out;
	}
	mi = sb_dqopt(sb)->info + type;
	// Tested before any field is written, so a refusal leaves the grace periods alone too.
	// Clearing root squash is accepted for every format.
	if (ii->i_fieldmask & QC_FLAGS) {
		/* Root squash belongs to the old format only. */
		if ((ii->i_flags & QCI_ROOT_SQUASH && mi->dqi_format->qf_fmt_id != QFMT_VFS_OLD)) {
			err = -EINVAL;
			goto out;
		}
	}
	spin_lock(&dq_data_lock);
	// Grace ends are stored as absolute times, so a new length affects only periods started later:
	// an end already set to 1500 stays 1500.
	if (ii->i_fieldmask & QC_SPC_TIMER)
		mi->dqi_bgrace = ii->i_spc_timelimit;
	if (ii->i_fieldmask & QC_INO_TIMER)
		mi->dqi_igrace = ii->i_ino_timelimit;
	if (ii->i_fieldmask & QC_FLAGS) {
		if (ii->i_flags & QCI_ROOT_SQUASH)
			mi->dqi_flags |= DQF_ROOT_SQUASH;
		else
			mi->dqi_flags &= ~DQF_ROOT_SQUASH;
	}
	spin_unlock(&dq_data_lock);
	mark_info_dirty(sb, type);
	/* The file system writes it at once. */
	sb->dq_op->write_info(sb, type);
out:
	mutex_unlock(&sb_dqopt(sb)->dqonoff_mutex);
	return err;
}
EXPORT_SYMBOL(dquot_set_dqinfo);
