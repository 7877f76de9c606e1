/* The client program: links the library's members through its index. */
int vec_dot(const int *a, const int *b, int n);
int str_words(const char *s);
int main(void) {
  static const int a[] = {1, 2}, b[] = {3, 4};
  return vec_dot(a, b, 2) + str_words("link time optimisation") == 36 ? 0 : 1;
}
