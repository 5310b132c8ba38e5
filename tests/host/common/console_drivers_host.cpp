/*
 * The terminal layer's console services the kernel log calls, for host
 * tests of the log: there are no virtual terminals and no braille display
 * on the host, so the screen has nothing to unblank and a braille console
 * cannot be set up.
 */
#include <varno/errno.h>
#include <varno/console.h>

extern "C" void unblank_screen(void)
{
}

extern "C" int braille_register_console(struct console *con, int index, char *console_options,
					char *braille_options)
{
	return -ENODEV;
}

extern "C" int braille_unregister_console(struct console *con)
{
	return -ENODEV;
}
