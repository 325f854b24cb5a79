// tadjust: gives banked minutes back to RemoteAccess users after a call.
#include "timeadjust/time_adjuster.h"

int main(int argc, char** argv) { return tamb::run_tadjust(argc, argv); }
