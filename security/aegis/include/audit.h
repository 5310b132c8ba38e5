/*
 * Aegis audit records: the decision data a check hangs on the framework's
 * common audit data, the record types and the operation names.
 */
#pragma once
#include <varno/types.h>
#include <varno/uidgid.h>
#include <varno/lsm_audit.h>

/* Defines what an Aegis check reports. A check fills an aegis_audit_data, hangs it on the
   framework's common_audit_data and passes that to aa_audit or aa_audit_msg, with an optional
   callback for fields of its own. The operation goes in as an aa_ops value and the outcome as an
   audit_type value. aad() is the way back from the framework record to the Aegis part. */
struct aa_profile;

enum audit_type {
	AUDIT_AEGIS_AUDIT,
	AUDIT_AEGIS_ALLOWED,
	AUDIT_AEGIS_DENIED,
	AUDIT_AEGIS_HINT,
	AUDIT_AEGIS_STATUS,
	AUDIT_AEGIS_ERROR,
	AUDIT_AEGIS_KILL,
	AUDIT_AEGIS_AUTO,
};

/* One list of pairs: the argument X decides what is made of them. The enum below takes the first
   item and drops the text, so a table of texts expanded from the same list keeps matching
   positions. */
#define AA_OPS(X)                                                                                              \
	X(OP_NULL, "null") X(OP_SYSCTL, "sysctl") X(OP_CAPABLE, "capable") X(OP_UNLINK, "unlink")             \
	X(OP_MKDIR, "mkdir") X(OP_RMDIR, "rmdir") X(OP_MKNOD, "mknod") X(OP_TRUNC, "truncate")                \
	X(OP_LINK, "link") X(OP_SYMLINK, "symlink") X(OP_RENAME_SRC, "rename_src")                            \
	X(OP_RENAME_DEST, "rename_dest") X(OP_CHMOD, "chmod") X(OP_CHOWN, "chown") X(OP_GETATTR, "getattr")   \
	X(OP_OPEN, "open") X(OP_FPERM, "file_perm") X(OP_FLOCK, "file_lock") X(OP_FMMAP, "file_mmap")         \
	X(OP_FMPROT, "file_mprotect") X(OP_CREATE, "create") X(OP_POST_CREATE, "post_create")                 \
	X(OP_BIND, "bind") X(OP_CONNECT, "connect") X(OP_LISTEN, "listen") X(OP_ACCEPT, "accept")             \
	X(OP_SENDMSG, "sendmsg") X(OP_RECVMSG, "recvmsg") X(OP_GETSOCKNAME, "getsockname")                    \
	X(OP_GETPEERNAME, "getpeername") X(OP_GETSOCKOPT, "getsockopt") X(OP_SETSOCKOPT, "setsockopt")        \
	X(OP_SOCK_SHUTDOWN, "socket_shutdown") X(OP_PTRACE, "ptrace") X(OP_EXEC, "exec")                      \
	X(OP_CHANGE_HAT, "change_hat") X(OP_CHANGE_PROFILE, "change_profile")                                 \
	X(OP_CHANGE_ONEXEC, "change_onexec") X(OP_SETPROCATTR, "setprocattr") X(OP_SETRLIMIT, "setrlimit")    \
	X(OP_PROF_REPL, "profile_replace") X(OP_PROF_LOAD, "profile_load") X(OP_PROF_RM, "profile_remove")

/* Values follow the list order from OP_NULL at 0, so inserting an entry renumbers those after it. */
enum aa_ops {
#define AA_OP_ENUM(N, T) N,
	AA_OPS(AA_OP_ENUM)
#undef AA_OP_ENUM
};

struct aegis_audit_data {
	int error;
	int op;
	int type;
	struct aa_profile *profile;
	const char *name;
	const char *info;
	/* The members share storage, so a record carries the data of one kind of check and a callback
	   must read the member its check filled. On 64-bit, iface.target lies 8 bytes in, behind pos,
	   and is not the plain target. */
	union {
		void *target;
		struct {
			long pos;
			void *target;
		} iface;
		struct {
			int rlim;
			unsigned long max;
		} rlim;
		struct {
			const char *target;
			u32 request;
			u32 denied;
			kuid_t ouid;
		} fs;
	};
};

/* The Aegis part of a framework audit record. */
static inline struct aegis_audit_data *aad(struct common_audit_data *sa)
{
	/* The cast checks nothing: the caller must have set the pointer on this record first. */
	return static_cast<struct aegis_audit_data *>(sa->aegis_audit_data);
}

extern "C" {
extern const char *const op_table[];
extern const char *const audit_type_names[];
void aa_audit_msg(int type, struct common_audit_data *sa, void (*cb)(struct audit_buffer *, void *));
int aa_audit(int type, struct aa_profile *profile, gfp_t gfp, struct common_audit_data *sa,
	     void (*cb)(struct audit_buffer *, void *));
void aa_info_message(const char *str);
}
