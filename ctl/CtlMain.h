// tovra-ctl's entry: its own main calls it, and so does tovra's when the
// one program of a router build is called as tovra-ctl.
#pragma once

int CtlMain(int argc, char** argv);
