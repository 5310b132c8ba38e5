/* The module's blobs on credentials, inodes and open files. */
#pragma once
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/path.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct inode;
struct super_block;

struct task_security_struct {
	u32 osid;
	u32 sid;
	u32 exec_sid;
	u32 create_sid;
	u32 keycreate_sid;
	u32 sockcreate_sid;
};

#define LABEL_INVALID 0
#define LABEL_INITIALIZED 1

struct inode_security_struct {
	struct inode *inode;
	struct list_head list;	  /* on the superblock's waiting list until it is set up */
	struct callback_head rcu; /* the blob outlives its inode by a grace period */
	u32 task_sid;
	u32 sid;
	u16 sclass;
	unsigned char initialized;
	struct mutex lock;	  /* serialises reading the label */
};

/* How a file system's inodes get their labels; the numbers are the policy's own. */
#define SECURITY_FS_USE_XATTR 1
#define SECURITY_FS_USE_TRANS 2
#define SECURITY_FS_USE_TASK 3
#define SECURITY_FS_USE_GENFS 4
#define SECURITY_FS_USE_NONE 5
#define SECURITY_FS_USE_MNTPOINT 6
#define SECURITY_FS_USE_NATIVE 7
#define SECURITY_FS_USE_MAX 7

#define SB_OPT_CONTEXT 0x01
#define SB_OPT_FSCONTEXT 0x02
#define SB_OPT_ROOTCONTEXT 0x04
#define SB_OPT_DEFCONTEXT 0x08
#define SB_OPT_SECLABEL 0x10
#define SB_OPT_MASK 0x0f
#define SB_INITIALIZED 0x100
#define SB_PROCFS 0x200
#define SB_GENFS 0x400

struct superblock_security_struct {
	struct super_block *sb;
	u32 sid;	  /* of the file system itself */
	u32 def_sid;	  /* of files without a label */
	u32 mntpoint_sid; /* of every inode under "context=" */
	u16 behavior;
	u16 flags;
	struct mutex lock;
	struct list_head isec_head; /* inodes waiting for the superblock to be set up */
	spinlock_t isec_lock;
};

/* The label of a network-layer socket: its own, its peer's, and its class. */
struct sk_security_struct {
	u32 sid;
	u32 peer_sid; /* unlabeled until the peer is known; 0 for none */
	u16 sclass;
};

/* A TUN device queue's label. */
struct tun_security_struct {
	u32 sid;
};

struct file_security_struct {
	u32 sid;
	u32 fown_sid;
	u32 isid;
	u32 pseqno;
};

#define XATTR_SEVARNO_SUFFIX "sevarno"
#define XATTR_NAME_SEVARNO "security.sevarno"

extern "C" {
extern int sevarno_enabled;
bool sevarno_is_enabled(void);
void sevarno_label_inode(struct inode *inode, u32 sid, u16 sclass);
/* sevarnofs "null", once mounted (empty path before). */
struct path sevarno_null_path(void);
}
