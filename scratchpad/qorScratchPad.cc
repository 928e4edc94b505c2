// qorScratchPad: writes one note (scratchpad/scratchpad.h).
#include "scratchpad/scratchpad.h"

int main(int argc, char** argv) { return scratchpad::scratchPadMain(argc, argv); }
