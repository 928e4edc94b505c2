// qorLumoraMeter: the activity console, which shows what the catalogs, the
// source monitors and the thumbnail service are doing.
#include "console/program.h"

int main(int argc, char** argv) { return console::run(argc, argv); }
