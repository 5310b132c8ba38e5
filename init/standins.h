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
#include <varno/kallsyms.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * STAND-INs of process 1's world. Each fails the way the real call fails on
 * a system that has no program loader and no block layer yet.
 */
/* do_execve(getname_kernel(path), argv, envp) of the program loader. */
int standin_do_execve(const char *path, const char *const *argv, const char *const *envp);
/* prepare_namespace of the root-mount code: there is no block layer to mount from. */
void standin_prepare_namespace(void);

#ifdef __cplusplus
}
#endif
