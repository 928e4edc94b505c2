// qorThumbnail: the thumbnail maker (see thumbnailprogram.h).
#include "thumbmaker/thumbnailprogram.h"

int main(int argc, char** argv) { return thumbnailMain(argc, argv); }
