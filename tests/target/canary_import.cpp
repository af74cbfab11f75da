// A program that takes a C++ name from a shared library, for the test that
// proves the import check refuses one.
int *shmem_canary_make(int n);
int main() { return *shmem_canary_make(0); }
