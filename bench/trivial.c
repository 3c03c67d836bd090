/* What the updater's own start is set against: a program of the same
   toolchain and subsystem that does nothing (it imports KERNEL32 and msvcrt). */
int main(void) { return 0; }
