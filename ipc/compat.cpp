/*
 * The 32-bit entries of System V IPC: the multiplexer "ipc" of the i386
 * table and the control calls on 32-bit records. A record is converted by
 * building the native one in a scratch area below the caller's user stack
 * and running the native command on it, so the native paths with their
 * user-memory checks run unchanged. Bit 0x100 of a control command chooses
 * between the 64-bit-style and the old 32-bit layouts.
 */
#include "util.h"
#include <varno/compat.h>
#include <varno/sem.h>
#include <varno/msg.h>
#include <varno/shm.h>
#include <uapi/varno/sem.h>
#include <uapi/varno/msg.h>
#include <uapi/varno/shm.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/uidgid.h>
#include <varno/time64.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/kernel.h>

namespace {

/* The 32-bit records, spelled out (offsets as the 32-bit ABI has them). */
struct compat_ipc64_perm {
	s32 key;
	u32 uid, gid, cuid, cgid;
	u16 mode, __pad1;
	u16 seq, __pad2;
	u32 unused1, unused2;
};
struct compat_ipc_perm {
	s32 key;
	u16 uid, gid, cuid, cgid;
	u16 mode, seq;
};
struct compat_semid64_ds {
	struct compat_ipc64_perm sem_perm;
	u32 sem_otime, unused1, sem_ctime, unused2, sem_nsems, unused3, unused4;
};
struct compat_semid_ds {
	struct compat_ipc_perm sem_perm;
	u32 sem_otime, sem_ctime, sem_base, sem_pending, sem_pending_last, undo;
	u16 sem_nsems;
};
struct compat_msqid64_ds {
	struct compat_ipc64_perm msg_perm;
	u32 msg_stime, unused1, msg_rtime, unused2, msg_ctime, unused3;
	u32 msg_cbytes, msg_qnum, msg_qbytes, msg_lspid, msg_lrpid, unused4, unused5;
};
struct compat_msqid_ds {
	struct compat_ipc_perm msg_perm;
	u32 msg_first, msg_last, msg_stime, msg_rtime, msg_ctime, msg_lcbytes, msg_lqbytes;
	u16 msg_cbytes, msg_qnum, msg_qbytes, msg_lspid, msg_lrpid;
};
struct compat_shmid64_ds {
	struct compat_ipc64_perm shm_perm;
	u32 shm_segsz, shm_atime, unused1, shm_dtime, unused2, shm_ctime, unused3;
	u32 shm_cpid, shm_lpid, shm_nattch, unused4, unused5;
};
struct compat_shmid_ds {
	struct compat_ipc_perm shm_perm;
	u32 shm_segsz, shm_atime, shm_dtime, shm_ctime;
	u16 shm_cpid, shm_lpid, shm_nattch, shm_unused;
	u32 shm_unused2, shm_unused3;
};
struct compat_ipc_kludge {
	u32 msgp;
	s32 msgtyp;
};

static_assert(sizeof(struct compat_ipc64_perm) == 36);
static_assert(sizeof(struct compat_semid64_ds) == 64);
static_assert(__builtin_offsetof(struct compat_semid_ds, sem_nsems) == 40);
static_assert(sizeof(struct compat_msqid64_ds) == 88);
static_assert(__builtin_offsetof(struct compat_msqid_ds, msg_lrpid) == 52);
static_assert(sizeof(struct compat_shmid64_ds) == 84);
static_assert(__builtin_offsetof(struct compat_shmid_ds, shm_nattch) == 36);

void __user *compat_ptr(u32 p)
{
	return reinterpret_cast<void __user *>(static_cast<unsigned long>(p));
}

/* An id of the old layout: above 65535 the system's overflow id. */
u16 low16(u32 id, int overflow)
{
	return id > 0xffff ? (u16)overflow : (u16)id;
}

#define PUT(field, value)                                          \
	do {                                                        \
		__typeof__(field) __v = (__typeof__(field))(value); \
		if (copy_to_user(&(field), &__v, sizeof(__v)))      \
			return -EFAULT;                             \
	} while (0)
template <typename T> struct unconst {
	using type = T;
};
template <typename T> struct unconst<const T> {
	using type = T;
};

#define GET(var, field)                                            \
	do {                                                        \
		typename unconst<__typeof__(field)>::type __v;      \
		if (copy_from_user(&__v, &(field), sizeof(__v)))    \
			return -EFAULT;                             \
		(var) = __v;                                        \
	} while (0)

/* The permission record in either layout; old ids above 65535 become the overflow id. */
int put_perm(struct compat_ipc64_perm __user *up, const struct ipc64_perm *p)
{
	PUT(up->uid, p->uid);
	PUT(up->gid, p->gid);
	PUT(up->cuid, p->cuid);
	PUT(up->cgid, p->cgid);
	PUT(up->key, p->key);
	PUT(up->mode, p->mode);
	PUT(up->seq, p->seq);
	return 0;
}

int put_perm(struct compat_ipc_perm __user *up, const struct ipc64_perm *p)
{
	PUT(up->uid, low16(p->uid, overflowuid));
	PUT(up->gid, low16(p->gid, overflowgid));
	PUT(up->cuid, low16(p->cuid, overflowuid));
	PUT(up->cgid, low16(p->cgid, overflowgid));
	PUT(up->key, p->key);
	PUT(up->mode, p->mode);
	PUT(up->seq, p->seq);
	return 0;
}

/* Reads the IPC_SET fields (uid, gid, mode) of a 32-bit record into a zeroed native one. */
template <typename Perm> int get_perm(struct ipc64_perm *p, const Perm __user *up)
{
	GET(p->uid, up->uid);
	GET(p->gid, up->gid);
	GET(p->mode, up->mode);
	return 0;
}

int get_perm(struct ipc64_perm *p, const void __user *u, bool v64)
{
	if (v64)
		return get_perm(p, static_cast<const struct compat_ipc64_perm __user *>(u));
	return get_perm(p, static_cast<const struct compat_ipc_perm __user *>(u));
}

/*
 * Writes a native record out in the layout the version chooses: put(up, n)
 * writes the fields of one layout, both layouts having the same names.
 */
template <typename New, typename Old, typename Native, typename Put>
int put_record(const Native *n, void __user *u, bool v64, Put put)
{
	if (v64) {
		New __user *up = static_cast<New __user *>(u);
		if (!access_ok(VERIFY_WRITE, up, sizeof(*up)))
			return -EFAULT;
		return put(up, n);
	}
	Old __user *up = static_cast<Old __user *>(u);
	if (!access_ok(VERIFY_WRITE, up, sizeof(*up)))
		return -EFAULT;
	return put(up, n);
}

/*
 * A stat command on a native record in the scratch area, written out in
 * the 32-bit layout: the native result, or its error.
 */
template <typename Native, typename Cmd, typename Put>
long stat_via_scratch(Cmd native_cmd, Put put, void __user *u, bool v64)
{
	Native __user *up = static_cast<Native __user *>(compat_alloc_user_space(sizeof(Native)));
	Native n;
	if (!up)
		return -EFAULT;
	long err = native_cmd(up);
	if (err < 0)
		return err;
	if (copy_from_user(&n, up, sizeof(n)) || put(&n, u, v64))
		return -EFAULT;
	return err;
}

/* A native record in the scratch area: its user address, or NULL. */
template <typename T> T __user *scratch_with(const T *native)
{
	T __user *p = static_cast<T __user *>(compat_alloc_user_space(sizeof(T)));
	if (!p || (native && copy_to_user(p, native, sizeof(T))))
		return nullptr;
	return p;
}

/* ---- semctl ---- */

int put_semid(const struct semid64_ds *s, void __user *u, bool v64)
{
	return put_record<struct compat_semid64_ds, struct compat_semid_ds>(
		s, u, v64, [](auto __user *up, const struct semid64_ds *n) {
		if (put_perm(&up->sem_perm, &n->sem_perm))
			return -EFAULT;
		PUT(up->sem_otime, n->sem_otime);
		PUT(up->sem_ctime, n->sem_ctime);
		PUT(up->sem_nsems, n->sem_nsems);
		return 0;
	});
}

long do_compat_semctl(int semid, int semnum, int cmd, u32 arg)
{
	bool v64 = cmd & IPC_64;
	cmd &= ~IPC_64;
	switch (cmd) {
	case SETVAL:
		return sys_semctl(semid, semnum, cmd, arg);
	case IPC_RMID:
	case IPC_INFO:
	case SEM_INFO:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case GETALL:
	case SETALL:
		return sys_semctl(semid, semnum, cmd, reinterpret_cast<unsigned long>(compat_ptr(arg)));
	case IPC_STAT:
	case SEM_STAT:
		return stat_via_scratch<struct semid64_ds>(
			[=](struct semid64_ds __user *up) {
				return sys_semctl(semid, semnum, cmd, reinterpret_cast<unsigned long>(up));
			},
			put_semid, compat_ptr(arg), v64);
	case IPC_SET: {
		struct semid64_ds s;
		memset(&s, 0, sizeof(s));
		if (get_perm(&s.sem_perm, compat_ptr(arg), v64))
			return -EFAULT;
		struct semid64_ds __user *up = scratch_with(&s);
		if (!up)
			return -EFAULT;
		return sys_semctl(semid, semnum, cmd, reinterpret_cast<unsigned long>(up));
	}
	default:
		return -EINVAL;
	}
}

/* ---- msgctl and the 32-bit messages ---- */

long compat_do_msg_fill(void __user *dest, struct msg_msg *msg, size_t bufsz)
{
	size_t msgsz = bufsz < msg->m_ts ? bufsz : msg->m_ts;
	s32 mtype = (s32)msg->m_type;

	if (copy_to_user(dest, &mtype, sizeof(mtype)))
		return -EFAULT;
	if (store_msg(static_cast<char __user *>(dest) + sizeof(mtype), msg, msgsz))
		return -EFAULT;
	return (long)msgsz;
}

int put_msqid(const struct msqid64_ds *m, void __user *u, bool v64)
{
	return put_record<struct compat_msqid64_ds, struct compat_msqid_ds>(
		m, u, v64, [](auto __user *up, const struct msqid64_ds *n) {
		if (put_perm(&up->msg_perm, &n->msg_perm))
			return -EFAULT;
		PUT(up->msg_stime, n->msg_stime);
		PUT(up->msg_rtime, n->msg_rtime);
		PUT(up->msg_ctime, n->msg_ctime);
		PUT(up->msg_cbytes, n->msg_cbytes);
		PUT(up->msg_qnum, n->msg_qnum);
		PUT(up->msg_qbytes, n->msg_qbytes);
		PUT(up->msg_lspid, n->msg_lspid);
		PUT(up->msg_lrpid, n->msg_lrpid);
		return 0;
	});
}

long compat_msgctl(int msqid, int cmd, void __user *uptr)
{
	bool v64 = cmd & IPC_64;
	cmd &= ~IPC_64;
	switch (cmd) {
	case IPC_RMID:
	case IPC_INFO:
	case MSG_INFO:
		return sys_msgctl(msqid, cmd, static_cast<struct msqid64_ds __user *>(uptr));
	case IPC_STAT:
	case MSG_STAT:
		return stat_via_scratch<struct msqid64_ds>(
			[=](struct msqid64_ds __user *up) { return sys_msgctl(msqid, cmd, up); }, put_msqid, uptr, v64);
	case IPC_SET: {
		struct msqid64_ds m;
		memset(&m, 0, sizeof(m));
		if (get_perm(&m.msg_perm, uptr, v64))
			return -EFAULT;
		if (v64)
			GET(m.msg_qbytes, static_cast<struct compat_msqid64_ds __user *>(uptr)->msg_qbytes);
		else
			GET(m.msg_qbytes, static_cast<struct compat_msqid_ds __user *>(uptr)->msg_qbytes);
		struct msqid64_ds __user *up = scratch_with(&m);
		if (!up)
			return -EFAULT;
		return sys_msgctl(msqid, cmd, up);
	}
	default:
		return -EINVAL;
	}
}

/* ---- shmctl ---- */

int put_shmid(const struct shmid64_ds *s, void __user *u, bool v64)
{
	return put_record<struct compat_shmid64_ds, struct compat_shmid_ds>(
		s, u, v64, [](auto __user *up, const struct shmid64_ds *n) {
		if (put_perm(&up->shm_perm, &n->shm_perm))
			return -EFAULT;
		PUT(up->shm_segsz, n->shm_segsz);
		PUT(up->shm_atime, n->shm_atime);
		PUT(up->shm_dtime, n->shm_dtime);
		PUT(up->shm_ctime, n->shm_ctime);
		PUT(up->shm_cpid, n->shm_cpid);
		PUT(up->shm_lpid, n->shm_lpid);
		PUT(up->shm_nattch, n->shm_nattch);
		return 0;
	});
}

long compat_shmctl(int shmid, int cmd, void __user *uptr)
{
	bool v64 = cmd & IPC_64;

	cmd &= ~IPC_64;
	switch (cmd) {
	case IPC_RMID:
	case SHM_LOCK:
	case SHM_UNLOCK:
		return sys_shmctl(shmid, cmd, static_cast<struct shmid64_ds __user *>(uptr));
	case IPC_INFO: {
		struct shminfo64 __user *up = scratch_with<struct shminfo64>(nullptr);
		struct shminfo64 info;
		if (!up)
			return -EFAULT;
		long err = sys_shmctl(shmid, cmd, reinterpret_cast<struct shmid64_ds __user *>(up));
		if (err < 0)
			return err;
		u32 __user *out = static_cast<u32 __user *>(uptr);
		if (copy_from_user(&info, up, sizeof(info)) ||
		    !access_ok(VERIFY_WRITE, out, v64 ? 36 : 20))
			return -EFAULT;
		PUT(out[0], info.shmmax > INT_MAX ? INT_MAX : info.shmmax);
		PUT(out[1], info.shmmin);
		PUT(out[2], info.shmmni);
		PUT(out[3], info.shmseg);
		PUT(out[4], info.shmall);
		return err;
	}
	case SHM_INFO: {
		struct shm_info __user *up = scratch_with<struct shm_info>(nullptr);
		struct shm_info info;
		if (!up)
			return -EFAULT;
		long err = sys_shmctl(shmid, cmd, reinterpret_cast<struct shmid64_ds __user *>(up));
		if (err < 0)
			return err;
		u32 __user *out = static_cast<u32 __user *>(uptr);
		if (copy_from_user(&info, up, sizeof(info)) || !access_ok(VERIFY_WRITE, out, 24))
			return -EFAULT;
		PUT(out[0], info.used_ids);
		PUT(out[1], info.shm_tot);
		PUT(out[2], info.shm_rss);
		PUT(out[3], info.shm_swp);
		PUT(out[4], info.swap_attempts);
		PUT(out[5], info.swap_successes);
		return err;
	}
	case IPC_STAT:
	case SHM_STAT:
		return stat_via_scratch<struct shmid64_ds>(
			[=](struct shmid64_ds __user *up) { return sys_shmctl(shmid, cmd, up); }, put_shmid, uptr, v64);
	case IPC_SET: {
		struct shmid64_ds s;
		memset(&s, 0, sizeof(s));
		if (get_perm(&s.shm_perm, uptr, v64))
			return -EFAULT;
		struct shmid64_ds __user *up = scratch_with(&s);
		if (!up)
			return -EFAULT;
		return sys_shmctl(shmid, cmd, up);
	}
	default:
		return -EINVAL;
	}
}

} // namespace

/* The multiplexer: the low 16 bits of call choose the operation, the high 16 bits are its version. */
COMPAT_SYSCALL_DEFINE6(ipc, u32, call, int, first, int, second, u32, third, u32, ptr, u32, fifth)
{
	int version = (int)(call >> 16);

	switch (call & 0xffff) {
	case 1: /* semop */
		return do_semtimedop(first, static_cast<struct sembuf __user *>(compat_ptr(ptr)), (unsigned)second,
				     nullptr);
	case 2: /* semget */
		return sys_semget(first, second, (int)third);
	case 3: { /* semctl */
		u32 pad;
		if (!ptr)
			return -EINVAL;
		if (copy_from_user(&pad, compat_ptr(ptr), sizeof(pad)))
			return -EFAULT;
		return do_compat_semctl(first, second, (int)third, pad);
	}
	case 4: { /* semtimedop */
		struct timespec ts;
		if (__compat_get_timespec(&ts, static_cast<const struct compat_timespec __user *>(compat_ptr(fifth))))
			return -EFAULT;
		struct timespec64 ts64 = { .tv_sec = ts.tv_sec, .tv_nsec = ts.tv_nsec };
		return do_semtimedop(first, static_cast<struct sembuf __user *>(compat_ptr(ptr)), (unsigned)second,
				     &ts64);
	}
	case 11: { /* msgsnd */
		s32 mtype;
		if (first < 0 || second < 0)
			return -EINVAL;
		if (copy_from_user(&mtype, compat_ptr(ptr), sizeof(mtype)))
			return -EFAULT;
		return do_msgsnd(first, mtype, static_cast<char __user *>(compat_ptr(ptr)) + 4, (size_t)second,
				 (int)third);
	}
	case 12: { /* msgrcv */
		void __user *uptr = compat_ptr(ptr);
		long type = (s32)fifth;
		if (first < 0 || second < 0)
			return -EINVAL;
		if (!version) {
			struct compat_ipc_kludge ipck;
			if (!uptr)
				return -EINVAL;
			if (copy_from_user(&ipck, uptr, sizeof(ipck)))
				return -EFAULT;
			uptr = compat_ptr(ipck.msgp);
			type = ipck.msgtyp;
		}
		return do_msgrcv(first, uptr, (size_t)second, type, (int)third, compat_do_msg_fill);
	}
	case 13: /* msgget */
		return sys_msgget(first, second);
	case 14: /* msgctl */
		return compat_msgctl(first, second, compat_ptr(ptr));
	case 21: { /* shmat */
		unsigned long raddr;
		if (version == 1)
			return -EINVAL;
		long err = do_shmat(first, static_cast<char __user *>(compat_ptr(ptr)), second, &raddr, SHMLBA);
		if (err < 0)
			return err;
		u32 addr32 = (u32)raddr;
		return copy_to_user(compat_ptr(third), &addr32, sizeof(addr32)) ? -EFAULT : 0;
	}
	case 22: /* shmdt */
		return sys_shmdt(static_cast<char __user *>(compat_ptr(ptr)));
	case 23: /* shmget */
		return sys_shmget(first, (size_t)(unsigned)second, (int)third);
	case 24: /* shmctl */
		return compat_shmctl(first, second, compat_ptr(ptr));
	}
	return -ENOSYS;
}
