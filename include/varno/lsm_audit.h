/*
 * The object of a security module's access decision, as common_lsm_audit
 * writes it into an access-vector audit record: a tagged union filled by
 * the module, whose text form all modules share.
 */
#pragma once
#include <varno/types.h>
#include <varno/security.h>

struct audit_buffer;
struct dentry;
struct file;
struct inode;
struct path;
struct sk_buff;
struct sock;
struct task_struct;

/* Address and ports of a packet or socket, ports in network order. */
struct lsm_network_audit {
	int netif;
	struct sock *sk;
	u16 family;
	__be16 dport;
	__be16 sport;
	union {
		struct {
			__be32 daddr;
			__be32 saddr;
		} v4;
		struct {
			u8 daddr[16];
			u8 saddr[16];
		} v6;
	} fam;
};

struct lsm_ioctlop_audit {
	const struct path *path;
	u16 cmd;
};

/* The access-vector record's type. */
#define AUDIT_AVC 1400

struct common_audit_data {
	char type;
#define LSM_AUDIT_DATA_PATH 1
#define LSM_AUDIT_DATA_NET 2
#define LSM_AUDIT_DATA_CAP 3
#define LSM_AUDIT_DATA_IPC 4
#define LSM_AUDIT_DATA_TASK 5
#define LSM_AUDIT_DATA_KEY 6
#define LSM_AUDIT_DATA_NONE 7
#define LSM_AUDIT_DATA_KMOD 8
#define LSM_AUDIT_DATA_INODE 9
#define LSM_AUDIT_DATA_DENTRY 10
#define LSM_AUDIT_DATA_IOCTL_OP 11
#define LSM_AUDIT_DATA_FILE 12
	union {
		const struct path *path;
		struct dentry *dentry;
		struct inode *inode;
		struct lsm_network_audit *net;
		int cap;
		int ipc_id;
		struct task_struct *tsk;
		struct {
			key_serial_t key;
			char *key_desc;
		} key_struct;
		char *kmod_name;
		struct lsm_ioctlop_audit *op;
		struct file *file;
	} u;
	/* The calling module's own part, opaque here. */
	union {
		void *sevarno_audit_data;
		void *aegis_audit_data;
	};
};

struct sk_buff;

extern "C" {
int ipv4_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto);
int ipv6_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto);
void common_lsm_audit(struct common_audit_data *a, void (*pre_audit)(struct audit_buffer *, void *),
		      void (*post_audit)(struct audit_buffer *, void *));
}
