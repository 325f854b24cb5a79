// kilto: compiles the sysop's configuration text into the configuration record.
#include "compiler/kilto_program.h"

int main(int argc, char** argv) { return tamb::run_kilto(argc, argv); }
