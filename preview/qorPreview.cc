// qorPreview: shows one document with the terms of the query that found
// it highlighted.
//   qorPreview "<path of a preview request file>"
//   qorPreview -RegServer | -UnregServer | -Automation | -Embedding
#include "preview/program.h"

int main(int argc, char** argv) { return preview::run(argc, argv); }
