// qorArchiver: the archive applet, which makes searchable archives of
// discs and disc images.
//   qorArchiver [-RegServer | -UnregServer | -Automation | -Embedding]
#include "archiver/program.h"

int main(int argc, char** argv) { return archiver::run(argc, argv); }
