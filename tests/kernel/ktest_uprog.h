/*
 * Runs one of the user test programs the test image carries
 * (tests/user/<name>.c, built with musl-gcc -static, and the other files of
 * cmake/user_programs.cmake) as a new process executing its file, and gives
 * back what it wrote to the console (its fds 0, 1 and 2) and its wait
 * status. One run at a time.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

struct ktest;


namespace ktest_uprog {

struct Result {
	int status;       /* wait status of the program's process */
	const char *out;  /* what it and its children wrote to fds 1 and 2, terminated */
	size_t len;
	bool truncated;   /* it wrote more than the capture holds */
};

class [[nodiscard]] Runner {
public:
	Runner();
	~Runner();
	Runner(const Runner &) = delete;
	Runner &operator=(const Runner &) = delete;

	bool ok() const { return buf_ != nullptr; }
	/*
	 * Runs program name (its file /uprog/<name>, or name itself when it is
	 * a path) with the arguments args (argv[0] is the name) and waits for
	 * it: 0, or the error exec gave (-ENOENT: no such program).
	 */
	int run(const char *name, const char *const *args, Result *r);

private:
	char *buf_ = nullptr;
};

/* Seconds of a soak run: the boot option "uprog_soak=<seconds>", 60 by default. */
unsigned int soak_seconds(void);

/* Runs a benchmark program with the one argument what: its "result <n>", or 0 when it failed. */
u64 bench_result(const char *program, const char *what);

/* A program run that a case judges by its output. */
struct ProgramCase {
	const char *program;
	const char *const *args;
	const char *const *lines; /* what it must print, in this order; NULL-terminated */
};

/* Runs c.program: it must exit 0, print every line of c.lines in order and report no failure. */
void check_run(struct ktest *t, const ProgramCase &c);

/* check_run of a soak program, whose one argument is its run time in seconds (soak_seconds()). */
void check_soak(struct ktest *t, const char *program, const char *const *lines);

} // namespace ktest_uprog
