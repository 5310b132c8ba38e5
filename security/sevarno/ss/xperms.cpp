/*
 * One extended-permission rule's share of an access decision (the drivers
 * it names) and of one driver's decision (the command functions it covers).
 */
#include "avtab.h"
#include "conditional.h"

extern "C" {

/* The drivers an extended rule names; an extended allow rule makes the decision consult them. */
void services_compute_xperms_drivers(struct extended_perms *xperms, struct avtab_node *node)
{
	struct avtab_extended_perms *x = node->datum.u.xperms;
	if (x->specified == AVTAB_XPERMS_IOCTLDRIVER) {
		for (int i = 0; i < 8; i++)
			xperms->drivers.p[i] |= x->perms.p[i];
	} else if (x->specified == AVTAB_XPERMS_IOCTLFUNCTION) {
		EXTENDED_PERMS_DATA_SET(x->driver, xperms->drivers.p);
	}
	if ((node->key.specified & ~AVTAB_ENABLED) == AVTAB_XPERMS_ALLOWED)
		xperms->len = 1;
}

void services_compute_xperms_decision(struct extended_perms_decision *xpermd, struct avtab_node *node)
{
	struct avtab_extended_perms *x = node->datum.u.xperms;
	if (x->specified == AVTAB_XPERMS_IOCTLFUNCTION) {
		if (xpermd->driver != x->driver)
			return;
	} else if (x->specified == AVTAB_XPERMS_IOCTLDRIVER) {
		if (!EXTENDED_PERMS_DATA_GET(xpermd->driver, x->perms.p))
			return;
	} else {
		return;
	}
	struct extended_perms_data *block;
	switch (node->key.specified & ~AVTAB_ENABLED) {
	case AVTAB_XPERMS_ALLOWED:
		xpermd->used |= XPERMS_ALLOWED;
		block = xpermd->allowed;
		break;
	case AVTAB_XPERMS_AUDITALLOW:
		xpermd->used |= XPERMS_AUDITALLOW;
		block = xpermd->auditallow;
		break;
	case AVTAB_XPERMS_DONTAUDIT:
		xpermd->used |= XPERMS_DONTAUDIT;
		block = xpermd->dontaudit;
		break;
	default:
		return;
	}
	/* A driver rule covers every function of the driver. */
	for (int i = 0; i < 8; i++)
		block->p[i] = x->specified == AVTAB_XPERMS_IOCTLDRIVER ? 0xffffffffU : block->p[i] | x->perms.p[i];
}

} // extern "C"
