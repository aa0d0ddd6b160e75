// Included (-include) by `scripts/check-libcxx --not-linux` only, never by a
// build: names that macOS's headers declare and the macOS side of the shared
// sources uses, so that side compiles on Linux for syntax. The values are
// placeholders (nothing here runs); a name only Apple's headers declare gets a
// line here, nothing else.
#pragma once
#define SO_NOSIGPIPE 0x7f01
#define TCP_KEEPALIVE 0x7f02
#define TCP_RXT_CONNDROPTIME 0x7f03
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x7f04
