/* WARN_ON and BUG plant "ud2": the host test counts them and carries on. */
#pragma once

int ud2_traps();
void ud2_traps_reset();
