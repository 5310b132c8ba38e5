/*
 * Opens and reads each path given: prints "ok PATH" when it could read it,
 * "denied PATH" on EACCES, "error PATH N" otherwise. Arguments starting
 * with "@" are commands on the task's own attributes, through descriptors
 * the shell opened before exec (so they were opened unconfined):
 *   @hat=TOKEN=NAME  write "changehat TOKEN^NAME" to fd 3
 *   @ret=TOKEN       write "changehat TOKEN^" to fd 3
 *   @cur             print "current " and what fd 4 reads
 * the hat commands printing "hat 0" or "hat -ERRNO";
 *   @phat=TOKEN=NAME write "permhat TOKEN^NAME" to fd 3 and
 *   @pret=TOKEN      "permhat TOKEN^", printing "permhat 0" or
 *                    "permhat -ERRNO";
 *   @onexec=NAME     write "exec NAME" to fd 5, printing "onexec 0" or
 *                    "onexec -ERRNO";
 *   @nnp             set no_new_privs, printing "nnp 0" or "nnp -ERRNO";
 *   @host            set the host name (needs sys_admin), printing "host 0"
 *                    or "host -ERRNO";
 *   @exec=PATH       execute PATH with the remaining arguments, or print
 *                    "exec -ERRNO" and go on;
 *   @tracedexec=PATH the same in a child traced by the probe, which waits
 *                    for it (letting it go at its exec stop) and exits.
 * Exits 0.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

/* Writes cmd to fd, printing "LABEL 0" or "LABEL -ERRNO". */
static void attr_write(int fd, const char *label, const char *cmd)
{
	ssize_t len = (ssize_t)strlen(cmd);
	if (write(fd, cmd, (size_t)len) == len)
		printf("%s 0\n", label);
	else
		printf("%s -%d\n", label, errno);
}

/* "TOKEN=NAME" or "TOKEN" as the command "CMD TOKEN^NAME". */
static void change_hat(const char *cmd, const char *label, char *arg)
{
	char text[128];
	char *name = strchr(arg, '=');
	if (name)
		*name++ = 0;
	snprintf(text, sizeof(text), "%s %s^%s", cmd, arg, name ? name : "");
	attr_write(3, label, text);
}

static void result(const char *label, int ret)
{
	if (ret == 0)
		printf("%s 0\n", label);
	else
		printf("%s -%d\n", label, errno);
}

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		char buf[128];
		if (strncmp(argv[i], "@hat=", 5) == 0 || strncmp(argv[i], "@ret=", 5) == 0) {
			change_hat("changehat", "hat", argv[i] + 5);
			continue;
		}
		if (strncmp(argv[i], "@phat=", 6) == 0 || strncmp(argv[i], "@pret=", 6) == 0) {
			change_hat("permhat", "permhat", argv[i] + 6);
			continue;
		}
		if (strncmp(argv[i], "@onexec=", 8) == 0) {
			char cmd[128];
			snprintf(cmd, sizeof(cmd), "exec %s", argv[i] + 8);
			attr_write(5, "onexec", cmd);
			continue;
		}
		if (strcmp(argv[i], "@nnp") == 0) {
			result("nnp", prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
			continue;
		}
		if (strcmp(argv[i], "@host") == 0) {
			result("host", sethostname("aegis", 5));
			continue;
		}
		if (strncmp(argv[i], "@tracedexec=", 12) == 0) {
			fflush(stdout);
			pid_t pid = fork();
			if (pid > 0) {
				int status;
				while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status))
					ptrace(PTRACE_DETACH, pid, 0, 0);
				return 0;
			}
			if (pid == 0)
				ptrace(PTRACE_TRACEME, 0, 0, 0);
			argv[i] += 12;
			execv(argv[i], &argv[i]);
			printf("exec -%d\n", errno);
			continue;
		}
		if (strncmp(argv[i], "@exec=", 6) == 0) {
			fflush(stdout);
			argv[i] += 6;
			execv(argv[i], &argv[i]);
			printf("exec -%d\n", errno);
			continue;
		}
		if (strcmp(argv[i], "@cur") == 0) {
			ssize_t n = pread(4, buf, sizeof(buf) - 1, 0);
			buf[n > 0 ? n : 0] = 0;
			printf("current %s", n > 0 ? buf : "?\n");
			continue;
		}
		int fd = open(argv[i], O_RDONLY);
		if (fd < 0) {
			if (errno == EACCES)
				printf("denied %s\n", argv[i]);
			else
				printf("error %s %d\n", argv[i], errno);
			continue;
		}
		if (read(fd, buf, sizeof(buf)) >= 0)
			printf("ok %s\n", argv[i]);
		else
			printf("error %s %d\n", argv[i], errno);
		close(fd);
	}
	return 0;
}
