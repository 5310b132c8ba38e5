/* The argument and environment table exec_run passes and exec_target checks. */
#ifndef EXEC_ARGS_H
#define EXEC_ARGS_H

#define EXEC_ARGC 6
#define EXEC_ENVC 4

static char exec_long_arg[3000];

/* A 3000-byte argument crosses at least one page boundary of the new stack. */
static inline const char *exec_long(void)
{
	if (!exec_long_arg[0]) {
		for (int i = 0; i < (int)sizeof(exec_long_arg) - 1; i++)
			exec_long_arg[i] = (char)('a' + i % 26);
	}
	return exec_long_arg;
}

static inline const char *exec_argv(int i)
{
	static const char *const fixed[] = { "/uprog/exec_target", "args", "", "two words", "\xc3\xa9\t\n" };
	return i < 5 ? fixed[i] : exec_long();
}

static inline const char *exec_envp(int i)
{
	static const char *const env[EXEC_ENVC] = { "A=1", "EMPTY=", "=odd", "PATH=/bin:/sbin" };
	return env[i];
}

#endif
