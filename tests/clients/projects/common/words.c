/* Part of the client library: a global function over a static helper. */
static int is_space(char c) { return c == ' ' || c == '\t'; }
int str_words(const char *s) {
  int n = 0, in = 0;
  for (; *s; ++s) {
    if (is_space(*s)) in = 0;
    else if (!in) { in = 1; ++n; }
  }
  return n;
}
