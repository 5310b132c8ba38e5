/* The module's blobs on credentials, inodes and open files. */
#pragma once
#include <varno/path.h>
#include <varno/rcupdate.h>
#include <varno/types.h>

struct inode;

struct task_security_struct {
	u32 osid;
	u32 sid;
	u32 exec_sid;
	u32 create_sid;
	u32 keycreate_sid;
	u32 sockcreate_sid;
};

struct inode_security_struct {
	struct inode *inode;
	struct callback_head rcu; /* the blob outlives its inode by a grace period */
	u32 task_sid;
	u32 sid;
	u16 sclass;
	unsigned char initialized;
};

/* The label of a network-layer socket: its own, its peer's, and its class. */
struct sk_security_struct {
	u32 sid;
	u32 peer_sid; /* unlabeled until the peer is known; 0 for none */
	u16 sclass;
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
