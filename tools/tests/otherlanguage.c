/* A library whose version strings are in another language's table. */
int tools_other_language(void) { return 1031; }
