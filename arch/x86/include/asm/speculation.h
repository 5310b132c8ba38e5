/*
 * Indirect-branch speculation (Spectre variant 2): the mitigation chosen at
 * start-up (arch/x86/kernel/cpu/bugs.cpp) and what the module loader and the
 * CPU devices ask of it.
 */
#pragma once
#include <varno/types.h>

struct device;
struct device_attribute;

/* The mitigation in force; the values are what spectre_v2_enabled holds. */
enum spectre_v2_mitigation {
	SPECTRE_V2_NONE = 0,
	SPECTRE_V2_RETPOLINE_MINIMAL = 1,     /* never chosen: full retpolines are always built */
	SPECTRE_V2_RETPOLINE_MINIMAL_AMD = 2, /* never chosen */
	SPECTRE_V2_RETPOLINE_GENERIC = 3,
	SPECTRE_V2_RETPOLINE_AMD = 4,
};

/* What the boot options ask for. */
enum spectre_v2_mitigation_cmd {
	SPECTRE_V2_CMD_NONE = 0,
	SPECTRE_V2_CMD_AUTO = 1,
	SPECTRE_V2_CMD_FORCE = 2,
	SPECTRE_V2_CMD_RETPOLINE = 3,
	SPECTRE_V2_CMD_RETPOLINE_GENERIC = 4,
	SPECTRE_V2_CMD_RETPOLINE_AMD = 5,
};

#ifdef __cplusplus
extern "C" {
#endif
/* Set once by check_bugs, before the text is patched; never changes afterwards. */
extern int spectre_v2_enabled;
/* A module without retpolines was loaded while a mitigation is in force. */
extern bool spectre_v2_bad_module;

/* Finishes the boot processor's set-up and patches the text for the chosen mitigation. */
void check_bugs(void);
/* Whether a module may be loaded without weakening the mitigation (it still is loaded). */
bool retpoline_module_ok(bool has_retpoline);

/* The CPU devices' "vulnerabilities" files. */
ssize_t cpu_show_meltdown(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v1(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v2(struct device *dev, struct device_attribute *attr, char *buf);
#ifdef __cplusplus
}
#endif
