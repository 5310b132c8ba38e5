/*
 * Controls and record of the fakes around the restart code
 * (fakes.cpp). Events are kept as one comma-separated text, port writes as
 * "out<port>=<value>"; both sides include this header.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* Called where the machine would be gone for good (BIOS restart, halt). */
extern void (*fake_machine_gone)(void);
extern bool fake_capable;
extern bool fake_vmx_on;
/* Keyboard controller status byte and the PCI reset port's value. */
extern unsigned char fake_kbd_status;
extern unsigned char fake_cf9;
extern unsigned short fake_warm_flag;
extern int fake_online_cpus;
extern int fake_pinned_cpu;
/* What starting a user-mode helper returns (0: the program runs). */
extern int fake_umh_result;
/* The machine's firmware strings (indexed by dmi_field; null: absent) and its need of an EFI reset. */
extern const char *fake_dmi[32];
extern bool fake_efi_reboot_required;
const char *fake_events(void);
void fake_clear(void);
#ifdef __cplusplus
}
#endif
