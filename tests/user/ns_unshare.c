/*
 * Namespaces from user space: a process unshares new user, pid and UTS
 * namespaces, names its host, and forks the first process of its pid
 * namespace; what each sees of its pid, host name and ids is printed, and
 * the host name of the process that started it must not change. A child
 * that asks for its pid in its own word gets the pid of the namespace.
 */
#include "uprog.h"
#include <sys/utsname.h>

static void print_ids(const char *who)
{
	struct utsname u;
	char line[200];

	CHECK_EQ(uname(&u), 0);
	strcpy(line, "ns_unshare: ");
	strcat(line, who);
	strcat(line, " nodename ");
	strcat(line, u.nodename);
	strcat(line, "\n");
	put(line);
	say("ns_unshare: uid ", (long)getuid(), "");
	say("ns_unshare: gid ", (long)getgid(), "");
}

/* The first process of the new pid namespace. */
static int namespace_init(void)
{
	pid_t grandchild;
	int status;

	say("ns_unshare: init pid ", (long)getpid(), "");
	say("ns_unshare: init parent pid ", (long)getppid(), "");
	CHECK_EQ(getpid(), 1);
	/* Its parent lives outside the namespace: it sees none. */
	CHECK_EQ(getppid(), 0);
	print_ids("init");

	grandchild = fork();
	CHECK(grandchild >= 0);
	if (grandchild == 0)
		_exit(getpid() == 2 ? 0 : 1);
	CHECK_EQ(waitpid(grandchild, &status, 0), grandchild);
	CHECK_EQ(status, 0);
	put("ns_unshare: second process is pid 2\n");

	/* The child's own word gets its pid as seen inside the namespace. */
	static volatile pid_t child_tid;
	grandchild = (pid_t)syscall(SYS_clone, CLONE_CHILD_SETTID | SIGCHLD, 0L, 0L, &child_tid, 0L);
	CHECK(grandchild >= 0);
	if (grandchild == 0)
		_exit(child_tid == getpid() && child_tid == 3 ? 0 : 1);
	CHECK_EQ(waitpid(grandchild, &status, 0), grandchild);
	CHECK_EQ(status, 0);
	CHECK_EQ(child_tid, 0);
	put("ns_unshare: child tid word holds pid 3\n");
	return 0;
}

/* Unshares the three namespaces and starts their first process. */
static int unsharer(void)
{
	static const char name[] = "ns-box";
	pid_t outer_pid = getpid();
	pid_t init;
	int status;

	CHECK_EQ(unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWUTS), 0);
	/* The caller keeps its pid; a second pid level needs a child in the first. */
	CHECK_EQ(getpid(), outer_pid);
	errno = 0;
	CHECK_EQ(unshare(CLONE_NEWPID), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(sethostname(name, sizeof(name) - 1), 0);
	/* Nothing is mapped yet: the ids show as the overflow ids. */
	print_ids("unsharer");

	init = fork();
	CHECK(init > 0 || init == 0);
	if (init == 0)
		_exit(namespace_init());
	say("ns_unshare: its init is pid ", (long)init, " outside");
	CHECK(init != 1);
	CHECK_EQ(waitpid(init, &status, 0), init);
	CHECK_EQ(status, 0);
	return 0;
}

int main(void)
{
	struct utsname before, after;
	pid_t child;
	int status;

	CHECK_EQ(uname(&before), 0);
	child = fork();
	CHECK(child >= 0);
	if (child == 0)
		_exit(unsharer());
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);

	CHECK_EQ(uname(&after), 0);
	CHECK(strcmp(before.nodename, after.nodename) == 0);
	CHECK(strcmp(after.nodename, "ns-box") != 0);
	put("ns_unshare: outer host name unchanged\n");
	return 0;
}
