/* Part of the client library: a global function and a global variable. */
int vec_scale = 3;
int vec_dot(const int *a, const int *b, int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s * vec_scale;
}
