/*
 * Boot options: the early pass, the handling of every option the parameter
 * table does not know, init's argument and environment arrays, and the
 * options of start-up itself.
 */
#include <varno/init.h>
#include <varno/moduleparam.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/list.h>
#include <varno/bug.h>
#include <varno/err.h>
#include "internal.h"
#include <varno/cmdline.h>
#include <varno/kallsyms.h>
#include <varno/kstrtox.h>
#include <varno/slab.h>
#include <varno/mminit.h>

/* Host tests substitute their own table; in the image the linker collects it. */
#ifdef __VARNO_HOST_TEST
extern "C" const struct obs_kernel_param *host_setup_start, *host_setup_end;
#define SETUP_TABLE_START host_setup_start
#define SETUP_TABLE_END host_setup_end
#else
#define SETUP_TABLE_START __setup_start
#define SETUP_TABLE_END __setup_end
#endif

extern "C" {
const char *argv_init[MAX_INIT_ARGS + 2] = { "init", nullptr };
const char *envp_init[MAX_INIT_ENVS + 2] = { "HOME=/", "TERM=varno", nullptr };
char *execute_command;
char *ramdisk_execute_command;
const char *panic_later;
const char *panic_param;
}

static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;

/* Puts the "=" the tokenizer cut out back, so the option reads name=value again. */
extern "C" int __init repair_env_string(char *param, char *val, const char *unused, void *arg)
{
	if (val) {
		size_t len = strlen(param);

		if (val == param + len + 1) {
			val[-1] = '=';
		} else if (val == param + len + 2) {
			/* The value was quoted: close the gap the opening quote left. */
			val[-2] = '=';
			memmove(val - 1, val, strlen(val) + 1);
		} else {
			BUG();
		}
	}
	return 0;
}

/*
 * The ordinary table pass over an option that reads name=value (or a bare
 * word). True when some handler consumed it, or an early option of that
 * name exists (the early pass already applied it).
 */
static bool __init obsolete_checksetup(char *line)
{
	bool had_early_param = false;

	for (const struct obs_kernel_param *p = SETUP_TABLE_START; p < SETUP_TABLE_END; p++) {
		size_t n = strlen(p->str);

		if (!parameqn(line, p->str, n))
			continue;
		if (p->early) {
			/* earlyprintk=vga is that option; earlyprintkx is not. */
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = true;
		} else if (!p->setup_func) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return true;
		} else if (p->setup_func(line + n)) {
			return true;
		}
	}
	return had_early_param;
}

extern "C" int __init unknown_bootoption(char *param, char *val, const char *unused, void *arg)
{
	repair_env_string(param, val, unused, nullptr);

	if (obsolete_checksetup(param))
		return 0;

	/* A parameter of a module that is not built in. */
	char *dot = strchr(param, '.');
	if (dot && (!val || dot < val))
		return 0;

	if (panic_later)
		return 0;

	if (val) {
		/* Environment: replace an entry of the same name, else append. */
		unsigned int i;

		for (i = 0; envp_init[i]; i++) {
			if (i == MAX_INIT_ENVS) {
				panic_later = "env";
				panic_param = param;
			}
			if (!strncmp(param, envp_init[i], val - param))
				break;
		}
		envp_init[i] = param;
	} else {
		unsigned int i;

		for (i = 0; argv_init[i]; i++) {
			if (i == MAX_INIT_ARGS) {
				panic_later = "init";
				panic_param = param;
			}
		}
		argv_init[i] = param;
	}
	return 0;
}

/* Everything after "--" is an argument of init, name=value forms included. */
extern "C" int __init set_init_arg(char *param, char *val, const char *unused, void *arg)
{
	unsigned int i;

	if (panic_later)
		return 0;

	repair_env_string(param, val, unused, nullptr);

	for (i = 0; argv_init[i]; i++) {
		if (i == MAX_INIT_ARGS) {
			panic_later = "init";
			panic_param = param;
			return 0;
		}
	}
	argv_init[i] = param;
	return 0;
}

/*
 * The words after the first "--" of the command line, all of them init's
 * arguments. The parser stops at every bare "--", so a later "--" is put
 * in init's arguments here and the words after it parsed on.
 */
extern "C" void __init set_init_args(char *args)
{
	/* Not init data: init's arguments outlive start-up. */
	static char dashes[] = "--";

	for (;;) {
		args = parse_args("Setting init args", args, nullptr, 0, -1, -1, nullptr, set_init_arg);
		if (IS_ERR_OR_NULL(args))
			return;
		set_init_arg(dashes, nullptr, nullptr, nullptr);
	}
}

extern "C" int __init do_early_param(char *param, char *val, const char *unused, void *arg)
{
	for (const struct obs_kernel_param *p = SETUP_TABLE_START; p < SETUP_TABLE_END; p++) {
		/* A console= option also reaches the early console. */
		bool applies = (p->early && parameq(param, p->str)) ||
			       (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0);

		if (applies && p->setup_func && p->setup_func(val) != 0)
			pr_warn("Malformed early option '%s'\n", param);
	}
	/* Unknown options are the main pass's business. */
	return 0;
}

extern "C" void __init parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

extern "C" void __init parse_early_param(void)
{
	static bool done __initdata;

	if (done)
		return;
	/* Bounded both ways: the boot loader's copy need not be terminated. */
	strscpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(tmp_cmdline);
	done = true;
}

/* Drops the init arguments collected so far; init= and rdinit= restart the list. */
static void __init discard_init_args(void)
{
	for (unsigned int i = 1; i < ARRAY_SIZE(argv_init); i++)
		argv_init[i] = nullptr;
}

/* The options of start-up itself; registered together at the end of this file. */
extern "C" int __init set_debug_rodata(char *str)
{
	/* 0 on a well-formed value: it then also reaches init's environment. */
	return kstrtobool(str, &rodata_enabled);
}

extern "C" int __init initcall_blacklist(char *str)
{
	/*
	 * The pieces are copied, not cut out in place: the option is not
	 * consumed and goes on to init's environment whole.
	 */
	for (;;) {
		size_t len = strcspn(str, ",");
		struct blacklist_entry *entry;

		pr_debug("blacklisting initcall %.*s\n", (int)len, str);
		entry = (struct blacklist_entry *)__alloc_bootmem(sizeof(*entry), SMP_CACHE_BYTES, 0);
		entry->buf = (char *)__alloc_bootmem(len + 1, 0, 0);
		memcpy(entry->buf, str, len);
		entry->buf[len] = '\0';
		list_add(&entry->next, &blacklisted_initcalls);
		if (str[len] != ',')
			break;
		str += len + 1;
	}
	return 0;
}

extern "C" int __init rdinit_setup(char *str)
{
	ramdisk_execute_command = str;
	discard_init_args();
	return 1;
}

extern "C" int __init init_setup(char *str)
{
	execute_command = str;
	discard_init_args();
	return 1;
}

extern "C" int __init loglevel(char *str)
{
	int newlevel;

	if (get_option(&str, &newlevel)) {
		console_loglevel = newlevel;
		return 0;
	}
	return -EINVAL;
}

extern "C" int __init quiet_kernel(char *str)
{
	console_loglevel = CONSOLE_LOGLEVEL_QUIET;
	return 0;
}

extern "C" int __init debug_kernel(char *str)
{
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
	return 0;
}

extern "C" int __init set_reset_devices(char *str)
{
	reset_devices = 1;
	return 1;
}

/* Registration order decides which of two prefix-matching entries sees an option first. */
__setup_block(init_main_options,
	{ "rodata=", set_debug_rodata, 0 },
	{ "initcall_blacklist=", initcall_blacklist, 0 },
	{ "rdinit=", rdinit_setup, 0 },
	{ "init=", init_setup, 0 },
	{ "loglevel", loglevel, 1 },
	{ "quiet", quiet_kernel, 1 },
	{ "debug", debug_kernel, 1 },
	{ "reset_devices", set_reset_devices, 0 });
