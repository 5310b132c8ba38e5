/*
 * Test module for live patching: lp_target_answer is the function the
 * patch modules replace. Its result is visible to the suites through an
 * exported caller and to programs through the read-only parameter
 * "answer" (/sys/module/ktmod_lp_target/parameters/answer). lp_dup is a
 * local name this file shares with ktmod_lp_target_dup.cpp.
 */
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/init.h>
#include <varno/kernel.h>

extern "C" {
int ktmod_lp_target_call(void);
int (*ktmod_lp_target_dup_first(void))(void);
/* A value only reachable by name from a patch's relocations (not exported). */
int lp_target_secret = 40;
}

/* C names (the patches name them); noipa: callers must really call them. */
extern "C" {
[[gnu::noipa]] int lp_target_answer(void);
int lp_target_answer(void)
{
	return 1;
}

[[gnu::noipa]] static int lp_dup(void)
{
	return 100;
}
}

int ktmod_lp_target_call(void)
{
	return lp_target_answer();
}
EXPORT_SYMBOL(ktmod_lp_target_call);

int (*ktmod_lp_target_dup_first(void))(void)
{
	return lp_dup;
}
EXPORT_SYMBOL(ktmod_lp_target_dup_first);

static int answer_get(char *buffer, const struct kernel_param *)
{
	return snprintf(buffer, 4096, "%d", lp_target_answer());
}

static const struct kernel_param_ops answer_ops = { .get = answer_get };
module_param_cb(answer, &answer_ops, nullptr, 0444);

static int __init ktmod_lp_target_init(void)
{
	return 0;
}

static void __exit ktmod_lp_target_exit(void)
{
}

module_init(ktmod_lp_target_init);
module_exit(ktmod_lp_target_exit);
MODULE_LICENSE("GPL");
