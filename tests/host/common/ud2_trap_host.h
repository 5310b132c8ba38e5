/*
 * WARN_ON and BUG plant "ud2" with a bug-table entry: a host test that links
 * ud2_trap_host.cpp counts each one and carries on after it, as the kernel's
 * trap handler does for a warning.
 */
#pragma once

int ud2_traps();
void ud2_traps_reset();
