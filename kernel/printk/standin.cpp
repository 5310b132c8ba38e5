/*
 * STAND-IN definitions of the services the log takes from subsystems that
 * are not built yet (declared in internal.h and console.h). All are
 * weak: the owner's definition replaces each one without further change.
 * Most do nothing because what they serve does not exist yet.
 */
#include <varno/kernel.h>
#include <varno/console.h>
#include "internal.h"

/* STAND-IN: the braille driver is not built; a braille console cannot be set up. */
extern "C" __weak int braille_register_console(struct console *con, int index,
					       char *console_options, char *braille_options)
{
	return -ENODEV;
}
extern "C" __weak int braille_unregister_console(struct console *con)
{
	return -ENODEV;
}

