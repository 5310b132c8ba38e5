/*
 * Disk quotas: the quotactl commands and the classic structures they
 * exchange, and the extended (file-system-style) ones.
 */
#pragma once
#include <varno/types.h>

#define SUBCMDMASK	0x00ff
#define SUBCMDSHIFT	8
#define QCMD(cmd, type)	(((cmd) << SUBCMDSHIFT) | ((type) & SUBCMDMASK))

#define Q_SYNC		0x800001
#define Q_QUOTAON	0x800002
#define Q_QUOTAOFF	0x800003
#define Q_GETFMT	0x800004
#define Q_GETINFO	0x800005
#define Q_SETINFO	0x800006
#define Q_GETQUOTA	0x800007
#define Q_SETQUOTA	0x800008
#define Q_GETNEXTQUOTA	0x800009

#define Q_XQUOTAON	0x5801
#define Q_XQUOTAOFF	0x5802
#define Q_XGETQUOTA	0x5803
#define Q_XSETQLIM	0x5804
#define Q_XGETQSTAT	0x5805
#define Q_XQUOTARM	0x5806
#define Q_XQUOTASYNC	0x5807
#define Q_XGETQSTATV	0x5808
#define Q_XGETNEXTQUOTA	0x5809

/* if_dqblk.dqb_valid */
#define QIF_BLIMITS	1
#define QIF_SPACE	2
#define QIF_ILIMITS	4
#define QIF_INODES	8
#define QIF_BTIME	16
#define QIF_ITIME	32
#define QIF_LIMITS	(QIF_BLIMITS | QIF_ILIMITS)
#define QIF_USAGE	(QIF_SPACE | QIF_INODES)
#define QIF_TIMES	(QIF_BTIME | QIF_ITIME)
#define QIF_ALL		(QIF_LIMITS | QIF_USAGE | QIF_TIMES)

/* Limits in 1024-byte units, usage in bytes. */
struct if_dqblk {
	u64 dqb_bhardlimit;
	u64 dqb_bsoftlimit;
	u64 dqb_curspace;
	u64 dqb_ihardlimit;
	u64 dqb_isoftlimit;
	u64 dqb_curinodes;
	u64 dqb_btime;
	u64 dqb_itime;
	u32 dqb_valid;
};

struct if_nextdqblk {
	u64 dqb_bhardlimit;
	u64 dqb_bsoftlimit;
	u64 dqb_curspace;
	u64 dqb_ihardlimit;
	u64 dqb_isoftlimit;
	u64 dqb_curinodes;
	u64 dqb_btime;
	u64 dqb_itime;
	u32 dqb_valid;
	u32 dqb_id;
};

/* if_dqinfo.dqi_flags and dqi_valid */
#define DQF_ROOT_SQUASH_UAPI	0x1
#define DQF_SYS_FILE_UAPI	0x10000
#define IIF_BGRACE	1
#define IIF_IGRACE	2
#define IIF_FLAGS	4
#define IIF_ALL		(IIF_BGRACE | IIF_IGRACE | IIF_FLAGS)

struct if_dqinfo {
	u64 dqi_bgrace;
	u64 dqi_igrace;
	u32 dqi_flags;
	u32 dqi_valid;
};

/* The extended record: counts in 512-byte units. */
#define FS_DQUOT_VERSION	1
#define FS_USER_QUOTA		(1 << 0)
#define FS_PROJ_QUOTA		(1 << 1)
#define FS_GROUP_QUOTA		(1 << 2)

struct fs_disk_quota {
	s8 d_version;
	s8 d_flags;
	u16 d_fieldmask;
	u32 d_id;
	u64 d_blk_hardlimit;
	u64 d_blk_softlimit;
	u64 d_ino_hardlimit;
	u64 d_ino_softlimit;
	u64 d_bcount;
	u64 d_icount;
	s32 d_itimer;
	s32 d_btimer;
	u16 d_iwarns;
	u16 d_bwarns;
	s32 d_padding2;
	u64 d_rtb_hardlimit;
	u64 d_rtb_softlimit;
	u64 d_rtbcount;
	s32 d_rtbtimer;
	u16 d_rtbwarns;
	s16 d_padding3;
	char d_padding4[8];
};

#define FS_DQ_ISOFT	(1 << 0)
#define FS_DQ_IHARD	(1 << 1)
#define FS_DQ_BSOFT	(1 << 2)
#define FS_DQ_BHARD	(1 << 3)
#define FS_DQ_RTBSOFT	(1 << 4)
#define FS_DQ_RTBHARD	(1 << 5)
#define FS_DQ_LIMIT_MASK	(FS_DQ_ISOFT | FS_DQ_IHARD | FS_DQ_BSOFT | FS_DQ_BHARD | FS_DQ_RTBSOFT | FS_DQ_RTBHARD)
#define FS_DQ_BTIMER	(1 << 6)
#define FS_DQ_ITIMER	(1 << 7)
#define FS_DQ_RTBTIMER	(1 << 8)
#define FS_DQ_TIMER_MASK	(FS_DQ_BTIMER | FS_DQ_ITIMER | FS_DQ_RTBTIMER)
#define FS_DQ_BWARNS	(1 << 9)
#define FS_DQ_IWARNS	(1 << 10)
#define FS_DQ_RTBWARNS	(1 << 11)
#define FS_DQ_WARNS_MASK	(FS_DQ_BWARNS | FS_DQ_IWARNS | FS_DQ_RTBWARNS)
#define FS_DQ_BCOUNT	(1 << 12)
#define FS_DQ_ICOUNT	(1 << 13)
#define FS_DQ_RTBCOUNT	(1 << 14)
#define FS_DQ_ACCT_MASK	(FS_DQ_BCOUNT | FS_DQ_ICOUNT | FS_DQ_RTBCOUNT)

/* fs_quota_stat.qs_flags */
#define FS_QSTAT_VERSION	1
#define FS_QSTATV_VERSION1	1

struct fs_qfilestat {
	u64 qfs_ino;
	u64 qfs_nblks;
	u32 qfs_nextents;
};

struct fs_quota_stat {
	s8 qs_version;
	u16 qs_flags;
	s8 qs_pad;
	struct fs_qfilestat qs_uquota;
	struct fs_qfilestat qs_gquota;
	u32 qs_incoredqs;
	s32 qs_btimelimit;
	s32 qs_itimelimit;
	s32 qs_rtbtimelimit;
	u16 qs_bwarnlimit;
	u16 qs_iwarnlimit;
};

struct fs_qfilestatv {
	u64 qfs_ino;
	u64 qfs_nblks;
	u32 qfs_nextents;
	u32 qfs_pad;
};

struct fs_quota_statv {
	s8 qs_version;
	u8 qs_pad1;
	u16 qs_flags;
	u32 qs_incoredqs;
	struct fs_qfilestatv qs_uquota;
	struct fs_qfilestatv qs_gquota;
	struct fs_qfilestatv qs_pquota;
	s32 qs_btimelimit;
	s32 qs_itimelimit;
	s32 qs_rtbtimelimit;
	u16 qs_bwarnlimit;
	u16 qs_iwarnlimit;
	u64 qs_pad2[8];
};
