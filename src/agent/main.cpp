#include "agent/startup.h"

int main(int argc, char** argv) { return ostra::agent::Main(argc, argv); }
