/*
 * Inside the PnP serial driver: its ID table and callbacks, for the driver
 * and its tests.
 */
#pragma once
#include <varno/pnp.h>

extern const struct pnp_device_id pnp_dev_table[];
extern struct pnp_driver serial_pnp_driver;

int serial_pnp_guess_board(struct pnp_dev *dev);
int serial_pnp_probe(struct pnp_dev *dev, const struct pnp_device_id *dev_id);
void serial_pnp_remove(struct pnp_dev *dev);
int serial_pnp_suspend(struct pnp_dev *dev, pm_message_t state);
int serial_pnp_resume(struct pnp_dev *dev);
