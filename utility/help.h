// The utility's --help and --version.  The help text is the one place that
// lists the roles, their arguments, the environment and the exit statuses;
// the manual page says the same, and a test holds the two together.
#pragma once

// Prints the help on standard output; returns UTIL_DONE.
int PrintHelp(const char *name);
// Prints "NAME (shmem) VERSION" on standard output; returns UTIL_DONE.
int PrintVersion(const char *name);
