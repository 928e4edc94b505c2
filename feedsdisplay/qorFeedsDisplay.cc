// qorFeedsDisplay: shows one feed item, or hands its address to the
// browser when its feed opens in full (feedsdisplay/feedsdisplay.h).
#include "feedsdisplay/feedsdisplay.h"

int main(int argc, char** argv) { return feedsdisplay::feedsDisplayMain(argc, argv); }
