/*
 * Hand-off of a USB host controller's debug port to the hypervisor: the
 * initial domain says when it is about to reset the controller and when
 * the reset is done. The controller is named by its device.
 */
#pragma once

struct device;

extern "C" {
int xen_dbgp_reset_prep(struct device *controller);
int xen_dbgp_external_startup(struct device *controller);
}
