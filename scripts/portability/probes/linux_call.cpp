// Probe: a Linux-only header and call outside a Linux block.
#include <sys/epoll.h>

int Probe() { return epoll_create1(0); }
