// mobra: the booking door.
#include "booking/mobra_program.h"

int main(int argc, char** argv) { return booking::run_mobra(argc, argv); }
