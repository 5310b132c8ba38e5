/*
 * What the first user program would receive: options nobody claimed go to
 * its environment (name=value) or its arguments (bare words and everything
 * after "--"). Needs the boot line of the qemu.bootopts.init_args test,
 * marked by the bare word "ktest_init_args".
 */
#include <varno/ktest.h>
#include <varno/init.h>
#include <varno/string.h>
#include "../../init/internal.h"

static bool probe_boot(void)
{
	return strstr(saved_command_line, " ktest_init_args") != nullptr;
}

static bool in_list(const char *const *list, const char *want)
{
	for (; *list; list++)
		if (!strcmp(*list, want))
			return true;
	return false;
}

static void unclaimed_options_reach_init(struct ktest *t)
{
	if (!probe_boot())
		KTEST_SKIP(t, "boot without ktest_init_args");
	KTEST_EXPECT_STREQ(t, envp_init[0], "HOME=/");
	KTEST_EXPECT_STREQ(t, envp_init[1], "TERM=varno");
	KTEST_EXPECT(t, in_list(envp_init, "hello=world"));
	KTEST_EXPECT(t, in_list(envp_init, "quoted=a b"));
	KTEST_EXPECT(t, in_list(argv_init, "ktest_init_args"));
	KTEST_EXPECT(t, in_list(argv_init, "bareword"));
	KTEST_EXPECT(t, in_list(argv_init, "after=dashes"));
	/* Only the first "--" ends the options: a later one, and what follows it, go to init. */
	KTEST_EXPECT(t, in_list(argv_init, "--"));
	KTEST_EXPECT(t, in_list(argv_init, "last=word"));
	/* A later value of the same name replaces the earlier one. */
	KTEST_EXPECT(t, in_list(envp_init, "twice=second"));
	KTEST_EXPECT(t, !in_list(envp_init, "twice=first"));
	/* Options a subsystem claimed, and module parameters, stay out. */
	KTEST_EXPECT(t, !in_list(envp_init, "loglevel=7"));
	KTEST_EXPECT(t, !in_list(envp_init, "absentmod.param=1"));
	KTEST_EXPECT(t, !in_list(argv_init, "debug"));
}

KTEST_SUITE(init_args, KTEST_CASE(unclaimed_options_reach_init));
