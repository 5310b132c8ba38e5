/*
 * The entries of /sys/firmware/dmi/entries, for test code that adds the
 * entry of a structure of a table it installed itself and takes it away.
 */
#pragma once
#include <varno/dmi.h>

extern "C" {
/* Adds the entry of dh as a table walk's decoder does; *(int *)ret holds the first error and stops later ones. */
void dmi_sysfs_register_handle(const struct dmi_header *dh, void *ret);
/* Takes away the entry of dh's type with that instance number. */
void dmi_sysfs_remove_handle(const struct dmi_header *dh, int instance);
/* Removes every entry and the "entries" directory. */
void dmi_sysfs_exit(void);
}
