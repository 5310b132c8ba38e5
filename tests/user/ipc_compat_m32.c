/*
 * System V IPC and POSIX message queues from a 32-bit i386 program on the
 * C library: the "ipc" multiplexer (117) with its 32-bit records and
 * versions, and the 32-bit message-queue entries (277-282), called by
 * number with "int $0x80", thread notification's cookie pointer among
 * them. The records are spelled out here.
 */
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "compat_sc_i386.h"
#define CHECK_PREFIX "ipc_compat"
#include "libc_checks.h"

/* The raw calls return a negative error number instead of setting errno, so the checks below
   compare results with -E_AGAIN and the like. */
enum { E_AGAIN = 11, E_INVAL = 22, E_NOSYS = 38 };

enum {
	NR_IPC = 117,
	NR_MQ_OPEN = 277,
	NR_MQ_UNLINK = 278,
	NR_MQ_TIMEDSEND = 279,
	NR_MQ_TIMEDRECEIVE = 280,
	NR_MQ_NOTIFY = 281,
	NR_MQ_GETSETATTR = 282,
	NR_SOCKET = 359,
	NR_RECVFROM = 371,
};
enum { SEMOP = 1, SEMGET = 2, SEMCTL = 3, SEMTIMEDOP = 4, MSGSND = 11, MSGRCV = 12, MSGGET = 13, MSGCTL = 14,
       SHMAT = 21, SHMDT = 22, SHMGET = 23, SHMCTL = 24 };
/* V64 is or'ed into a control command to choose the 64-style record; without it the same command
   uses the old one. */
enum { CREAT = 01000, NOWAIT = 04000, RMID = 0, SET = 1, STAT = 2, INFO = 3, V64 = 0x100, GETVAL = 12, SETVAL = 16 };

struct perm64_32 {
	int32_t key;
	uint32_t uid, gid, cuid, cgid;
	uint16_t mode, pad1, seq, pad2;
	uint32_t unused1, unused2;
};
struct perm_old32 {
	int32_t key;
	uint16_t uid, gid, cuid, cgid, mode, seq;
};
struct semid64_32 {
	struct perm64_32 perm;
	uint32_t otime, u1, ctime, u2, nsems, u3, u4;
};
/* 16 bytes of perm, seven 32-bit words and five 16-bit counts make 54 bytes; alignment pads the
   record to 56, as asserted below. */
struct msqid_old32 {
	struct perm_old32 perm;
	uint32_t first, last, stime, rtime, ctime, lcbytes, lqbytes;
	uint16_t cbytes, qnum, qbytes, lspid, lrpid;
};
struct shminfo32 {
	uint32_t shmmax, shmmin, shmmni, shmseg, shmall, unused[4];
};
struct sembuf32 {
	uint16_t num;
	int16_t op, flg;
};
struct mq_attr32 {
	int32_t flags, maxmsg, msgsize, curmsgs, reserved[4];
};
struct sigevent32 {
	int32_t value, signo, notify, rest[13];
};
struct ts32 {
	int32_t sec, nsec;
};
_Static_assert(sizeof(struct semid64_32) == 64, "semid64 layout");
_Static_assert(sizeof(struct msqid_old32) == 56, "msqid layout");

static long sc(long nr, long a, long b, long c, long d, long e)
{
	return compat_sc(nr, a, b, c, d, e, 0);
}

/* The multiplexer takes ptr ahead of fifth. A call's version travels in the upper 16 bits of call,
   as in MSGRCV | 1 << 16. */
static long ipc(long call, long first, long second, long third, void *ptr, long fifth)
{
	return compat_sc(NR_IPC, call, first, second, third, (long)ptr, fifth);
}

static void semaphores(void)
{
	int id = (int)ipc(SEMGET, 0, 2, CREAT | 0600, 0, 0);
	CHECK(id >= 0);
	struct sembuf32 up = { 1, 3, 0 };
	CHECK_EQ(ipc(SEMOP, id, 1, 0, &up, 0), 0);
	/* For SEMCTL, ptr addresses a 32-bit word holding the argument, not the argument itself. The
	   word is therefore reused below to hold the address of ds. */
	uint32_t arg = 0;
	CHECK_EQ(ipc(SEMCTL, id, 1, GETVAL, &arg, 0), 3);
	/* Only semaphore 1 was raised, so taking one from semaphore 0 has to wait, and the 10 ms limit
	   ends it with E_AGAIN. */
	struct sembuf32 down = { 0, -1, 0 };
	struct ts32 to = { 0, 10 * 1000 * 1000 };
	CHECK_EQ(ipc(SEMTIMEDOP, id, 1, 0, &down, (long)&to), -E_AGAIN);
	/* The 64-style record: every written field in its place, the rest untouched. */
	struct semid64_32 ds;
	/* The fill pattern shows which fields the call leaves alone: u1 and pad1 must still hold it
	   afterwards. */
	memset(&ds, 0xa5, sizeof(ds));
	arg = (uint32_t)(uintptr_t)&ds;
	CHECK_EQ(ipc(SEMCTL, id, 0, STAT | V64, &arg, 0), 0);
	CHECK_EQ(ds.nsems, 2);
	CHECK_EQ(ds.perm.mode, 0600);
	CHECK_EQ(ds.perm.uid, getuid());
	CHECK_EQ(ds.u1, 0xa5a5a5a5);
	CHECK_EQ(ds.perm.pad1, 0xa5a5);
	/* IPC_SET through the 64-style record changes the mode. */
	ds.perm.mode = 0640;
	CHECK_EQ(ipc(SEMCTL, id, 0, SET | V64, &arg, 0), 0);
	/* Cleared so that the 0640 checked next can only come from the second STAT. */
	memset(&ds, 0, sizeof(ds));
	CHECK_EQ(ipc(SEMCTL, id, 0, STAT | V64, &arg, 0), 0);
	CHECK_EQ(ds.perm.mode, 0640);
	arg = 0;
	CHECK_EQ(ipc(SEMCTL, id, 0, RMID, &arg, 0), 0);
	CHECK_EQ(ipc(SEMCTL, id, 0, RMID, NULL, 0), -E_INVAL);
	out("ipc_compat: semaphores passed\n");
}

static void messages(void)
{
	int id = (int)ipc(MSGGET, 0, CREAT | 0600, 0, 0, 0);
	CHECK(id >= 0);
	struct { int32_t mtype; char text[16]; } m = { 5, "compat" }, r;
	CHECK_EQ(ipc(MSGSND, id, 7, NOWAIT, &m, 0), 0);
	m.mtype = 6;
	CHECK_EQ(ipc(MSGSND, id, 7, NOWAIT, &m, 0), 0);
	/* Version 0 takes the buffer and the type from an argument block. */
	struct { uint32_t msgp; int32_t msgtyp; } kludge = { (uint32_t)(uintptr_t)&r, 6 };
	memset(&r, 0, sizeof(r));
	CHECK_EQ(ipc(MSGRCV, id, 16, NOWAIT, &kludge, 0), 7);
	CHECK_EQ(r.mtype, 6);
	CHECK(!strcmp(r.text, "compat"));
	CHECK_EQ(ipc(MSGRCV, id, 16, NOWAIT, NULL, 0), -E_INVAL);
	/* Version 1: the buffer is ptr, the type fifth. */
	memset(&r, 0, sizeof(r));
	/* A negative type asks for the lowest type not above its absolute value, so -5 matches the
	   remaining message of type 5. */
	CHECK_EQ(ipc(MSGRCV | 1 << 16, id, 16, NOWAIT, &r, -5), 7);
	CHECK_EQ(r.mtype, 5);
	/* The old record: 16-bit counts. */
	struct msqid_old32 ds;
	memset(&ds, 0, sizeof(ds));
	CHECK_EQ(ipc(MSGCTL, id, STAT, 0, &ds, 0), 0);
	CHECK_EQ(ds.qbytes, 16384);
	CHECK_EQ(ds.qnum, 0);
	CHECK_EQ(ds.lrpid, getpid());
	CHECK_EQ(ipc(MSGCTL, id, RMID, 0, NULL, 0), 0);
	out("ipc_compat: messages passed\n");
}

static void shared_memory(void)
{
	int id = (int)ipc(SHMGET, 0, 4096, CREAT | 0600, 0, 0);
	CHECK(id >= 0);
	uint32_t addr = 0;
	CHECK_EQ(ipc(SHMAT | 1 << 16, id, 0, (long)&addr, NULL, 0), -E_INVAL);
	/* The result is only a status; the attached address is stored through the third argument, in a
	   32-bit word. */
	CHECK_EQ(ipc(SHMAT, id, 0, (long)&addr, NULL, 0), 0);
	CHECK(addr != 0);
	char *p = (char *)(uintptr_t)addr;
	strcpy(p, "shared");
	CHECK_EQ(ipc(SHMDT, 0, 0, 0, p, 0), 0);
	struct shminfo32 info;
	memset(&info, 0, sizeof(info));
	CHECK(ipc(SHMCTL, id, INFO | V64, 0, &info, 0) >= 0);
	CHECK_EQ(info.shmmax, 2147483647);
	/* This limit is above 2^31 - 1, hence the unsigned field and constant. */
	CHECK_EQ(info.shmall, 4278190079u);
	CHECK_EQ(info.shmmin, 1);
	CHECK_EQ(ipc(SHMCTL, id, RMID, 0, NULL, 0), 0);
	CHECK_EQ(ipc(99, 0, 0, 0, NULL, 0), -E_NOSYS);
	out("ipc_compat: shared memory passed\n");
}

static void posix_queues(void)
{
	const char *name = "ipc_compat_q";
	/* Removes a queue left by an earlier run, which would make O_EXCL fail; the result is ignored
	   because there may be none. */
	sc(NR_MQ_UNLINK, (long)name, 0, 0, 0, 0);
	struct mq_attr32 attr = { 0, 3, 32, 0, { 0 } };
	int q = (int)sc(NR_MQ_OPEN, (long)name, O_CREAT | O_EXCL | O_RDWR, 0600, (long)&attr, 0);
	CHECK(q >= 0);
	/* Attributes without O_CREAT are not read. */
	struct mq_attr32 bogus = { 0, -1, -1, 0, { 0 } };
	int q2 = (int)sc(NR_MQ_OPEN, (long)name, O_RDWR, 0, (long)&bogus, 0);
	CHECK(q2 >= 0);
	close(q2);
	/* Deadlines are absolute; this is the largest signed 32-bit second count, so it does not
	   expire during the test. */
	struct ts32 far = { 0x7fffffff, 0 };
	CHECK_EQ(sc(NR_MQ_TIMEDSEND, (long)q, (long)"low", 4, 1, (long)&far), 0);
	CHECK_EQ(sc(NR_MQ_TIMEDSEND, (long)q, (long)"high", 5, 9, (long)&far), 0);
	char buf[32];
	uint32_t prio = 0;
	CHECK_EQ(sc(NR_MQ_TIMEDRECEIVE, (long)q, (long)buf, (long)sizeof(buf), (long)&prio, (long)&far), 5);
	CHECK_EQ(prio, 9);
	CHECK(!strcmp(buf, "high"));
	/* Only the O_NONBLOCK flag is taken from the new attributes. old receives the state before the
	   change, so its flags are 0 and it counts the one message left, "low". */
	struct mq_attr32 old, nonblock = { O_NONBLOCK, 0, 0, 0, { 0 } };
	memset(&old, 0xff, sizeof(old));
	CHECK_EQ(sc(NR_MQ_GETSETATTR, (long)q, (long)&nonblock, (long)&old, 0, 0), 0);
	CHECK_EQ(old.flags, 0);
	CHECK_EQ(old.maxmsg, 3);
	CHECK_EQ(old.msgsize, 32);
	CHECK_EQ(old.curmsgs, 1);
	CHECK_EQ(old.reserved[0], 0);
	CHECK_EQ(sc(NR_MQ_TIMEDRECEIVE, (long)q, (long)buf, (long)sizeof(buf), 0, 0), 4);
	/* The queue is empty now; without the O_NONBLOCK set above, this receive would block for good. */
	CHECK_EQ(sc(NR_MQ_TIMEDRECEIVE, (long)q, (long)buf, (long)sizeof(buf), 0, 0), -E_AGAIN);

	/* Thread notification: the 32-bit cookie pointer, the cookie on a (generic) netlink socket. */
	enum { AF_NETLINK_ = 16, SOCK_RAW_ = 3, NETLINK_GENERIC_ = 16, MSG_DONTWAIT_ = 0x40 };
	int s = (int)sc(NR_SOCKET, AF_NETLINK_, SOCK_RAW_, NETLINK_GENERIC_, 0, 0);
	CHECK(s >= 0);
	unsigned char cookie[32], got[64];
	for (int i = 0; i < 32; i++)
		cookie[i] = (unsigned char)(0x40 + i);
	/* For notify 2 the value is the cookie's address and signo carries the socket descriptor. */
	struct sigevent32 ev = { (int32_t)(uintptr_t)cookie, s, 2, { 0 } };
	CHECK_EQ(sc(NR_MQ_NOTIFY, (long)q, (long)&ev, 0, 0, 0), 0);
	/* The notification fires only when a message reaches an empty queue, which the receives above
	   ensured. */
	CHECK_EQ(sc(NR_MQ_TIMEDSEND, (long)q, (long)"n", 2, 0, (long)&far), 0);
	CHECK_EQ(compat_sc(NR_RECVFROM, s, (long)got, (long)sizeof(got), MSG_DONTWAIT_, 0, 0), 32);
	CHECK(!memcmp(got, cookie, 31));
	/* The last cookie byte is replaced by the reason: it was registered as 0x40 + 31 = 0x5f and
	   arrives as 1, meaning a message came. */
	CHECK_EQ(got[31], 1);
	close(s);
	close(q);
	CHECK_EQ(sc(NR_MQ_UNLINK, (long)name, 0, 0, 0, 0), 0);
	out("ipc_compat: posix queues passed\n");
}

int main(void)
{
	semaphores();
	messages();
	shared_memory();
	posix_queues();
	/* The groups print their "passed" lines without looking at failed, so the exit status and the
	   final line give the verdict. */
	if (failed)
		return 1;
	out("ipc_compat: passed\n");
	return 0;
}
