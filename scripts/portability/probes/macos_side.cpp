// Probe: a Linux block whose macOS side does not compile.
#ifdef __linux__
int Probe() { return 0; }
#else
int Probe() { return NoSuchFunctionOnTheMac(); }
#endif
