/*
 * STAND-IN for the process keyrings, until they are built: no task has a
 * thread, process or session keyring, so there is nothing to re-key on an
 * identity change and no thread keyring to install.
 */
#include <varno/security.h>

extern "C" {

void key_fsuid_changed(struct task_struct *tsk) {}
void key_fsgid_changed(struct task_struct *tsk) {}
int install_thread_keyring_to_cred(struct cred *new_cred) { return 0; }

} // extern "C"
