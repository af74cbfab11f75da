// A library that needs the C++ runtime (operator new, delete), for the
// tests that prove the run-time check refuses one.
int *shmem_canary_make(int n) { return new int(n); }
void shmem_canary_drop(int *p) { delete p; }
