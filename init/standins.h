/*
 * STAND-IN interfaces used by start-up and the parameter code until the
 * subsystems that own them exist. Each block names the subsystem that will
 * replace it; when it lands, its own header takes over these declarations
 * and the matching definitions in init/standins.cpp are deleted.
 */
#pragma once
#include <varno/types.h>
#include <varno/slab.h>
#include <varno/kstrtox.h>
#include <varno/cmdline.h>

#ifdef __cplusplus
extern "C" {
#endif

/* STAND-IN: symbol lookup of the kernel symbol table (program and module loading). */
#define KSYM_NAME_LEN 128
#define KSYM_SYMBOL_LEN (sizeof("%s+%#lx/%#lx [%s]") + (KSYM_NAME_LEN - 1) + \
			 2 * (64 * 3 / 10) + (56 - 1) + 1)
int sprint_symbol_no_offset(char *buffer, unsigned long address);

#ifdef __cplusplus
}
#endif
