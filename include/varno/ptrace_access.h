/*
 * Whether the current task may inspect another (kcmp, /proc files). The
 * ptrace code provides ptrace_may_access; until it does,
 * kernel/ptrace_access_standin.cpp stands in.
 */
#pragma once

struct task_struct;

#define PTRACE_MODE_READ     0x01
#define PTRACE_MODE_ATTACH   0x02
#define PTRACE_MODE_NOAUDIT  0x04
#define PTRACE_MODE_FSCREDS  0x08
#define PTRACE_MODE_REALCREDS 0x10
#define PTRACE_MODE_READ_REALCREDS (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)

#ifdef __cplusplus
extern "C" {
#endif
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
#ifdef __cplusplus
}
#endif
