#include "orderflip.h"

int main(int argc, char** argv) { return orderflip_main(argc, argv); }
