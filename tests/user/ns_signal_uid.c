/*
 * Signal senders' user ids across user namespaces: a process in a new user
 * namespace sees the sender's id as its own namespace maps it (the overflow
 * id when it does not), and a signal it sends reaches the parent with the id
 * the parent's namespace gives it; SIGCHLD carries the child's id as the
 * parent sees it.
 */
#include "proc_common.h"
#include <signal.h>

/* The sender's id on the next SIGUSR1, as this process receives it. */
static long received_uid(void)
{
	sigset_t set;
	siginfo_t si;

	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	CHECK_EQ(sigwaitinfo(&set, &si), SIGUSR1);
	CHECK_EQ(si.si_code, SI_USER);
	return (long)si.si_uid;
}

/* The child's map, written by this process (which may map ids other than the child's own). */
static void write_map(pid_t child, const char *map)
{
	char path[64];
	strcpy(path, "/proc/");
	char num[16];
	int n = 0;
	for (long v = child; v; v /= 10)
		num[n++] = (char)('0' + v % 10);
	char *p = path + strlen(path);
	while (n)
		*p++ = num[--n];
	strcpy(p, "/uid_map");
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, map, strlen(map)), (long)strlen(map));
	close(fd);
}

/*
 * One child in a user namespace with the given map: it must see this
 * process's id as want_seen, and this process sees its signal back with
 * want_back (an id the child's namespace cannot name comes back as the
 * overflow id).
 */
static void one_namespace(const char *map, long want_seen, long want_back)
{
	int ready[2], mapped[2];
	CHECK_EQ(pipe(ready), 0);
	CHECK_EQ(pipe(mapped), 0);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGCHLD);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &set, 0), 0);
	pid_t parent = getpid();
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		CHECK_EQ(unshare(CLONE_NEWUSER), 0);
		CHECK_EQ(write(ready[1], "r", 1), 1);
		char m;
		CHECK_EQ(read(mapped[0], &m, 1), 1);
		long seen = received_uid();
		if (seen != want_seen) {
			say("ns_signal_uid: child saw uid ", seen, "");
			_exit(1);
		}
		/* A signal back: the parent sees this process's id as its own namespace maps it. */
		CHECK_EQ(kill(parent, SIGUSR1), 0);
		_exit(0);
	}
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	write_map(child, map);
	CHECK_EQ(write(mapped[1], "m", 1), 1);
	CHECK_EQ(kill(child, SIGUSR1), 0);
	CHECK_EQ(received_uid(), want_back);
	siginfo_t si;
	sigemptyset(&set);
	sigaddset(&set, SIGCHLD);
	CHECK_EQ(sigwaitinfo(&set, &si), SIGCHLD);
	CHECK_EQ(si.si_pid, child);
	CHECK_EQ(si.si_code, CLD_EXITED);
	CHECK_EQ(si.si_status, 0);
	CHECK_EQ((long)si.si_uid, (long)getuid());
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	close(ready[0]);
	close(ready[1]);
	close(mapped[0]);
	close(mapped[1]);
}

int main(void)
{
	/* Run as root: id 0 is 5 inside "5 0 1", and has no name inside "5 1000 1". */
	CHECK_EQ(getuid(), 0);
	proc_mount();
	one_namespace("5 0 1", 5, 0);
	put("ns_signal_uid: mapped sender id\n");
	one_namespace("5 1000 1", 65534, 65534);
	put("ns_signal_uid: unmapped sender id\n");
	proc_unmount();
	put("ns_signal_uid: passed\n");
	return 0;
}
