// Probe: the same call inside a Linux block, with the macOS side beside it.
#ifdef __linux__
#include <sys/epoll.h>

int Probe() { return epoll_create1(0); }
#else
int Probe() { return -1; }
#endif
