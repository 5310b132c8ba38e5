/*
 * Host doubles of what the option code shares with the start-up sequence
 * (defined in init/main.cpp in the image) and of boot memory.
 */
#include <varno/init.h>
#include <varno/list.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include "../../../init/internal.h"
#include <varno/cmdline.h>
#include <varno/kallsyms.h>
#include <varno/kstrtox.h>
#include <varno/slab.h>
#include "bootopts_fakes.h"

extern "C" {
char boot_command_line[COMMAND_LINE_SIZE];
bool rodata_enabled = true;
int reset_devices;
LIST_HEAD(blacklisted_initcalls);
}

/* Boot memory is never given back, so a bump allocator over a static pool will do. */
static char pool[1 << 16] __aligned(64);
static size_t pool_used;

extern "C" void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
	size_t start = align ? ALIGN(pool_used, align) : pool_used;

	if (start + size > sizeof(pool))
		return nullptr;
	pool_used = start + size;
	memset(pool + start, 0, size);
	return pool + start;
}

extern "C" void fake_reset_init_state(void)
{
	static const char *const argv0[] = { "init" };
	static const char *const envp0[] = { "HOME=/", "TERM=varno" };

	for (unsigned int i = 0; i < ARRAY_SIZE(argv_init); i++)
		argv_init[i] = i < ARRAY_SIZE(argv0) ? argv0[i] : nullptr;
	for (unsigned int i = 0; i < ARRAY_SIZE(envp_init); i++)
		envp_init[i] = i < ARRAY_SIZE(envp0) ? envp0[i] : nullptr;
	execute_command = nullptr;
	ramdisk_execute_command = nullptr;
	panic_later = nullptr;
	panic_param = nullptr;
	rodata_enabled = true;
	reset_devices = 0;
	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
	INIT_LIST_HEAD(&blacklisted_initcalls);
}

extern "C" size_t fake_blacklist(char *out, size_t size)
{
	struct blacklist_entry *entry;
	size_t len = 0;

	out[0] = '\0';
	list_for_each_entry(entry, &blacklisted_initcalls, next)
		len += scnprintf(out + len, size - len, "%s%s", len ? "," : "", entry->buf);
	return len;
}

extern "C" int fake_console_loglevel(void)
{
	return console_loglevel;
}

extern "C" void fake_set_console_loglevel(int level)
{
	console_loglevel = level;
}
