/* A library that loads but exports no version function. */
int velna_other_function(void) { return 1; }
