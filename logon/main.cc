// velan: the logon check door.
#include "logon/velan_program.h"

int main(int argc, char** argv) { return tamb::run_velan(argc, argv); }
