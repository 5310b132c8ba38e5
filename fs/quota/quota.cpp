/*
 * The quotactl system call: the command word, the device's super block,
 * who may do what, and the handlers that translate the user's classic
 * (if_dqblk, if_dqinfo) and extended (fs_disk_quota, fs_quota_stat)
 * structures to the file system's quota operations. Also its 32-bit form.
 */
#include <varno/quotaops.h>
#include <uapi/varno/quota.h>
#include <varno/blkdev.h>
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/process_calls.h>
#include <varno/security.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

static_assert(sizeof(struct if_dqblk) == 72, "if_dqblk layout");
static_assert(sizeof(struct if_nextdqblk) == 72, "if_nextdqblk layout");
static_assert(sizeof(struct if_dqinfo) == 24, "if_dqinfo layout");
static_assert(sizeof(struct fs_disk_quota) == 112, "fs_disk_quota layout");
static_assert(sizeof(struct fs_quota_stat) == 80, "fs_quota_stat layout");
static_assert(sizeof(struct fs_quota_statv) == 160, "fs_quota_statv layout");

namespace {

int check_quotactl_permission(struct super_block *sb, int type, int cmd, qid_t id)
{
	switch (cmd) {
	/* Open to everyone. */
	case Q_GETFMT:
	case Q_SYNC:
	case Q_GETINFO:
	case Q_XGETQSTAT:
	case Q_XGETQSTATV:
	case Q_XQUOTASYNC:
		break;
	/* One's own records. */
	case Q_GETQUOTA:
	case Q_XGETQUOTA:
		if ((type == USRQUOTA && uid_eq(current_euid(), make_kuid(current_user_ns(), id))) ||
		    (type == GRPQUOTA && in_egroup_p(make_kgid(current_user_ns(), id))))
			break;
		/* fall through */
	default:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
	}

	return security_quotactl(cmd, type, (int)id, sb);
}

void quota_sync_one(struct super_block *sb, void *arg)
{
	int type = *(int *)arg;

	if (sb->s_qcop && sb->s_qcop->quota_sync && (sb->s_quota_types & (1 << type)))
		sb->s_qcop->quota_sync(sb, type);
}

int quota_sync_all(int type)
{
	int ret;

	if (type >= MAXQUOTAS)
		return -EINVAL;
	ret = security_quotactl(Q_SYNC, type, 0, nullptr);
	if (!ret)
		iterate_supers(quota_sync_one, &type);
	return ret;
}

int quota_on(struct super_block *sb, int type, qid_t id, struct path *path)
{
	if (!sb->s_qcop->quota_on && !sb->s_qcop->quota_enable)
		return -ENOSYS;
	if (sb->s_qcop->quota_enable)
		return sb->s_qcop->quota_enable(sb, qtype_enforce_flag(type));
	if (IS_ERR(path))
		return (int)PTR_ERR(path);
	return sb->s_qcop->quota_on(sb, type, (int)id, path);
}

int quota_off(struct super_block *sb, int type)
{
	if (!sb->s_qcop->quota_off && !sb->s_qcop->quota_disable)
		return -ENOSYS;
	if (sb->s_qcop->quota_disable)
		return sb->s_qcop->quota_disable(sb, qtype_enforce_flag(type));
	return sb->s_qcop->quota_off(sb, type);
}

int quota_getfmt(struct super_block *sb, int type, void __user *addr)
{
	u32 fmt;

	mutex_lock(&sb_dqopt(sb)->dqonoff_mutex);
	if (!sb_has_quota_active(sb, type)) {
		mutex_unlock(&sb_dqopt(sb)->dqonoff_mutex);
		return -ESRCH;
	}
	fmt = (u32)sb_dqopt(sb)->info[type].dqi_format->qf_fmt_id;
	mutex_unlock(&sb_dqopt(sb)->dqonoff_mutex);
	if (copy_to_user(addr, &fmt, sizeof(fmt)))
		return -EFAULT;
	return 0;
}

int quota_getinfo(struct super_block *sb, int type, void __user *addr)
{
	struct qc_state state;
	struct qc_type_state *tstate;
	struct if_dqinfo uinfo;
	int ret;

	if (!sb->s_qcop->get_state)
		return -ENOSYS;
	ret = sb->s_qcop->get_state(sb, &state);
	if (ret)
		return ret;
	tstate = state.s_state + type;
	if (!(tstate->flags & QCI_ACCT_ENABLED))
		return -ESRCH;
	memset(&uinfo, 0, sizeof(uinfo));
	uinfo.dqi_bgrace = tstate->spc_timelimit;
	uinfo.dqi_igrace = tstate->ino_timelimit;
	if (tstate->flags & QCI_SYSFILE)
		uinfo.dqi_flags |= DQF_SYS_FILE_UAPI;
	if (tstate->flags & QCI_ROOT_SQUASH)
		uinfo.dqi_flags |= DQF_ROOT_SQUASH_UAPI;
	uinfo.dqi_valid = IIF_ALL;
	if (copy_to_user(addr, &uinfo, sizeof(uinfo)))
		return -EFAULT;
	return 0;
}

int quota_setinfo(struct super_block *sb, int type, void __user *addr)
{
	struct if_dqinfo info;
	struct qc_info qinfo;

	if (copy_from_user(&info, addr, sizeof(info)))
		return -EFAULT;
	if (!sb->s_qcop->set_info)
		return -ENOSYS;
	if (info.dqi_valid & ~(IIF_FLAGS | IIF_BGRACE | IIF_IGRACE))
		return -EINVAL;
	memset(&qinfo, 0, sizeof(qinfo));
	if (info.dqi_valid & IIF_FLAGS) {
		if (info.dqi_flags & ~DQF_ROOT_SQUASH_UAPI)
			return -EINVAL;
		qinfo.i_flags = 0;
		if (info.dqi_flags & DQF_ROOT_SQUASH_UAPI)
			qinfo.i_flags |= QCI_ROOT_SQUASH;
		qinfo.i_fieldmask |= QC_FLAGS;
	}
	if (info.dqi_valid & IIF_BGRACE) {
		qinfo.i_spc_timelimit = (unsigned int)info.dqi_bgrace;
		qinfo.i_fieldmask |= QC_SPC_TIMER;
	}
	if (info.dqi_valid & IIF_IGRACE) {
		qinfo.i_ino_timelimit = (unsigned int)info.dqi_igrace;
		qinfo.i_fieldmask |= QC_INO_TIMER;
	}
	return sb->s_qcop->set_info(sb, type, &qinfo);
}

/*
 * Bytes from the user's 1024- and 512-byte units. A count whose bytes pass
 * 64 bits gives the largest value, beyond every format's limit: its low bits
 * alone would set a small limit where the caller asked for a huge one.
 */
u64 qbtos(u64 blocks)
{
	if (blocks > (U64_MAX >> 10))
		return U64_MAX;
	return blocks << 10;
}

u64 stoqb(u64 space)
{
	return (space + 1023) >> 10;
}

void copy_to_if_dqblk(struct if_dqblk *dst, const struct qc_dqblk *src)
{
	memset(dst, 0, sizeof(*dst));
	dst->dqb_bhardlimit = stoqb(src->d_spc_hardlimit);
	dst->dqb_bsoftlimit = stoqb(src->d_spc_softlimit);
	dst->dqb_curspace = src->d_space;
	dst->dqb_ihardlimit = src->d_ino_hardlimit;
	dst->dqb_isoftlimit = src->d_ino_softlimit;
	dst->dqb_curinodes = src->d_ino_count;
	dst->dqb_btime = (u64)src->d_spc_timer;
	dst->dqb_itime = (u64)src->d_ino_timer;
	dst->dqb_valid = QIF_ALL;
}

int quota_getquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
	struct kqid qid;
	struct qc_dqblk fdq;
	struct if_dqblk idq;
	int ret;

	if (!sb->s_qcop->get_dqblk)
		return -ENOSYS;
	qid = make_kqid(current_user_ns(), static_cast<enum quota_type>(type), id);
	if (from_kqid(sb->s_user_ns, qid) == (qid_t)-1)
		return -EINVAL;
	ret = sb->s_qcop->get_dqblk(sb, qid, &fdq);
	if (ret)
		return ret;
	copy_to_if_dqblk(&idq, &fdq);
	if (copy_to_user(addr, &idq, sizeof(idq)))
		return -EFAULT;
	return 0;
}

int quota_getnextquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
	struct kqid qid;
	struct qc_dqblk fdq;
	struct if_nextdqblk idq;
	int ret;

	if (!sb->s_qcop->get_nextdqblk)
		return -ENOSYS;
	qid = make_kqid(current_user_ns(), static_cast<enum quota_type>(type), id);
	if (from_kqid(sb->s_user_ns, qid) == (qid_t)-1)
		return -EINVAL;
	ret = sb->s_qcop->get_nextdqblk(sb, &qid, &fdq);
	if (ret)
		return ret;
	/* The layouts agree up to the id. */
	copy_to_if_dqblk(reinterpret_cast<struct if_dqblk *>(&idq), &fdq);
	idq.dqb_id = from_kqid(current_user_ns(), qid);
	if (copy_to_user(addr, &idq, sizeof(idq)))
		return -EFAULT;
	return 0;
}

void copy_from_if_dqblk(struct qc_dqblk *dst, const struct if_dqblk *src)
{
	dst->d_spc_hardlimit = qbtos(src->dqb_bhardlimit);
	dst->d_spc_softlimit = qbtos(src->dqb_bsoftlimit);
	dst->d_space = src->dqb_curspace;
	dst->d_ino_hardlimit = src->dqb_ihardlimit;
	dst->d_ino_softlimit = src->dqb_isoftlimit;
	dst->d_ino_count = src->dqb_curinodes;
	dst->d_spc_timer = (s64)src->dqb_btime;
	dst->d_ino_timer = (s64)src->dqb_itime;

	dst->d_fieldmask = 0;
	if (src->dqb_valid & QIF_BLIMITS)
		dst->d_fieldmask |= QC_SPC_SOFT | QC_SPC_HARD;
	if (src->dqb_valid & QIF_SPACE)
		dst->d_fieldmask |= QC_SPACE;
	if (src->dqb_valid & QIF_ILIMITS)
		dst->d_fieldmask |= QC_INO_SOFT | QC_INO_HARD;
	if (src->dqb_valid & QIF_INODES)
		dst->d_fieldmask |= QC_INO_COUNT;
	if (src->dqb_valid & QIF_BTIME)
		dst->d_fieldmask |= QC_SPC_TIMER;
	if (src->dqb_valid & QIF_ITIME)
		dst->d_fieldmask |= QC_INO_TIMER;
}

int quota_setquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
	struct qc_dqblk fdq;
	struct if_dqblk idq;
	struct kqid qid;

	if (copy_from_user(&idq, addr, sizeof(idq)))
		return -EFAULT;
	if (!sb->s_qcop->set_dqblk)
		return -ENOSYS;
	qid = make_kqid(current_user_ns(), static_cast<enum quota_type>(type), id);
	if (from_kqid(sb->s_user_ns, qid) == (qid_t)-1)
		return -EINVAL;
	memset(&fdq, 0, sizeof(fdq));
	copy_from_if_dqblk(&fdq, &idq);
	return sb->s_qcop->set_dqblk(sb, qid, &fdq);
}

int quota_enable(struct super_block *sb, void __user *addr)
{
	u32 flags;

	if (copy_from_user(&flags, addr, sizeof(flags)))
		return -EFAULT;
	if (!sb->s_qcop->quota_enable)
		return -ENOSYS;
	return sb->s_qcop->quota_enable(sb, flags);
}

int quota_disable(struct super_block *sb, void __user *addr)
{
	u32 flags;

	if (copy_from_user(&flags, addr, sizeof(flags)))
		return -EFAULT;
	if (!sb->s_qcop->quota_disable)
		return -ENOSYS;
	return sb->s_qcop->quota_disable(sb, flags);
}

int quota_state_to_flags(struct qc_state *state)
{
	int flags = 0;

	if (state->s_state[USRQUOTA].flags & QCI_ACCT_ENABLED)
		flags |= FS_QUOTA_UDQ_ACCT;
	if (state->s_state[USRQUOTA].flags & QCI_LIMITS_ENFORCED)
		flags |= FS_QUOTA_UDQ_ENFD;
	if (state->s_state[GRPQUOTA].flags & QCI_ACCT_ENABLED)
		flags |= FS_QUOTA_GDQ_ACCT;
	if (state->s_state[GRPQUOTA].flags & QCI_LIMITS_ENFORCED)
		flags |= FS_QUOTA_GDQ_ENFD;
	if (state->s_state[PRJQUOTA].flags & QCI_ACCT_ENABLED)
		flags |= FS_QUOTA_PDQ_ACCT;
	if (state->s_state[PRJQUOTA].flags & QCI_LIMITS_ENFORCED)
		flags |= FS_QUOTA_PDQ_ENFD;
	return flags;
}

/*
 * What both status forms start with: the filesystem's state into *state,
 * then the version, the flags, the in-core count and the limits of the
 * first type with accounting on. -ENOSYS with no quota enabled.
 */
template <typename Stat> int quota_fill_state(struct super_block *sb, struct qc_state *state, Stat *fqs)
{
	int type;
	int ret;

	memset(state, 0, sizeof(*state));
	ret = sb->s_qcop->get_state(sb, state);
	if (ret < 0)
		return ret;

	memset(fqs, 0, sizeof(*fqs));
	fqs->qs_version = FS_QSTAT_VERSION;
	fqs->qs_flags = (u16)quota_state_to_flags(state);
	/* No quota enabled? */
	if (!fqs->qs_flags)
		return -ENOSYS;
	fqs->qs_incoredqs = state->s_incoredqs;
	for (type = 0; type < MAXQUOTAS; type++) {
		if (state->s_state[type].flags & QCI_ACCT_ENABLED)
			break;
	}
	BUG_ON(type == MAXQUOTAS);
	fqs->qs_btimelimit = (s32)state->s_state[type].spc_timelimit;
	fqs->qs_itimelimit = (s32)state->s_state[type].ino_timelimit;
	fqs->qs_rtbtimelimit = (s32)state->s_state[type].rt_spc_timelimit;
	fqs->qs_bwarnlimit = (u16)state->s_state[type].spc_warnlimit;
	fqs->qs_iwarnlimit = (u16)state->s_state[type].ino_warnlimit;
	return 0;
}

int quota_getstate(struct super_block *sb, struct fs_quota_stat *fqs)
{
	struct qc_state state;
	int ret = quota_fill_state(sb, &state, fqs);

	if (ret)
		return ret;
	if (state.s_state[USRQUOTA].ino) {
		fqs->qs_uquota.qfs_ino = state.s_state[USRQUOTA].ino;
		fqs->qs_uquota.qfs_nblks = state.s_state[USRQUOTA].blocks;
		fqs->qs_uquota.qfs_nextents = (u32)state.s_state[USRQUOTA].nextents;
	}
	if (state.s_state[GRPQUOTA].ino) {
		fqs->qs_gquota.qfs_ino = state.s_state[GRPQUOTA].ino;
		fqs->qs_gquota.qfs_nblks = state.s_state[GRPQUOTA].blocks;
		fqs->qs_gquota.qfs_nextents = (u32)state.s_state[GRPQUOTA].nextents;
	}
	if (state.s_state[PRJQUOTA].ino) {
		/* The old structure has no project slot: the group one, while group accounting is off. */
		if (!(state.s_state[GRPQUOTA].flags & QCI_ACCT_ENABLED)) {
			fqs->qs_gquota.qfs_ino = state.s_state[PRJQUOTA].ino;
			fqs->qs_gquota.qfs_nblks = state.s_state[PRJQUOTA].blocks;
			fqs->qs_gquota.qfs_nextents = (u32)state.s_state[PRJQUOTA].nextents;
		}
	}
	return 0;
}

int quota_getxstate(struct super_block *sb, void __user *addr)
{
	struct fs_quota_stat fqs;
	int ret;

	if (!sb->s_qcop->get_state)
		return -ENOSYS;
	ret = quota_getstate(sb, &fqs);
	if (!ret && copy_to_user(addr, &fqs, sizeof(fqs)))
		return -EFAULT;
	return ret;
}

int quota_getstatev(struct super_block *sb, struct fs_quota_statv *fqs)
{
	struct qc_state state;
	int ret = quota_fill_state(sb, &state, fqs);

	if (ret)
		return ret;
	struct fs_qfilestatv *slots[MAXQUOTAS] = { &fqs->qs_uquota, &fqs->qs_gquota, &fqs->qs_pquota };
	for (int type = 0; type < MAXQUOTAS; type++) {
		if (state.s_state[type].ino) {
			slots[type]->qfs_ino = state.s_state[type].ino;
			slots[type]->qfs_nblks = state.s_state[type].blocks;
			slots[type]->qfs_nextents = (u32)state.s_state[type].nextents;
		}
	}
	return 0;
}

int quota_getxstatev(struct super_block *sb, void __user *addr)
{
	struct fs_quota_statv fqs;
	int ret;

	if (!sb->s_qcop->get_state)
		return -ENOSYS;

	memset(&fqs, 0, sizeof(fqs));
	if (copy_from_user(&fqs, addr, 1))
		return -EFAULT;

	switch (fqs.qs_version) {
	case FS_QSTATV_VERSION1:
		break;
	default:
		return -EINVAL;
	}
	ret = quota_getstatev(sb, &fqs);
	if (!ret && copy_to_user(addr, &fqs, sizeof(fqs)))
		return -EFAULT;
	return ret;
}

/* Space in 512-byte units, rounded up. */
u64 quota_bbtob(u64 blocks)
{
	if (blocks > (U64_MAX >> 9))
		return U64_MAX;
	return blocks << 9;
}

u64 quota_btobb(u64 bytes)
{
	return (bytes + (1 << 9) - 1) >> 9;
}

void copy_from_xfs_dqblk(struct qc_dqblk *dst, const struct fs_disk_quota *src)
{
	dst->d_spc_hardlimit = quota_bbtob(src->d_blk_hardlimit);
	dst->d_spc_softlimit = quota_bbtob(src->d_blk_softlimit);
	dst->d_ino_hardlimit = src->d_ino_hardlimit;
	dst->d_ino_softlimit = src->d_ino_softlimit;
	dst->d_space = quota_bbtob(src->d_bcount);
	dst->d_ino_count = src->d_icount;
	dst->d_ino_timer = src->d_itimer;
	dst->d_spc_timer = src->d_btimer;
	dst->d_ino_warns = src->d_iwarns;
	dst->d_spc_warns = src->d_bwarns;
	dst->d_rt_spc_hardlimit = quota_bbtob(src->d_rtb_hardlimit);
	dst->d_rt_spc_softlimit = quota_bbtob(src->d_rtb_softlimit);
	dst->d_rt_space = quota_bbtob(src->d_rtbcount);
	dst->d_rt_spc_timer = src->d_rtbtimer;
	dst->d_rt_spc_warns = src->d_rtbwarns;
	/* The mask bits are the same. */
	dst->d_fieldmask = src->d_fieldmask;
}

void copy_qcinfo_from_xfs_dqblk(struct qc_info *dst, const struct fs_disk_quota *src)
{
	memset(dst, 0, sizeof(*dst));
	dst->i_spc_timelimit = (unsigned int)src->d_btimer;
	dst->i_ino_timelimit = (unsigned int)src->d_itimer;
	dst->i_rt_spc_timelimit = (unsigned int)src->d_rtbtimer;
	dst->i_ino_warnlimit = src->d_iwarns;
	dst->i_spc_warnlimit = src->d_bwarns;
	dst->i_rt_spc_warnlimit = src->d_rtbwarns;
	dst->i_fieldmask = src->d_fieldmask & (QC_TIMER_MASK | QC_WARNS_MASK);
}

int quota_setxquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
	struct fs_disk_quota fdq;
	struct qc_dqblk qdq;
	struct kqid qid;

	if (copy_from_user(&fdq, addr, sizeof(fdq)))
		return -EFAULT;
	if (!sb->s_qcop->set_dqblk)
		return -ENOSYS;
	qid = make_kqid(current_user_ns(), static_cast<enum quota_type>(type), id);
	if (from_kqid(sb->s_user_ns, qid) == (qid_t)-1)
		return -EINVAL;
	/* Times and warning limits of id 0 are the type's defaults. */
	if (from_kqid(sb->s_user_ns, qid) == 0 && fdq.d_fieldmask & (FS_DQ_WARNS_MASK | FS_DQ_TIMER_MASK)) {
		struct qc_info qinfo;
		int ret;

		if (!sb->s_qcop->set_info)
			return -EINVAL;
		copy_qcinfo_from_xfs_dqblk(&qinfo, &fdq);
		ret = sb->s_qcop->set_info(sb, type, &qinfo);
		if (ret)
			return ret;
		/* These were set: they are not the record's. */
		fdq.d_fieldmask &= (u16) ~(FS_DQ_WARNS_MASK | FS_DQ_TIMER_MASK);
	}
	memset(&qdq, 0, sizeof(qdq));
	copy_from_xfs_dqblk(&qdq, &fdq);
	return sb->s_qcop->set_dqblk(sb, qid, &qdq);
}

void copy_to_xfs_dqblk(struct fs_disk_quota *dst, struct qc_dqblk *src, int type, qid_t id)
{
	memset(dst, 0, sizeof(*dst));
	dst->d_version = FS_DQUOT_VERSION;
	dst->d_id = id;
	if (type == USRQUOTA)
		dst->d_flags = FS_USER_QUOTA;
	else if (type == PRJQUOTA)
		dst->d_flags = FS_PROJ_QUOTA;
	else
		dst->d_flags = FS_GROUP_QUOTA;
	dst->d_blk_hardlimit = quota_btobb(src->d_spc_hardlimit);
	dst->d_blk_softlimit = quota_btobb(src->d_spc_softlimit);
	dst->d_ino_hardlimit = src->d_ino_hardlimit;
	dst->d_ino_softlimit = src->d_ino_softlimit;
	dst->d_bcount = quota_btobb(src->d_space);
	dst->d_icount = src->d_ino_count;
	dst->d_itimer = (s32)src->d_ino_timer;
	dst->d_btimer = (s32)src->d_spc_timer;
	dst->d_iwarns = (u16)src->d_ino_warns;
	dst->d_bwarns = (u16)src->d_spc_warns;
	dst->d_rtb_hardlimit = quota_btobb(src->d_rt_spc_hardlimit);
	dst->d_rtb_softlimit = quota_btobb(src->d_rt_spc_softlimit);
	dst->d_rtbcount = quota_btobb(src->d_rt_space);
	dst->d_rtbtimer = (s32)src->d_rt_spc_timer;
	dst->d_rtbwarns = (u16)src->d_rt_spc_warns;
}

int quota_getxquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
	struct fs_disk_quota fdq;
	struct qc_dqblk qdq;
	struct kqid qid;
	int ret;

	if (!sb->s_qcop->get_dqblk)
		return -ENOSYS;
	qid = make_kqid(current_user_ns(), static_cast<enum quota_type>(type), id);
	if (from_kqid(sb->s_user_ns, qid) == (qid_t)-1)
		return -EINVAL;
	ret = sb->s_qcop->get_dqblk(sb, qid, &qdq);
	if (ret)
		return ret;
	copy_to_xfs_dqblk(&fdq, &qdq, type, id);
	if (copy_to_user(addr, &fdq, sizeof(fdq)))
		return -EFAULT;
	return ret;
}

int quota_getnextxquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
	struct fs_disk_quota fdq;
	struct qc_dqblk qdq;
	struct kqid qid;
	qid_t id_out;
	int ret;

	if (!sb->s_qcop->get_nextdqblk)
		return -ENOSYS;
	qid = make_kqid(current_user_ns(), static_cast<enum quota_type>(type), id);
	if (from_kqid(sb->s_user_ns, qid) == (qid_t)-1)
		return -EINVAL;
	ret = sb->s_qcop->get_nextdqblk(sb, &qid, &qdq);
	if (ret)
		return ret;
	id_out = from_kqid(current_user_ns(), qid);
	copy_to_xfs_dqblk(&fdq, &qdq, type, id_out);
	if (copy_to_user(addr, &fdq, sizeof(fdq)))
		return -EFAULT;
	return ret;
}

int quota_rmxquota(struct super_block *sb, void __user *addr)
{
	u32 flags;

	if (copy_from_user(&flags, addr, sizeof(flags)))
		return -EFAULT;
	if (!sb->s_qcop->rm_xquota)
		return -ENOSYS;
	return sb->s_qcop->rm_xquota(sb, flags);
}

/* Permission first, then the command. */
int do_quotactl(struct super_block *sb, int type, int cmd, qid_t id, void __user *addr, struct path *path)
{
	int ret;

	if (type >= MAXQUOTAS)
		return -EINVAL;
	if (!sb->s_qcop)
		return -ENOSYS;
	if (!(sb->s_quota_types & (1 << type)))
		return -EINVAL;

	ret = check_quotactl_permission(sb, type, cmd, id);
	if (ret < 0)
		return ret;

	switch (cmd) {
	case Q_QUOTAON:
		return quota_on(sb, type, id, path);
	case Q_QUOTAOFF:
		return quota_off(sb, type);
	case Q_GETFMT:
		return quota_getfmt(sb, type, addr);
	case Q_GETINFO:
		return quota_getinfo(sb, type, addr);
	case Q_SETINFO:
		return quota_setinfo(sb, type, addr);
	case Q_GETQUOTA:
		return quota_getquota(sb, type, id, addr);
	case Q_GETNEXTQUOTA:
		return quota_getnextquota(sb, type, id, addr);
	case Q_SETQUOTA:
		return quota_setquota(sb, type, id, addr);
	case Q_SYNC:
		if (!sb->s_qcop->quota_sync)
			return -ENOSYS;
		return sb->s_qcop->quota_sync(sb, type);
	case Q_XQUOTAON:
		return quota_enable(sb, addr);
	case Q_XQUOTAOFF:
		return quota_disable(sb, addr);
	case Q_XQUOTARM:
		return quota_rmxquota(sb, addr);
	case Q_XGETQSTAT:
		return quota_getxstate(sb, addr);
	case Q_XGETQSTATV:
		return quota_getxstatev(sb, addr);
	case Q_XSETQLIM:
		return quota_setxquota(sb, type, id, addr);
	case Q_XGETQUOTA:
		return quota_getxquota(sb, type, id, addr);
	case Q_XGETNEXTQUOTA:
		return quota_getnextxquota(sb, type, id, addr);
	case Q_XQUOTASYNC:
		if (sb->s_flags & SB_RDONLY)
			return -EROFS;
		/* The extended sync has nothing to do for these file systems. */
		return 0;
	default:
		return -EINVAL;
	}
}

/* The commands that only read need no thawed file system. */
bool quotactl_cmd_write(int cmd)
{
	switch (cmd) {
	case Q_GETFMT:
	case Q_GETINFO:
	case Q_SYNC:
	case Q_XGETQSTAT:
	case Q_XGETQSTATV:
	case Q_XGETQUOTA:
	case Q_XGETNEXTQUOTA:
	case Q_XQUOTASYNC:
		return false;
	}
	return true;
}

/* The super block of the device named at special, with s_umount held shared. */
struct super_block *quotactl_block(const char __user *special, int cmd)
{
	struct block_device *bdev;
	struct super_block *sb;
	struct filename *tmp = getname(special);

	if (IS_ERR(tmp))
		return static_cast<struct super_block *>(ERR_PTR(PTR_ERR(tmp)));
	bdev = lookup_bdev(tmp->name);
	putname(tmp);
	if (IS_ERR(bdev))
		return static_cast<struct super_block *>(ERR_PTR(PTR_ERR(bdev)));
	if (quotactl_cmd_write(cmd))
		sb = get_super_thawed(bdev);
	else
		sb = get_super(bdev);
	bdput(bdev);
	if (!sb)
		return static_cast<struct super_block *>(ERR_PTR(-ENODEV));
	return sb;
}

} // namespace

SYSCALL_DEFINE4(quotactl, unsigned int, cmd, const char __user *, special, qid_t, id, void __user *, addr)
{
	unsigned int cmds, type;
	struct super_block *sb = nullptr;
	struct path path, *pathp = nullptr;
	int ret;

	cmds = cmd >> SUBCMDSHIFT;
	type = cmd & SUBCMDMASK;

	/* No device: only syncing every file system. */
	if (!special) {
		if (cmds == Q_SYNC)
			return quota_sync_all((int)type);
		return -ENODEV;
	}

	/* The quota file's path; its error counts only where a file system needs it. */
	if (cmds == Q_QUOTAON) {
		ret = user_path_at(AT_FDCWD, static_cast<const char __user *>(addr), LK_FOLLOW | LK_AUTOMOUNT, &path);
		if (ret)
			pathp = static_cast<struct path *>(ERR_PTR(ret));
		else
			pathp = &path;
	}

	sb = quotactl_block(special, (int)cmds);
	if (IS_ERR(sb)) {
		ret = (int)PTR_ERR(sb);
		goto out;
	}

	ret = do_quotactl(sb, (int)type, (int)cmds, id, addr, pathp);

	drop_super(sb);
out:
	if (pathp && !IS_ERR(pathp))
		path_put(pathp);
	return ret;
}

/* 32-bit callers: their if_dqblk has no final padding, their fs_quota_stat is packed. */

namespace {

struct compat_if_dqblk {
	u64 dqb_bhardlimit;
	u64 dqb_bsoftlimit;
	u64 dqb_curspace;
	u64 dqb_ihardlimit;
	u64 dqb_isoftlimit;
	u64 dqb_curinodes;
	u64 dqb_btime;
	u64 dqb_itime;
	compat_uint_t dqb_valid;
} __attribute__((packed));

struct compat_fs_qfilestat {
	u64 dqb_bhardlimit;
	u64 qfs_nblks;
	compat_uint_t qfs_nextents;
} __attribute__((packed));

struct compat_fs_quota_stat {
	s8 qs_version;
	u8 qs_pad0;
	u16 qs_flags;
	s8 qs_pad;
	u8 qs_pad1[3];
	struct compat_fs_qfilestat qs_uquota;
	struct compat_fs_qfilestat qs_gquota;
	compat_uint_t qs_incoredqs;
	compat_int_t qs_btimelimit;
	compat_int_t qs_itimelimit;
	compat_int_t qs_rtbtimelimit;
	u16 qs_bwarnlimit;
	u16 qs_iwarnlimit;
} __attribute__((packed));

static_assert(sizeof(struct compat_if_dqblk) == 68, "32-bit if_dqblk layout");
static_assert(sizeof(struct compat_fs_quota_stat) == 68, "32-bit fs_quota_stat layout");

} // namespace

extern "C" long sys32_quotactl(unsigned int cmd, const char __user *special, qid_t id, void __user *addr)
{
	unsigned int cmds;
	struct if_dqblk __user *dqblk;
	struct compat_if_dqblk __user *compat_dqblk;
	struct fs_quota_stat __user *fsqstat;
	struct compat_fs_quota_stat __user *compat_fsqstat;
	compat_uint_t data;
	long ret;

	cmds = cmd >> SUBCMDSHIFT;

	switch (cmds) {
	case Q_GETQUOTA:
		dqblk = static_cast<struct if_dqblk __user *>(compat_alloc_user_space(sizeof(struct if_dqblk)));
		compat_dqblk = static_cast<struct compat_if_dqblk __user *>(addr);
		ret = sys_quotactl(cmd, special, id, dqblk);
		if (ret)
			break;
		if (copy_in_user(compat_dqblk, dqblk, sizeof(*compat_dqblk)) ||
		    get_user(data, &dqblk->dqb_valid) || put_user(data, &compat_dqblk->dqb_valid))
			ret = -EFAULT;
		break;
	case Q_SETQUOTA:
		dqblk = static_cast<struct if_dqblk __user *>(compat_alloc_user_space(sizeof(struct if_dqblk)));
		compat_dqblk = static_cast<struct compat_if_dqblk __user *>(addr);
		ret = -EFAULT;
		if (copy_in_user(dqblk, compat_dqblk, sizeof(*compat_dqblk)) ||
		    get_user(data, &compat_dqblk->dqb_valid) || put_user(data, &dqblk->dqb_valid))
			break;
		ret = sys_quotactl(cmd, special, id, dqblk);
		break;
	case Q_XGETQSTAT:
		fsqstat = static_cast<struct fs_quota_stat __user *>(
			compat_alloc_user_space(sizeof(struct fs_quota_stat)));
		compat_fsqstat = static_cast<struct compat_fs_quota_stat __user *>(addr);
		ret = sys_quotactl(cmd, special, id, fsqstat);
		if (ret)
			break;
		ret = -EFAULT;
		/* Copying qs_version, qs_flags, qs_pad */
		if (copy_in_user(compat_fsqstat, fsqstat, offsetof(struct compat_fs_quota_stat, qs_uquota)))
			break;
		/* Copying qs_uquota */
		if (copy_in_user(&compat_fsqstat->qs_uquota, &fsqstat->qs_uquota, sizeof(compat_fsqstat->qs_uquota)) ||
		    get_user(data, &fsqstat->qs_uquota.qfs_nextents) ||
		    put_user(data, &compat_fsqstat->qs_uquota.qfs_nextents))
			break;
		/* Copying qs_gquota */
		if (copy_in_user(&compat_fsqstat->qs_gquota, &fsqstat->qs_gquota, sizeof(compat_fsqstat->qs_gquota)) ||
		    get_user(data, &fsqstat->qs_gquota.qfs_nextents) ||
		    put_user(data, &compat_fsqstat->qs_gquota.qfs_nextents))
			break;
		/* Copying the rest */
		if (copy_in_user(&compat_fsqstat->qs_incoredqs, &fsqstat->qs_incoredqs,
				 sizeof(fsqstat->qs_incoredqs) + 3 * sizeof(s32) + 2 * sizeof(u16)))
			break;
		ret = 0;
		break;
	default:
		ret = sys_quotactl(cmd, special, id, addr);
	}
	return ret;
}
