/*
 * execve and execveat failures, each before the point of no return (so the
 * caller goes on): missing files, what may not be executed, unknown
 * formats, argument limits, busy text files, bad pointers and flags, and
 * the nesting limit of interpreter scripts. None of these needs a program
 * to load: the scripts end in a file no format takes.
 */
#include "uprog.h"
#include "compat32.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#define DIR "/exec_errors"

/* Bad pointers are passed on purpose: through a volatile, so the compiler does not judge them. */
static long xexecve(const char *path, char *const argv[], char *const envp[])
{
	char *const *volatile a = argv, *const *volatile e = envp;
	argv = a;
	envp = e;
	long r = syscall(SYS_execve, path, argv, envp);
	return r < 0 ? -errno : r;
}

static long xexecveat(int fd, const char *path, char *const argv[], char *const envp[], int flags)
{
	long r = syscall(SYS_execveat, fd, path, argv, envp, flags);
	return r < 0 ? -errno : r;
}

static void write_file(const char *path, const char *text, size_t len, mode_t mode)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, text, len), (long)len);
	CHECK_EQ(close(fd), 0);
	CHECK_EQ(chmod(path, mode), 0);
}

static void write_text(const char *path, const char *text, mode_t mode)
{
	write_file(path, text, strlen(text), mode);
}

static char *const no_env[] = { 0 };

/* Files that cannot be run, by kind. */
static void check_files(void)
{
	static const struct {
		const char *what, *path;
		long want;
	} cases[] = {
		{ "missing file", DIR "/missing", -ENOENT },
		{ "missing directory", DIR "/nodir/x", -ENOENT },
		{ "a directory", DIR, -EACCES },
		{ "no execute bit", DIR "/noexec_bit", -EACCES },
		{ "printable text", DIR "/text", -ENOEXEC },
		{ "binary junk", DIR "/junk", -ENOEXEC },
		{ "an empty file", DIR "/empty", -ENOEXEC },
		{ "marker and blanks only", DIR "/blank_script", -ENOEXEC },
		{ "script of a missing interpreter", DIR "/lost_interp", -ENOENT },
		{ "script of a directory", DIR "/dir_interp", -EACCES },
		{ "script of a text file", DIR "/text_interp", -ENOEXEC },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char *const argv[] = { (char *)cases[i].path, 0 };
		long r = xexecve(cases[i].path, argv, no_env);
		if (r != cases[i].want) {
			put("FAIL ");
			put(cases[i].what);
			say(": got ", r, "");
			say("  want ", cases[i].want, "");
			_exit(1);
		}
	}
	put("exec_errors: files that cannot run\n");
}

/* A no-exec mount refuses even a file with execute bits. */
static void check_noexec_mount(void)
{
	CHECK_EQ(mkdir(DIR "/ne", 0755), 0);
	if (mount("none", DIR "/ne", "tmpfs", MS_NOEXEC, 0) != 0)
		CHECK_EQ(mount("none", DIR "/ne", "ramfs", MS_NOEXEC, 0), 0);
	write_text(DIR "/ne/script", "#!" DIR "/text\n", 0755);
	char *const argv[] = { "script", 0 };
	CHECK_EQ(xexecve(DIR "/ne/script", argv, no_env), -EACCES);
	CHECK_EQ(umount(DIR "/ne"), 0);
	put("exec_errors: no-exec mount\n");
}

/* A file open for writing is busy; closing it frees it again. */
static void check_busy(void)
{
	char *const argv[] = { "busy", 0 };
	write_text(DIR "/busy", "#!" DIR "/text\n", 0755);
	int fd = open(DIR "/busy", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(xexecve(DIR "/busy", argv, no_env), -ETXTBSY);
	CHECK_EQ(close(fd), 0);
	CHECK_EQ(xexecve(DIR "/busy", argv, no_env), -ENOEXEC);
	/* The script's interpreter is busy too. */
	write_text(DIR "/busy2", "#!" DIR "/busy\n", 0755);
	fd = open(DIR "/busy", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(xexecve(DIR "/busy2", argv, no_env), -ETXTBSY);
	CHECK_EQ(close(fd), 0);
	put("exec_errors: busy text file\n");
}

/* Unreadable vectors and strings. */
static void check_faults(void)
{
	char *const bad_str[] = { "x", (char *)8, 0 };
	char *const ok[] = { "x", 0 };
	char *const *volatile bad = (char *const *)8;
	CHECK_EQ(xexecve(DIR "/text", bad, no_env), -EFAULT);
	CHECK_EQ(xexecve(DIR "/text", ok, bad), -EFAULT);
	CHECK_EQ(xexecve(DIR "/text", bad_str, no_env), -EFAULT);
	CHECK_EQ(xexecve((const char *)8, ok, no_env), -EFAULT);
	/* NULL vectors count as empty. */
	CHECK_EQ(xexecve(DIR "/text", 0, 0), -ENOEXEC);
	put("exec_errors: bad pointers\n");
}

/*
 * The limit of one string: 131,072 bytes with its zero pass, one more does
 * not. The target is a script of a missing interpreter, so a copy that
 * passes ends in -ENOENT.
 */
static void check_string_limit(void)
{
	size_t n = 131072;
	char *big = malloc(n + 1);
	CHECK(big != 0);
	memset(big, 'x', n);
	big[n - 1] = 0;
	char *argv[] = { "lost", big, 0 };
	CHECK_EQ(xexecve(DIR "/lost_interp", argv, no_env), -ENOENT);
	char *envp[] = { big, 0 };
	CHECK_EQ(xexecve(DIR "/lost_interp", argv + 2, envp), -ENOENT);
	big[n - 1] = 'x';
	big[n] = 0;
	CHECK_EQ(xexecve(DIR "/lost_interp", argv, no_env), -E2BIG);
	CHECK_EQ(xexecve(DIR "/lost_interp", argv + 2, envp), -E2BIG);
	free(big);
	put("exec_errors: longest string\n");
}

/*
 * The total: up to 128 KiB always, beyond that a quarter of the stack
 * limit, never more than 6 MiB. count strings of 4000 bytes are passed.
 */
static long exec_with_total(unsigned long stack_limit, size_t count)
{
	struct rlimit old, rl = { stack_limit, RLIM_INFINITY };
	CHECK_EQ(getrlimit(RLIMIT_STACK, &old), 0);
	rl.rlim_max = old.rlim_max;
	CHECK_EQ(setrlimit(RLIMIT_STACK, &rl), 0);
	static char piece[4000];
	memset(piece, 'y', sizeof(piece) - 1);
	char **argv = malloc((count + 2) * sizeof(char *));
	CHECK(argv != 0);
	argv[0] = "lost";
	for (size_t i = 1; i <= count; i++)
		argv[i] = piece;
	argv[count + 1] = 0;
	long r = xexecve(DIR "/lost_interp", argv, no_env);
	free(argv);
	CHECK_EQ(setrlimit(RLIMIT_STACK, &old), 0);
	return r;
}

static void check_total_limit(void)
{
	static const struct {
		unsigned long limit;
		size_t count;
		long want;
	} cases[] = {
		/* 400 KiB: a quarter is below the 128 KiB floor, which applies. */
		{ 400UL << 10, 28, -ENOENT },
		{ 400UL << 10, 36, -E2BIG },
		/* 8 MiB: 2 MiB. */
		{ 8UL << 20, 500, -ENOENT },
		{ 8UL << 20, 540, -E2BIG },
		/* 64 MiB: the 6 MiB cap. */
		{ 64UL << 20, 1500, -ENOENT },
		{ 64UL << 20, 1620, -E2BIG },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = exec_with_total(cases[i].limit, cases[i].count);
		if (r != cases[i].want) {
			say("FAIL total limit case ", i, "");
			say("  got ", r, "");
			say("  want ", cases[i].want, "");
			_exit(1);
		}
	}
	put("exec_errors: argument space and the stack limit\n");
}

/*
 * Scripts whose interpreters are scripts: five nested scripts reach the
 * file they finally name (here one no format takes: -ENOEXEC); a sixth
 * exceeds the nesting limit.
 */
static void check_nesting(void)
{
	char path[64], line[80];
	/* s0 names the text file; sN names s(N-1). */
	for (int i = 0; i <= 6; i++) {
		memcpy(path, DIR "/s", sizeof(DIR "/s") - 1);
		char *p = fmt_num(path + sizeof(DIR "/s") - 1, (unsigned long)i, 0);
		(void)p;
		if (i == 0) {
			strcpy(line, "#!" DIR "/text\n");
		} else {
			strcpy(line, "#!" DIR "/s");
			fmt_num(line + strlen(line), (unsigned long)(i - 1), 0);
			strcat(line, "\n");
		}
		write_text(path, line, 0755);
	}
	char *const argv[] = { "s", 0 };
	CHECK_EQ(xexecve(DIR "/s4", argv, no_env), -ENOEXEC); /* five scripts */
	CHECK_EQ(xexecve(DIR "/s5", argv, no_env), -ELOOP);   /* six */
	CHECK_EQ(xexecve(DIR "/s6", argv, no_env), -ELOOP);
	put("exec_errors: nested scripts and their limit\n");
}

/* execveat: flags, the empty path, and a script through a close-on-exec descriptor. */
static void check_execveat(void)
{
	char *const argv[] = { "x", 0 };
	CHECK_EQ(xexecveat(AT_FDCWD, DIR "/text", argv, no_env, 0x2), -EINVAL);
	CHECK_EQ(xexecveat(AT_FDCWD, "", argv, no_env, 0), -ENOENT);

	int dfd = open(DIR, O_RDONLY | O_DIRECTORY);
	CHECK(dfd >= 0);
	CHECK_EQ(xexecveat(dfd, "text", argv, no_env, 0), -ENOEXEC);
	CHECK_EQ(xexecveat(dfd, "missing", argv, no_env, 0), -ENOENT);
	CHECK_EQ(xexecveat(dfd, "", argv, no_env, AT_EMPTY_PATH), -EACCES);
	CHECK_EQ(close(dfd), 0);

	/* A symbolic link is followed unless AT_SYMLINK_NOFOLLOW. */
	CHECK_EQ(symlink(DIR "/text", DIR "/link"), 0);
	CHECK_EQ(xexecveat(AT_FDCWD, DIR "/link", argv, no_env, 0), -ENOEXEC);
	CHECK_EQ(xexecveat(AT_FDCWD, DIR "/link", argv, no_env, AT_SYMLINK_NOFOLLOW), -ELOOP);

	/* The script runs on to its interpreter through a plain descriptor... */
	int fd = open(DIR "/text_interp", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(xexecveat(fd, "", argv, no_env, AT_EMPTY_PATH), -ENOEXEC);
	CHECK_EQ(close(fd), 0);
	/* ...but not through a close-on-exec one: its /dev/fd name would be gone. */
	fd = open(DIR "/text_interp", O_RDONLY | O_CLOEXEC);
	CHECK(fd >= 0);
	CHECK_EQ(xexecveat(fd, "", argv, no_env, AT_EMPTY_PATH), -ENOENT);
	CHECK_EQ(close(fd), 0);
	put("exec_errors: execveat\n");
}

/* The 32-bit entries fail the same way with 32-bit vectors. */
static void check_compat(void)
{
	char *path = low32_alloc(4096);
	unsigned int *argv = (unsigned int *)(path + 1024);
	strcpy(path, DIR "/text");
	strcpy(path + 512, "arg0");
	argv[0] = (unsigned int)(uintptr_t)(path + 512);
	argv[1] = 0;
	CHECK_EQ(SYS32_3(11, path, argv, 0), -ENOEXEC);
	strcpy(path, DIR "/missing");
	CHECK_EQ(SYS32_3(11, path, argv, 0), -ENOENT);
	argv[1] = 8; /* an unreadable string */
	argv[2] = 0;
	strcpy(path, DIR "/text");
	CHECK_EQ(SYS32_3(11, path, argv, 0), -EFAULT);
	argv[1] = 0;
	CHECK_EQ(SYS32_5(358, AT_FDCWD, path, argv, 0, 0x2), -EINVAL);
	CHECK_EQ(SYS32_5(358, AT_FDCWD, path, argv, 0, 0), -ENOEXEC);
	/* The 64-bit table has no uselib. */
	CHECK_EQ(syscall(134, path), -1);
	CHECK_EQ(errno, ENOSYS);
	put("exec_errors: 32-bit entries\n");
}

int main(void)
{
	CHECK_EQ(mkdir(DIR, 0755), 0);
	write_text(DIR "/noexec_bit", "#!" DIR "/text\n", 0644);
	write_text(DIR "/text", "plain text, no format\n", 0755);
	write_file(DIR "/junk", "\x01\x02\x03\x04junk", 8, 0755);
	write_text(DIR "/empty", "", 0755);
	write_text(DIR "/blank_script", "#! \t \n", 0755);
	write_text(DIR "/lost_interp", "#!" DIR "/nowhere -x\n", 0755);
	write_text(DIR "/dir_interp", "#!" DIR "\n", 0755);
	write_text(DIR "/text_interp", "#!" DIR "/text\n", 0755);

	check_files();
	check_noexec_mount();
	check_busy();
	check_faults();
	check_string_limit();
	check_total_limit();
	check_nesting();
	check_execveat();
	check_compat();
	put("exec_errors: passed\n");
	return 0;
}
