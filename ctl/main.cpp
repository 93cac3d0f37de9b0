// tovra-ctl as a program of its own.
#include "ctl/CtlMain.h"

int main(int argc, char** argv) { return CtlMain(argc, argv); }
